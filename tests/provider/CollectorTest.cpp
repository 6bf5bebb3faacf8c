// The collector's prune of its request stack, its dispatch look-up, the conversion of a
// record list into row sets, and what each family's query leaves in the cache when nothing is
// left to report and when it fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnCollector.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/groups/FakeInventory.h"
#include "tests/vi/groups/LoggedInDataSource.h"
#include "vi/PerformanceCounters.h"

namespace {

// The data source's name is also the only name given to the cache, so every stored row set and
// every request in this file belongs to it.
const char* const DS = "vc.example.com";
const char* const SUBNODE = "inst-esx01";
const char* const SUBNODE_GROUP = "Server";
const char* const PAQ_GROUP = "Clusters";

// A cache with one data source that owns one registered subnode, and its record.
struct Fixture {
    // Builds a cache that knows one data source and one subnode of it, and an empty request stack
    // for the node, so push and prune need no other set-up.
    Fixture() {
        PtrList* names = new PtrList();
        names->add(const_cast<char*>(DS));
        // The 60 is the cache time-out in seconds: the prune cases below expect rows aged 60 to
        // count as fresh and rows aged 61 as stale.
        cache = std::make_unique<CacheManager>(names, 60);
        PtrList* report = new PtrList();
        report->add(new SubnodeInfo(strdup(SUBNODE), strdup("esx01"), strdup("connected")));
        // Registers SUBNODE as a known subnode of DS; store's subnode branch then finds that
        // subnode's entry in the data source table.
        cache->setKnownSubnodes(DS, report);
        node.host = DS;
        node.requests = new PtrList();
    }

    // Appends a request to the top of the stack; done marks one that the collector has already
    // given up, which a prune removes whatever the cache holds.
    void push(const char* group, const char* subnodeKey, bool done = false) {
        auto* request = new CollectionRequest(group, subnodeKey);
        request->done = done ? 1 : 0;
        node.requests->add(request);
    }

    // Stores one row set of the group, aged by the given seconds.
    void store(const char* group, const char* subnodeKey, int ageSeconds) {
        // Stores an empty row set of two columns, then finds the stored entry again in the cache
        // tables and rewrites its timestamp, so its age is exactly ageSeconds when pruneRequests
        // compares it with the time-out.
        DSTEntry* entry = static_cast<DSTEntry*>(cache->dataSourceTable->get(DS));
        PAQData* stored;
        if (subnodeKey != nullptr) {
            cache->setCachedSubnodeData(subnodeKey, group, new SubnodeData(strdup(subnodeKey), 2, nullptr));
            auto* sn = static_cast<SNTEntry*>(entry->subnodeTable->get(subnodeKey));
            stored = static_cast<PAQData*>(sn->attributeGroupTable->get(group));
        } else {
            cache->setCachedPAQData(DS, group, new PAQData(2, nullptr));
            stored = static_cast<PAQData*>(entry->paqTable->get(group));
        }
        // A missing entry fails here rather than crashing at the timestamp write.
        ASSERT_NE(stored, nullptr);
        stored->timestamp = time(nullptr) - ageSeconds;
    }

    // pruneRequests runs with the node's requests mutex held, as around every other touch of the
    // stack; it returns how many requests it removed.
    int prune() {
        pthread_mutex_lock(&node.requestsMutex);
        const int pruned = qdnCollector::pruneRequests(&node, cache.get());
        pthread_mutex_unlock(&node.requestsMutex);
        return pruned;
    }

    // Lists the stack bottom to top as "group" or "group@subnodeKey", so one comparison checks
    // both which requests remain and their order.
    std::vector<std::string> stack() {
        std::vector<std::string> groups;
        for (int i = 0; i < node.requests->size(); i++) {
            auto* r = static_cast<CollectionRequest*>(node.requests->get(i));
            groups.push_back(std::string(r->attributeGroup) + (r->subnodeKey ? std::string("@") + r->subnodeKey : ""));
        }
        return groups;
    }

    std::unique_ptr<CacheManager> cache;
    DataSourceNode node;
};

}  // namespace

TEST(PruneRequests, OneRequestOfEachKind) {
    // NONE stores nothing; the others index the ages table below.
    enum Rows { NONE, FRESH, AT_TIMEOUT, STALE };
    struct Case {
        const char* what;
        bool subnode;
        bool done;
        Rows rows;
        bool pruned;
    } cases[] = {
        {"done, no rows", false, true, NONE, true},
        {"done, stale rows", true, true, STALE, true},
        {"fresh data-source rows", false, false, FRESH, true},
        {"fresh subnode rows", true, false, FRESH, true},
        {"rows exactly as old as the time-out are fresh", false, false, AT_TIMEOUT, true},
        {"stale data-source rows", false, false, STALE, false},
        {"stale subnode rows", true, false, STALE, false},
        {"missing data-source rows", false, false, NONE, false},
        {"missing subnode rows", true, false, NONE, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        const char* group = c.subnode ? SUBNODE_GROUP : PAQ_GROUP;
        const char* key = c.subnode ? SUBNODE : nullptr;
        // Ages in seconds by Rows value; NONE's entry is never read. AT_TIMEOUT is 60, the cache
        // time-out, and STALE is one second past it.
        const int ages[] = {0, 0, 60, 61};
        if (c.rows != NONE) f.store(group, key, ages[c.rows]);
        f.push(group, key, c.done);
        // A request is pruned when it is done or when its row set is no older than the time-out; a
        // missing or stale row set keeps it, as does any row set when the request is not done yet.
        EXPECT_EQ(f.prune(), c.pruned ? 1 : 0) << c.what;
        EXPECT_EQ(f.node.requests->size(), c.pruned ? 0 : 1) << c.what;
    }
}

TEST(PruneRequests, RemovesOnlyFinishedOnesAndKeepsTheOrder) {
    Fixture f;
    f.store(PAQ_GROUP, nullptr, 0);
    // Aged 500 seconds, far past the 60-second time-out, so this row set is stale.
    f.store("Server_CPU", SUBNODE, 500);
    f.push("Server_CPU", SUBNODE);         // stale: stays
    f.push(PAQ_GROUP, nullptr);            // fresh: pruned
    f.push("Clustered_Servers", nullptr);  // missing: stays
    f.push(PAQ_GROUP, nullptr);            // the same row set again: pruned too
    f.push("Server_Disk", SUBNODE, true);  // done: pruned
    // Three go: the two fresh Clusters requests and the done one; the stale and the missing one
    // stay.
    EXPECT_EQ(f.prune(), 3);
    EXPECT_EQ(f.stack(), (std::vector<std::string>{"Server_CPU@inst-esx01", "Clustered_Servers"}));
    // A second prune over the same cache removes nothing more.
    EXPECT_EQ(f.prune(), 0);
}

TEST(Dispatch, LookUpByGroupName) {
    auto query = [](DataSourceNode*, ManagedObjectReference*, const char*, QueryOutcome*) -> MetricRecord* {
        return nullptr;
    };
    auto paqQuery = [](ObjectContent_Array*, DataSourceNode*, int, QueryOutcome*) -> MetricRecord* { return nullptr; };
    // Both tables end with an entry of null name and -1 columns, which ends the look-up.
    const SubnodeDispatchEntry subnodeTable[] = {
        {"Server", query, cleanUpMetricRecords, 15},
        {"Server_CPU", query, cleanUpMetricRecords, 3},
        {nullptr, nullptr, nullptr, -1},
    };
    const PAQDispatchEntry paqTable[] = {
        {"Clusters", paqQuery, cleanUpMetricRecords, 35},
        {nullptr, nullptr, nullptr, -1},
    };
    // Replaces the collector's dispatch tables, so the look-ups below see only these entries.
    qdnCollector::setDispatchTablesForTesting(subnodeTable, paqTable);

    SubnodeQueryFunction found = nullptr;
    CleanUpFunction cleanUp = nullptr;
    int columns = 0;
    EXPECT_TRUE(getSubnodeQueryFunction("Server_CPU", &found, &cleanUp, &columns));
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(cleanUp, &cleanUpMetricRecords);
    EXPECT_EQ(columns, 3);

    // A data-source group is not a subnode group, and the other way round.
    EXPECT_FALSE(getSubnodeQueryFunction("Clusters", &found, &cleanUp, &columns));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(cleanUp, nullptr);
    EXPECT_EQ(columns, -1);
    PAQQueryFunction paqFound = nullptr;
    EXPECT_FALSE(getPAQQueryFunction("Server", &paqFound, &cleanUp, &columns));
    EXPECT_TRUE(getPAQQueryFunction("Clusters", &paqFound, &cleanUp, &columns));
    EXPECT_EQ(columns, 35);
    EXPECT_FALSE(getSubnodeQueryFunction("Events", &found, &cleanUp, &columns));
    // A null group name is a miss, not a crash.
    EXPECT_FALSE(getSubnodeQueryFunction(nullptr, &found, &cleanUp, &columns));

    // Takes the test tables out again, so later tests do not see them.
    qdnCollector::setDispatchTablesForTesting(nullptr, nullptr);
    EXPECT_FALSE(getSubnodeQueryFunction("Monitored_Servers", &found, &cleanUp, &columns));
    EXPECT_FALSE(getPAQQueryFunction("Topology", &paqFound, &cleanUp, &columns));
}

TEST(RowConversion, RowsInListOrderUnderTheRequestsKey) {
    MetricList list;
    list.append(new qdntest::TwoColumnRecord("esx01.example.com", 1));
    list.append(new qdntest::TwoColumnRecord("esx01.example.com", 2));

    // Each record becomes one row of char* cells in list order; for the two records above, cell 1
    // holds the counts 1 and 2 as text. The new row set's timestamp stays 0.
    std::unique_ptr<PAQData> paq(createPAQData(list.head(), 2));
    ASSERT_NE(paq->rows, nullptr);
    EXPECT_EQ(paq->timestamp, 0);
    EXPECT_EQ(paq->columnCount, 2);
    ASSERT_EQ(paq->rows->size(), 2);
    EXPECT_STREQ(static_cast<char**>(paq->rows->get(0))[1], "1");
    EXPECT_STREQ(static_cast<char**>(paq->rows->get(1))[1], "2");

    // The same list under a subnode key: the key is held on the result, and cell 0 of the first
    // row is the host name.
    std::unique_ptr<SubnodeData> subnode(createSubnodeData(list.head(), 2, "inst-esx01"));
    EXPECT_STREQ(subnode->subnodeKey, "inst-esx01");
    EXPECT_EQ(subnode->rows->size(), 2);
    EXPECT_STREQ(static_cast<char**>(subnode->rows->get(0))[0], "esx01.example.com");

    // A null list head still gives a row list, with no rows; the collector relies on this to cache
    // "nothing left" as distinct from no row set at all.
    std::unique_ptr<PAQData> empty(createPAQData(nullptr, 5));
    ASSERT_NE(empty->rows, nullptr);
    EXPECT_EQ(empty->rows->size(), 0);
}

namespace {

// The real queries of every family, served by the collector over the fake inventory, for
// one server (host-21) of a logged-in data source whose groups hold a previous row.
class FamilyCollection : public clustertest::ClusterQueries {
protected:
    // Registers host-21's server on the logged-in node from the base class and gives the collector
    // context the cache and node that serveRequest works with.
    void SetUp() override {
        ClusterQueries::SetUp();
        key = qdntest::registerOneServer(node, "esx01.example.com", cache);
        context.cache = cache.get();
        context.node = &node;
    }
    // Frees what SetUp and the tests added before the base class tears down the session and the
    // inventory.
    void TearDown() override {
        qdntest::freeServerMap(node.serverMap);
        delete node.inventorySpec;
        free(key);
        ClusterQueries::TearDown();
    }

    // The cached rows' first cells; "(no row set)" when the cache holds none.
    std::vector<std::string> cached(const char* group, const char* subnode) {
        // A null row list counts as no row set, like a missing entry; null cells show as "(null)".
        std::unique_ptr<PAQData> rows(subnode ? cache->getCachedSubnodeData(subnode, group)
                                              : cache->getCachedPAQData(node.host, group));
        if (!rows || !rows->rows) return {"(no row set)"};
        std::vector<std::string> cells;
        for (int i = 0; i < rows->rows->size(); i++) {
            const char* cell = static_cast<char**>(rows->rows->get(i))[0];
            cells.push_back(cell != nullptr ? cell : "(null)");
        }
        return cells;
    }

    int prune() {
        pthread_mutex_lock(&node.requestsMutex);
        const int pruned = qdnCollector::pruneRequests(&node, cache.get());
        pthread_mutex_unlock(&node.requestsMutex);
        return pruned;
    }

    // Gives the session a catalogue of one counter, or takes it away, as a login that read
    // none leaves it; the counter calls go to the performance manager.
    void setCatalogue(bool present) {
        // Makes the performance manager reference only once; later calls reuse it.
        if (node.perfManager == nullptr) {
            node.serviceContent->perfManager = new ManagedObjectReference("PerformanceManager", "PerfMgr");
            node.perfManager = node.serviceContent->perfManager;
        }
        // Deletes the previous catalogue and map first, so each case starts from exactly the
        // catalogue it asks for.
        delete node.counterLookupMap;
        delete node.perfCounters;
        node.counterLookupMap = nullptr;
        node.perfCounters = nullptr;
        if (!present) return;
        node.perfCounters = new PerfCounterInfo_Array();
        // One counter, key 2 in group cpu, named usage and rolled up as average; the lookup map is
        // built from this array.
        node.perfCounters->addElement(grouptest::counterInfo({2, "cpu", "usage", "average"}));
        node.counterLookupMap = qdnWebServices::buildCounterLookUpMap(node.perfCounters);
    }

    std::unique_ptr<CacheManager> cache;
    char* key = nullptr;
    qdnCollector::CollectorContext context;
};

}  // namespace

TEST_F(FamilyCollection, NothingLeftReplacesTheRowsAndAFailureKeepsThem) {
    using Inventory = std::function<void(clustertest::FakeInventory&)>;
    const FakeAnswer brokenConnection = FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset");
    const Inventory serverGone = [](clustertest::FakeInventory& i) { i.remove("host-21"); };
    auto emptyList = [](const char* path) -> Inventory {
        return [path](clustertest::FakeInventory& i) {
            i.set("HostSystem", "host-21", path, "ArrayOfManagedObjectReference", "");
        };
    };
    auto failedRead = [](const char* object, const char* path, FakeAnswer answer) -> Inventory {
        return [object, path, answer](clustertest::FakeInventory& i) { i.fail(object, path, answer); };
    };
    const std::string clusterWithFolder =
        clustertest::cluster("domain-c1", clustertest::nameProperty("C1") +
                                              clustertest::referenceProperty("parent", "Folder", "group-h4"));
    const Inventory serverGoneFailingCalls = [](clustertest::FakeInventory& i) { i.removeFailingCalls("host-21"); };
    struct Case {
        const char* what;
        const char* group;
        bool subnode;
        Inventory inventory;
        bool failed;  // else nothing is left: the previous row gives way to none
        // Defaults to failed, since aggregate initialization sets failed first; the catalogue-less
        // case gives false here to show a failure that keeps the session.
        bool logsOut = failed;
        bool catalogue = true;  // the session holds a counter catalogue
    } cases[] = {
        {"a server whose datastores were all removed", "Server_DataStore", true, emptyList("datastore"), false},
        {"a server that left the inventory", "Server", true, serverGone, false},
        {"a server whose datastore list cannot be read", "Server_DataStore", true,
         failedRead("host-21", "datastore", brokenConnection), true},
        {"a server emptied of its machines", "Virtual_Machines", true, emptyList("vm"), false},
        {"a server whose machine list cannot be read", "Virtual_Machines", true,
         failedRead("host-21", "vm", brokenConnection), true},
        // VM_CPU gives no list, without throwing, both when nothing is there and when it failed.
        {"VM_CPU of a server emptied of its machines", "VM_CPU", true, emptyList("vm"), false},
        {"VM_CPU of a server whose machine list gets a fault", "VM_CPU", true,
         failedRead("host-21", "vm", FakeAnswer::fault("SystemError", "internal error")), true},
        {"the pools of a server that left the inventory", "Resource_Pool_General", true, serverGone, false},
        {"the pools of a server whose parent cannot be read", "Resource_Pool_General", true,
         failedRead("host-21", "parent", brokenConnection), true},
        {"a data source without clusters", "Clusters", false, [](clustertest::FakeInventory& i) { i.setClusters(""); },
         false},
        // The server's own counter call fails as gone: nothing is there.
        {"Server_CPU of a server that left the inventory", "Server_CPU", true, serverGoneFailingCalls, false},
        // A query may fail without ending the session; its failure keeps the rows all the same.
        {"Server_CPU of a session without a counter catalogue", "Server_CPU", true, [](clustertest::FakeInventory&) {},
         true, false, false},
        {"a cluster whose data center cannot be found", "Clusters", false,
         [&](clustertest::FakeInventory& i) {
             // The cluster's parent is a folder, group-h4, whose own parent then cannot be read,
             // so the cluster's data center is never found and the query fails.
             i.setClusters(clusterWithFolder);
             i.fail("group-h4", "parent", brokenConnection);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh inventory and logs in again when the previous case ended
        // the session.
        inventory.reset();
        if (!loggedIn()) logIn();
        setCatalogue(c.catalogue);
        c.inventory(inventory);
        const char* subnode = c.subnode ? key : nullptr;
        // One previous row with the single cell "previous" shows afterwards whether the query
        // replaced the rows or kept them.
        qdntest::storePreviousRow(*cache, node.host, c.group, subnode, 1);
        auto* request = new CollectionRequest(c.group, subnode);
        node.requests->add(request);
        struct timespec start;
        OSV1_GetTime(&start);
        qdnCollector::serveRequest(context, request, start);

        // none is a row set with no rows, unlike "(no row set)": nothing left replaces the
        // previous row with an empty set.
        const std::vector<std::string> previous = {"previous"}, none = {};
        EXPECT_EQ(cached(c.group, subnode), c.failed ? previous : none);
        // Only a failure marks the request done; a successful query leaves done unset and its
        // fresh rows end it instead.
        EXPECT_EQ(request->done != 0, c.failed);
        EXPECT_EQ(loggedIn(), !c.logsOut);
        // A fresh empty row set ends the request; a failed one is given up.
        EXPECT_EQ(prune(), 1);
    }
}
