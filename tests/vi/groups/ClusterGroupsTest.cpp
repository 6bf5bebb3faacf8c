// The Clusters query and the cluster frame over a fake VI server: one exact row of a rich
// cluster, the scaled figures and their rounding order, the histogram corners, the
// data-center lookup, and the failure paths (no row of defaults for a cluster whose reads
// failed; a dead transport ends the walk at once).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/vi/groups/FakeInventory.h"
#include "vi/client/AxisException.h"
#include "vi/groups/ClusterFrame.h"
#include "vi/groups/ClusterGroups.h"

namespace {

using clustertest::cluster;
using clustertest::property;
using clustertest::nameProperty;
using clustertest::referenceProperty;
using clustertest::references;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Byte sizes as 64-bit values. GiB is 1073741824, so 16 * GiB goes beyond 32 bits and needs
// int64_t.
const int64_t MiB = 1048576, GiB = 1024 * MiB;

// Builds the cluster's summary property. totalMemory is in bytes and effectiveMemory in MB, as the
// rich row's 16000 for 16 GiB and 7999 for 8191 MB show. An empty status leaves overallStatus out
// of the XML.
std::string summary(int totalCpu, int64_t totalMemory, int cores, int effectiveCpu, int64_t effectiveMemoryMB,
                    int hosts, int effectiveHosts, int vmotions, const std::string& status) {
    return property("summary", "ClusterComputeResourceSummary",
                    "<totalCpu>" + std::to_string(totalCpu) + "</totalCpu><totalMemory>" + std::to_string(totalMemory) +
                        "</totalMemory><numCpuCores>" + std::to_string(cores) +
                        "</numCpuCores><numCpuThreads>0</numCpuThreads><effectiveCpu>" + std::to_string(effectiveCpu) +
                        "</effectiveCpu><effectiveMemory>" + std::to_string(effectiveMemoryMB) +
                        "</effectiveMemory><numHosts>" + std::to_string(hosts) + "</numHosts><numEffectiveHosts>" +
                        std::to_string(effectiveHosts) + "</numEffectiveHosts>" +
                        (status.empty() ? "" : "<overallStatus>" + status + "</overallStatus>") +
                        "<currentFailoverLevel>1</currentFailoverLevel><numVmotions>" + std::to_string(vmotions) +
                        "</numVmotions>");
}

// The host property as an array of HostSystem references, one per id, in the given order.
std::string hostsOf(const std::vector<std::string>& ids) {
    return property("host", "ArrayOfManagedObjectReference", references("HostSystem", ids));
}

// A host's hardware summary with memorySize in bytes. Per the rich test's own note, hardware(2000,
// 2, 8 * GiB) is a 4000 MHz, 8 GiB host, so capacity is cpuMhz times the cores.
std::string hardware(int cpuMhz, int cores, int64_t memorySize) {
    return "<memorySize>" + std::to_string(memorySize) + "</memorySize><cpuMhz>" + std::to_string(cpuMhz) +
           "</cpuMhz><numCpuPkgs>1</numCpuPkgs><numCpuCores>" + std::to_string(cores) +
           "</numCpuCores><numCpuThreads>0</numCpuThreads><numNics>1</numNics><numHBAs>1</numHBAs>";
}

class ClustersQuery : public clustertest::ClusterQueries {
protected:
    // An empty string leaves that property unset, which is how a host without quick stats or
    // without hardware is made.
    void setHost(const std::string& id, const std::string& stats, const std::string& hw) {
        if (!stats.empty()) inventory.set("HostSystem", id, "summary.quickStats", "HostListSummaryQuickStats", stats);
        if (!hw.empty()) inventory.set("HostSystem", id, "summary.hardware", "HostHardwareSummary", hw);
    }
    // A folder in a data center: the usual place of a cluster.
    void setDataCenter() {
        // parentFolder() points clusters at group-h4, so the climb is one parent read and then one
        // name read.
        inventory.setReference("Folder", "group-h4", "parent", "Datacenter", "datacenter-2");
        inventory.setName("Datacenter", "datacenter-2", "DC-East");
    }
    Rows run(const std::string& returnvals) {
        // As the expected reads in these tests show, only the query's own reads are recorded after
        // this.
        auto contents = readClusters(returnvals);
        // Each row has 35 columns: 15 figures, then ten CPU bands and ten memory bands. rowsOf
        // gets the column count and the records' clean-up function.
        return rowsOf(qdnWebServices::query_cluster_metrics(contents.get(), &node, 0), 35, cleanUp_ClusterMetrics);
    }
};

std::string parentFolder() { return referenceProperty("parent", "Folder", "group-h4"); }

// Ten CPU bands then ten memory bands, landing in columns 15 to 24 and 25 to 34 of a row.
Row histogramRow(std::vector<int> cpu, std::vector<int> mem) {
    Row row;
    for (int n : cpu) row.push_back(std::to_string(n));
    for (int n : mem) row.push_back(std::to_string(n));
    return row;
}

// head is taken by value, so the caller's row stays as it was.
Row concat(Row head, const Row& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST_F(ClustersQuery, RichClusterGivesItsExactRow) {
    setDataCenter();
    // 25 % of a 4000 MHz, 8 GiB host; a host without hardware counts in band 0; a host
    // without quick stats uses nothing.
    setHost("host-1", "<overallCpuUsage>1000</overallCpuUsage><overallMemoryUsage>2048</overallMemoryUsage>",
            hardware(2000, 2, 8 * GiB));
    // host-2 has no hardware and so no capacity. Its 234 MHz and 1000 MB still add to the totals,
    // but it counts in band 0.
    setHost("host-2", "<overallCpuUsage>234</overallCpuUsage><overallMemoryUsage>1000</overallMemoryUsage>", "");
    // host-3 has capacity but no use, so it lands in band 0 as well. That makes band 0 count 2 and
    // band 2 count host-1.
    setHost("host-3", "", hardware(1500, 2, 4 * GiB));
    // In the row, 16 GiB shows as 16000, 8191 MB as 7999 and 2992 MHz as 2992. The effective CPU
    // of 5984 and the 7 vMotions are shown as given.
    const std::string properties =
        summary(2992, 16 * GiB, 12, 5984, 8191, 3, 2, 7, "yellow") +
        referenceProperty("resourcePool", "ResourcePool", "resgroup-8") + nameProperty("Prod") +
        hostsOf({"host-1", "host-2", "host-3"}) +
        parentFolder() + property("configuration.dasConfig", "ClusterDasConfigInfo", "<enabled>true</enabled>") +
        property("configuration.drsConfig", "ClusterDrsConfigInfo", "<enabled>false</enabled>");

    vitest::TraceCapture trace(TRC1_DETAIL);
    // CPU: 1234 MHz of 5984 gives 20621; memory: 3048 MB of 8191 gives 37211.
    EXPECT_EQ(run(cluster("domain-c7", properties)),
              (Rows{concat({"DC-East", "Prod", "0", "1", "3", "2", "12", "16000", "7999", "2992", "5984", "7", "yellow",
                            "20621", "37211"},
                           histogramRow({2, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 1, 0, 0, 0, 0, 0, 0, 0}))}));
    // trace.all() is printed on failure so the whole capture can be seen.
    EXPECT_EQ(trace.count("----- found 1 clusters"), 1) << trace.all();
    EXPECT_EQ(trace.count("----- found 3 hosts on cluster: Prod"), 1);
    EXPECT_EQ(trace.count("----- cpuUtilization: 20621"), 1);
    // Two reads up to the data center and its name, one for all the hosts.
    EXPECT_EQ(inventory.reads(),
              (std::vector<std::string>{"group-h4:parent", "datacenter-2:name",
                                        "host-1,host-2,host-3:summary.quickStats,summary.hardware"}));
    // A query that succeeds leaves the session open.
    EXPECT_TRUE(loggedIn());
}

TEST_F(ClustersQuery, ClusterThatSaysNothingGivesTheDefaults) {
    // With no property at all, the row shows "unknown" for the data center, the name and column
    // 12, and 0 everywhere else. No read is made because there is no parent or host to follow.
    Row expected = {"unknown", "unknown"};
    for (int i = 2; i < 12; i++) expected.push_back("0");
    expected.push_back("unknown");
    for (int i = 13; i < 35; i++) expected.push_back("0");
    EXPECT_EQ(run(cluster("domain-c7", "")), Rows{expected});
    EXPECT_EQ(inventory.readCount(), 0);
}

TEST_F(ClustersQuery, ScaledFiguresKeepTheirRoundingOrder) {
    struct Case {
        const char* what;
        double value, divisor;
        int32_t expected;
    } cases[] = {
        {"2992 MHz", 2992, 1000.0, 2992},
        {"1001 MHz: 1000.9999999999998 before the cut", 1001, 1000.0, 1000},
        {"8191 MB", 8191, 1024.0, 7999},
        {"16 GiB", 17179869184.0, 1073741824.0, 16000},
        {"0", 0, 1000.0, 0},
        {"beyond 32 bits saturates", 4611686018427387904.0, 1073741824.0, std::numeric_limits<int32_t>::max()},
        {"below 32 bits saturates", -4611686018427387904.0, 1073741824.0, std::numeric_limits<int32_t>::min()},
    };
    // scaledFigure divides first, multiplies by 1000 after and truncates toward zero. For 1001
    // MHz: 1001 / 1000.0 times 1000 is 1000.9999999999998, which truncates to 1000. For 8191 MB:
    // 8191 / 1024.0 * 1000 is 7999.02, giving 7999. Results beyond int32 saturate at its bounds.
    for (const Case& c : cases) EXPECT_EQ(clusterGroups::scaledFigure(c.value, c.divisor), c.expected) << c.what;
    // 1234 / 5984 is 0.2062165..., kept as a percentage with three decimals in an integer: 20621.
    EXPECT_EQ(clusterGroups::scaledPercent(1234, 5984), 20621);
    // Truncation goes toward zero and saturates at the int32 bounds. The -0.9 case gives 0, not
    // -1, and NaN gives 0.
    EXPECT_EQ(clusterGroups::truncatedToInt32(-2147483648.9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(clusterGroups::truncatedToInt32(2147483647.9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(clusterGroups::truncatedToInt32(-0.9), 0);
    EXPECT_EQ(clusterGroups::truncatedToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST_F(ClustersQuery, HistogramBandsStayInRangeAndCountEveryHost) {
    // One host of 1000 MHz and 1000 MB per case; its use sets the band.
    struct Case {
        const char* what;
        std::vector<int> use;  // per host: CPU MHz and memory MB alike
        std::vector<int> bands;
    } cases[] = {
        {"0 %", {0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"99 %", {990}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"100 %", {1000}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"130 %", {1300}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"negative", {-50}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"35 % and 57 %", {350, 570}, {0, 0, 0, 1, 0, 1, 0, 0, 0, 0}},
        {"no hosts", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.use.size(); i++) {
            const std::string id = "host-" + std::to_string(i + 1);
            ids.push_back(id);
            const std::string use = std::to_string(c.use[i]);
            setHost(id, "<overallCpuUsage>" + use + "</overallCpuUsage><overallMemoryUsage>" + use +
                            "</overallMemoryUsage>",
                    hardware(1000, 1, 1000 * MiB));
        }
        // Use in MHz and MB is the percentage times ten. So 350 lands in band 3 and 570 in band 5;
        // 990, 1000 and 1300 all stay in band 9; -50 stays in band 0; no hosts leaves every band
        // at 0.
        const Rows rows = run(cluster("domain-c7", summary(1000, GiB, 1, 1000, 1024, 1, 1, 0, "green") + hostsOf(ids)));
        ASSERT_EQ(rows.size(), 1u) << c.what;
        // CPU and memory use the same numbers, so both histograms must match the same bands.
        EXPECT_EQ(Row(rows[0].begin() + 15, rows[0].end()), histogramRow(c.bands, c.bands)) << c.what;
    }
}

TEST_F(ClustersQuery, UtilisationNeedsAnEffectiveCapacity) {
    setHost("host-1", "<overallCpuUsage>500</overallCpuUsage><overallMemoryUsage>500</overallMemoryUsage>",
            hardware(1000, 1, 1000 * MiB));
    // Effective CPU and memory of 0 leave the utilisation columns 13 and 14 at 0. The host's 500
    // of 1000 still puts it in CPU band 5, which is column 20.
    const Rows rows = run(cluster("domain-c7", summary(1000, GiB, 1, 0, 0, 1, 0, 0, "red") + hostsOf({"host-1"})));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][13], "0");
    EXPECT_EQ(rows[0][14], "0");
    EXPECT_EQ(rows[0][20], "1");  // the host still counts: 50 %
}

TEST_F(ClustersQuery, EachClusterLooksUpItsOwnDataCenter) {
    setDataCenter();
    // The second cluster's chain ends without a data center; the third's data center has no name.
    inventory.setReference("Folder", "group-h9", "parent", "Folder", "group-d1");
    // datacenter-10 is never given a name, so its cluster shows "unknown" despite reaching a data
    // center.
    inventory.setReference("Folder", "group-h11", "parent", "Datacenter", "datacenter-10");
    const auto named = [](const std::string& name, const std::string& folder) {
        return nameProperty(name) + referenceProperty("parent", "Folder", folder);
    };
    const Rows rows = run(cluster("domain-c7", named("A", "group-h4")) + cluster("domain-c8", named("B", "group-h9")) +
                          cluster("domain-c9", named("C", "group-h11")));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ((Row{rows[0][0], rows[0][1]}), (Row{"DC-East", "A"}));
    EXPECT_EQ((Row{rows[1][0], rows[1][1]}), (Row{"unknown", "B"}));
    EXPECT_EQ((Row{rows[2][0], rows[2][1]}), (Row{"unknown", "C"}));
    // The chains climb together: one call per level, then one for the data centers' names.
    EXPECT_EQ(inventory.reads(), (std::vector<std::string>{"group-h4,group-h9,group-h11:parent", "group-d1:parent",
                                                           "datacenter-2,datacenter-10:name"}));
}

TEST_F(ClustersQuery, ParentLoopStopsAtTheDepthCap) {
    // A folder that is its own parent. The walk reads the parent once per level until the depth
    // cap, then shows "unknown" and traces the error once.
    inventory.setReference("Folder", "group-h4", "parent", "Folder", "group-h4");
    vitest::TraceCapture trace(TRC1_ERROR);
    const Rows rows = run(cluster("domain-c7", parentFolder()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "unknown");
    EXPECT_EQ(inventory.readCount(), clusterFrame::MAX_PARENT_DEPTH);
    EXPECT_EQ(trace.count("no data center within 64 parents of cluster"), 1) << trace.all();
}

TEST_F(ClustersQuery, NullOrEmptyContentsGiveNoRowsAndNoCall) {
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(qdnWebServices::query_cluster_metrics(nullptr, &node, 0), nullptr);
    EXPECT_EQ(trace.count("clusters was NULL. Cannot perform query"), 1);
    // An empty array also gives nullptr, with no read and the session kept.
    ObjectContent_Array empty;
    EXPECT_EQ(qdnWebServices::query_cluster_metrics(&empty, &node, 0), nullptr);
    EXPECT_EQ(inventory.readCount(), 0);
    EXPECT_TRUE(loggedIn());
}

TEST_F(ClustersQuery, FailedReadsFailTheQueryGoneObjectsAreSkippedAlone) {
    // A ManagedObjectNotFound fault marks an object as gone, which the query skips instead of
    // failing.
    const FakeAnswer gone = FakeAnswer::fault("ManagedObjectNotFound", "The object has already been deleted");
    enum Outcome { THROWS_AND_LOGS_OUT, THROWS_WITHOUT_LOGOUT, ROWS };
    struct Case {
        const char* what;
        std::string object, path;  // without a path: the object is gone from every answer
        FakeAnswer answer;
        Outcome outcome;
        int readsMade;          // a dead transport: nothing after the failed read
        std::string dataCenter;  // with ROWS: the first cluster's
        int hostsCounted;        // with ROWS: in the first cluster's histograms
        const char* trace;       // with ROWS: the gone object's
    } cases[] = {
        {"transport failure of the hosts' read", "host-2", "summary.quickStats",
         FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"), THROWS_WITHOUT_LOGOUT, 3, "", 0, ""},
        {"fault reading a host's hardware", "host-1", "summary.hardware",
         FakeAnswer::fault("SystemError", "no hardware"), THROWS_AND_LOGS_OUT, 3, "", 0, ""},
        {"fault reading the data center's name", "datacenter-2", "name", FakeAnswer::fault("SystemError", "no name"),
         THROWS_AND_LOGS_OUT, 2, "", 0, ""},
        {"a host the answer reports gone", "host-2", "", FakeAnswer(), ROWS, 3, "DC-East", 2,
         "server left the inventory of datasource: vc.example.com, hostRef: host-2"},
        {"a host that fails the hosts' read: read again one at a time", "host-2", "summary.hardware", gone, ROWS, 6,
         "DC-East", 2, "server left the inventory of datasource: vc.example.com, hostRef: host-2"},
        {"a folder gone on the way up: no data center", "group-h4", "", FakeAnswer(), ROWS, 2, "unknown", 3,
         "folder left the inventory of datasource: vc.example.com, parentRef: group-h4"},
        {"a data center gone: no name", "datacenter-2", "", FakeAnswer(), ROWS, 3, "unknown", 3,
         "data center left the inventory of datasource: vc.example.com, dataCenterRef: datacenter-2"},
    };
    // Every host has 1000 MHz, 1 GiB, 10 MHz of CPU use and no memory use. That is 1 % and 0 %, so
    // each counted host falls in band 0 of both histograms.
    const std::string properties = parentFolder() + hostsOf({"host-1", "host-2", "host-3"});
    // Each case gets an inventory and a session of its own.
    qdnWebServices::logoutFromDataSource(&node);
    // The fixture's session and inventory are set aside so each case starts from a fresh inventory
    // and its own login.
    inventory.uninstall();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clustertest::FakeInventory caseInventory;
        caseInventory.install();
        caseInventory.setReference("Folder", "group-h4", "parent", "Datacenter", "datacenter-2");
        caseInventory.setName("Datacenter", "datacenter-2", "DC-East");
        for (const char* id : {"host-1", "host-2", "host-3"}) {
            caseInventory.set("HostSystem", id, "summary.quickStats", "HostListSummaryQuickStats",
                              "<overallCpuUsage>10</overallCpuUsage>");
            caseInventory.set("HostSystem", id, "summary.hardware", "HostHardwareSummary", hardware(1000, 1, GiB));
        }
        if (c.path.empty())
            caseInventory.remove(c.object);
        else
            caseInventory.fail(c.object, c.path, c.answer);
        // The second cluster has no properties and still yields its row of defaults. So two rows
        // mean a gone object in the first cluster was only skipped.
        caseInventory.setClusters(cluster("domain-c7", properties) + cluster("domain-c8", ""));
        logIn();
        // The clusters are read before clearReads, so readsMade counts only the query's reads.
        std::unique_ptr<ObjectContent_Array> contents(qdnWebServices::getClusterContentsRecursively(
            node.port, node.propCollector, node.serviceContent->rootFolder, nullptr));
        ASSERT_NE(contents, nullptr);
        caseInventory.clearReads();
        vitest::TraceCapture trace(TRC1_ERROR);
        if (c.outcome == ROWS) {
            const Rows rows = rowsOf(qdnWebServices::query_cluster_metrics(contents.get(), &node, 0), 35,
                                     cleanUp_ClusterMetrics);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0][0], c.dataCenter);
            EXPECT_EQ(rows[0][15], std::to_string(c.hostsCounted)) << "CPU band 0";
            EXPECT_EQ(rows[0][25], std::to_string(c.hostsCounted)) << "memory band 0";
            EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
            EXPECT_TRUE(loggedIn());
        } else {
            // Any failing read throws and leaves the session ended. After a fault a Logout is
            // sent; after a transport failure none is, as the Logout count below checks.
            EXPECT_THROW(qdnWebServices::query_cluster_metrics(contents.get(), &node, 0), AxisException);
            EXPECT_FALSE(loggedIn());
            EXPECT_EQ(caseInventory.count("Logout"), c.outcome == THROWS_AND_LOGS_OUT ? 1 : 0);
        }
        // The data center's two reads plus the hosts' batch make 3. A host failing that batch
        // makes the hosts be read again one at a time, 3 more for 6. A fault on the data center's
        // name stops at 2, before the hosts are read.
        EXPECT_EQ(caseInventory.readCount(), c.readsMade) << ::testing::PrintToString(caseInventory.reads());
        // The contents are released and the session ended before the case's inventory is
        // uninstalled.
        contents.reset();
        if (loggedIn()) qdnWebServices::logoutFromDataSource(&node);
        caseInventory.uninstall();
    }
    // The fixture's inventory and a session are put back after the last case.
    inventory.install();
    logIn();
}
