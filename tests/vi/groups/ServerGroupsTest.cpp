// The six per-server queries over the fake VI transport: each group's exact rows from
// scripted answers, the zero-divisor and overflow corners, an entity that must not show
// the values of the one before it, and the failure paths of the query frame; then, over the
// fake inventory, a server or a datastore that left the inventory and a property the server
// would not give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "tests/vi/groups/FakeInventory.h"
#include "tests/vi/groups/LoggedInDataSource.h"
#include "tests/vi/groups/ServerGroupTable.h"
#include "tests/vi/groups/VmQueryFixture.h"
#include "vi/PerformanceCounters.h"
#include "vi/groups/ServerCounterGroups.h"
#include "vi/groups/ServerGroups.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

using vitest::Row;
using Rows = std::vector<Row>;
using grouptest::CatalogueEntry;

// The name passed to every query; each expected row has it in column 0.
const char* const HOST_NAME = "esx01.example.com";
// These are 64-bit so the 40 TiB and 62 TiB cases below are exact; for example, 40 * TiB is
// 43980465111040 bytes.
const int64_t MiB = 1048576, GiB = 1024 * MiB, TiB = 1024 * GiB;

// The data source's catalogue: counter keys as the tests' sample answers use them.
const CatalogueEntry catalogue[] = {
    {2, "cpu", "usage", "average"},           {24, "mem", "usage", "average"},
    {155, "sys", "uptime", "latest"},         {29, "mem", "active", "average"},
    {30, "mem", "granted", "average"},        {33, "mem", "swapused", "average"},
    {130, "disk", "read", "average"},         {131, "disk", "write", "average"},
    {132, "disk", "numberRead", "summation"}, {133, "disk", "numberWrite", "summation"},
    {140, "net", "transmitted", "average"},   {141, "net", "received", "average"},
    {142, "net", "usage", "average"},         {143, "net", "packetsTx", "summation"},
    {144, "net", "packetsRx", "summation"},
};
// Repeats the catalogue's keys so that Series can name them; each value must equal the key of the
// catalogue entry with the same group and name.
enum : int {
    CPU_USAGE = 2, MEM_USAGE = 24, UPTIME = 155, MEM_ACTIVE = 29, MEM_GRANTED = 30, MEM_SWAPUSED = 33,
    DISK_READ = 130, DISK_WRITE = 131, DISK_NUMBER_READ = 132, DISK_NUMBER_WRITE = 133,
    NET_TRANSMITTED = 140, NET_RECEIVED = 141, NET_USAGE = 142, NET_PACKETS_TX = 143, NET_PACKETS_RX = 144,
};

// ---- answers ----

std::string property(const std::string& name, const std::string& type, const std::string& inner) {
    // Nothing is escaped: name, type and inner are pasted into the XML as given, so they must
    // already be well formed.
    return "<propSet><name>" + name + "</name><val xsi:type=\"" + type + "\">" + inner + "</val></propSet>";
}

// One object of a property answer.
std::string objectXml(const std::string& type, const std::string& value, const std::string& properties) {
    // properties is a concatenation of property() results; an empty string gives an object with no
    // properties at all, which the tests use for an entity that reports nothing.
    return "<returnval><obj type=\"" + type + "\">" + value + "</obj>" + properties + "</returnval>";
}

// A RetrieveProperties answer holding just this one object.
FakeAnswer objectAnswer(const std::string& type, const std::string& value, const std::string& properties) {
    return FakeAnswer::returning("RetrieveProperties", objectXml(type, value, properties));
}

// The body of an ArrayOfManagedObjectReference value; an empty list gives an empty body.
std::string references(const std::string& type, const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values)
        text += "<ManagedObjectReference type=\"" + type + "\">" + value + "</ManagedObjectReference>";
    return text;
}

// A machine of the batched runtime answer.
std::string vmRuntime(const std::string& id, const char* powerState) {
    // A connected machine with the given power state, as one object of the batched runtime answer.
    return vmtest::vmObject(id, property("runtime", "VirtualMachineRuntimeInfo",
                                         std::string("<connectionState>connected</connectionState><powerState>") +
                                             powerState + "</powerState>"));
}

FakeAnswer providerSummary(bool withRefreshRate) {
    // The refresh rate is optional. The tests leave it out to get a host with no usable refresh
    // rate, after which they expect no QueryAvailablePerfMetric call.
    std::string content = "<returnval><entity type=\"HostSystem\">host-21</entity>"
                          "<currentSupported>true</currentSupported><summarySupported>true</summarySupported>";
    if (withRefreshRate) content += "<refreshRate>60</refreshRate>";
    return FakeAnswer::returning("QueryPerfProviderSummary", content + "</returnval>");
}

// One counter series of host-21. An empty instance is the aggregate, and the value is its single
// sample; the CPU case uses -1 to stand for no sample.
struct Series {
    int counterId;
    std::string instance;
    int64_t value;
};

FakeAnswer availableMetrics(const std::vector<Series>& series) {
    // Lists each series' counter and instance, with no values, as the available metrics. An empty
    // vector gives an empty answer.
    std::string content;
    for (const Series& s : series)
        content += "<returnval><counterId>" + std::to_string(s.counterId) + "</counterId><instance>" + s.instance +
                   "</instance></returnval>";
    return FakeAnswer::returning("QueryAvailablePerfMetric", content);
}

// One sample per series: the tests run with a sample count of 1.
FakeAnswer samples(const std::vector<Series>& series) {
    // All series go under one PerfEntityMetric for host-21, each as an int series holding just its
    // value.
    std::string content = "<returnval xsi:type=\"PerfEntityMetric\"><entity type=\"HostSystem\">host-21</entity>";
    for (const Series& s : series)
        content += "<value xsi:type=\"PerfMetricIntSeries\"><id><counterId>" + std::to_string(s.counterId) +
                   "</counterId><instance>" + s.instance + "</instance></id><value>" + std::to_string(s.value) +
                   "</value></value>";
    return FakeAnswer::returning("QueryPerf", content + "</returnval>");
}

// ---- fixture: a data source logged in over the fake transport ----

class ServerQueries : public grouptest::LoggedInDataSource {
protected:
    // The fixture's session gets this catalogue, so the counter keys in the scripted answers
    // resolve to the groups' counters.
    ServerQueries() : LoggedInDataSource({std::begin(catalogue), std::end(catalogue)}) {}

    // Scripts the three counter calls of the queries to come (the script keeps giving the
    // last answer of an operation, so each call replaces what the previous one scripted).
    void counters(const std::vector<Series>& series, bool withRefreshRate = true) {
        script.always("QueryPerfProviderSummary", providerSummary(withRefreshRate));
        script.always("QueryAvailablePerfMetric", availableMetrics(series));
        script.always("QueryPerf", samples(series));
    }

    // Rows sorted by instance (column 1): the instance set's order is the hash map's.
    static Rows byInstance(Rows rows) {
        // Only column 1 is compared, so rows with equal instances keep no set order; every case
        // here has distinct instances.
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[1] < b[1]; });
        return rows;
    }

};

// memorySize is in bytes, and the rows show it in MB, so 8 * GiB appears as 8192. cores and nics
// appear as given; vendor, speed, packages, threads and HBAs are fixed.
std::string hostHardware(int64_t memorySize, int cores, int nics) {
    return "<vendor>VMware, Inc.</vendor><memorySize>" + std::to_string(memorySize) +
           "</memorySize><cpuMhz>2400</cpuMhz><numCpuPkgs>2</numCpuPkgs><numCpuCores>" + std::to_string(cores) +
           "</numCpuCores><numCpuThreads>8</numCpuThreads><numNics>" + std::to_string(nics) +
           "</numNics><numHBAs>1</numHBAs>";
}

// host-21 with extra properties first, then its vm list; an empty ids list gives a vm array with
// no references.
FakeAnswer hostWithMachines(const std::vector<std::string>& ids, const std::string& properties = "") {
    return objectAnswer("HostSystem", "host-21",
                        properties + property("vm", "ArrayOfManagedObjectReference", references("VirtualMachine", ids)));
}

}  // namespace

TEST_F(ServerQueries, ServerRow) {
    // The host's answer comes first, as the query reads the host's paths before its machines.
    script.on("RetrieveProperties",
              hostWithMachines({"vm-1", "vm-2", "vm-3"},
                               property("summary", "HostListSummary", "<overallStatus>green</overallStatus>") +
                                   property("summary.runtime", "HostRuntimeInfo",
                                            "<connectionState>connected</connectionState>"
                                            "<powerState>poweredOn</powerState>") +
                                   property("summary.config", "HostConfigSummary",
                                            "<name>esx01</name><port>443</port><vmotionEnabled>true</vmotionEnabled>") +
                                   property("summary.config.product", "AboutInfo",
                                            "<name>VMware ESX Server</name><version>3.5.0</version><build>64607</build>") +
                                   property("summary.hardware", "HostHardwareSummary", hostHardware(8 * GiB, 4, 2))));
    // The machines' runtimes in one call; the third machine says nothing of its power: it
    // counts among the machines only.
    script.on("RetrieveProperties",
              vmtest::machines({vmRuntime("vm-1", "poweredOff"), vmRuntime("vm-2", "poweredOn"),
                                vmtest::vmObject("vm-3", "")}));
    // In the expected row, cpu 4567 and mem 6100 show as 45 and 61, their hundredths truncated,
    // while uptime 123456 shows as given.
    counters({{CPU_USAGE, "", 4567}, {MEM_USAGE, "", 6100}, {UPTIME, "", 123456}});

    // Reading the expected row: 3 machines but only 1 on (vm-1 is off and vm-3 has no power
    // state), 4 cores, 2 NICs, 8 GiB as 8192 MB, and Yes for vmotionEnabled true.
    EXPECT_EQ(rowsOf(qdnWebServices::query_single_server_metrics(&node, &host, HOST_NAME), 15, cleanUp_ServerMetrics),
              (Rows{{HOST_NAME, "123456", "connected", "VMware ESX Server", "64607", "3.5.0", "Yes", "green", "3", "1",
                     "4", "2", "8192", "45", "61"}}));
    // Two calls: one for all of the host's paths together and one for all of its machines'
    // runtimes.
    EXPECT_EQ(script.count("RetrieveProperties"), 2);
    const std::string hostRequest = script.requests()[0].body;
    // Every path the row needs must be in that single host request.
    for (const char* path : {"summary", "summary.runtime", "summary.config", "summary.config.product",
                             "summary.hardware", "vm"})
        EXPECT_NE(hostRequest.find(std::string("<pathSet>") + path + "</pathSet>"), std::string::npos) << path;
    EXPECT_TRUE(loggedIn());
}

TEST_F(ServerQueries, PoweredOnCountPassesOverGoneMachinesOnly) {
    // The fault the server gives for a deleted machine, used both for the failed batch and for
    // vm-3 read on its own.
    const FakeAnswer gone = FakeAnswer::fault("ManagedObjectNotFound", "The object has already been deleted");
    const std::vector<std::string> five = {"vm-1", "vm-2", "vm-3", "vm-4", "vm-5"};
    struct Case {
        const char* what;
        std::vector<FakeAnswer> answers;  // after the host's
        int propertyCalls;                // the host's included
    } cases[] = {
        {"the answer reports the third machine gone",
         {vmtest::machines({vmRuntime("vm-1", "poweredOn"), vmRuntime("vm-2", "poweredOn"),
                            vmtest::goneObject("vm-3", "The object has already been deleted"),
                            vmRuntime("vm-4", "poweredOn"), vmRuntime("vm-5", "poweredOff")})},
         2},
        {"the call fails because of the third machine: the batch is read one machine at a time",
         {gone, vmtest::machines({vmRuntime("vm-1", "poweredOn")}), vmtest::machines({vmRuntime("vm-2", "poweredOn")}),
          gone, vmtest::machines({vmRuntime("vm-4", "poweredOn")}), vmtest::machines({vmRuntime("vm-5", "poweredOff")})},
         7},
    };
    // Each case gets a script and a session of its own.
    qdnWebServices::logoutFromDataSource(&node);
    // The fixture's session is logged out before the loop, and each case logs in again on its own
    // script.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Logout is always answered, so the logout closing each case is answered by this script.
        FakeSoapScript caseScript;
        caseScript.install();
        caseScript.always("Logout", FakeAnswer::returning("Logout", ""));
        logIn();
        caseScript.on("RetrieveProperties", hostWithMachines(five));
        for (const FakeAnswer& answer : c.answers) caseScript.on("RetrieveProperties", answer);
        caseScript.always("QueryPerfProviderSummary", providerSummary(false));
        vitest::TraceCapture trace(TRC1_ERROR);
        const Rows rows =
            rowsOf(qdnWebServices::query_single_server_metrics(&node, &host, HOST_NAME), 15, cleanUp_ServerMetrics);
        ASSERT_EQ(rows.size(), 1u);
        // Columns 8 and 9 are the machine count and the powered-on count. All five are counted,
        // but only vm-1, vm-2 and vm-4 are on: vm-3 is gone and vm-5 is off.
        EXPECT_EQ((Row{rows[0][8], rows[0][9]}), (Row{"5", "3"}));
        EXPECT_EQ(caseScript.count("RetrieveProperties"), c.propertyCalls);
        // Either way, vm-3 is traced as gone exactly once, and no other vmRef trace appears, so
        // the failed batch itself adds none.
        EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-3", "The object has already been deleted")), 1)
            << trace.all();
        EXPECT_EQ(trace.count("vmRef:"), 1) << trace.all();
        EXPECT_TRUE(loggedIn());
        qdnWebServices::logoutFromDataSource(&node);
    }
    // The fixture's script and session are put back, so the fixture ends as it began.
    script.install();
    logIn();
}

TEST_F(ServerQueries, PoweredOnCountReadsAThousandMachinesInThreeCalls) {
    // 1001 machines, every other one on: their runtimes in calls of 500, 500 and 1.
    std::vector<std::string> ids;
    for (int i = 1; i <= 1001; i++) ids.push_back("vm-" + std::to_string(i));
    script.on("RetrieveProperties", hostWithMachines(ids));
    // Three batch answers in order, holding indexes 0–499, 500–999 and 1000. Even indexes are on,
    // which makes 501 of the 1001 machines.
    for (size_t first = 0; first < ids.size(); first += 500) {
        std::vector<std::string> objects;
        for (size_t i = first; i < ids.size() && i < first + 500; i++)
            objects.push_back(vmRuntime(ids[i], i % 2 == 0 ? "poweredOn" : "poweredOff"));
        script.on("RetrieveProperties", vmtest::machines(objects));
    }
    // No series and no refresh rate, so no counter values are needed for the machine counts
    // checked here.
    counters({}, false);
    const Rows rows =
        rowsOf(qdnWebServices::query_single_server_metrics(&node, &host, HOST_NAME), 15, cleanUp_ServerMetrics);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((Row{rows[0][8], rows[0][9]}), (Row{"1001", "501"}));
    // Four calls: the host, then batches of 500, 500 and 1.
    EXPECT_EQ(script.count("RetrieveProperties"), 4);
}

TEST_F(ServerQueries, ServerRowOfAHostThatSaysNothing) {
    // Properties absent, no refresh rate: one row of defaults, not a failure.
    script.on("RetrieveProperties", objectAnswer("HostSystem", "host-21", ""));
    counters({}, false);
    // Absent strings show as "(null)", vmotion as No, and every number as 0.
    EXPECT_EQ(rowsOf(qdnWebServices::query_single_server_metrics(&node, &host, HOST_NAME), 15, cleanUp_ServerMetrics),
              (Rows{{HOST_NAME, "0", "(null)", "(null)", "(null)", "(null)", "No", "(null)", "0", "0", "0", "0", "0",
                     "0", "0"}}));
    // With no refresh rate, the query asks nothing beyond the provider summary.
    EXPECT_EQ(script.count("QueryAvailablePerfMetric"), 0);
}

TEST_F(ServerQueries, ServerMemoryRow) {
    struct Case {
        const char* what;
        int64_t memorySize;
        std::string quickStats;
        Row expected;
        bool noMemoryTraced;
    } cases[] = {
        {"three quarters used", 2048 * MiB, "<overallMemoryUsage>1536</overallMemoryUsage>",
         {HOST_NAME, "2048", "1536", "278528", "75", "1000", "2000", "0"}, false},
        {"no usage reported", 2048 * MiB, "<overallCpuUsage>10</overallCpuUsage>",
         {HOST_NAME, "2048", "0", "278528", "0", "1000", "2000", "0"}, false},
        {"no physical memory", 0, "<overallMemoryUsage>1536</overallMemoryUsage>",
         {HOST_NAME, "0", "1536", "278528", "0", "1000", "2000", "0"}, true},
    };
    // Each case replaces the host answer. For the first case, memory 2048 MiB shows as 2048, usage
    // 1536 as given, 285212672 / 1024 = 278528, and 1536 * 100 / 2048 = 75 percent, then mem
    // active 1000, granted 2000 and swapused 0.
    for (const Case& c : cases) {
        script.always("RetrieveProperties",
                  objectAnswer("HostSystem", "host-21",
                               property("summary.hardware", "HostHardwareSummary", hostHardware(c.memorySize, 4, 2)) +
                                   property("config.consoleReservation", "ServiceConsoleReservationInfo",
                                            "<serviceConsoleReservedCfg>0</serviceConsoleReservedCfg>"
                                            "<serviceConsoleReserved>285212672</serviceConsoleReserved>"
                                            "<unreserved>0</unreserved>") +
                                   property("summary.quickStats", "HostListSummaryQuickStats", c.quickStats)));
        // No swapused sample: 0.
        counters({{MEM_ACTIVE, "", 1000}, {MEM_GRANTED, "", 2000}});
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(rowsOf(qdnWebServices::query_single_server_memory_metrics(&node, &host, HOST_NAME), 8,
                         cleanUp_ServerMemMetrics),
                  Rows{c.expected})
            << c.what;
        // The no-physical-memory trace appears only when memory size is 0; that case also gives 0
        // percent instead of dividing by zero.
        EXPECT_EQ(trace.count("VMware claims we have no physical memory so utilization will be incorrect"),
                  c.noMemoryTraced ? 1 : 0)
            << c.what;
    }
}

TEST_F(ServerQueries, DatastoreRowsStartFromNothingEach) {
    struct Datastore {
        const char* what;
        std::string object;  // its part of the datastores' answer
        Row expected;
        bool zeroCapacityTraced;
    } datastores[] = {
        {"100 GiB, 25 GiB free",
         objectXml("Datastore", "ds-1",
                      property("summary", "DatastoreSummary",
                               "<name>datastore1</name><url>ds:///1</url><capacity>" + std::to_string(100 * GiB) +
                                   "</capacity><freeSpace>" + std::to_string(25 * GiB) +
                                   "</freeSpace><accessible>true</accessible><type>VMFS</type>") +
                          property("info", "VmfsDatastoreInfo",
                                   "<name>datastore1</name><url>ds:///1</url><freeSpace>0</freeSpace><maxFileSize>" +
                                       std::to_string(256 * GiB) + "</maxFileSize>")),
         {HOST_NAME, "datastore1", "25600", "76800", "268435456", "102400", "75", "25", "VMFS"}, false},
        {"says nothing: not the values of the one before",
         objectXml("Datastore", "ds-2", ""),
         {HOST_NAME, "Unknown", "0", "0", "0", "0", "0", "0", "Unknown"}, false},
        {"zero capacity",
         objectXml("Datastore", "ds-3",
                      property("summary", "DatastoreSummary",
                               "<name>empty</name><capacity>0</capacity><freeSpace>0</freeSpace>"
                               "<accessible>true</accessible><type>NFS</type>")),
         {HOST_NAME, "empty", "0", "0", "0", "0", "0", "0", "NFS"}, true},
        {"40 TiB, 10 TiB free: MB x 100 is beyond 32 bits",
         objectXml("Datastore", "ds-4",
                      property("summary", "DatastoreSummary",
                               "<name>big</name><capacity>" + std::to_string(40 * TiB) + "</capacity><freeSpace>" +
                                   std::to_string(10 * TiB) +
                                   "</freeSpace><accessible>true</accessible><type>VMFS</type>")),
         {HOST_NAME, "big", "10485760", "31457280", "0", "41943040", "75", "25", "VMFS"}, false},
        {"a 62 TiB maximum file size in KB does not fit 32 bits: saturated, not negative",
         objectXml("Datastore", "ds-5",
                      property("summary", "DatastoreSummary",
                               "<name>vmfs6</name><capacity>" + std::to_string(100 * GiB) + "</capacity><freeSpace>" +
                                   std::to_string(25 * GiB) +
                                   "</freeSpace><accessible>true</accessible><type>VMFS</type>") +
                          property("info", "VmfsDatastoreInfo",
                                   "<name>vmfs6</name><url>ds:///5</url><freeSpace>0</freeSpace><maxFileSize>" +
                                       std::to_string(62 * TiB) + "</maxFileSize>")),
         {HOST_NAME, "vmfs6", "25600", "76800", "2147483647", "102400", "75", "25", "VMFS"}, false},
    };
    // Ids run ds-1 to ds-5 in table order, matching the order of the expected rows.
    // zeroCapacityTraces counts the flagged entries, which is one here.
    std::vector<std::string> ids;
    Rows expected;
    int zeroCapacityTraces = 0;
    for (Datastore& d : datastores) {
        ids.push_back("ds-" + std::to_string(ids.size() + 1));
        expected.push_back(d.expected);
        zeroCapacityTraces += d.zeroCapacityTraced;
    }
    // The first call gives the host's five datastore references.
    script.on("RetrieveProperties",
              objectAnswer("HostSystem", "host-21",
                           property("datastore", "ArrayOfManagedObjectReference", references("Datastore", ids))));
    // The five datastores in one call.
    std::string objects;
    for (Datastore& d : datastores) objects += d.object;
    // The empty ds-2 follows a full ds-1 in the same answer, so any value carried over from one
    // object to the next would show in ds-2's row.
    script.on("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", objects));

    // Detail traces are captured as well, for the "Found 5 dataStores" line checked below.
    vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL);
    const Rows rows = rowsOf(qdnWebServices::query_single_server_datastore_metrics(&node, &host, HOST_NAME), 9,
                             cleanUp_ServerDSMetrics);
    ASSERT_EQ(rows.size(), expected.size());
    // For the first row, 100 GiB is 102400 MB with 25600 free and 76800 used, 256 GiB is 268435456
    // KB, and the percents are 75 and 25. For 40 TiB, used 31457280 * 100 = 3145728000 exceeds
    // 2147483647 yet still gives 75. A 62 TiB file size is 66571993088 KB, which saturates to
    // 2147483647.
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i], expected[i]) << datastores[i].what;
    EXPECT_EQ(trace.count("VMWare claims we have zero capacity in this datastore, utilization will be wrong"),
              zeroCapacityTraces);
    EXPECT_EQ(trace.count("Found 5 dataStores on server: esx01.example.com"), 1) << trace.all();
    EXPECT_EQ(script.count("RetrieveProperties"), 2);
}

TEST_F(ServerQueries, NoDatastoreNoRow) {
    // Three ways to have no datastores: no datastore property, an empty datastore array, and an
    // answer with no object.
    const FakeAnswer answers[] = {
        objectAnswer("HostSystem", "host-21", ""),
        objectAnswer("HostSystem", "host-21", property("datastore", "ArrayOfManagedObjectReference", "")),
        FakeAnswer::returning("RetrieveProperties", ""),
    };
    for (const FakeAnswer& answer : answers) {
        script.always("RetrieveProperties", answer);
        // Each way returns a null list and keeps the session.
        EXPECT_EQ(qdnWebServices::query_single_server_datastore_metrics(&node, &host, HOST_NAME), nullptr);
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(ServerQueries, CounterGroupsOneRowPerInstance) {
    struct Case {
        const char* group;
        SubnodeQueryFunction query;
        void (*cleanUp)(MetricRecord*);
        int columns;
        std::vector<Series> series;
        Rows expected;  // sorted by instance
    } cases[] = {
        {"Server_CPU", qdnWebServices::query_single_server_cpu_metrics, cleanUp_ServerCPUMetrics, 3,
         // The aggregate instance makes no row.
         {{CPU_USAGE, "", 5000}, {CPU_USAGE, "0", 1250}, {CPU_USAGE, "1", 7801}},
         {{HOST_NAME, "0", "12"}, {HOST_NAME, "1", "78"}}},
        {"Server_CPU without a sample", qdnWebServices::query_single_server_cpu_metrics, cleanUp_ServerCPUMetrics, 3,
         {{CPU_USAGE, "0", -1}},
         {{HOST_NAME, "0", "0"}}},
        {"Server_Network", qdnWebServices::query_single_server_net_metrics, cleanUp_ServerNetMetrics, 7,
         // vmnic1 has packets only: it must not show vmnic0's rates.
         {{NET_TRANSMITTED, "vmnic0", 120}, {NET_RECEIVED, "vmnic0", 80}, {NET_USAGE, "vmnic0", 200},
          {NET_TRANSMITTED, "vmnic1", 0}, {NET_PACKETS_TX, "vmnic1", 5}, {NET_PACKETS_RX, "vmnic1", 6}},
         {{HOST_NAME, "vmnic0", "200", "120", "80", "0", "0"}, {HOST_NAME, "vmnic1", "0", "0", "0", "6", "5"}}},
        {"Server_Network beyond the signed range", qdnWebServices::query_single_server_net_metrics,
         cleanUp_ServerNetMetrics, 7, {{NET_TRANSMITTED, "vmnic0", 2147483647}, {NET_RECEIVED, "vmnic0", 2147483647}},
         {{HOST_NAME, "vmnic0", "4294967294", "2147483647", "2147483647", "0", "0"}}},
        {"Server_Disk", qdnWebServices::query_single_server_disk_metrics, cleanUp_ServerDiskMetrics, 6,
         // vmhba1 is listed for writes only: no row.
         {{DISK_READ, "vmhba0", 11}, {DISK_WRITE, "vmhba0", 12}, {DISK_NUMBER_READ, "vmhba0", 13},
          {DISK_NUMBER_WRITE, "vmhba0", 14}, {DISK_WRITE, "vmhba1", 99}, {DISK_READ, "vmhba2", 1}},
         {{HOST_NAME, "vmhba0", "11", "12", "13", "14"}, {HOST_NAME, "vmhba2", "1", "0", "0", "0"}}},
    };
    // Reading the expected rows: CPU samples divide by 100, so 1250 shows as 12 and 7801 as 78, a
    // -1 sample gives 0, and the aggregate gives no row. Network columns are usage, transmitted,
    // received, then packetsRx and packetsTx. Without a usage series, usage is the sum, 2147483647
    // * 2 = 4294967294. Only disk instances with a read series get a row, their other counters 0.
    for (const Case& c : cases) {
        counters(c.series);
        EXPECT_EQ(byInstance(rowsOf(c.query(&node, &host, HOST_NAME, nullptr), c.columns, c.cleanUp)), c.expected)
            << c.group;
    }
}

// A server without a usable refresh rate (one not responding to its VirtualCenter) has no
// instances to show; a session that read no counter catalogue cannot tell, and fails.
TEST_F(ServerQueries, CounterGroupsWithoutARefreshRateOrACatalogue) {
    struct Case {
        const char* what;
        bool catalogue;
        QueryOutcome outcome;
        int ruleCalls;  // of the three queries
    } cases[] = {
        {"no refresh rate: nothing is there", true, QueryOutcome::Nothing, 3},
        {"no counter catalogue: each query fails without a call", false, QueryOutcome::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests are cleared so the call counts below belong to this case alone.
        script.clearRequests();
        script.always("QueryPerfProviderSummary", providerSummary(false));
        // Deleting the catalogue is what the second case means by none. It is not restored, so
        // this case must stay last.
        if (!c.catalogue) {
            delete node.counterLookupMap;
            node.counterLookupMap = nullptr;
        }
        for (auto query : {qdnWebServices::query_single_server_cpu_metrics,
                           qdnWebServices::query_single_server_net_metrics,
                           qdnWebServices::query_single_server_disk_metrics}) {
            QueryOutcome outcome = QueryOutcome::Rows;
            EXPECT_EQ(query(&node, &host, HOST_NAME, &outcome), nullptr);
            EXPECT_EQ(outcome, c.outcome);
        }
        // Three in the first case, one provider summary per query; none in the second, since each
        // query fails before any call.
        EXPECT_EQ(script.count("QueryPerfProviderSummary"), c.ruleCalls);
        EXPECT_EQ(script.count("QueryAvailablePerfMetric"), 0);
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(ServerQueries, FailuresFreeTheRowsAndLogOut) {
    using Query = SubnodeQueryFunction;
    // A client-side transport error, so the session cannot be used afterwards and no Logout is
    // expected.
    const FakeAnswer transportFailure = FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset");
    const FakeAnswer twoDatastores = objectAnswer(
        "HostSystem", "host-21",
        property("datastore", "ArrayOfManagedObjectReference", references("Datastore", {"ds-1", "ds-2"})));
    // A datastore with a summary and no info, scripted between the gone fault and the lost session
    // so one batch member is read before the session fails.
    const FakeAnswer goodDatastore = objectAnswer(
        "Datastore", "ds-1",
        property("summary", "DatastoreSummary",
                 "<name>datastore1</name><capacity>100</capacity><freeSpace>50</freeSpace>"
                 "<accessible>true</accessible><type>VMFS</type>"));
    struct Case {
        const char* what;
        Query query;
        std::vector<std::pair<const char*, FakeAnswer>> answers;
        const char* thrownText;
    } cases[] = {
        // A host whose properties cannot be read yields no row of defaults, and a broken
        // connection is not asked to log out.
        {"Server, host read fails", qdnWebServices::query_single_server_metrics,
         {{"RetrieveProperties", transportFailure}}, "connection reset"},
        {"Server_Memory, host read fails", qdnWebServices::query_single_server_memory_metrics,
         {{"RetrieveProperties", transportFailure}}, "connection reset"},
        {"Server_DataStore, host read fails", qdnWebServices::query_single_server_datastore_metrics,
         {{"RetrieveProperties", transportFailure}}, "connection reset"},
        {"Server_DataStore, the datastores' read fails", qdnWebServices::query_single_server_datastore_metrics,
         {{"RetrieveProperties", twoDatastores}, {"RetrieveProperties", transportFailure}}, "connection reset"},
        {"Server, the machines' batched runtime read times out", qdnWebServices::query_single_server_metrics,
         {{"RetrieveProperties", hostWithMachines({"vm-1", "vm-2"})},
          {"RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}},
         "timed out"},
        {"Server, session lost while a batch is read one machine at a time",
         qdnWebServices::query_single_server_metrics,
         {{"RetrieveProperties", hostWithMachines({"vm-1", "vm-2"})},
          {"RetrieveProperties", FakeAnswer::fault("ManagedObjectNotFound", "gone")},
          {"RetrieveProperties", FakeAnswer::fault("NotAuthenticated", "session gone")}},
         "session gone"},
        {"Server, counter values fail", qdnWebServices::query_single_server_metrics,
         {{"RetrieveProperties", objectAnswer("HostSystem", "host-21", "")},
          {"QueryPerfProviderSummary", providerSummary(true)},
          {"QueryAvailablePerfMetric", FakeAnswer::fault("SystemError", "busy")}},
         "busy"},
        {"Server_DataStore, session lost while the datastores are read one at a time",
         qdnWebServices::query_single_server_datastore_metrics,
         {{"RetrieveProperties", twoDatastores},
          {"RetrieveProperties", FakeAnswer::fault("ManagedObjectNotFound", "gone")},
          {"RetrieveProperties", goodDatastore},
          {"RetrieveProperties", FakeAnswer::fault("NotAuthenticated", "session gone")}},
         "session gone"},
        {"Server, provider summary fault", qdnWebServices::query_single_server_metrics,
         {{"RetrieveProperties", objectAnswer("HostSystem", "host-21", "")},
          {"QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no statistics")}},
         "no statistics"},
        {"Server_Memory, provider summary fault", qdnWebServices::query_single_server_memory_metrics,
         {{"RetrieveProperties", objectAnswer("HostSystem", "host-21", "")},
          {"QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no statistics")}},
         "no statistics"},
        {"Server_CPU, provider summary fault", qdnWebServices::query_single_server_cpu_metrics,
         {{"QueryPerfProviderSummary", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}},
         "timed out"},
        {"Server_Disk, provider summary fault", qdnWebServices::query_single_server_disk_metrics,
         {{"QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no statistics")}},
         "no statistics"},
        {"Server_Network, provider summary fault", qdnWebServices::query_single_server_net_metrics,
         {{"QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no statistics")}},
         "no statistics"},
    };
    // Each case gets a script of its own, so that no answer is left over from the one before.
    qdnWebServices::logoutFromDataSource(&node);
    // The fixture's session is logged out before the loop; each case installs a fresh script
    // before logIn, so no answer from one case reaches the next.
    for (const Case& c : cases) {
        FakeSoapScript caseScript;
        caseScript.install();
        caseScript.always("Logout", FakeAnswer::returning("Logout", ""));
        for (const auto& answer : c.answers) caseScript.on(answer.first, answer.second);
        logIn();
        // Every case must throw; a query that returns instead is a failure.
        try {
            c.query(&node, &host, HOST_NAME, nullptr);
            ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const AxisException& e) {
            EXPECT_STREQ(e.what(), c.thrownText) << c.what;
            // A copy of the runtime's exception, without its fault class.
            EXPECT_EQ(dynamic_cast<const SoapFaultException*>(&e), nullptr) << c.what;
        }
        EXPECT_FALSE(loggedIn()) << c.what;
        // Neither a broken connection nor a session the server dropped is sent a Logout, and
        // no call goes out after the first failure.
        const bool sessionUsable = strcmp(c.thrownText, "connection reset") != 0 &&
                                   strcmp(c.thrownText, "timed out") != 0 && strcmp(c.thrownText, "session gone") != 0;
        EXPECT_EQ(caseScript.count("Logout"), sessionUsable ? 1 : 0) << c.what;
        // Every scripted answer is used, plus the Logout when one is sent, and there is no request
        // beyond those.
        EXPECT_EQ(caseScript.requests().size(), c.answers.size() + (sessionUsable ? 1 : 0)) << c.what;
        // After a failure, the counter catalogue is gone along with the session.
        EXPECT_EQ(node.counterLookupMap, nullptr) << c.what;
        // Guards the next case's logIn against a session that this case left open.
        if (loggedIn()) qdnWebServices::logoutFromDataSource(&node);
    }
    // The fixture's script is reinstalled so the fixture ends with its own answers.
    script.install();
}

TEST_F(ServerQueries, ArgumentChecksComeBeforeAnyCall) {
    struct Case {
        const char* what;
        SubnodeQueryFunction query;
        bool nullHost;
        const char* trace;
    } cases[] = {
        {"Server", qdnWebServices::query_single_server_metrics, true,
         "server managed object reference was NULL. Cannot perform query"},
        {"Server_DataStore", qdnWebServices::query_single_server_datastore_metrics, true,
         "server managed object reference was NULL. Cannot perform query"},
        {"Server_CPU", qdnWebServices::query_single_server_cpu_metrics, true,
         "server managed object reference was NULL. Cannot perform query"},
        {"Server_CPU without a host name", qdnWebServices::query_single_server_cpu_metrics, false,
         "server managed object reference was NULL. Cannot perform query"},
        {"Server_Memory", qdnWebServices::query_single_server_memory_metrics, true,
         "managed object reference was NULL. Cannot perform query"},
        {"Server_Disk", qdnWebServices::query_single_server_disk_metrics, true,
         "managed object reference was NULL. Cannot perform query"},
        {"Server_Network", qdnWebServices::query_single_server_net_metrics, true,
         "managed object reference was NULL. Cannot perform query"},
    };
    for (const Case& c : cases) {
        vitest::TraceCapture trace(TRC1_ERROR);
        // The null-host cases pass a null host with a name; the other passes the host with a null
        // name, and for the CPU group that also gives the server message.
        EXPECT_EQ(c.query(&node, c.nullHost ? nullptr : &host, c.nullHost ? HOST_NAME : nullptr, nullptr), nullptr)
            << c.what;
        EXPECT_EQ(trace.count(c.trace), 1) << c.what << "\n" << trace.all();
        // The shorter message is contained in the longer one, so this count shows which of the two
        // was traced: only cases whose expected text starts with "server".
        EXPECT_EQ(trace.count("server managed object reference"), strncmp(c.trace, "server", 6) == 0 ? 1 : 0)
            << c.what;
    }
    // No case sent a request, so every check ran before any call.
    EXPECT_TRUE(script.requests().empty());
    EXPECT_TRUE(loggedIn());
}

// ---- over the fake inventory: objects that left it, properties it would not give ----

namespace {

using Query = SubnodeQueryFunction;
using servertest::groupsOfAServer;
using servertest::ServerGroup;

// The message FakeInventory gives for an object removed from it; every gone trace in these tests
// ends with it.
const std::string GONE_MESSAGE = clustertest::FakeInventory::GONE_MESSAGE;

std::string goneTrace(const std::string& kind, const std::string& label, const std::string& object) {
    return vitest::goneTrace(kind, label, object, GONE_MESSAGE);
}

// A VMFS datastore summary with sizes in bytes and accessible set to true.
std::string datastoreSummary(const std::string& name, int64_t capacity, int64_t freeSpace) {
    return "<name>" + name + "</name><capacity>" + std::to_string(capacity) + "</capacity><freeSpace>" +
           std::to_string(freeSpace) + "</freeSpace><accessible>true</accessible><type>VMFS</type>";
}

class ServerInventory : public clustertest::ClusterQueries {
protected:
    void SetUp() override {
        ClusterQueries::SetUp();
        // The counter calls go out too, with a catalogue of one counter; the inventory gives
        // them no samples.
        node.serviceContent->perfManager = new ManagedObjectReference("PerformanceManager", "PerfMgr");
        node.perfManager = node.serviceContent->perfManager;
        node.perfCounters = new PerfCounterInfo_Array();
        node.perfCounters->addElement(grouptest::counterInfo({CPU_USAGE, "cpu", "usage", "average"}));
        node.counterLookupMap = qdnWebServices::buildCounterLookUpMap(node.perfCounters);
    }

    // host-21 with its three machines and three datastores; `without` ("object:path") is
    // left out.
    void buildServer(const std::string& without = "") {
        // without is matched as "object:path", for example "vm-2:runtime"; the one property it
        // names is not set.
        auto set = [&](const char* type, const std::string& object, const char* path, const char* valueType,
                       const std::string& inner) {
            if (object + ":" + path != without) inventory.set(type, object, path, valueType, inner);
        };
        set("HostSystem", "host-21", "summary", "HostListSummary", "<overallStatus>green</overallStatus>");
        set("HostSystem", "host-21", "summary.hardware", "HostHardwareSummary", hostHardware(8 * GiB, 4, 2));
        set("HostSystem", "host-21", "summary.quickStats", "HostListSummaryQuickStats",
            "<overallMemoryUsage>2048</overallMemoryUsage>");
        set("HostSystem", "host-21", "vm", "ArrayOfManagedObjectReference",
            clustertest::references("VirtualMachine", {"vm-1", "vm-2", "vm-3"}));
        for (const char* vm : {"vm-1", "vm-2", "vm-3"})
            set("VirtualMachine", vm, "runtime", "VirtualMachineRuntimeInfo",
                "<connectionState>connected</connectionState><powerState>poweredOn</powerState>");
        set("HostSystem", "host-21", "datastore", "ArrayOfManagedObjectReference",
            clustertest::references("Datastore", {"ds-1", "ds-2", "ds-3"}));
        // Datastore i has i * 100 GiB of capacity and 25 GiB free, which gives the rows of
        // threeDatastores.
        for (int i = 1; i <= 3; i++) {
            const std::string ds = "ds-" + std::to_string(i);
            set("Datastore", ds, "summary", "DatastoreSummary",
                datastoreSummary("datastore" + std::to_string(i), i * 100 * GiB, 25 * GiB));
            set("Datastore", ds, "info", "VmfsDatastoreInfo",
                "<name>datastore" + std::to_string(i) + "</name><url>ds:///" + std::to_string(i) +
                    "</url><freeSpace>0</freeSpace><maxFileSize>" + std::to_string(256 * GiB) + "</maxFileSize>");
        }
    }

    // The reference every query here is given; buildServer's objects hang from host-21.
    ManagedObjectReference host{"HostSystem", "host-21"};
};

const Rows threeDatastores = {
    {HOST_NAME, "datastore1", "25600", "76800", "268435456", "102400", "75", "25", "VMFS"},
    {HOST_NAME, "datastore2", "25600", "179200", "268435456", "204800", "87", "12", "VMFS"},
    {HOST_NAME, "datastore3", "25600", "281600", "268435456", "307200", "91", "8", "VMFS"},
};

}  // namespace

TEST_F(ServerInventory, AServerGoneGivesNoRowsEitherWay) {
    // Discovery listed host-21; it left the inventory before the query. Whether the answer
    // reports it missing or the server fails the call about it, every group gives no rows,
    // traced alike, and the session is kept.
    struct Way {
        const char* what;
        bool failsTheCall;
    } ways[] = {{"reported missing", false}, {"the call fails", true}};
    for (const ServerGroup& group : groupsOfAServer) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(group.name) + ", " + way.what);
            // Each group and way starts from a rebuilt inventory, so no removal carries over
            // between cases.
            inventory.reset();
            buildServer();
            // Removing with failing calls makes the server fail any call about host-21; plain
            // removal makes its answer report host-21 missing.
            if (way.failsTheCall)
                inventory.removeFailingCalls("host-21");
            else
                inventory.remove("host-21");
            vitest::TraceCapture trace(TRC1_ERROR);
            EXPECT_EQ(group.query(&node, &host, HOST_NAME, nullptr), nullptr);
            EXPECT_EQ(trace.count(goneTrace("server", "hostRef", "host-21")), 1) << trace.all();
            EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
            EXPECT_TRUE(loggedIn());
            // Nothing of the server is read beyond the call that found it gone, and a call
            // about it alone that failed is not sent again.
            EXPECT_LE(inventory.calls(), 1);
            EXPECT_FALSE(inventory.asked("vm-1"));
            EXPECT_FALSE(inventory.asked("ds-1"));
        }
    }
}

TEST_F(ServerInventory, DatastoresInOneCallAndAGoneOneGivesNoRow) {
    struct Case {
        const char* what;
        const char* gone;   // null: none
        bool failsTheCall;  // the server fails the datastores' call instead of reporting it missing
        Rows expected;
        int calls;          // the server's and the datastores'
    } cases[] = {
        {"all there: one call for the three", nullptr, false, threeDatastores, 2},
        {"ds-2 reported missing", "ds-2", false, {threeDatastores[0], threeDatastores[2]}, 2},
        // The batch is then read one datastore at a time.
        {"the call fails for ds-2", "ds-2", true, {threeDatastores[0], threeDatastores[2]}, 2 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inventory.reset();
        buildServer();
        // A gone datastore is either reported missing or makes the batched call fail; the first
        // case removes nothing.
        if (c.gone != nullptr && c.failsTheCall)
            inventory.removeFailingCalls(c.gone);
        else if (c.gone != nullptr)
            inventory.remove(c.gone);
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(rowsOf(qdnWebServices::query_single_server_datastore_metrics(&node, &host, HOST_NAME), 9,
                         cleanUp_ServerDSMetrics),
                  c.expected);
        EXPECT_EQ(trace.count(goneTrace("datastore", "datastoreRef", "ds-2")), c.gone != nullptr ? 1 : 0)
            << trace.all();
        // The second read is always the one batch of all three datastores with both paths,
        // whatever the case.
        EXPECT_EQ(inventory.reads()[1], "ds-1,ds-2,ds-3:summary,info");
        // 2 + 3 when the batch fails: the host, the failed batch, then each datastore alone.
        EXPECT_EQ(inventory.calls(), c.calls);
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(ServerInventory, APropertyTheServerWouldNotGiveKeepsTheValuesAndIsTraced) {
    // A permission missing on one property of one object: the rows are those of the same
    // inventory without that property, and one trace names the object, the path and the fault.
    struct Case {
        const char* group;
        Query query;
        void (*cleanUp)(MetricRecord*);
        int columns;
        const char* object;
        const char* path;
        const char* trace;
    } cases[] = {
        {"Server", qdnWebServices::query_single_server_metrics, cleanUp_ServerMetrics, 15, "vm-2", "runtime",
         "property \"runtime\" of VirtualMachine vm-2 could not be read: NoPermission (Permission denied); it is "
         "taken as absent"},
        {"Server_DataStore", qdnWebServices::query_single_server_datastore_metrics, cleanUp_ServerDSMetrics, 9, "ds-2",
         "info",
         "property \"info\" of Datastore ds-2 could not be read: NoPermission (Permission denied); it is taken as "
         "absent"},
        {"Server_Memory", qdnWebServices::query_single_server_memory_metrics, cleanUp_ServerMemMetrics, 8, "host-21",
         "summary.hardware",
         "property \"summary.hardware\" of HostSystem host-21 could not be read: NoPermission (Permission denied); it "
         "is taken as absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        inventory.reset();
        // The rows of an inventory without the property come first, to compare against.
        buildServer(std::string(c.object) + ":" + c.path);
        const Rows absent = rowsOf(c.query(&node, &host, HOST_NAME, nullptr), c.columns, c.cleanUp);
        ASSERT_FALSE(absent.empty());

        inventory.reset();
        buildServer(std::string(c.object) + ":" + c.path);
        // The same inventory, with a NoPermission fault on that property; its rows must equal
        // those of the inventory without it.
        inventory.deny(c.object, c.path, "NoPermission", "Permission denied");
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(rowsOf(c.query(&node, &host, HOST_NAME, nullptr), c.columns, c.cleanUp), absent);
        EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        // The denied property is the only one traced.
        EXPECT_EQ(trace.count("could not be read"), 1) << trace.all();
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(ServerInventory, AnObjectLeftOutOfTheAnswerIsGone) {
    // The server leaves out of its answer what the user may not see, and the simulator an
    // object removed during the call: no row of defaults for it, but the gone trace.
    struct Case {
        const char* what;
        const ServerGroup& group;
        const char* object;
        const char* kind;
        const char* label;
        std::function<void(Rows&)> change;  // of the rows of the whole inventory
    } cases[] = {
        {"Server, the server", groupsOfAServer[0], "host-21", "server", "hostRef", [](Rows& rows) { rows.clear(); }},
        {"Server_Memory, the server", groupsOfAServer[1], "host-21", "server", "hostRef",
         [](Rows& rows) { rows.clear(); }},
        {"Server_DataStore, the server", groupsOfAServer[2], "host-21", "server", "hostRef",
         [](Rows& rows) { rows.clear(); }},
        {"Server_DataStore, a datastore", groupsOfAServer[2], "ds-2", "datastore", "datastoreRef",
         [](Rows& rows) { rows.erase(rows.begin() + 1); }},
        {"Server, a machine: not counted as on", groupsOfAServer[0], "vm-2", "VM", "vmRef",
         [](Rows& rows) { rows[0][9] = "2"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inventory.reset();
        buildServer();
        // The rows of the whole inventory, then changed as the case says: none when the server is
        // gone, one row fewer for a datastore, and a powered-on count of 2 without vm-2.
        Rows expected = rowsOf(c.group.query(&node, &host, HOST_NAME, nullptr), c.group.columns, c.group.cleanUp);
        ASSERT_FALSE(expected.empty());
        c.change(expected);
        // The object stays in the inventory but is missing from the server's answer.
        inventory.leaveOut(c.object);
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(rowsOf(c.group.query(&node, &host, HOST_NAME, nullptr), c.group.columns, c.group.cleanUp), expected);
        EXPECT_EQ(trace.count(vitest::goneTrace(c.kind, c.label, c.object, "left out of the server's answer")), 1)
            << trace.all();
        EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(ServerInventory, ADatastoreListedTwiceIsOneRow) {
    buildServer();
    inventory.set("HostSystem", "host-21", "datastore", "ArrayOfManagedObjectReference",
                  clustertest::references("Datastore", {"ds-1", "ds-2", "ds-1", "ds-3"}));
    EXPECT_EQ(rowsOf(qdnWebServices::query_single_server_datastore_metrics(&node, &host, HOST_NAME), 9,
                     cleanUp_ServerDSMetrics),
              threeDatastores);
    // The batch names ds-1 once, so the duplicate gives neither a second read nor a second row.
    EXPECT_EQ(inventory.reads()[1], "ds-1,ds-2,ds-3:summary,info");
}

TEST_F(ServerInventory, APermissionMissingOnManyObjectsIsOneTraceForEachPathAndFault) {
    // "runtime" denied on 1001 machines, whose runtimes one Server query reads in three
    // calls, one of them for another reason; "summary" denied on the server itself.
    buildServer();
    std::vector<std::string> ids;
    for (int i = 1; i <= 1001; i++) ids.push_back("vm-" + std::to_string(i));
    inventory.set("HostSystem", "host-21", "vm", "ArrayOfManagedObjectReference",
                  clustertest::references("VirtualMachine", ids));
    // Every machine's runtime is denied; the next deny puts NotSupported on vm-1001, leaving
    // NoPermission on 1000 machines, as the first expected trace says.
    for (const std::string& id : ids) inventory.deny(id, "runtime", "NoPermission", "Permission denied");
    inventory.deny("vm-1001", "runtime", "NotSupported", "not supported");
    inventory.deny("host-21", "summary", "NoPermission", "Permission denied");

    vitest::TraceCapture trace(TRC1_ERROR);
    const Rows rows =
        rowsOf(qdnWebServices::query_single_server_metrics(&node, &host, HOST_NAME), 15, cleanUp_ServerMetrics);
    ASSERT_EQ(rows.size(), 1u);
    // Status is "(null)" because summary is denied, all 1001 machines are counted, and none is on
    // because no runtime can be read.
    EXPECT_EQ((Row{rows[0][7], rows[0][8], rows[0][9]}), (Row{"(null)", "1001", "0"}));
    // Four calls: the host, then batches of 500, 500 and 1, the last being vm-1001 with its other
    // fault.
    EXPECT_EQ(inventory.calls(), 4);
    for (const char* line : {
             "property \"runtime\" of 1000 objects, among them VirtualMachine vm-1, could not be read: NoPermission "
             "(Permission denied); it is taken as absent",
             "property \"runtime\" of VirtualMachine vm-1001 could not be read: NotSupported (not supported); it is "
             "taken as absent",
             "property \"summary\" of HostSystem host-21 could not be read: NoPermission (Permission denied); it is "
             "taken as absent",
         })
        EXPECT_EQ(trace.count(line), 1) << line << "\n" << trace.all();
    // Three traces in all: one for each property and fault, however many objects share it.
    EXPECT_EQ(trace.count("could not be read"), 3);
}
