// A held data source beside a healthy one, with the collector and the discovery thread at
// work on both: nobody waits for the held one's connection lock, which its prober holds for
// a whole probe, and the probe that ends the hold races with every caller that looks at it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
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
#include "tests/provider/EventTestSupport.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/ServerInventory.h"
#include "vi/client/AxisException.h"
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
    void discover() {
        for (DataSourceNode* node : {&held, &healthy}) qdnDiscovery::discoverDataSource(cache.get(), node, "inst");
    }
    // host name -> state of the registered servers of the data source.
    std::map<std::string, std::string> serversOf(const char* dataSource) {
        std::map<std::string, std::string> servers;
        PtrList* known = cache->getKnownSubnodes();
        for (int i = 0; i < known->size(); i++) {
            auto* info = static_cast<SubnodeInfo*>(known->get(i));
            const char* owner = cache->getDataSourceForSubnode(info->subnodeKey);
            if (owner != nullptr && strcmp(owner, dataSource) == 0) servers[info->subnodeHostname] = info->subnodeState;
            delete info;
        }
        delete known;
        return servers;
    }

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

// Discovery threads of a test, each through the real thread routine, their pauses held by
// the gate. The destructor ends them the way shutdown does and joins them; whatever keeps a
// thread from its pause must be let go first.
class DiscoveryThreads {
public:
    explicit DiscoveryThreads(qdntest::CycleGate& gate) : gate_(gate) {}
    ~DiscoveryThreads() {
        providerShuttingDown = true;
        gate_.openAll();
        for (auto& thread : threads_) pthread_join(thread->id, nullptr);
        providerShuttingDown = false;
    }
    DiscoveryThreads(const DiscoveryThreads&) = delete;
    DiscoveryThreads& operator=(const DiscoveryThreads&) = delete;

    bool start(CacheManager* cache, DataSourceNode* node) {
        auto thread = std::make_unique<Thread>();
        thread->args = {cache, nullptr, node};
        if (pthread_create(&thread->id, nullptr, qdnDiscovery::discoveryThread, &thread->args) != 0) return false;
        threads_.push_back(std::move(thread));
        return true;
    }

private:
    struct Thread {
        CollectorArgs args;
        pthread_t id{};
    };
    qdntest::CycleGate& gate_;
    std::vector<std::unique_ptr<Thread>> threads_;
};

// Each data source is discovered on a thread of its own. While one is stalled, in another
// caller's call that keeps its connection lock or in its own discovery call, its thread waits
// however long the call runs, and its servers keep the state last reported; the healthy data
// source's thread goes on at its cycle meanwhile. Once the stalled call times out, the data
// source is held or its read failed, and only then do its servers show "Unknown".
TEST_F(HoldConcurrency, AHungDataSourceDelaysOnlyItsOwnDiscovery) {
    struct Case {
        const char* what;
        bool ownCall;
        const char* trace;  // of the held data source's pass once the call timed out
    };
    const Case cases[] = {
        {"another caller's call keeps its lock", false,
         "data source held.example is held after a call that timed out; its servers are not discovered"},
        {"its own discovery call hangs", true, "Axis exception: timed out, code=3"},
    };
    qdntest::ScopedEnvironment environment;
    environment.set("QDN_DISCOVERY_CYCLE_TIME", "5");
    using States = std::map<std::string, std::string>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held.hold = RetryPause();
        PtrList* earlier = new PtrList();
        earlier->add(new SubnodeInfo(strdup("inst-esxH"), strdup("esxH"), strdup("connected")));
        cache->setKnownSubnodes(HELD, earlier);
        quiet.clear();
        if (c.ownCall) {
            ConnectionLock lock(cache.get(), HELD);
            ASSERT_TRUE(qdnWebServices::connectToDataSource(&held));
            held.inventorySpec = qdnWebServices::buildAllPropertySpec(held.serviceContent);
        }

        qdntest::CycleGate gate;
        std::atomic<bool> armed{false}, inCall{false};
        DiscoveryThreads threads(gate);
        ASSERT_TRUE(threads.start(cache.get(), &healthy));
        ASSERT_TRUE(gate.waitForPause(1));  // the first pass comes at the start

        // The held data source's next call, its host read, hangs until the test lets it time
        // out; the healthy data source's calls are answered. Or another caller keeps its lock.
        ConnectionLock stalledCaller(cache.get(), HELD, !c.ownCall);
        // In milliseconds: a call that has run longer than the on-demand wait.
        if (!c.ownCall) held.callBegan = (fakeNow - reportCollectionTimeout - 1) * 1000LL;
        std::promise<void> timeOut;
        if (c.ownCall) {
            script.whileAnswering([&armed, &inCall, timedOut = timeOut.get_future().share()](const std::string& op) {
                if (op != "RetrieveProperties" || !armed.exchange(false)) return;
                inCall = true;
                timedOut.wait();
                throw AxisException(CLIENT_TRANSPORT_TIMEOUT, "timed out");
            });
            armed = true;
        }
        ASSERT_TRUE(threads.start(cache.get(), &held));
        if (c.ownCall) {
            for (int i = 0; i < 200 && !inCall; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(inCall) << "the held data source's discovery made no call";
        }

        // Four more passes of the healthy data source, each after its pause, while the other
        // one's first pass still waits.
        for (int n = 1; n <= 4; n++) ASSERT_TRUE(gate.runCycle(n)) << "the healthy data source's pass " << n + 1;
        EXPECT_EQ(serversOf(HEALTHY), (States{{"esx01", "connected"}}));
        EXPECT_EQ(serversOf(HELD), (States{{"esxH", "connected"}}));
        EXPECT_EQ(quiet.count(c.trace), 0);

        // The call times out, and the data source is held.
        if (c.ownCall) {
            timeOut.set_value();
        } else {
            pthread_mutex_lock(&held.holdMutex);
            held.hold = RetryPause{30, fakeNow + 30};
            pthread_mutex_unlock(&held.holdMutex);
            held.callBegan = DataSourceNode::NO_CALL;
            stalledCaller.release();
        }
        ASSERT_TRUE(gate.waitForPause(1, 2)) << "the held data source's pass did not end";
        EXPECT_EQ(serversOf(HELD), (States{{"esxH", "Unknown"}}));
        EXPECT_EQ(serversOf(HEALTHY), (States{{"esx01", "connected"}}));
        EXPECT_TRUE(qdnWebServices::isHeld(&held));
        EXPECT_GE(quiet.count(c.trace), 1);  // its later passes may have run through the open pauses
        for (unsigned long pause : gate.pauses()) EXPECT_EQ(pause, 5000u);
        script.whileAnswering(nullptr);
    }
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
