// Routing of data requests against the real agent link and the fake agent, with fake
// collector threads that serve the data sources' request stacks the way the collector does
// (prune under the request mutex, signal with the condition's mutex held) but finish a
// collection only when the test lets them. Shows that a request that is not on demand is
// answered at once from the cache, that an on-demand one waits for fresh rows until its
// deadline and no longer, on both roads, and that the waits and wake-ups never race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/AttributeGroups.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tools/fakeagent/FakeAgent.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using Rows = std::vector<std::vector<std::string>>;

PtrList* oneColumnRows(const std::vector<std::string>& texts) {
    PtrList* rows = new PtrList();
    for (const std::string& text : texts) {
        char** row = static_cast<char**>(calloc(1, sizeof(char*)));
        row[0] = strdup(text.c_str());
        rows->add(row);
    }
    return rows;
}

// Serves one data source's request stack; a collection finishes only with a permit.
class FakeCollector {
public:
    FakeCollector(DataSourceNode* node, CacheManager* cache) : node_(node), cache_(cache) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeCollector() { stop(); }

    void allow(int collections) {
        std::lock_guard<std::mutex> guard(gateMutex_);
        permits_ += collections;
        gate_.notify_all();
    }

    void stop() {
        if (!thread_.joinable()) return;
        pthread_mutex_lock(&node_->requestsMutex);
        stopping_ = true;
        pthread_mutex_lock(&node_->wakeMutex);
        pthread_cond_broadcast(&node_->wakeCondition);
        pthread_mutex_unlock(&node_->wakeMutex);
        pthread_mutex_unlock(&node_->requestsMutex);
        {
            std::lock_guard<std::mutex> guard(gateMutex_);
            gate_.notify_all();
        }
        thread_.join();
    }

    int collections() const { return collections_.load(); }

private:
    bool fresh(CollectionRequest* request) {
        std::unique_ptr<PAQData> rows(request->subnodeKey != nullptr
                                          ? cache_->getCachedSubnodeData(request->subnodeKey, request->attributeGroup)
                                          : cache_->getCachedPAQData(node_->host, request->attributeGroup));
        return isFreshRowSet(rows.get(), cache_->getTimeout(), time(nullptr));
    }

    // The caller holds requestsMutex.
    void prune() {
        bool removed = false;
        for (int i = node_->requests->size() - 1; i >= 0; i--) {
            auto* request = static_cast<CollectionRequest*>(node_->requests->get(i));
            if (!request->done && !fresh(request)) continue;
            removed = true;
            delete static_cast<CollectionRequest*>(node_->requests->removeAt(i));
        }
        if (removed) signalCollectionFinished();
    }

    void run() {
        for (;;) {
            pthread_mutex_lock(&node_->requestsMutex);
            prune();
            if (stopping_) {
                pthread_mutex_unlock(&node_->requestsMutex);
                return;
            }
            if (node_->requests->size() == 0) {
                pthread_mutex_lock(&node_->wakeMutex);
                pthread_mutex_unlock(&node_->requestsMutex);
                pthread_cond_wait(&node_->wakeCondition, &node_->wakeMutex);
                pthread_mutex_unlock(&node_->wakeMutex);
                continue;
            }
            auto* newest = static_cast<CollectionRequest*>(node_->requests->last());
            const std::string group = newest->attributeGroup;
            const bool perSubnode = newest->subnodeKey != nullptr;
            const std::string key = perSubnode ? newest->subnodeKey : "";
            pthread_mutex_unlock(&node_->requestsMutex);

            {
                std::unique_lock<std::mutex> guard(gateMutex_);
                gate_.wait(guard, [this] { return permits_ > 0 || stopping_; });
                if (stopping_) return;
                permits_--;
            }
            const int n = ++collections_;
            const std::string text = std::string(node_->host) + "-new-" + std::to_string(n);
            if (perSubnode)
                cache_->setCachedSubnodeData(key.c_str(), group.c_str(),
                                             new SubnodeData(strdup(key.c_str()), 1, oneColumnRows({text})));
            else
                cache_->setCachedPAQData(node_->host, group.c_str(), new PAQData(1, oneColumnRows({text})));
        }
    }

    DataSourceNode* node_;
    CacheManager* cache_;
    std::mutex gateMutex_;  // guards permits_; taken without any other lock held
    std::condition_variable gate_;
    int permits_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> collections_{0};
    std::thread thread_;
};

// The real request loop (serve_requests) runs on a thread of its own, the test's main
// thread, from the first request on; the test plays the agent: it sends requests and reads
// the answers as they come.
class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        initCollectionWait();
        reportCollectionTimeout = 20;
        ASSERT_TRUE(agent.listening());
        cp_setPort(agent.port());
        ASSERT_EQ(cp_OpenConnection(), 0);
        ASSERT_TRUE(agent.accept()) << agent.lastError();
        qdnviclient::register_attribute_groups();
        ASSERT_EQ(cp_RegistrationComplete(), 0);
        AgentMessage registration;
        ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();

        dataSources = new PtrList();
        PtrList* names = new PtrList();
        for (const char* host : {"dsA", "dsB"}) {
            auto* node = new DataSourceNode();
            node->host = host;
            node->requests = new PtrList();
            dataSources->add(node);
            names->add(const_cast<char*>(host));
        }
        lookup.reset(qdnviclient::init_DataSource_Lookup(dataSources));
        cache = std::make_unique<CacheManager>(names, 180);
        for (int i = 0; i < 2; i++) collectors.push_back(std::make_unique<FakeCollector>(node(i), cache.get()));
    }

    // Starts the request loop with the first request, once the test has set what it reads.
    void serve() {
        if (serving.joinable()) return;
        serving = std::thread([this] {
            qdnviclient::serve_requests(cache.get(), lookup.get(), "inst", &demandRequestsTable);
            served = true;
        });
    }

    // Waits (briefly, in real time) until the request loop has ended.
    bool loopEnded() {
        for (int tries = 0; tries < 500 && !served; tries++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return served;
    }

    void TearDown() override {
        stopServing();
        collectors.clear();
        cp_CloseConnection();
        for (int i = 0; dataSources != nullptr && i < dataSources->size(); i++) delete node(i);
        delete dataSources;
        HashMapIterator keys = demandRequestsTable.iterator();
        while (keys.hasNext()) {
            keys.next();
            free(const_cast<char*>(keys.key()));
        }
    }

    // Ends the request loop with a shutdown request, unless it has ended already.
    void stopServing() {
        if (!serving.joinable()) return;
        if (agent.connected()) agent.sendShutdown();
        serving.join();
    }

    DataSourceNode* node(int i) { return static_cast<DataSourceNode*>(dataSources->get(i)); }
    FakeCollector& collector(int i) { return *collectors[i]; }

    int stackSize(int i) {
        pthread_mutex_lock(&node(i)->requestsMutex);
        const int size = node(i)->requests->size();
        pthread_mutex_unlock(&node(i)->requestsMutex);
        return size;
    }

    // Waits (briefly, in real time) until the data source's stack holds that many requests.
    bool stackReaches(int i, int size) {
        for (int tries = 0; tries < 500; tries++) {
            if (stackSize(i) == size) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits until the collector has pruned its stack.
    bool drained(int i) { return stackReaches(i, 0); }

    // Makes a stored row set older than the cache time-out.
    void age(const char* host, const char* group, const char* subnodeKey = nullptr) {
        auto* entry = static_cast<DSTEntry*>(cache->dataSourceTable->get(host));
        OSV1_GetLock(&entry->cacheLock);
        PAQData* rows = nullptr;
        if (subnodeKey == nullptr) {
            rows = static_cast<PAQData*>(entry->paqTable->get(group));
        } else {
            auto* subnode = static_cast<SNTEntry*>(entry->subnodeTable->get(subnodeKey));
            rows = static_cast<PAQData*>(subnode->attributeGroupTable->get(group));
        }
        rows->timestamp -= 1000;
        OSV1_ReleaseLock(&entry->cacheLock);
    }

    struct Answer {
        AgentMessage message;
        double seconds;
    };

    // Sends one data request, the first of an on-demand series when asked.
    void send(const std::string& id, const char* group, const std::string& subnode, bool onDemand) {
        serve();
        const std::string series = onDemand ? "series-" + id : "";
        if (onDemand) {
            EXPECT_TRUE(agent.sendStartRequest(series, group, {{"_REQ_TYPE", "DEMAND"}}, subnode));
        }
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
    }

    // The next data answer, whichever request it answers.
    AgentMessage nextAnswer() {
        AgentMessage message;
        EXPECT_TRUE(agent.readMessage(message, 60000)) << agent.lastError();
        EXPECT_EQ(message.kind, AgentMessage::DataAnswer) << message.raw;
        return message;
    }

    // One data request and its answer, with how long the answer took.
    Answer request(const std::string& id, const char* group, const std::string& subnode, bool onDemand) {
        Answer result{};
        const auto start = std::chrono::steady_clock::now();
        send(id, group, subnode, onDemand);
        result.message = nextAnswer();
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.message.id, id);
        return result;
    }

    static Rows sorted(Rows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    qdntest::FakeAgent agent;
    PtrList* dataSources = nullptr;
    std::unique_ptr<HashMap> lookup;
    std::unique_ptr<CacheManager> cache;
    std::vector<std::unique_ptr<FakeCollector>> collectors;
    HashMap demandRequestsTable;
    std::thread serving;
    std::atomic<bool> served{false};
};

const char* const kClusters = qdnviclient::attributeGroupHandle(qdnviclient::AG_Clusters);
const char* const kServer = qdnviclient::attributeGroupHandle(qdnviclient::AG_Server);
const char* const kTimedOut = "Main thread timed out waiting for data collection request to complete";

TEST_F(RoutingTest, DataSourceGroupFreshEverywhereIsAnsweredWithoutARequest) {
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a1"})));
    cache->setCachedPAQData("dsB", kClusters, new PAQData(1, oneColumnRows({"b1", "b2"})));
    for (bool onDemand : {false, true}) {
        Answer a = request(onDemand ? "2" : "1", kClusters, "", onDemand);
        EXPECT_EQ(sorted(a.message.rows), (Rows{{"a1"}, {"b1"}, {"b2"}}));
        EXPECT_LT(a.seconds, 5.0);
        EXPECT_EQ(stackSize(0) + stackSize(1), 0);
    }
    EXPECT_EQ(collector(0).collections() + collector(1).collections(), 0);
}

TEST_F(RoutingTest, DataSourceGroupStaleForOneSource) {
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a-old"})));
    cache->setCachedPAQData("dsB", kClusters, new PAQData(1, oneColumnRows({"b1"})));
    age("dsA", kClusters);

    // Not on demand: at once, with the stale rows; the collection is only queued.
    Answer now = request("1", kClusters, "", false);
    EXPECT_EQ(sorted(now.message.rows), (Rows{{"a-old"}, {"b1"}}));
    EXPECT_LT(now.seconds, 5.0);
    EXPECT_EQ(stackSize(0), 1);
    EXPECT_EQ(stackSize(1), 0);
    collector(0).allow(1);
    ASSERT_TRUE(drained(0));

    // On demand, the collection finishing in time: the new rows.
    age("dsA", kClusters);
    collector(0).allow(1);
    Answer waited = request("2", kClusters, "", true);
    EXPECT_EQ(sorted(waited.message.rows), (Rows{{"b1"}, {"dsA-new-2"}}));
    EXPECT_LT(waited.seconds, 15.0);
    ASSERT_TRUE(drained(0));
}

TEST_F(RoutingTest, DataSourceGroupOnDemandWaitsUntilTheDeadlineAndNoLonger) {
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a-old"})));
    age("dsA", kClusters);
    reportCollectionTimeout = 1;
    qdntest::TraceRecorder trace;
    Answer late = request("1", kClusters, "", true);  // dsB has no rows at all: pending too
    EXPECT_GE(late.seconds, 0.9);
    EXPECT_LT(late.seconds, 5.0);
    EXPECT_EQ(late.message.rows, (Rows{{"a-old"}}));
    EXPECT_EQ(trace.count(kTimedOut), 1);
    EXPECT_EQ(stackSize(0), 1);  // the requests stay for the collectors
    EXPECT_EQ(stackSize(1), 1);
    collector(0).allow(1);
    collector(1).allow(1);
    ASSERT_TRUE(drained(0));
    ASSERT_TRUE(drained(1));
}

TEST_F(RoutingTest, DeadlineAlreadyPassedEndsTheWaitAtOnce) {
    reportCollectionTimeout = 0;
    qdntest::TraceRecorder trace;
    Answer a = request("1", kClusters, "", true);
    EXPECT_TRUE(a.message.rows.empty());
    EXPECT_LT(a.seconds, 5.0);
    EXPECT_EQ(trace.count(kTimedOut), 1);
    collector(0).allow(1);
    collector(1).allow(1);
}

class SubnodeRoutingTest : public RoutingTest {
protected:
    void SetUp() override {
        RoutingTest::SetUp();
        PtrList* report = new PtrList();
        report->add(new SubnodeInfo(strdup("i-esx1"), strdup("esx1"), strdup("connected")));
        cache->setKnownSubnodes("dsA", report);
        cache->setCachedSubnodeData("i-esx1", kServer, new SubnodeData(strdup("i-esx1"), 1, oneColumnRows({"old"})));
        age("dsA", kServer, "i-esx1");
    }
};

TEST_F(SubnodeRoutingTest, NotOnDemandAnswersAtOnceAndQueuesTheCollection) {
    Answer now = request("1", kServer, "i-esx1", false);
    EXPECT_EQ(now.message.rows, (Rows{{"old"}}));
    EXPECT_LT(now.seconds, 5.0);
    ASSERT_EQ(stackSize(0), 1);
    pthread_mutex_lock(&node(0)->requestsMutex);
    auto* queued = static_cast<CollectionRequest*>(node(0)->requests->last());
    EXPECT_STREQ(queued->subnodeKey, "i-esx1");
    EXPECT_EQ(queued->attributeGroup, kServer);
    pthread_mutex_unlock(&node(0)->requestsMutex);
    EXPECT_EQ(stackSize(1), 0);
    collector(0).allow(1);
    ASSERT_TRUE(drained(0));
    EXPECT_EQ(request("2", kServer, "i-esx1", false).message.rows, (Rows{{"dsA-new-1"}}));
}

TEST_F(SubnodeRoutingTest, OnDemandWaitsForTheCollection) {
    collector(0).allow(1);
    Answer waited = request("1", kServer, "i-esx1", true);
    EXPECT_EQ(waited.message.rows, (Rows{{"dsA-new-1"}}));
    EXPECT_LT(waited.seconds, 15.0);
    ASSERT_TRUE(drained(0));
}

TEST_F(SubnodeRoutingTest, OnDemandTimeOutAnswersTheRowsReadBeforeThePush) {
    reportCollectionTimeout = 1;
    qdntest::TraceRecorder trace;
    Answer late = request("1", kServer, "i-esx1", true);
    EXPECT_GE(late.seconds, 0.9);
    EXPECT_LT(late.seconds, 5.0);
    EXPECT_EQ(late.message.rows, (Rows{{"old"}}));
    EXPECT_EQ(trace.count(kTimedOut), 1);
    collector(0).allow(1);
    ASSERT_TRUE(drained(0));
}

// A slow data source gets the same request again and again while its collector is busy:
// each must wait for the one already queued instead of stacking another.
TEST_F(SubnodeRoutingTest, RequestForRowsAlreadyQueuedWaitsForThatOne) {
    for (int i = 1; i <= 5; i++) request(std::to_string(i), kServer, "i-esx1", false);
    EXPECT_EQ(stackSize(0), 1);
    // Another group stacks, and asking again for the first brings it back to the top, where
    // the collector takes it next, as it would a new one.
    request("6", kClusters, "", false);
    EXPECT_EQ(stackSize(0), 2);
    request("7", kServer, "i-esx1", false);
    ASSERT_EQ(stackSize(0), 2);
    pthread_mutex_lock(&node(0)->requestsMutex);
    auto* newest = static_cast<CollectionRequest*>(node(0)->requests->last());
    EXPECT_EQ(newest->attributeGroup, kServer);
    EXPECT_STREQ(newest->subnodeKey, "i-esx1");
    pthread_mutex_unlock(&node(0)->requestsMutex);
    request("8", kClusters, "", false);
    EXPECT_EQ(stackSize(0), 2);
    EXPECT_EQ(stackSize(1), 1);  // dsB's data-source rows, queued once too

    // On demand, the request waits for the queued one and gets its rows. Which of its two
    // requests the collector took first is up to the scheduler: it may serve both.
    collector(0).allow(2);
    Answer waited = request("9", kServer, "i-esx1", true);
    ASSERT_EQ(waited.message.rows.size(), 1u);
    EXPECT_EQ(waited.message.rows[0][0].rfind("dsA-new-", 0), 0u) << waited.message.rows[0][0];
    collector(1).allow(1);
    ASSERT_TRUE(drained(0));
    ASSERT_TRUE(drained(1));
}

// A queued request that the collector gave up on (marked done) is finished, not waiting: a
// later data request queues a new one rather than waiting for the prune to drop the old.
TEST_F(SubnodeRoutingTest, RequestMarkedDoneIsNotWaitedFor) {
    request("1", kServer, "i-esx1", false);
    pthread_mutex_lock(&node(0)->requestsMutex);
    static_cast<CollectionRequest*>(node(0)->requests->last())->done = 1;
    pthread_mutex_unlock(&node(0)->requestsMutex);
    request("2", kServer, "i-esx1", false);
    EXPECT_LE(stackSize(0), 2);  // the old one goes at the collector's next prune
    pthread_mutex_lock(&node(0)->requestsMutex);
    auto* newest = static_cast<CollectionRequest*>(node(0)->requests->last());
    EXPECT_EQ(newest->done, 0);
    EXPECT_STREQ(newest->subnodeKey, "i-esx1");
    pthread_mutex_unlock(&node(0)->requestsMutex);
    collector(0).allow(1);
    ASSERT_TRUE(drained(0));
}

TEST_F(SubnodeRoutingTest, UnknownSubnodeIsAnsweredWithoutRowsOrRequest) {
    qdntest::TraceRecorder trace;
    for (bool onDemand : {false, true}) {
        Answer a = request(onDemand ? "2" : "1", kServer, "i-nowhere", onDemand);
        EXPECT_TRUE(a.message.rows.empty());
        EXPECT_LT(a.seconds, 5.0);
    }
    EXPECT_EQ(stackSize(0) + stackSize(1), 0);
    EXPECT_EQ(trace.count("Cannot process data collection request. Unknown data source i-nowhere"), 2);
}

// No collector fills these groups at the level asked: a request pushed for one would only
// fail in the collector and log its data source out.
TEST_F(SubnodeRoutingTest, GroupsAskedAtALevelNoCollectorFillsPushNothing) {
    using qdnviclient::attributeGroupHandle;
    struct Case {
        qdnviclient::AttributeGroupId group;
        const char* subnode;
    };
    const Case cases[] = {
        {qdnviclient::AG_Events, ""},
        {qdnviclient::AG_SubNode_Events, "i-esx1"},
        {qdnviclient::AG_Server, ""},
        {qdnviclient::AG_Clusters, "i-esx1"},
    };
    int id = 1;
    for (const Case& c : cases) {
        for (bool onDemand : {false, true}) {
            SCOPED_TRACE(std::string(attributeGroupHandle(c.group)) + " subnode=" + c.subnode +
                         (onDemand ? " on demand" : ""));
            Answer a = request(std::to_string(id++), attributeGroupHandle(c.group), c.subnode, onDemand);
            EXPECT_TRUE(a.message.rows.empty());
            EXPECT_LT(a.seconds, 5.0);
            EXPECT_EQ(stackSize(0) + stackSize(1), 0);
        }
    }
}

TEST_F(SubnodeRoutingTest, ServerListsComeFromTheKnownSubnodes) {
    PtrList* report = new PtrList();
    report->add(new SubnodeInfo(strdup("i-esx2"), strdup("esx2"), strdup("disconnected")));
    report->add(new SubnodeInfo(strdup("i-esx3"), strdup("esx3"), strdup("Connected")));
    cache->setKnownSubnodes("dsB", report);
    PtrList* other = new PtrList();
    other->add(new SubnodeInfo(strdup("i-esx4"), strdup("esx4"), strdup("connected")));
    cache->setKnownSubnodes("dsA", other);  // i-esx1 is no longer reported: "Unknown"

    const char* discovery = qdnviclient::attributeGroupHandle(qdnviclient::AG_Monitored_Servers);
    const char* topology = qdnviclient::attributeGroupHandle(qdnviclient::AG_Topology);
    const std::string zeros = "0040000000000000000000000000000000000000000";
    EXPECT_EQ(request("1", discovery, "", false).message.rows,
              (Rows{{"ignored", zeros, "ESX", "esx4", "06.10.02", "i-esx4"}}));
    EXPECT_EQ(sorted(request("2", topology, "i-esx1", false).message.rows),
              (Rows{{"esx1", "", "qdn.ESX_Server", "Unknown", "", ""},
                    {"esx2", "", "qdn.ESX_Server", "disconnected", "", ""},
                    {"esx3", "", "qdn.ESX_Server", "Connected", "", ""},
                    {"esx4", "", "qdn.ESX_Server", "connected", "", ""}}));
    EXPECT_EQ(stackSize(0) + stackSize(1), 0);
}

// Requests that wait for fresh rows wait on their own: the requests behind them are read
// and answered at once, and each waiting one is answered as soon as its own collection has
// finished, whatever the others wait for.
TEST_F(SubnodeRoutingTest, WaitingRequestsHoldUpNoOtherRequest) {
    PtrList* report = new PtrList();
    report->add(new SubnodeInfo(strdup("i-esx2"), strdup("esx2"), strdup("connected")));
    cache->setKnownSubnodes("dsB", report);
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a"})));
    cache->setCachedPAQData("dsB", kClusters, new PAQData(1, oneColumnRows({"b"})));
    const auto start = std::chrono::steady_clock::now();
    send("1", kServer, "i-esx1", true);  // waits for dsA's collection
    send("2", kServer, "i-esx2", true);  // waits for dsB's
    for (bool onDemand : {false, true}) {
        Answer behind = request(onDemand ? "4" : "3", kClusters, "", onDemand);
        EXPECT_EQ(sorted(behind.message.rows), (Rows{{"a"}, {"b"}}));
        EXPECT_LT(behind.seconds, 3.0);
    }

    collector(1).allow(1);
    AgentMessage b = nextAnswer();
    EXPECT_EQ(b.id, "2");
    EXPECT_EQ(b.rows, (Rows{{"dsB-new-1"}}));
    EXPECT_EQ(stackSize(0), 1);  // dsA's request still waits
    collector(0).allow(1);
    AgentMessage a = nextAnswer();
    EXPECT_EQ(a.id, "1");
    EXPECT_EQ(a.rows, (Rows{{"dsA-new-1"}}));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 15.0);
}

// Each waiting request has a deadline of its own: the one that came first is answered at
// its deadline, the later one at its own, a second after.
TEST_F(SubnodeRoutingTest, EachWaitingRequestEndsAtItsOwnDeadline) {
    reportCollectionTimeout = 2;
    qdntest::TraceRecorder trace;
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    send("1", kServer, "i-esx1", true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    send("2", kClusters, "", true);
    AgentMessage first = nextAnswer();
    const double firstAt = since();
    AgentMessage second = nextAnswer();
    const double secondAt = since();
    EXPECT_EQ(first.id, "1");
    EXPECT_EQ(first.rows, (Rows{{"old"}}));
    EXPECT_GE(firstAt, 1.9);
    EXPECT_EQ(second.id, "2");
    EXPECT_TRUE(second.rows.empty());
    EXPECT_GE(secondAt, 2.9);
    EXPECT_LT(secondAt, 10.0);
    EXPECT_EQ(trace.count(kTimedOut), 2);
    collector(0).allow(2);
    collector(1).allow(1);
    ASSERT_TRUE(drained(0));
    ASSERT_TRUE(drained(1));
}

// Several requests of one group wait at once, on both roads, and are answered once their
// collections finish: each answer carries its own rows only, under its own id.
TEST_F(SubnodeRoutingTest, WaitingRequestsOfOneGroupAreAnsweredWhole) {
    PtrList* report = new PtrList();
    report->add(new SubnodeInfo(strdup("i-esx2"), strdup("esx2"), strdup("connected")));
    cache->setKnownSubnodes("dsB", report);
    send("1", kServer, "i-esx1", true);
    send("2", kServer, "i-esx2", true);
    send("3", kClusters, "", true);
    send("4", kClusters, "", true);  // waits for the same collections as the one before
    collector(0).allow(2);
    collector(1).allow(2);
    std::map<std::string, Rows> answers;
    for (int i = 0; i < 4; i++) {
        AgentMessage m = nextAnswer();
        EXPECT_EQ(answers.count(m.id), 0u) << "answered twice: " << m.id;
        answers[m.id] = sorted(m.rows);
    }
    auto from = [](const Rows& rows, const std::string& host) {
        return rows.size() == 1 && rows[0].size() == 1 && rows[0][0].rfind(host + "-new-", 0) == 0;
    };
    EXPECT_TRUE(from(answers["1"], "dsA")) << answers["1"].size();
    EXPECT_TRUE(from(answers["2"], "dsB")) << answers["2"].size();
    ASSERT_EQ(answers["3"].size(), 2u);
    EXPECT_TRUE(from({answers["3"][0]}, "dsA"));
    EXPECT_TRUE(from({answers["3"][1]}, "dsB"));
    EXPECT_EQ(answers["4"], answers["3"]);
    ASSERT_TRUE(drained(0));
    ASSERT_TRUE(drained(1));
}

// A shutdown request while requests wait for fresh rows: they are answered from the cache
// before the loop ends (the caller then closes the link); after a lost connection the loop
// ends as well, their answers finding no agent.
TEST_F(SubnodeRoutingTest, AShutdownWithRequestsWaitingAnswersThemFromTheCache) {
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a-old"})));
    age("dsA", kClusters);
    send("1", kServer, "i-esx1", true);
    send("2", kClusters, "", true);
    ASSERT_TRUE(agent.sendShutdown());
    std::map<std::string, Rows> answers;
    for (int i = 0; i < 2; i++) {
        AgentMessage m = nextAnswer();
        answers[m.id] = m.rows;
    }
    EXPECT_EQ(answers["1"], (Rows{{"old"}}));
    EXPECT_EQ(answers["2"], (Rows{{"a-old"}}));
    EXPECT_TRUE(loopEnded());
}

TEST_F(SubnodeRoutingTest, ALostConnectionWithRequestsWaitingEndsTheLoop) {
    send("1", kServer, "i-esx1", true);
    send("2", kClusters, "", true);
    ASSERT_TRUE(stackReaches(0, 2));  // both wait: the loop has read them
    agent.closeConnection();
    EXPECT_TRUE(loopEnded());
}

// The session clock of the stalled-call cases: a call in progress is measured on it.
std::atomic<long> sessionSeconds{1000};
long sessionNow() { return sessionSeconds.load(); }

// A data source held after a call that timed out, or stalled in a call that has already run
// longer than the on-demand wait, is answered from the cache, on demand too: nobody waits
// for fresh rows that its collector could only fail to bring, or bring after the wait. A
// stalled one still gets its collection queued, for its collector to serve once the call
// ends; a held one none. A call that has run no longer than the wait is waited for as
// usual. The other data source is served as before. The call in progress is another
// thread's, seen without a lock.
TEST_F(SubnodeRoutingTest, AHeldOrStalledDataSourceIsAnsweredFromTheCacheWithoutAWait) {
    struct Case {
        const char* what;
        bool held;
        long callRunning;  // seconds that dsA's call in progress has run; -1: none
        bool fromCache;
        bool queued;  // its collections are queued all the same
    } cases[] = {
        {"held", true, -1, true, false},
        {"in a call longer than the wait", false, 21, true, true},
        {"in a call as long as the wait", false, 20, false, true},  // last: it brings new rows
    };
    qdnWebServices::setSessionClockForTesting(sessionNow);
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a-old"})));
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        age("dsA", kClusters);
        age("dsA", kServer, "i-esx1");
        pthread_mutex_lock(&node(0)->holdMutex);
        node(0)->hold = c.held ? RetryPause{30, std::numeric_limits<long>::max()} : RetryPause();
        pthread_mutex_unlock(&node(0)->holdMutex);
        std::thread([&] {
            if (c.callRunning >= 0) node(0)->callBegan.store((sessionNow() - c.callRunning) * 1000LL);
        }).join();
        const int collectedBefore = collector(0).collections();
        if (!c.fromCache) collector(0).allow(2);
        collector(1).allow(1);

        Answer server = request(std::to_string(++id), kServer, "i-esx1", true);
        Answer clusters = request(std::to_string(++id), kClusters, "", true);
        EXPECT_LT(server.seconds, 15.0);  // a wait in vain would last the whole 20 s
        EXPECT_LT(clusters.seconds, 15.0);
        const std::string b = "dsB-new-" + std::to_string(collector(1).collections());
        if (c.fromCache) {
            EXPECT_EQ(server.message.rows, (Rows{{"old"}}));
            EXPECT_EQ(sorted(clusters.message.rows), (Rows{{"a-old"}, {b}}));
            EXPECT_EQ(stackSize(0), c.queued ? 2 : 0);
            EXPECT_EQ(collector(0).collections(), collectedBefore);
            // The call ends: the queued collections are served.
            if (c.queued) collector(0).allow(2);
        } else {
            EXPECT_EQ(server.message.rows, (Rows{{"dsA-new-" + std::to_string(collectedBefore + 1)}}));
            EXPECT_EQ(sorted(clusters.message.rows),
                      (Rows{{"dsA-new-" + std::to_string(collectedBefore + 2)}, {b}}));
        }
        std::thread([&] { node(0)->callBegan.store(DataSourceNode::NO_CALL); }).join();
        ASSERT_TRUE(drained(0));
        ASSERT_TRUE(drained(1));
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A call that passes the on-demand wait while a request waits for it ends that wait too, on
// both roads: the request is answered from the cache within about a second, not at its
// deadline, so one stalled call costs the main thread one wait, not one per request.
TEST_F(SubnodeRoutingTest, AWaitEndsWhenTheCallItWaitsForStalls) {
    qdnWebServices::setSessionClockForTesting(sessionNow);
    cache->setCachedPAQData("dsA", kClusters, new PAQData(1, oneColumnRows({"a-old"})));
    cache->setCachedPAQData("dsB", kClusters, new PAQData(1, oneColumnRows({"b"})));
    age("dsA", kClusters);
    int id = 0;
    for (const char* group : {kServer, kClusters}) {
        SCOPED_TRACE(group);
        sessionSeconds = 1000;
        node(0)->callBegan.store((sessionNow() - reportCollectionTimeout) * 1000LL);  // not yet stalled
        std::thread clock([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sessionSeconds += 1;  // now it is
        });
        Answer a = group == kServer ? request(std::to_string(++id), kServer, "i-esx1", true)
                                    : request(std::to_string(++id), kClusters, "", true);
        clock.join();
        EXPECT_GE(a.seconds, 0.2);
        EXPECT_LT(a.seconds, 10.0);  // a look each second, far from the 20 s deadline
        EXPECT_EQ(sorted(a.message.rows), group == kServer ? (Rows{{"old"}}) : (Rows{{"a-old"}, {"b"}}));
    }
    node(0)->callBegan.store(DataSourceNode::NO_CALL);
    collector(0).allow(2);
    ASSERT_TRUE(drained(0));
    qdnWebServices::setSessionClockForTesting(nullptr);
}

}  // namespace
