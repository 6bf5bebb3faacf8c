// The three clustered queries over a fake VI server: each server's shares of its cluster,
// each pool of the cluster in pre-order, each machine of each server, the subnode column
// that ties a row to its server, and what a failed read does to the whole query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/vi/groups/FakeInventory.h"
#include "vi/client/AxisException.h"
#include "vi/groups/ClusteredGroups.h"

namespace {

using clustertest::cluster;
using clustertest::nameProperty;
using clustertest::property;
using clustertest::referenceProperty;
using clustertest::references;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Byte sizes as 64-bit values.
const int64_t MiB = 1048576, GiB = 1024 * MiB;

// Cluster summary with totalMemory in bytes and effectiveMemory in MB. Cores, threads and host
// counts are fixed, since only the capacities matter to these queries.
std::string summary(int totalCpu, int64_t totalMemory, int effectiveCpu, int64_t effectiveMemoryMB) {
    return property("summary", "ClusterComputeResourceSummary",
                    "<totalCpu>" + std::to_string(totalCpu) + "</totalCpu><totalMemory>" + std::to_string(totalMemory) +
                        "</totalMemory><numCpuCores>8</numCpuCores><numCpuThreads>8</numCpuThreads><effectiveCpu>" +
                        std::to_string(effectiveCpu) + "</effectiveCpu><effectiveMemory>" +
                        std::to_string(effectiveMemoryMB) +
                        "</effectiveMemory><numHosts>2</numHosts><numEffectiveHosts>2</numEffectiveHosts>"
                        "<currentFailoverLevel>1</currentFailoverLevel><numVmotions>0</numVmotions>");
}

// hardware(2000, 4, 8 * GiB) is a server of 8000 MHz and 8192 MB; memorySize is in bytes.
std::string hardware(int cpuMhz, int cores, int64_t memorySize) {
    return "<memorySize>" + std::to_string(memorySize) + "</memorySize><cpuMhz>" + std::to_string(cpuMhz) +
           "</cpuMhz><numCpuPkgs>1</numCpuPkgs><numCpuCores>" + std::to_string(cores) +
           "</numCpuCores><numCpuThreads>0</numCpuThreads><numNics>1</numNics><numHBAs>1</numHBAs>";
}

// The host property as an array of HostSystem references in the given order.
std::string hostsOf(const std::vector<std::string>& ids) {
    return property("host", "ArrayOfManagedObjectReference", references("HostSystem", ids));
}

class ClusteredQueries : public clustertest::ClusterQueries {
protected:
    // The base SetUp runs first. instanceName is a global that ends up in the subnode column, so
    // it is saved here and given back in TearDown to keep one test's value out of the next.
    void SetUp() override {
        ClusterQueries::SetUp();
        savedInstance = qdnWebServices::instanceName;
        qdnWebServices::instanceName = "inst";
        // Every test starts with group-h4 under DC-East. Tests that reset the inventory call this
        // again.
        placeInDataCenter();
    }
    // The folder of the clusters below is in the data center DC-East.
    void placeInDataCenter() {
        inventory.setReference("Folder", "group-h4", "parent", "Datacenter", "datacenter-2");
        inventory.setName("Datacenter", "datacenter-2", "DC-East");
    }
    void TearDown() override {
        // Restored before the base TearDown, in the reverse order of SetUp.
        qdnWebServices::instanceName = savedInstance;
        ClusterQueries::TearDown();
    }

    // A cluster named Prod in the data center DC-East.
    static std::string prod(const std::string& properties) {
        // Every cluster built here sits in folder group-h4, so its rows start with DC-East and
        // Prod.
        return cluster("domain-c7", nameProperty("Prod") + referenceProperty("parent", "Folder", "group-h4") +
                                        properties);
    }

    // The query gets the read contents, the node, 0 and a null fourth argument. rowsOf gets the
    // column count and the records' clean-up function.
    Rows run(PAQQueryFunction query, int columns, void (*cleanUp)(MetricRecord*), const std::string& returnvals) {
        auto contents = readClusters(returnvals);
        return rowsOf(query(contents.get(), &node, 0, nullptr), columns, cleanUp);
    }

    // Holds the instance name from before SetUp until TearDown.
    const char* savedInstance = nullptr;
};

}  // namespace

TEST_F(ClusteredQueries, ServersShowTheirSharesOfTheCluster) {
    // 8000 MHz and 8 GiB of a cluster with 20000/16000 MHz and 32/16 GiB total/effective.
    inventory.set("HostSystem", "host-1", "summary.quickStats", "HostListSummaryQuickStats",
                  "<overallCpuUsage>2000</overallCpuUsage><overallMemoryUsage>4096</overallMemoryUsage>");
    // host-1's figures, from 8000 MHz and 8192 MB: own use 2000 / 8000 = 25 and 4096 / 8192 = 50.
    // Capacity share 8000 of 16000 effective and of 20000 total MHz = 50 and 40. Use share 2000 of
    // those = 12 (12.5 truncated) and 10. Memory 8192 of 16384 and of 32768 MB = 50 and 25. Memory
    // use 4096 of those = 25 and 12.
    inventory.set("HostSystem", "host-1", "summary.hardware", "HostHardwareSummary", hardware(2000, 4, 8 * GiB));
    inventory.setName("HostSystem", "host-1", "esx01.example.com");
    // The second server has quick stats but neither hardware nor a name: zeros and "unknown",
    // not the first server's values.
    inventory.set("HostSystem", "host-2", "summary.quickStats", "HostListSummaryQuickStats",
                  "<overallCpuUsage>999</overallCpuUsage>");

    vitest::TraceCapture trace(TRC1_DETAIL);
    // The second row shows that a server's missing values are not filled from the server before
    // it.
    EXPECT_EQ(run(qdnWebServices::query_clusterServer_metrics, 14, cleanUp_ClusteredServersMetrics,
                  prod(summary(20000, 32 * GiB, 16000, 16384) + hostsOf({"host-1", "host-2"}))),
              (Rows{{"DC-East", "Prod", "esx01.example.com", "25", "50", "50", "40", "12", "10", "50", "25", "25", "12",
                     "inst-esx01.example.com"},
                    {"DC-East", "Prod", "unknown", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "unknown"}}));
    EXPECT_EQ(trace.count("----- found 2 hosts on cluster: Prod"), 1) << trace.all();
    // After the data center's two reads, one call for the servers.
    EXPECT_EQ(std::vector<std::string>(inventory.reads().begin() + 2, inventory.reads().end()),
              (std::vector<std::string>{"host-1,host-2:summary.quickStats,summary.hardware,name"}));
}

TEST_F(ClusteredQueries, ServersOfAClusterWithoutCapacityShowOnlyTheirOwnUse) {
    inventory.set("HostSystem", "host-1", "summary.quickStats", "HostListSummaryQuickStats",
                  "<overallCpuUsage>2000</overallCpuUsage><overallMemoryUsage>4096</overallMemoryUsage>");
    inventory.set("HostSystem", "host-1", "summary.hardware", "HostHardwareSummary", hardware(2000, 4, 8 * GiB));
    inventory.setName("HostSystem", "host-1", "esx01");
    // Only the server's own use, 25 and 50, remains; every share of the cluster stays 0.
    const Row ownUseOnly = {"DC-East", "Prod", "esx01", "25", "50", "0", "0",
                            "0",       "0",    "0",     "0",  "0",  "0", "inst-esx01"};
    // No summary at all and a summary of zeros give the same row.
    for (const std::string& clusterSummary : {std::string(), summary(0, 0, 0, 0)})
        EXPECT_EQ(run(qdnWebServices::query_clusterServer_metrics, 14, cleanUp_ClusteredServersMetrics,
                      prod(clusterSummary + hostsOf({"host-1"}))),
                  Rows{ownUseOnly});
}

TEST_F(ClusteredQueries, SubnodeColumnNamesTheServer) {
    inventory.setName("HostSystem", "host-1", "esx01.example.com");
    // The server gets one machine so that the machines query also yields a row whose key can be
    // checked.
    inventory.set("HostSystem", "host-1", "vm", "ArrayOfManagedObjectReference",
                  references("VirtualMachine", {"vm-1"}));
    struct Case {
        const char* what;
        const char* instance;
        const char* key;
    } cases[] = {
        {"instance inst", "inst", "inst-esx01.example.com"},
        {"no instance name", nullptr, "-esx01.example.com"},
    };
    for (const Case& c : cases) {
        // Sets the global for this case; TearDown restores it afterwards.
        qdnWebServices::instanceName = c.instance;
        const Rows servers = run(qdnWebServices::query_clusterServer_metrics, 14, cleanUp_ClusteredServersMetrics,
                                 prod(hostsOf({"host-1"})));
        const Rows vms = run(qdnWebServices::query_clusterVMs_metrics, 6, cleanUp_ClusteredVMsMetrics,
                             prod(hostsOf({"host-1"})));
        ASSERT_EQ(servers.size(), 1u) << c.what;
        ASSERT_EQ(vms.size(), 1u) << c.what;
        // Column 13 of a server row and column 5 of a machine row carry the same key, which ties
        // the two to the same server.
        EXPECT_EQ(servers[0][13], c.key) << c.what;
        EXPECT_EQ(vms[0][5], c.key) << c.what;
    }
}

TEST_F(ClusteredQueries, MachinesOfEachServer) {
    inventory.setName("HostSystem", "host-1", "esx01");
    inventory.set("HostSystem", "host-1", "vm", "ArrayOfManagedObjectReference",
                  references("VirtualMachine", {"vm-1", "vm-2", "vm-3"}));
    inventory.setName("VirtualMachine", "vm-1", "web");
    // vm-1: 500 of 2000 MHz and 1024 of 4096 MB give 25 and 25.
    inventory.set("VirtualMachine", "vm-1", "summary.quickStats", "VirtualMachineQuickStats",
                  "<overallCpuUsage>500</overallCpuUsage><hostMemoryUsage>1024</hostMemoryUsage>");
    inventory.set("VirtualMachine", "vm-1", "summary.runtime", "VirtualMachineRuntimeInfo",
                  "<powerState>poweredOn</powerState><maxCpuUsage>2000</maxCpuUsage>"
                  "<maxMemoryUsage>4096</maxMemoryUsage>");
    // No name, no CPU maximum.
    inventory.set("VirtualMachine", "vm-2", "summary.quickStats", "VirtualMachineQuickStats",
                  "<overallCpuUsage>500</overallCpuUsage><hostMemoryUsage>1024</hostMemoryUsage>");
    // vm-2 has no name and no CPU maximum: "unknown", CPU 0, and 1024 of 2048 MB gives 50.
    inventory.set("VirtualMachine", "vm-2", "summary.runtime", "VirtualMachineRuntimeInfo",
                  "<powerState>poweredOn</powerState><maxMemoryUsage>2048</maxMemoryUsage>");
    // Quick stats without a runtime count for nothing.
    inventory.setName("VirtualMachine", "vm-3", "db");
    // vm-3 has a name but no runtime, so both of its figures stay 0.
    inventory.set("VirtualMachine", "vm-3", "summary.quickStats", "VirtualMachineQuickStats",
                  "<overallCpuUsage>500</overallCpuUsage><hostMemoryUsage>1024</hostMemoryUsage>");
    // The second server has no machines: no row.
    inventory.setName("HostSystem", "host-2", "esx02");

    // host-2 lists no machines and the Empty cluster has no hosts, so neither adds a row. Every
    // row carries host-1's key, inst-esx01.
    EXPECT_EQ(run(qdnWebServices::query_clusterVMs_metrics, 6, cleanUp_ClusteredVMsMetrics,
                  prod(hostsOf({"host-1", "host-2"})) + cluster("domain-c8", nameProperty("Empty"))),
              (Rows{{"DC-East", "Prod", "web", "25", "25", "inst-esx01"},
                    {"DC-East", "Prod", "unknown", "0", "50", "inst-esx01"},
                    {"DC-East", "Prod", "db", "0", "0", "inst-esx01"}}));
}

TEST_F(ClusteredQueries, PoolsComeRootFirstInPreOrder) {
    // root -> (A -> A1, B)
    inventory.set("ResourcePool", "resgroup-8", "resourcePool", "ArrayOfManagedObjectReference",
                  references("ResourcePool", {"resgroup-a", "resgroup-b"}));
    inventory.set("ResourcePool", "resgroup-a", "resourcePool", "ArrayOfManagedObjectReference",
                  references("ResourcePool", {"resgroup-a1"}));
    const std::pair<const char*, const char*> names[] = {
        {"resgroup-8", "Resources"}, {"resgroup-a", "a"}, {"resgroup-a1", "a1"}, {"resgroup-b", "b"}};
    // Each pool needs a name for its row's column 2.
    for (const auto& pool : names) inventory.setName("ResourcePool", pool.first, pool.second);
    // 1 GiB of memory shows 1024 MB; CPU shows unscaled.
    inventory.set("ResourcePool", "resgroup-8", "summary", "ResourcePoolSummary",
                  "<name>Resources</name><runtime><memory><reservationUsed>0</reservationUsed>"
                  "<reservationUsedForVm>0</reservationUsedForVm><unreservedForPool>0</unreservedForPool>"
                  "<unreservedForVm>0</unreservedForVm><overallUsage>1073741824</overallUsage>"
                  "<maxUsage>2147483648</maxUsage></memory><cpu><reservationUsed>0</reservationUsed>"
                  "<reservationUsedForVm>0</reservationUsedForVm><unreservedForPool>0</unreservedForPool>"
                  "<unreservedForVm>0</unreservedForVm><overallUsage>100</overallUsage>"
                  "<maxUsage>12000</maxUsage></cpu><overallStatus>green</overallStatus></runtime>");

    // Rows come in pre-order: the root, a, a1 under a, then b. Pools without a summary show zeros.
    // The root's 2147483648 and 1073741824 bytes show as 2048 and 1024 MB, and its CPU figures
    // appear as given.
    EXPECT_EQ(run(qdnWebServices::query_clusterRPs_metrics, 7, cleanUp_ClusteredRPsMetrics,
                  prod(referenceProperty("resourcePool", "ResourcePool", "resgroup-8"))),
              (Rows{{"DC-East", "Prod", "Resources", "12000", "100", "2048", "1024"},
                    {"DC-East", "Prod", "a", "0", "0", "0", "0"},
                    {"DC-East", "Prod", "a1", "0", "0", "0", "0"},
                    {"DC-East", "Prod", "b", "0", "0", "0", "0"}}));
}

TEST_F(ClusteredQueries, ClusterWithoutServersOrPoolsAddsNoRow) {
    vitest::TraceCapture trace(TRC1_ERROR);
    // prod("") gives the cluster neither hosts nor a resourcePool reference.
    EXPECT_EQ(run(qdnWebServices::query_clusterServer_metrics, 14, cleanUp_ClusteredServersMetrics, prod("")), Rows{});
    EXPECT_EQ(run(qdnWebServices::query_clusterVMs_metrics, 6, cleanUp_ClusteredVMsMetrics, prod("")), Rows{});
    EXPECT_EQ(run(qdnWebServices::query_clusterRPs_metrics, 7, cleanUp_ClusteredRPsMetrics, prod("")), Rows{});
    // The null-reference error appears twice over the three runs, not once per run.
    EXPECT_EQ(trace.count("resource pool managed object reference was NULL. Cannot perform query"), 2);
}

TEST_F(ClusteredQueries, FailedReadsFailTheQuery) {
    using Query = PAQQueryFunction;
    struct Case {
        const char* what;
        Query query;
        std::string object, path;
        FakeAnswer answer;
        bool throws;  // else: null, session kept
    } cases[] = {
        {"servers: transport failure", qdnWebServices::query_clusterServer_metrics, "host-2", "summary.hardware",
         FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), true},
        {"machines: fault reading a machine", qdnWebServices::query_clusterVMs_metrics, "vm-1", "summary.runtime",
         FakeAnswer::fault("SystemError", "runtime unreadable"), true},
        {"pools: fault deep in the tree", qdnWebServices::query_clusterRPs_metrics, "resgroup-a", "summary",
         FakeAnswer::fault("SystemError", "summary unreadable"), true},
    };
    qdnWebServices::logoutFromDataSource(&node);
    // Each case gets its own inventory and login, as in the cluster query test.
    inventory.uninstall();
    for (const Case& c : cases) {
        clustertest::FakeInventory caseInventory;
        caseInventory.install();
        // Both hosts are named after their ids and list vm-1, and the root pool has one child. So
        // each query reaches the object its case fails on.
        for (const char* host : {"host-1", "host-2"}) {
            caseInventory.setName("HostSystem", host, host);
            caseInventory.set("HostSystem", host, "summary.hardware", "HostHardwareSummary", hardware(1000, 1, GiB));
            caseInventory.set("HostSystem", host, "vm", "ArrayOfManagedObjectReference",
                              references("VirtualMachine", {"vm-1"}));
        }
        caseInventory.set("ResourcePool", "resgroup-8", "resourcePool", "ArrayOfManagedObjectReference",
                          references("ResourcePool", {"resgroup-a"}));
        // Only that object's given path answers with the failure; every other read succeeds.
        caseInventory.fail(c.object, c.path, c.answer);
        caseInventory.setClusters(
            cluster("domain-c7", hostsOf({"host-1", "host-2"}) + referenceProperty("resourcePool", "ResourcePool",
                                                                                   "resgroup-8")));
        logIn();
        std::unique_ptr<ObjectContent_Array> contents(qdnWebServices::getClusterContentsRecursively(
            node.port, node.propCollector, node.serviceContent->rootFolder, nullptr));
        // Every case here expects an exception and an ended session.
        if (c.throws) {
            EXPECT_THROW(c.query(contents.get(), &node, 0, nullptr), AxisException) << c.what;
            EXPECT_FALSE(loggedIn()) << c.what;
        } else {
            EXPECT_EQ(c.query(contents.get(), &node, 0, nullptr), nullptr) << c.what;
            EXPECT_TRUE(loggedIn()) << c.what;
        }
        // Nothing is asked after the failed read.
        const std::string last = caseInventory.reads().back();
        EXPECT_NE(last.find(c.object), std::string::npos) << c.what << ": " << last;
        EXPECT_NE(last.find(c.path), std::string::npos) << c.what << ": " << last;
        contents.reset();
        if (loggedIn()) qdnWebServices::logoutFromDataSource(&node);
        caseInventory.uninstall();
    }
    inventory.install();
    logIn();
}

TEST_F(ClusteredQueries, ObjectsGoneMeanwhileAreSkippedAlone) {
    using Query = PAQQueryFunction;
    const FakeAnswer gone = FakeAnswer::fault("ManagedObjectNotFound", "The object has already been deleted");
    struct Group {
        Query query;
        int columns;
        void (*cleanUp)(MetricRecord*);
    };
    // Server rows have 14 columns and machine rows 6; the rows' names are column 2 in both.
    const Group servers{qdnWebServices::query_clusterServer_metrics, 14, cleanUp_ClusteredServersMetrics};
    const Group machines{qdnWebServices::query_clusterVMs_metrics, 6, cleanUp_ClusteredVMsMetrics};
    enum Change { REMOVED, CALL_FAILS, LEFT_OUT };
    struct Case {
        const char* what;
        Group group;
        std::string object;
        // REMOVED: the answer reports it missing; CALL_FAILS: the whole call fails because of it;
        // LEFT_OUT: the answer does not mention it
        Change change;
        std::vector<std::string> names;  // column 2 of the rows, in order
        std::vector<std::string> reads;  // after the data center's two
        const char* trace;
    } cases[] = {
        {"a server reported gone", servers, "host-2", REMOVED, {"esx01", "esx03"},
         {"host-1,host-2,host-3:summary.quickStats,summary.hardware,name"},
         "server left the inventory of datasource: vc.example.com, hostRef: host-2"},
        {"a server that fails the call", servers, "host-2", CALL_FAILS, {"esx01", "esx03"},
         {"host-1,host-2,host-3:summary.quickStats,summary.hardware,name",
          "host-1:summary.quickStats,summary.hardware,name", "host-2:summary.quickStats,summary.hardware,name",
          "host-3:summary.quickStats,summary.hardware,name"},
         "server left the inventory of datasource: vc.example.com, hostRef: host-2"},
        {"a machine reported gone", machines, "vm-2", REMOVED, {"web", "app", "mail"},
         {"host-1,host-2,host-3:name,vm", "vm-1,vm-2,vm-3,vm-4:name,summary.quickStats,summary.runtime"},
         "VM left the inventory of datasource: vc.example.com, vmRef: vm-2"},
        {"a machine that fails the call", machines, "vm-2", CALL_FAILS, {"web", "app", "mail"},
         {"host-1,host-2,host-3:name,vm", "vm-1,vm-2,vm-3,vm-4:name,summary.quickStats,summary.runtime",
          "vm-1:name,summary.quickStats,summary.runtime", "vm-2:name,summary.quickStats,summary.runtime",
          "vm-3:name,summary.quickStats,summary.runtime", "vm-4:name,summary.quickStats,summary.runtime"},
         "VM left the inventory of datasource: vc.example.com, vmRef: vm-2"},
        {"a server left out of the answer", servers, "host-2", LEFT_OUT, {"esx01", "esx03"},
         {"host-1,host-2,host-3:summary.quickStats,summary.hardware,name"},
         "server left the inventory of datasource: vc.example.com, hostRef: host-2 (left out of the server's answer)"},
        {"a machine left out of the answer", machines, "vm-2", LEFT_OUT, {"web", "app", "mail"},
         {"host-1,host-2,host-3:name,vm", "vm-1,vm-2,vm-3,vm-4:name,summary.quickStats,summary.runtime"},
         "VM left the inventory of datasource: vc.example.com, vmRef: vm-2 (left out of the server's answer)"},
        {"a server reported gone takes its machines along", machines, "host-2", REMOVED, {"web", "db", "mail"},
         {"host-1,host-2,host-3:name,vm", "vm-1,vm-2,vm-4:name,summary.quickStats,summary.runtime"},
         "server left the inventory of datasource: vc.example.com, hostRef: host-2"},
    };
    // host-1 has vm-1 web and vm-2 db, host-2 has vm-3 app, and host-3 has vm-4 mail. Hosts are
    // named esx01 to esx03 by their position.
    const std::pair<const char*, std::vector<std::pair<const char*, const char*>>> layout[] = {
        {"host-1", {{"vm-1", "web"}, {"vm-2", "db"}}}, {"host-2", {{"vm-3", "app"}}}, {"host-3", {{"vm-4", "mail"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The layout is set again for every case because reset at the end of the loop clears the
        // inventory.
        for (size_t h = 0; h < std::size(layout); h++) {
            const std::string host = layout[h].first;
            inventory.setName("HostSystem", host, "esx0" + std::to_string(h + 1));
            inventory.set("HostSystem", host, "summary.hardware", "HostHardwareSummary", hardware(1000, 1, GiB));
            std::vector<std::string> vms;
            for (const auto& vm : layout[h].second) {
                vms.push_back(vm.first);
                inventory.setName("VirtualMachine", vm.first, vm.second);
            }
            inventory.set("HostSystem", host, "vm", "ArrayOfManagedObjectReference", references("VirtualMachine", vms));
        }
        if (c.change == REMOVED)
            inventory.remove(c.object);
        else if (c.change == LEFT_OUT)
            inventory.leaveOut(c.object);
        else
            inventory.fail(c.object, "name", gone);
        inventory.clearReads();
        vitest::TraceCapture trace(TRC1_ERROR);
        // When host-2 is reported gone in the machines query, its vm-3 is never read. So "app" is
        // missing and the machine batch holds only vm-1, vm-2 and vm-4.
        const Rows rows =
            run(c.group.query, c.group.columns, c.group.cleanUp, prod(hostsOf({"host-1", "host-2", "host-3"})));
        std::vector<std::string> names;
        for (const Row& row : rows) names.push_back(row[2]);
        EXPECT_EQ(names, c.names);
        // Starting at index 2 leaves out the data center's two reads.
        EXPECT_EQ(std::vector<std::string>(inventory.reads().begin() + 2, inventory.reads().end()), c.reads);
        EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        // "Ref: " appears in exactly one trace, so only the gone object is reported, not the
        // others read with it.
        EXPECT_EQ(trace.count("Ref: "), 1) << trace.all();
        EXPECT_TRUE(loggedIn());
        // reset clears the inventory, data center included, so the folder is placed again for the
        // next case.
        inventory.reset();
        placeInDataCenter();
    }
}

TEST_F(ClusteredQueries, TransportFailureOfABatchEndsTheQueryAtOnce) {
    using Query = PAQQueryFunction;
    struct Case {
        const char* what;
        Query query;
        std::string object, path;
        int reads;  // the data center's two included
    } cases[] = {
        {"servers", qdnWebServices::query_clusterServer_metrics, "host-2", "summary.hardware", 3},
        {"machines", qdnWebServices::query_clusterVMs_metrics, "vm-3", "summary.runtime", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* host : {"host-1", "host-2", "host-3"}) {
            inventory.set("HostSystem", host, "vm", "ArrayOfManagedObjectReference",
                          references("VirtualMachine", {std::string("vm-") + host[5]}));
        }
        // For servers, the data center's two reads and the failing hosts' batch make 3. For
        // machines, those two plus the hosts' batch and the failing machines' batch make 4.
        inventory.fail(c.object, c.path, FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"));
        auto contents = readClusters(prod(hostsOf({"host-1", "host-2", "host-3"})));
        inventory.clearReads();
        EXPECT_THROW(c.query(contents.get(), &node, 0, nullptr), AxisException);
        EXPECT_EQ(inventory.readCount(), c.reads) << ::testing::PrintToString(inventory.reads());
        // The session ends without a Logout being sent.
        EXPECT_FALSE(loggedIn());
        EXPECT_EQ(inventory.count("Logout"), 0);
        inventory.reset();
        placeInDataCenter();
        // Each case logs in again after the reset ended the session.
        logIn();
    }
}

// ---- Clustered_Resource_Pools: the tree read a level at a time ----

namespace {

// Builds a ResourcePoolSummary body with memory and CPU usage, each with maxUsage, overallUsage
// and zero reservations. Memory values are in bytes, as FiguresBeyondTheirColumnsSaturate reads
// them.
std::string poolUsage(int64_t cpuMax, int64_t cpuOverall, int64_t memMax, int64_t memOverall) {
    auto usage = [](const char* element, int64_t max, int64_t overall) {
        return std::string("<") + element + "><reservationUsed>0</reservationUsed><reservationUsedForVm>0" +
               "</reservationUsedForVm><unreservedForPool>0</unreservedForPool><unreservedForVm>0</unreservedForVm>" +
               "<overallUsage>" + std::to_string(overall) + "</overallUsage><maxUsage>" + std::to_string(max) +
               "</maxUsage></" + element + ">";
    };
    // Memory comes before CPU, in the same order as the pool summary in
    // PoolsComeRootFirstInPreOrder.
    return "<name>p</name><runtime>" + usage("memory", memMax, memOverall) + usage("cpu", cpuMax, cpuOverall) +
           "<overallStatus>green</overallStatus></runtime>";
}

class ClusteredPools : public ClusteredQueries {
protected:
    // root -> (a -> a1, b)
    void SetUp() override {
        ClusteredQueries::SetUp();
        inventory.set("ResourcePool", "resgroup-8", "resourcePool", "ArrayOfManagedObjectReference",
                      references("ResourcePool", {"resgroup-a", "resgroup-b"}));
        inventory.set("ResourcePool", "resgroup-a", "resourcePool", "ArrayOfManagedObjectReference",
                      references("ResourcePool", {"resgroup-a1"}));
        for (const char* pool : {"resgroup-8", "resgroup-a", "resgroup-a1", "resgroup-b"})
            inventory.setName("ResourcePool", pool, pool + std::strlen("resgroup-"));
    }

    Rows pools() {
        // The cluster's resourcePool reference is resgroup-8, the root of the tree.
        return run(qdnWebServices::query_clusterRPs_metrics, 7, cleanUp_ClusteredRPsMetrics,
                   prod(referenceProperty("resourcePool", "ResourcePool", "resgroup-8")));
    }
};

}  // namespace

TEST_F(ClusteredPools, ALevelOfTheTreeToACall) {
    // Pre-order again: the root 8, then a and its child a1, then b. None has a summary, so all
    // figures are 0.
    EXPECT_EQ(pools(), (Rows{{"DC-East", "Prod", "8", "0", "0", "0", "0"},
                             {"DC-East", "Prod", "a", "0", "0", "0", "0"},
                             {"DC-East", "Prod", "a1", "0", "0", "0", "0"},
                             {"DC-East", "Prod", "b", "0", "0", "0", "0"}}));
    // Two for the data center, then the root, its children, its grandchild.
    EXPECT_EQ(inventory.calls(), 5);
}

TEST_F(ClusteredPools, FiguresBeyondTheirColumnsSaturate) {
    // 2^32, one past the largest value the columns hold.
    const int64_t TWO_TO_32 = int64_t(1) << 32;
    struct Case {
        const char* what;
        int64_t cpuMax, cpuOverall, memMax, memOverall;
        Row columns;  // 3 to 6
    } cases[] = {
        {"within 32 bits", 12000, 100, 2 * GiB, GiB, {"12000", "100", "2048", "1024"}},
        // 2^32 + 100 MHz would show as 100 if wrapped.
        {"beyond 32 bits", 2 * TWO_TO_32, TWO_TO_32 + 100, TWO_TO_32 * MiB, (TWO_TO_32 + 1) * MiB,
         {"4294967295", "4294967295", "4294967295", "4294967295"}},
        {"negative", -1, -100, -MiB, -GiB, {"0", "0", "0", "0"}},
    };
    for (const Case& c : cases) {
        // Only the root gets a summary; the other three rows keep their zeros.
        inventory.set("ResourcePool", "resgroup-8", "summary", "ResourcePoolSummary",
                      poolUsage(c.cpuMax, c.cpuOverall, c.memMax, c.memOverall));
        const Rows rows = pools();
        ASSERT_EQ(rows.size(), 4u) << c.what;
        // Columns 3 to 6 hold CPU max and overall as given, then memory max and overall in MB,
        // each held between 0 and 4294967295. So 2 GiB shows 2048, while 2^32 MB and 2^32 + 1 MB
        // both show 4294967295 and negative values show 0.
        EXPECT_EQ(Row(rows[0].begin() + 3, rows[0].end()), c.columns) << c.what;
    }
}

TEST_F(ClusteredPools, APoolGoneLeavesOutOnlyItsSubtree) {
    struct Case {
        const char* what;
        const char* pool;
        Rows expected;
    } cases[] = {
        {"a child",
         "resgroup-a",
         {{"DC-East", "Prod", "8", "0", "0", "0", "0"}, {"DC-East", "Prod", "b", "0", "0", "0", "0"}}},
        {"the root", "resgroup-8", {}},
    };
    for (const Case& c : cases) {
        // A pool that is gone when its name is read leaves out its own row and every row below it.
        // When the root is gone, no row remains at all.
        inventory.fail(c.pool, "name", FakeAnswer::fault("ManagedObjectNotFound", "has been deleted"));
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(pools(), c.expected) << c.what;
        EXPECT_EQ(trace.count(vitest::goneTrace("resource pool", "poolRef", c.pool, "has been deleted")), 1)
            << c.what << "\n" << trace.all();
        EXPECT_TRUE(loggedIn()) << c.what;
        EXPECT_FALSE(inventory.asked("resgroup-a1")) << c.what << ": a pool below a gone one is not asked about";
        inventory.setName("ResourcePool", c.pool, c.pool + std::strlen("resgroup-"));
        inventory.clearReads();
    }
}

TEST_F(ClusteredPools, ATransportFailureInALevelEndsTheQuery) {
    // resgroup-b's summary fails inside the level that reads a and b together.
    inventory.fail("resgroup-b", "summary", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"));
    auto contents = readClusters(prod(referenceProperty("resourcePool", "ResourcePool", "resgroup-8")));
    EXPECT_THROW(qdnWebServices::query_clusterRPs_metrics(contents.get(), &node, 0), AxisException);
    // The transport failure ends the session; the test logs in again at its end.
    EXPECT_FALSE(loggedIn());
    // The data center's two, the root's, and the failing one of its children: nothing after it.
    EXPECT_EQ(inventory.calls(), 4);
    EXPECT_EQ(inventory.reads().back(), "resgroup-a,resgroup-b:name,summary,resourcePool");
    logIn();
}
