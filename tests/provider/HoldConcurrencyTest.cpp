// A held data source beside a healthy one, with the collector and the discovery thread at
// work on both: nobody waits for the held one's connection lock, which its prober holds for
// a whole probe, and the probe that ends the hold races with every caller that looks at it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnCollector.h"
#include "provider/qdnDiscovery.h"
#include "provider/qdnviclient.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/ServerInventory.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

const char* const HELD = "held.example";
const char* const HEALTHY = "healthy.example";
const char* const GROUP = "ClusterRows";

// One answer for every property read: the counter catalogue first, then one server. The
// login reads the first object, discovery the servers, the probe and the test query any.
FakeAnswer everyRead() {
    return FakeAnswer::returning(
        "RetrieveProperties",
        "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>perfCounter</name>"
        "<val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet></returnval>"
        "<returnval><obj type=\"HostSystem\">host-1</obj><propSet><name>summary.config.name</name>"
        "<val xsi:type=\"xsd:string\">esx01</val></propSet><propSet><name>summary.runtime.connectionState</name>"
        "<val xsi:type=\"HostSystemConnectionState\">connected</val></propSet></returnval>");
}

MetricRecord* clusterRows(ObjectContent_Array* clusters, DataSourceNode* node, int, QueryOutcome* outcome) {
    return qdnWebServices::runDataSourceQuery(
        clusters, node, outcome, [](MetricList& list) { list.append(new qdntest::TwoColumnRecord("esx01", 7)); });
}
const SubnodeDispatchEntry noSubnodeGroups[] = {{nullptr, nullptr, nullptr, -1}};
const PAQDispatchEntry paqTable[] = {
    {GROUP, clusterRows, cleanUpMetricRecords, 2},
    {nullptr, nullptr, nullptr, -1},
};

long fakeNow = 1000;
long fakeClock() { return fakeNow; }

class HoldConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        qdnWebServices::setSessionClockForTesting(fakeClock);
        qdnCollector::setDispatchTablesForTesting(noSubnodeGroups, paqTable);
        script.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.always("Logout", FakeAnswer::returning("Logout", ""));
        script.always("RetrieveProperties", everyRead());
        script.install();

        PtrList* names = new PtrList();
        for (DataSourceNode* node : {&held, &healthy}) {
            node->host = node == &held ? HELD : HEALTHY;
            node->userId = "alice";
            node->password = "s3cret";
            node->requests = new PtrList();
            names->add(const_cast<char*>(node->host));
            sources.add(node);
        }
        cache = std::make_unique<CacheManager>(names, 60);
        context.cache = cache.get();
        context.node = &held;
        context.clusterSpec = qdnWebServices::buildHostTraversalSpec();
        // The rows of the last good collection, which a held data source keeps.
        PtrList* rows = new PtrList();
        char** row = static_cast<char**>(calloc(2, sizeof(char*)));
        row[0] = strdup("previous");
        rows->add(row);
        cache->setCachedPAQData(HELD, GROUP, new PAQData(2, rows));
        // Held after a call that timed out; the next probe is due at once.
        held.hold = RetryPause{30, fakeNow};
    }
    void TearDown() override {
        for (DataSourceNode* node : {&held, &healthy}) {
            qdnWebServices::logoutFromDataSource(node);
            delete node->inventorySpec;
            qdntest::freeServerMap(node->serverMap);
            free(node->displayName.load());
        }
        delete context.clusterSpec;
        qdnCollector::setDispatchTablesForTesting(nullptr, nullptr);
        qdnWebServices::setSessionClockForTesting(nullptr);
        script.uninstall();
    }

    // One request for the held data source's group, served as its collector serves it.
    void collectHeld() {
        auto* request = new CollectionRequest(GROUP, nullptr);
        pthread_mutex_lock(&held.requestsMutex);
        held.requests->add(request);
        pthread_mutex_unlock(&held.requestsMutex);
        struct timespec start;
        OSV1_GetTime(&start);
        qdnCollector::serveRequest(context, request, start);
        pthread_mutex_lock(&held.requestsMutex);
        qdnCollector::pruneRequests(&held, cache.get());
        pthread_mutex_unlock(&held.requestsMutex);
    }
    void discover() { qdnDiscovery::discoverDataSources(cache.get(), &sources, "inst"); }

    std::string heldRow() {
        std::unique_ptr<PAQData> rows(cache->getCachedPAQData(HELD, GROUP));
        if (!rows || !rows->rows || rows->rows->size() == 0) return "(none)";
        char** row = static_cast<char**>(rows->rows->get(0));
        return row[1] != nullptr ? row[1] : row[0];
    }
    int callsTo(const char* host) {
        int calls = 0;
        for (const FakeRequest& request : script.requests())
            if (request.endpoint.find(host) != std::string::npos) calls++;
        return calls;
    }

    FakeSoapScript script;
    DataSourceNode held, healthy;
    PtrList sources;
    std::unique_ptr<CacheManager> cache;
    qdnCollector::CollectorContext context;
    qdntest::TraceRecorder quiet{TRC1_ERROR};
};

}  // namespace

// The prober holds the held data source's lock (here the test, for as long as it likes):
// the collector's requests for it fail at once with its rows kept, and discovery passes
// skip it and go on to the healthy one, while the lock stays taken.
TEST_F(HoldConcurrency, NobodyWaitsForAHeldDataSourcesLock) {
    cache->acquireConnectionLock(HELD);
    auto collector = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; i++) collectHeld();
    });
    auto discovery = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; i++) discover();
    });
    // Bounded: a caller that waited for the lock would wait for ever.
    const bool collected = collector.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool discovered = discovery.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(collected) << "the collector waited for a held data source's lock";
    EXPECT_TRUE(discovered) << "discovery waited for a held data source's lock";
    cache->releaseConnectionLock(HELD);
    collector.wait();
    discovery.wait();

    EXPECT_EQ(heldRow(), "previous");
    EXPECT_EQ(callsTo(HELD), 0);
    EXPECT_STREQ(cache->getDataSourceForSubnode("inst-esx01"), HEALTHY);
    EXPECT_EQ(quiet.count("data source held.example is held after a call that timed out; its servers are not "
                          "discovered in this pass"),
              20);
    EXPECT_EQ(quiet.count("No data returned gathering held.example's ClusterRows metrics: the data source is held"), 20);
}

// Before its hold begins, a data source can be stalled in a call that keeps its lock until
// the call's time-out. Discovery gives it up and goes on to the healthy one, both when the
// call had already run longer than the on-demand wait as the pass came and when it passes
// that length while the pass waits for the lock.
TEST_F(HoldConcurrency, DiscoveryGivesUpADataSourceStalledInACall) {
    const long stalled = reportCollectionTimeout + 1;
    struct Case {
        const char* what;
        long ranWhenThePassCame;
    };
    const Case cases[] = {
        {"stalled already", stalled},
        {"stalls while the pass waits", 0},
    };
    held.hold = RetryPause();
    cache->acquireConnectionLock(HELD);  // the stalled caller's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held.callBegan = fakeNow - c.ranWhenThePassCame;
        auto discovery = std::async(std::launch::async, [&] { discover(); });
        if (c.ranWhenThePassCame <= reportCollectionTimeout) {
            EXPECT_EQ(discovery.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
                << "discovery gave up a data source whose call had not run long";
            held.callBegan = fakeNow - stalled;
        }
        // Bounded: a pass that waited for the lock would wait until the test releases it.
        EXPECT_EQ(discovery.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "discovery waited for a stalled data source's lock";
        cache->releaseConnectionLock(HELD);
        discovery.wait();
        cache->acquireConnectionLock(HELD);
    }
    cache->releaseConnectionLock(HELD);
    held.callBegan = DataSourceNode::NO_CALL;

    EXPECT_EQ(callsTo(HELD), 0);
    EXPECT_STREQ(cache->getDataSourceForSubnode("inst-esx01"), HEALTHY);
    EXPECT_EQ(quiet.count("data source held.example has been in a call for " + std::to_string(stalled) +
                          " seconds; its servers are not discovered in this pass"),
              2);
}

// The probe ends the hold while the collector and discovery look at it: each caller either
// gives up at once or, once the hold is over, works on the probe's session.
TEST_F(HoldConcurrency, AProbeEndsTheHoldWhileCallersLookAtIt) {
    auto prober = std::async(std::launch::async, [&] {
        ConnectionLock lock(cache.get(), HELD);
        return qdnWebServices::probeDataSource(&held);
    });
    auto collector = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; i++) collectHeld();
    });
    auto discovery = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; i++) discover();
    });
    EXPECT_TRUE(prober.get());
    collector.wait();
    discovery.wait();
    EXPECT_FALSE(qdnWebServices::isHeld(&held));
    collectHeld();
    EXPECT_EQ(heldRow(), "7");
}
