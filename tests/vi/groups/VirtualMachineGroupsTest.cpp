// The virtual-machine walk, the guest-family code and the Virtual_Machines and VM_Memory
// queries over the fake VI transport: exact rows, a machine that must not show the values
// of the one before it, and what each kind of failed read leaves for all six queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vi/groups/VmQueryFixture.h"
#include "vi/groups/VirtualCpuGroups.h"
#include "vi/groups/VirtualDeviceGroups.h"
#include "vi/groups/VirtualMachineGroups.h"
#include "vi/groups/VirtualMachineWalk.h"

using namespace vmtest;

namespace {

// A machine's "resourcePool": a reference, typed as a server types every reference.
std::string poolProperty(const std::string& id) {
    // The value is written by hand because the reference carries a type attribute naming
    // ResourcePool, which the plain property helper does not give.
    return "<propSet><name>resourcePool</name><val xsi:type=\"ManagedObjectReference\" type=\"ResourcePool\">" + id +
           "</val></propSet>";
}

}  // namespace

// The match ignores case ("LINUXGUEST" gives 1) but must be exact otherwise ("linuxGuests" gives
// -1). Families outside the three, and the empty string, give -1.
TEST(GuestFamily, Codes) {
    struct Case {
        const char* family;
        int32_t code;
    } cases[] = {
        {"windowsGuest", 0}, {"linuxGuest", 1},  {"LINUXGUEST", 1},   {"solarisGuest", 2},
        {"otherGuest", -1},  {"", -1},           {"linuxGuests", -1}, {"netwareGuest", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(qdnWebServices::mapGuestOSFamily(c.family), c.code) << c.family;
}

// There are 18 columns. Column 15 is CPU usage: 4567 is divided by 100 and truncated to 45. The
// per-CPU series with instance "0" (9999) is ignored. Custom CPU shares show 1500, and memory
// shares at level "normal" show -1. db01 shows "Unknown" text, pool "n/a", zero counters, and its
// own custom memory shares of 777.
TEST_F(VmQueries, VirtualMachinesRows) {
    // The second machine says little: it must not show the first one's values.
    script.on("RetrieveProperties", machineList({"vm-1", "", "vm-2"}));
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 2, 2048, "Red Hat Enterprise Linux 5") +
                                             runtime("runtime", "poweredOn", element("maxMemoryUsage", "2100")) +
                                             guest(element("toolsStatus", "toolsOk") +
                                                   element("guestFamily", "linuxGuest") +
                                                   element("hostName", "web01.lan") +
                                                   element("ipAddress", "10.1.2.3") +
                                                   element("guestState", "running")) +
                                             property("config.cpuAllocation.shares", "SharesInfo",
                                                      element("shares", "1500") + element("level", "custom")) +
                                             property("config.memoryAllocation.shares", "SharesInfo",
                                                      element("shares", "20480") + element("level", "normal")) +
                                             poolProperty("resgroup-7")),
                        vmObject("vm-2", configSummary("db01", 1, 512) + runtime("runtime", "poweredOff") +
                                             property("config.memoryAllocation.shares", "SharesInfo",
                                                      element("shares", "777") + element("level", "custom")))}));
    // The third property call resolves the pool reference resgroup-7 to its name.
    script.on("RetrieveProperties",
              objectAnswer("ResourcePool", "resgroup-7", "<propSet><name>name</name><val>Production</val></propSet>"));
    counters({{SYS_HEARTBEAT, "", 12}, {SYS_UPTIME, "", 86400}, {CPU_USAGE, "", 4567}, {CPU_USAGE, "0", 9999}});

    vitest::TraceCapture trace(TRC1_DETAIL);
    EXPECT_EQ(rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics),
              (Rows{{"web01", HOST_NAME, "poweredOn", "86400", "12", "Red Hat Enterprise Linux 5", "running",
                     "10.1.2.3", "web01.lan", "2", "Production", "2048", "2100", "toolsOk", "1", "45", "1500", "-1"},
                    {"db01", HOST_NAME, "poweredOff", "0", "0", "Unknown", "Unknown", "Unknown", "Unknown", "1",
                     "n/a", "512", "0", "Unknown", "-1", "0", "-1", "777"}}));
    // The list, both machines in one call and one pool name; counters for the powered-on
    // machine only.
    EXPECT_EQ(script.count("RetrieveProperties"), 3);
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 1);
    EXPECT_EQ(script.count("QueryPerf"), 1);
    EXPECT_EQ(script.count("QueryAvailablePerfMetric"), 0);
    // The samples request names vm-1 and never the powered-off vm-2.
    const std::string perf = script.last("QueryPerf").body;
    EXPECT_NE(perf.find(">vm-1</entity>"), std::string::npos) << perf;
    EXPECT_EQ(perf.find(">vm-2</entity>"), std::string::npos) << perf;
    // Request 0 is the machine list, so request 1 is the batched property read.
    const std::string request = script.requests()[1].body;
    // The property paths must appear in exactly this order.
    EXPECT_NE(request.find("<pathSet>summary.config</pathSet><pathSet>runtime</pathSet><pathSet>guest</pathSet>"
                           "<pathSet>config.cpuAllocation.shares</pathSet><pathSet>config.memoryAllocation.shares"
                           "</pathSet><pathSet>resourcePool</pathSet>"),
              std::string::npos)
        << request;
    // The empty reference is left out of the request; the numbering keeps the list's positions.
    EXPECT_NE(request.find(">vm-1</obj>"), std::string::npos) << request;
    EXPECT_NE(request.find(">vm-2</obj>"), std::string::npos) << request;
    // The empty reference is not sent at all, not even as a nil object.
    EXPECT_EQ(request.find("nil"), std::string::npos) << request;
    // The trace positions count the empty reference, which is why the range is 1 to 3 of 3.
    EXPECT_EQ(trace.count("--- requesting properties for vms 1 to 3 of 3 on server: esx01.example.com"), 1);
    EXPECT_EQ(trace.count("finished processing 3 on server: esx01.example.com"), 1);
    EXPECT_TRUE(loggedIn());
}

// Expected rows hold three of the 18 columns: uptime (3), heartbeat (4) and CPU usage (15). A
// refresh rate of 0 means no samples call and all zeros. toolsNotRunning zeroes heartbeat and
// uptime but keeps CPU: 250/100 gives 2. A sample of -1 shows as 0.
TEST_F(VmQueries, VirtualMachinesCounters) {
    struct Case {
        const char* what;
        const char* toolsStatus;
        std::vector<Series> series;
        int refreshRate;
        Row expected;  // uptime, heartbeat, CPU usage
    } cases[] = {
        {"tools OK", "toolsOk", {{SYS_HEARTBEAT, "", 3}, {SYS_UPTIME, "", 500}, {CPU_USAGE, "", 99}}, 60,
         {"500", "3", "0"}},
        {"tools not running: no heartbeat or uptime, CPU usage still read", "toolsNotRunning",
         {{SYS_HEARTBEAT, "", 3}, {SYS_UPTIME, "", 500}, {CPU_USAGE, "", 250}}, 60, {"0", "0", "2"}},
        {"no samples at all", "toolsOk", {{CPU_USAGE, "", -1}}, 60, {"0", "0", "0"}},
        {"no refresh rate", "toolsOk", {{SYS_UPTIME, "", 500}}, 0, {"0", "0", "0"}},
        // Only the aggregate series counts, wherever it comes in the reply.
        {"per-CPU series beside the aggregate", "toolsOk",
         {{CPU_USAGE, "0", 100000}, {CPU_USAGE, "", 1234}, {SYS_UPTIME, "", 7}}, 60, {"7", "0", "12"}},
    };
    // Logging out before the loop lets each case log in against its own script.
    qdnWebServices::logoutFromDataSource(&node);
    for (const Case& c : cases) {
        FakeSoapScript caseScript;
        // Each case gets a fresh script, so request counts and queued answers never carry over
        // from one case to the next.
        caseScript.install();
        logIn();
        caseScript.on("RetrieveProperties", machineList({"vm-1"}));
        caseScript.on("RetrieveProperties", machine("vm-1", configSummary("app", 1, 256) +
                                                                runtime("runtime", "poweredOn") +
                                                                guest(element("toolsStatus", c.toolsStatus))));
        caseScript.on("QueryPerfProviderSummary", providerSummary(c.refreshRate));
        caseScript.on("QueryPerf", samples(c.series));
        const Rows rows =
            rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics);
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ((Row{rows[0][3], rows[0][4], rows[0][15]}), c.expected) << c.what;
        // A samples request goes out only when the provider reports a positive refresh rate.
        EXPECT_EQ(caseScript.count("QueryPerf"), c.refreshRate > 0 ? 1 : 0) << c.what;
        qdnWebServices::logoutFromDataSource(&node);
    }
    // The fixture's script is installed again and logged into, so the fixture's own script is back
    // in use after the loop.
    script.install();
    logIn();
}

// There are 11 columns: machine, host, memory MB, limit, reservation, host memory usage, swapped,
// balloon, guest memory usage, guest host name, family code. 4294967301 is 2^32 + 5; its low 32
// bits would give 5, but the column shows 2147483647 instead. The balloon sample of -1 shows 0,
// and powered-off db01 shows zero counters.
TEST_F(VmQueries, MemoryRows) {
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2"}));
    // A reservation beyond 32 bits shows the column's largest value, not its low bits.
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 2, 2048) +
                                             property("summary.quickStats", "VirtualMachineQuickStats",
                                                      element("guestMemoryUsage", "700") +
                                                          element("hostMemoryUsage", "1900") +
                                                          element("guestHeartbeatStatus", "green")) +
                                             runtime("summary.runtime", "poweredOn") +
                                             guest(element("guestFamily", "windowsGuest") +
                                                   element("hostName", "WEB01")) +
                                             property("config.memoryAllocation", "ResourceAllocationInfo",
                                                      element("reservation", "512") + element("limit", "-1"))),
                        vmObject("vm-2", configSummary("db01", 1, 1024) + runtime("summary.runtime", "poweredOff") +
                                             property("config.memoryAllocation", "ResourceAllocationInfo",
                                                      element("reservation", "4294967301") +
                                                          element("limit", "4096")))}));
    counters({{MEM_SWAPPED, "", 64}, {MEM_VMMEMCTL, "", -1}});
    EXPECT_EQ(rowsOf(qdnWebServices::query_vm_mem_metrics_byHost(&node, &host, HOST_NAME), 11, cleanUp_VMMemMetrics),
              (Rows{{"web01", HOST_NAME, "2048", "-1", "512", "1900", "64", "0", "700", "WEB01", "0"},
                    {"db01", HOST_NAME, "1024", "4096", "2147483647", "0", "0", "0", "0", "Unknown", "-1"}}));
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 1);
    // Request 1 is the batched read; the memory query asks for its own paths, in this order.
    const std::string request = script.requests()[1].body;
    EXPECT_NE(request.find("<pathSet>summary.config</pathSet><pathSet>summary.quickStats</pathSet><pathSet>"
                           "summary.runtime</pathSet><pathSet>guest</pathSet><pathSet>config.memoryAllocation"
                           "</pathSet>"),
              std::string::npos)
        << request;
}

namespace {

// Describes one query group well enough for the shared failure tests to run any of the six groups:
// the group's query, its column count, its row cleanup, and whether it throws on failure.
struct GroupQuery {
    const char* group;
    Query query;
    int columns;
    void (*cleanUp)(MetricRecord*);
    // When a read fails, the five other groups throw AxisException carrying the fault text.
    bool throwsOnFailure;  // VM_CPU gives null instead
    const char* paths;     // the machine's property answer that gives each group one row
};

// Later tests pick the counter groups by position (0, 1, 2 and 4), so the order of these entries
// matters.
const GroupQuery allGroups[] = {
    {"Virtual_Machines", qdnWebServices::query_vm_metrics_byHost, 18, cleanUp_VMMetrics, true, ""},
    {"VM_Memory", qdnWebServices::query_vm_mem_metrics_byHost, 11, cleanUp_VMMemMetrics, true, ""},
    {"VM_Network", qdnWebServices::query_vm_net_metrics_byHost, 10, cleanUp_VMNetMetrics, true, ""},
    {"VM_Disk", qdnWebServices::query_vm_disk_metrics_byHost, 10, cleanUp_VMDiskMetrics, true, ""},
    {"VM_CPU", qdnWebServices::query_vm_cpu_metrics_byHost, 13, cleanUp_VMCpuMetrics, false, ""},
    {"VM_Partition", qdnWebServices::query_vm_partition_metrics_byHost, 10, cleanUp_VMPartitionMetrics, true, ""},
};

// A powered-on machine that gives every group one row: one adapter, one disk, one partition.
std::string fullObject(const std::string& id) {
    // Both "runtime" and "summary.runtime" are given, so that whichever path a group reads finds
    // the machine powered on. Adapter key 4000 matches the network series used by the counter
    // tests.
    return vmObject(id, configSummary(id, 1, 256) + runtime("runtime", "poweredOn") +
                           runtime("summary.runtime", "poweredOn") +
                           property("config.hardware", "VirtualHardware",
                                    element("numCPU", "1") + element("memoryMB", "256") +
                                        "<device xsi:type=\"VirtualE1000\"><key>4000</key><macAddress>00:50:56:00:00:01"
                                        "</macAddress></device><device xsi:type=\"VirtualDisk\"><key>2000</key>"
                                        "<capacityInKB>1024</capacityInKB></device>") +
                           property("guest.disk", "ArrayOfGuestDiskInfo",
                                    "<GuestDiskInfo><diskPath>/</diskPath><capacity>1048576</capacity>"
                                    "<freeSpace>0</freeSpace></GuestDiskInfo>"));
}

FakeAnswer fullMachine(const std::string& id) { return machines({fullObject(id)}); }

}  // namespace

// The batched read's failures end the query. A machine gone from the answer, or a batch failed
// because of one, costs only that machine's rows. The batch-fail case makes 7 requests: the list,
// the batch, then five single reads, of which vm-3 is gone and the other four give rows. Losing
// the session during single reads stops after the vm-2 read, which is request 4.
TEST_F(VmQueries, FailedReadsOfAllSixGroups) {
    const FakeAnswer gone = FakeAnswer::fault("ManagedObjectNotFound", "The object has already been deleted");
    enum Outcome { ROWS, FAILS };
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, FakeAnswer>> answers;  // after the list of five machines
        Outcome outcome;
        size_t rows;       // with ROWS: the machines that gave rows
        size_t requests;   // every request of the query, the list included
        bool logoutSent;   // with FAILS: a session still usable is ended with a Logout
        const char* thrown;
    } cases[] = {
        // Nothing more is asked of a dead server: the batched read, then the failure.
        {"transport failure of the batched read",
         {{"RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused")}}, FAILS, 0, 2,
         false, "connection refused"},
        {"time-out of the batched read",
         {{"RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}}, FAILS, 0, 2, false,
         "timed out"},
        {"session lost at the batched read",
         {{"RetrieveProperties", FakeAnswer::fault("NotAuthenticated", "session gone")}}, FAILS, 0, 2, false,
         "session gone"},
        {"another fault of the batched read",
         {{"RetrieveProperties", FakeAnswer::fault("SystemError", "server busy")}}, FAILS, 0, 2, true,
         "server busy"},
        // A machine that left the inventory is passed over, whether the answer reports it
        // missing or the server fails the whole call because of it.
        {"the answer reports the third of five machines gone",
         {{"RetrieveProperties",
           machines({fullObject("vm-1"), fullObject("vm-2"), goneObject("vm-3", "The object has already been deleted"),
                     fullObject("vm-4"), fullObject("vm-5")})}},
         ROWS, 4, 2, false, nullptr},
        {"the batched read fails because the third of five machines vanished",
         {{"RetrieveProperties", gone},
          {"RetrieveProperties", fullMachine("vm-1")},
          {"RetrieveProperties", fullMachine("vm-2")},
          {"RetrieveProperties", gone},
          {"RetrieveProperties", fullMachine("vm-4")},
          {"RetrieveProperties", fullMachine("vm-5")}},
         ROWS, 4, 7, false, nullptr},
        {"session lost while the batch is read one machine at a time",
         {{"RetrieveProperties", gone},
          {"RetrieveProperties", fullMachine("vm-1")},
          {"RetrieveProperties", FakeAnswer::fault("NotAuthenticated", "session gone")}},
         FAILS, 0, 4, false, "session gone"},
    };
    // Every group is run against every case, each pairing on its own script.
    eachOnItsOwnScript(allGroups, cases, [&](const GroupQuery& g, const Case& c, FakeSoapScript& caseScript) {
        // Powered-on machines without a refresh rate: one summary request per query.
        caseScript.always("QueryPerfProviderSummary", providerSummary(0));
        caseScript.on("RetrieveProperties", machineList({"vm-1", "vm-2", "vm-3", "vm-4", "vm-5"}));
        for (const auto& answer : c.answers) caseScript.on(answer.first, answer.second);
        logIn();
        vitest::TraceCapture trace(TRC1_ERROR);
        if (c.outcome == ROWS) {
            // A null outcome pointer: the query then only returns rows, or throws.
            EXPECT_EQ(rowsOf(g.query(&node, &host, HOST_NAME, nullptr), g.columns, g.cleanUp).size(), c.rows);
            EXPECT_TRUE(loggedIn());
            EXPECT_EQ(caseScript.count("RetrieveProperties"), static_cast<int>(c.requests));
            // The gone machine is traced once, and no other line names it.
            EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-3", "The object has already been deleted")),
                      1)
                << trace.all();
            EXPECT_EQ(trace.count(", vmRef: vm-3"), 1) << trace.all();
        } else {
            if (g.throwsOnFailure) {
                try {
                    g.query(&node, &host, HOST_NAME, nullptr);
                    ADD_FAILURE() << "nothing thrown";
                } catch (const AxisException& e) {
                    EXPECT_STREQ(e.what(), c.thrown);
                }
            } else {
                EXPECT_EQ(g.query(&node, &host, HOST_NAME, nullptr), nullptr);
            }
            // Every failure ends the session. A Logout is sent only after the SystemError fault,
            // where the session may still be usable; transport errors, time-outs and lost sessions
            // send none.
            EXPECT_FALSE(loggedIn());
            EXPECT_EQ(caseScript.count("Logout"), c.logoutSent ? 1 : 0);
            const size_t counterCalls = caseScript.count("QueryPerfProviderSummary");
            // The total is the case's own calls plus the summary calls plus the Logout when one is
            // sent.
            EXPECT_EQ(caseScript.requests().size(), c.requests + counterCalls + (c.logoutSent ? 1 : 0));
            EXPECT_EQ(trace.count("when getting data from"), 1) << trace.all();
        }
    });
}

// The list answer is given with always, so every group's query finds vm-1. The empty property
// answer is queued once per group.
TEST_F(VmQueries, MachineLeftOutOfTheAnswerIsGone) {
    // The server describes the machine with no object at all (it may not be shown to the
    // user, or it was removed during the call): no group makes a row of defaults for it.
    for (const GroupQuery& g : allGroups) {
        SCOPED_TRACE(g.group);
        script.always("RetrieveProperties", machineList({"vm-1"}));
        script.on("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", ""));
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(g.query(&node, &host, HOST_NAME, nullptr), nullptr);
        EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-1", "left out of the server's answer")), 1)
            << trace.all();
    }
    // A machine that gives no row never reaches the counter calls, so no summary request is made.
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 0);
    EXPECT_TRUE(loggedIn());
}

// The host object comes back with an empty path and a ManagedObjectNotFound fault; that empty path
// marks the whole object missing.
TEST_F(VmQueries, AServerGoneGivesNoRows) {
    // Discovery listed host-21; it left the inventory before the query. However the server
    // says so, no group shows rows, each traces it once, and the call about it goes out once.
    const std::string reportedGone =
        "<returnval><obj type=\"HostSystem\">host-21</obj><missingSet><path></path><fault><fault "
        "xsi:type=\"ManagedObjectNotFound\"></fault><localizedMessage>host-21 was removed</localizedMessage></fault>"
        "</missingSet></returnval>";
    struct Way {
        const char* what;
        FakeAnswer answer;
        const char* fault;
    } ways[] = {
        {"reported missing", FakeAnswer::returning("RetrieveProperties", reportedGone), "host-21 was removed"},
        {"left out of the answer", FakeAnswer::returning("RetrieveProperties", ""), "left out of the server's answer"},
        {"the call fails for it", FakeAnswer::fault("ManagedObjectNotFound", "host-21 was removed"),
         "host-21 was removed"},
    };
    for (const GroupQuery& g : allGroups) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(g.group) + ": " + way.what);
            // Requests are cleared for each pairing, so one request means the list call was the
            // only call, and nothing followed the gone host.
            script.clearRequests();
            script.always("RetrieveProperties", way.answer);
            vitest::TraceCapture trace(TRC1_ERROR);
            EXPECT_EQ(g.query(&node, &host, HOST_NAME, nullptr), nullptr);
            EXPECT_EQ(trace.count(vitest::goneTrace("server", "hostRef", "host-21", way.fault)), 1) << trace.all();
            EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
            EXPECT_EQ(script.requests().size(), 1u);
            EXPECT_TRUE(loggedIn());
        }
    }
}

// MACHINES_PER_CALL is 500 (see the batch sizes in LargeHostIsReadInBatches), so 1001 machines
// need the list call plus three reads. A denied property is treated as absent, so every machine
// keeps its row.
TEST_F(VmQueries, APermissionMissingOnEveryMachineIsOneTraceAQuery) {
    // "guest" denied on 1001 machines, which the walk reads in three calls: one line for the
    // query, with the number of machines and the first of them.
    const std::string denied =
        "<missingSet><path>guest</path><fault><fault xsi:type=\"NoPermission\"></fault>"
        "<localizedMessage>Permission denied</localizedMessage></fault></missingSet>";
    std::vector<std::string> ids;
    for (int i = 1; i <= 1001; i++) ids.push_back("vm-" + std::to_string(i));
    script.on("RetrieveProperties", machineList(ids));
    // Each queued answer holds the next run of at most MACHINES_PER_CALL machines, in the same
    // order as the batched calls.
    for (size_t first = 0; first < ids.size(); first += vmWalk::MACHINES_PER_CALL) {
        std::vector<std::string> objects;
        for (size_t i = first; i < ids.size() && i < first + vmWalk::MACHINES_PER_CALL; i++)
            objects.push_back(vmObject(ids[i], configSummary(ids[i], 1, 256) + denied));
        script.on("RetrieveProperties", machines(objects));
    }
    vitest::TraceCapture trace(TRC1_ERROR);
    const Rows rows = rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics);
    EXPECT_EQ(rows.size(), ids.size());
    EXPECT_EQ(script.count("RetrieveProperties"), 4);
    EXPECT_EQ(trace.count("property \"guest\" of 1001 objects, among them VirtualMachine vm-1, could not be read: "
                          "NoPermission (Permission denied); it is taken as absent"),
              1)
        << trace.all().substr(0, 2000);
    // The denials from all three calls add up to this single line.
    EXPECT_EQ(trace.count("could not be read"), 1);
}

TEST_F(VmQueries, MachinesLeftOutOfTheAnswersAreOneTraceAQuery) {
    // Every even machine of 1001, read in three calls, is left out of its answer (as a server
    // leaves out what the user may not see): one line for the query with their number and
    // the first of them; the others keep their rows.
    std::vector<std::string> ids;
    for (int i = 1; i <= 1001; i++) ids.push_back("vm-" + std::to_string(i));
    script.on("RetrieveProperties", machineList(ids));
    for (size_t first = 0; first < ids.size(); first += vmWalk::MACHINES_PER_CALL) {
        std::vector<std::string> objects;
        // Stepping by 2 from each batch start (0, 500, 1000, all even indices) keeps vm-1, vm-3,
        // and so on, to vm-1001. That is 501 kept, with the 500 left out starting at vm-2.
        for (size_t i = first; i < ids.size() && i < first + vmWalk::MACHINES_PER_CALL; i += 2)
            objects.push_back(vmObject(ids[i], configSummary(ids[i], 1, 256)));
        script.on("RetrieveProperties", machines(objects));
    }
    vitest::TraceCapture trace(TRC1_ERROR);
    const Rows rows = rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics);
    EXPECT_EQ(rows.size(), 501u);
    EXPECT_EQ(script.count("RetrieveProperties"), 4);
    EXPECT_EQ(trace.count("500 VMs left the inventory of datasource: vc.example.com, among them vmRef: vm-2 (left out "
                          "of the server's answer); they are passed over"),
              1)
        << trace.all().substr(0, 2000);
    EXPECT_EQ(trace.count("left the inventory"), 1);
    EXPECT_TRUE(loggedIn());
}

// Any failed counter call fails the query and ends the session. A Logout is sent after the two
// faults but not after the time-out.
TEST_F(VmQueries, FailedCounterCallsFailTheQuery) {
    struct Case {
        const char* what;
        const char* operation;
        FakeAnswer answer;
        bool logoutSent;
    } cases[] = {
        {"provider summary fault", "QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no such entity"),
         true},
        {"samples fault", "QueryPerf", FakeAnswer::fault("SystemError", "busy"), true},
        {"samples time out", "QueryPerf", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), false},
    };
    // VM_Disk and VM_Partition, at positions 3 and 5, make no counter calls, so they are left out.
    const GroupQuery counterGroups[] = {allGroups[0], allGroups[1], allGroups[2], allGroups[4]};
    eachOnItsOwnScript(counterGroups, cases, [&](const GroupQuery& g, const Case& c, FakeSoapScript& caseScript) {
        caseScript.on("RetrieveProperties", machineList({"vm-1"}));
        caseScript.on("RetrieveProperties", fullMachine("vm-1"));
        caseScript.always("QueryPerfProviderSummary", providerSummary(60));
        // A metric of every group's counter set, so that each asks for samples.
        const std::vector<Series> series = {
            {CPU_USAGE, "", 1}, {MEM_SWAPPED, "", 1}, {NET_TRANSMITTED, "4000", 1}, {CPU_READY, "0", 1}};
        caseScript.always("QueryPerf", samples(series));
        // The failing answer is set last for its operation; the query has to fail, so this must be
        // the answer the operation gets.
        caseScript.always(c.operation, c.answer);
        logIn();
        bool thrown = false;
        try {
            MetricRecord* rows = g.query(&node, &host, HOST_NAME, nullptr);
            EXPECT_EQ(rows, nullptr);
            g.cleanUp(rows);
        } catch (const AxisException&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, g.throwsOnFailure);
        EXPECT_FALSE(loggedIn());
        EXPECT_EQ(caseScript.count("Logout"), c.logoutSent ? 1 : 0);
    });
}

// A real server fails a whole counter call when one machine of it was deleted since the
// machines' properties were read. That machine gets its gone trace and no row; the others
// keep theirs, and the session is kept. A call that keeps failing so fails the query.
TEST_F(VmQueries, AMachineGoneFromTheCounterCallsCostsOnlyItsOwnRows) {
    const std::string deleted = "The object has already been deleted or has not been completely created";
    auto goneNaming = [&](const std::string& vm) {
        return FakeAnswer::fault("ManagedObjectNotFound", deleted, "<obj type=\"VirtualMachine\">" + vm + "</obj>");
    };
    const FakeAnswer goneNamingNothing = FakeAnswer::fault("ManagedObjectNotFound", deleted);
    const std::vector<std::string> five = {"vm-1", "vm-2", "vm-3", "vm-4", "vm-5"};
    const FakeAnswer rule = providerSummary(60);
    // Samples that name vm-1 with no series, enough for the call to succeed.
    const FakeAnswer someSamples = samples({MachineSeries{"vm-1", {}}});
    using Answers = std::vector<FakeAnswer>;  // in order, the last one kept
    struct Case {
        const char* what;
        Answers rules, samples, reads;  // reads: after the list and the machines' properties
        // The query reports through this pointer whether it produced rows or failed.
        QueryOutcome outcome;
        std::vector<std::string> rows;  // the machines that give rows
        const char* gone;               // the machine traced gone, or null
        std::string goneFault;
    } cases[] = {
        {"the samples call fails naming vm-2", {rule}, {goneNaming("vm-2"), someSamples}, {}, QueryOutcome::Rows,
         {"vm-1", "vm-3", "vm-4", "vm-5"}, "vm-2", deleted},
        {"the samples call fails naming no machine; a read finds vm-2 gone", {rule}, {goneNamingNothing, someSamples},
         {machines({vmObject("vm-1", ""), goneObject("vm-2", "vm-2 was deleted"), vmObject("vm-3", ""),
                    vmObject("vm-4", ""), vmObject("vm-5", "")})},
         QueryOutcome::Rows, {"vm-1", "vm-3", "vm-4", "vm-5"}, "vm-2", "vm-2 was deleted"},
        {"the sampling rule's machine is gone: the next one stands in", {goneNaming("vm-1"), rule}, {someSamples}, {},
         QueryOutcome::Rows, {"vm-2", "vm-3", "vm-4", "vm-5"}, "vm-1", deleted},
        {"the samples call keeps failing as gone: asked once, and again GONE_REASKS (3) times",
         {rule}, {goneNaming("vm-1"), goneNaming("vm-2"), goneNaming("vm-3"), goneNaming("vm-4")}, {},
         QueryOutcome::Failed, {}, nullptr, ""},
        {"the gone machine the fault names is not one of the call", {rule}, {goneNaming("vm-9")}, {},
         QueryOutcome::Failed, {}, nullptr, ""},
    };
    const GroupQuery counterGroups[] = {allGroups[0], allGroups[1], allGroups[2], allGroups[4]};
    eachOnItsOwnScript(counterGroups, cases, [&](const GroupQuery& g, const Case& c, FakeSoapScript& caseScript) {
        caseScript.on("RetrieveProperties", machineList(five));
        std::vector<std::string> objects;
        for (const std::string& id : five) objects.push_back(fullObject(id));
        caseScript.on("RetrieveProperties", machines(objects));
        for (const FakeAnswer& answer : c.reads) caseScript.on("RetrieveProperties", answer);
        for (const FakeAnswer& answer : c.rules) caseScript.on("QueryPerfProviderSummary", answer);
        for (const FakeAnswer& answer : c.samples) caseScript.on("QueryPerf", answer);
        logIn();
        vitest::TraceCapture trace(TRC1_ERROR);
        // Starting from Nothing shows whether the query set the outcome at all.
        QueryOutcome outcome = QueryOutcome::Nothing;
        std::vector<std::string> names;
        // fullObject uses each id as the machine's name, so column 0 identifies which machines
        // kept rows.
        for (const auto& row : rowsOf(g.query(&node, &host, HOST_NAME, &outcome), g.columns, g.cleanUp))
            names.push_back(row[0]);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(names, c.rows);
        // Even in the failed cases the session is kept and no Logout is sent.
        EXPECT_TRUE(loggedIn());
        EXPECT_EQ(caseScript.count("Logout"), 0);
        // Each scripted answer was asked for once: a gone fault costs one call again, and one
        // read when it names no machine.
        EXPECT_EQ(caseScript.count("RetrieveProperties"), 2 + static_cast<int>(c.reads.size()));
        EXPECT_EQ(caseScript.count("QueryPerfProviderSummary"), static_cast<int>(c.rules.size()));
        EXPECT_EQ(caseScript.count("QueryPerf"), static_cast<int>(c.samples.size()));
        if (c.gone != nullptr) {
            EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", c.gone, c.goneFault)), 1) << trace.all();
            EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
            // It is asked about no more once it proved gone.
            EXPECT_EQ(caseScript.last("QueryPerf").body.find(std::string(">") + c.gone + "<"), std::string::npos);
        }
    });
}

// The pool name lookup fails with ManagedObjectNotFound. The machine keeps its row, column 10 (the
// pool) shows "n/a", and the session survives.
TEST_F(VmQueries, VanishedPoolShowsNoName) {
    script.on("RetrieveProperties", machineList({"vm-1"}));
    script.on("RetrieveProperties", machine("vm-1", configSummary("web01", 1, 256) +
                                                        poolProperty("rp-9")));
    script.on("RetrieveProperties", FakeAnswer::fault("ManagedObjectNotFound", "pool deleted"));
    const Rows rows = rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][10], "n/a");
    EXPECT_TRUE(loggedIn());
}

// These are three ways the host can have no machines: a host object with no properties, an empty
// list, and an empty answer. Every group then returns null and keeps the session.
TEST_F(VmQueries, NoMachinesNoRows) {
    const FakeAnswer answers[] = {
        objectAnswer("HostSystem", "host-21", ""),
        machineList({}),
        FakeAnswer::returning("RetrieveProperties", ""),
    };
    for (const FakeAnswer& answer : answers) {
        for (const GroupQuery& g : allGroups) {
            script.always("RetrieveProperties", answer);
            EXPECT_EQ(g.query(&node, &host, HOST_NAME, nullptr), nullptr) << g.group;
        }
    }
    EXPECT_TRUE(loggedIn());
}

// A null host reference is turned away with one trace line before any request is sent.
TEST_F(VmQueries, NullHostStopsBeforeAnyCall) {
    for (const GroupQuery& g : allGroups) {
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(g.query(&node, nullptr, HOST_NAME, nullptr), nullptr) << g.group;
        EXPECT_EQ(trace.count("managed object reference was NULL. Cannot perform query"), 1) << g.group;
    }
    EXPECT_TRUE(script.requests().empty());
}

TEST_F(VmQueries, LargeHostIsReadInBatches) {
    // 1001 powered-on machines: three property calls and three samples calls of at most
    // 500 machines each, one sampling rule for the whole host. The samples answer lists
    // the machines in reverse: each machine must still get its own series.
    const int total = 2 * vmWalk::MACHINES_PER_CALL + 1;
    std::vector<std::string> ids;
    for (int i = 1; i <= total; i++) ids.push_back("vm-" + std::to_string(i));
    script.on("RetrieveProperties", machineList(ids));
    std::vector<FakeAnswer> perf;
    for (int first = 0; first < total; first += vmWalk::MACHINES_PER_CALL) {
        std::vector<std::string> objects;
        std::vector<MachineSeries> series;
        for (int i = first; i < total && i < first + vmWalk::MACHINES_PER_CALL; i++) {
            objects.push_back(vmObject(ids[i], configSummary("m" + std::to_string(i + 1), 1, 256) +
                                                   runtime("summary.runtime", "poweredOn")));
            // Inserting at the front reverses each batch's series. Machine i + 1 swaps i + 1, so a
            // series matched by position instead of by entity would put the wrong number in column
            // 6.
            series.insert(series.begin(), MachineSeries{ids[i], {{MEM_SWAPPED, "", i + 1}}});
        }
        script.on("RetrieveProperties", machines(objects));
        perf.push_back(samples(series));
    }
    script.on("QueryPerfProviderSummary", providerSummary(60));
    for (const FakeAnswer& answer : perf) script.on("QueryPerf", answer);

    const Rows rows =
        rowsOf(qdnWebServices::query_vm_mem_metrics_byHost(&node, &host, HOST_NAME), 11, cleanUp_VMMemMetrics);
    ASSERT_EQ(rows.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; i++) {
        EXPECT_EQ(rows[i][0], "m" + std::to_string(i + 1));
        EXPECT_EQ(rows[i][6], std::to_string(i + 1)) << rows[i][0];
    }
    EXPECT_EQ(script.count("RetrieveProperties"), 4);
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 1);
    EXPECT_EQ(script.count("QueryPerf"), 3);
    // The search restarts one character past each match, so overlapping occurrences are counted
    // too.
    auto occurrences = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    };
    std::vector<int> objectsAsked, machinesSampled;
    for (const FakeRequest& request : script.requests()) {
        if (request.operation == "RetrieveProperties" && request.body.find("<objectSet>") != std::string::npos)
            objectsAsked.push_back(occurrences(request.body, "<objectSet>"));
        if (request.operation == "QueryPerf") machinesSampled.push_back(occurrences(request.body, "<querySpec>"));
    }
    // The list request carries one objectSet (the host); then come batches of 500, 500 and 1.
    EXPECT_EQ(objectsAsked, (std::vector<int>{1, 500, 500, 1}));
    EXPECT_EQ(machinesSampled, (std::vector<int>{500, 500, 1}));
}

// rp-1 is shared by vm-1 and vm-3 but is looked up once. That makes four calls: the list, the
// batch, rp-1 and rp-2.
TEST_F(VmQueries, PoolNameReadOncePerQuery) {
    auto inPool = [](const std::string& id, const std::string& pool) {
        return vmObject(id, configSummary(id, 1, 256) + poolProperty(pool));
    };
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2", "vm-3"}));
    script.on("RetrieveProperties", machines({inPool("vm-1", "rp-1"), inPool("vm-2", "rp-2"), inPool("vm-3", "rp-1")}));
    script.on("RetrieveProperties", objectAnswer("ResourcePool", "rp-1", "<propSet><name>name</name><val>A</val></propSet>"));
    script.on("RetrieveProperties", objectAnswer("ResourcePool", "rp-2", "<propSet><name>name</name><val>B</val></propSet>"));
    const Rows rows = rowsOf(qdnWebServices::query_vm_metrics_byHost(&node, &host, HOST_NAME), 18, cleanUp_VMMetrics);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ((Row{rows[0][10], rows[1][10], rows[2][10]}), (Row{"A", "B", "A"}));
    EXPECT_EQ(script.count("RetrieveProperties"), 4);
}
