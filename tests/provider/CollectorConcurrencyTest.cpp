// The collector over the fake VI transport: what each way a request can end leaves in the
// cache, on the request and in the session (logout only for VI and session failures, the
// connection lock released exactly once), and a collector thread serving a pushed request
// while the pusher waits as the main thread does.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnCollector.h"
#include "provider/qdnviclient.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/ServerInventory.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

const char* const DS = "vc.example.com";
const char* const HOST = "esx01.example.com";

std::string catalogueAnswer() {
    return "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>perfCounter</name>"
           "<val xsi:type=\"ArrayOfPerfCounterInfo\"><PerfCounterInfo><key>2</key><nameInfo><label>Usage</label>"
           "<summary>s</summary><key>usage</key></nameInfo><groupInfo><label>CPU</label><summary>s</summary>"
           "<key>cpu</key></groupInfo><unitInfo><label>%</label><summary>s</summary><key>percent</key></unitInfo>"
           "<rollupType>average</rollupType><statsType>rate</statsType></PerfCounterInfo></val></propSet></returnval>";
}

// The queries of the test groups, each through the real query frame.
MetricRecord* twoRows(DataSourceNode* node, ManagedObjectReference* host, const char* name, QueryOutcome* outcome) {
    return qdnWebServices::runSubnodeQuery(node, host, name, CHECK_REFERENCE, outcome, [](MetricList& list) {
        list.append(new qdntest::TwoColumnRecord(HOST, 1));
        list.append(new qdntest::TwoColumnRecord(HOST, 2));
    });
}
MetricRecord* noRows(DataSourceNode*, ManagedObjectReference*, const char*, QueryOutcome* outcome) {
    *outcome = QueryOutcome::Nothing;
    return nullptr;
}
MetricRecord* viFault(DataSourceNode* node, ManagedObjectReference* host, const char* name, QueryOutcome* outcome) {
    return qdnWebServices::runSubnodeQuery(node, host, name, CHECK_REFERENCE, outcome, [](MetricList& list) {
        list.append(new qdntest::TwoColumnRecord(HOST, 1));
        throw AxisException(CLIENT_TRANSPORT_EXCEPTION, "connection reset");
    });
}
MetricRecord* failedRead(DataSourceNode* node, ManagedObjectReference* host, const char* name, QueryOutcome* outcome) {
    return qdnWebServices::runSubnodeQuery(node, host, name, CHECK_REFERENCE, outcome,
                                           [](MetricList&) { throw ReadFailure("property read failed"); });
}
// One property read of the server, then one row: the read meets what the server answers.
MetricRecord* readsHost(DataSourceNode* node, ManagedObjectReference* host, const char* name, QueryOutcome* outcome) {
    return qdnWebServices::runSubnodeQuery(node, host, name, CHECK_REFERENCE, outcome, [node, host](MetricList& list) {
        const char* paths[] = {"summary"};
        delete qdnWebServices::getObjectProperties(node->port, node->propCollector, host, paths, 1);
        list.append(new qdntest::TwoColumnRecord(HOST, 3));
    });
}
MetricRecord* clusterRows(ObjectContent_Array* clusters, DataSourceNode* node, int, QueryOutcome* outcome) {
    return qdnWebServices::runDataSourceQuery(
        clusters, node, outcome, [](MetricList& list) { list.append(new qdntest::TwoColumnRecord(HOST, 7)); });
}
MetricRecord* noClusterRows(ObjectContent_Array* clusters, DataSourceNode* node, int, QueryOutcome* outcome) {
    return qdnWebServices::runDataSourceQuery(clusters, node, outcome, [](MetricList&) {});
}

const SubnodeDispatchEntry subnodeTable[] = {
    {"TwoRows", twoRows, cleanUpMetricRecords, 2},
    {"NoRows", noRows, cleanUpMetricRecords, 2},
    {"ViFault", viFault, cleanUpMetricRecords, 2},
    {"FailedRead", failedRead, cleanUpMetricRecords, 2},
    {"ReadsHost", readsHost, cleanUpMetricRecords, 2},
    {nullptr, nullptr, nullptr, -1},
};
const PAQDispatchEntry paqTable[] = {
    {"ClusterRows", clusterRows, cleanUpMetricRecords, 2},
    {"NoClusterRows", noClusterRows, cleanUpMetricRecords, 2},
    {nullptr, nullptr, nullptr, -1},
};

// A data source with one registered server, its cache and a scripted VI server that
// accepts the login; the counter catalogue is read first, then empty cluster contents.
class Harness {
public:
    explicit Harness(bool loginRefused = false) {
        qdnCollector::setDispatchTablesForTesting(subnodeTable, paqTable);
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        if (loginRefused)
            script.on("Login", FakeAnswer::fault("InvalidLogin", "Login failure"));
        else
            script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", catalogueAnswer()));
        script.on("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", ""));
        script.install();

        node.host = DS;
        node.userId = "alice";
        node.password = "s3cret";
        node.sampleInterval = 5;
        key = qdntest::registerOneServer(node, HOST, cache);

        context.cache = cache.get();
        context.node = &node;
        context.clusterSpec = qdnWebServices::buildHostTraversalSpec();
    }
    ~Harness() {
        qdnWebServices::logoutFromDataSource(&node);
        delete node.inventorySpec;
        qdntest::freeServerMap(node.serverMap);
        delete context.clusterSpec;
        free(key);
        qdnCollector::setDispatchTablesForTesting(nullptr, nullptr);
        script.uninstall();
    }

    // The previous rows of a group, of the server or (null) of the data source, so that a
    // failure can be seen to keep them.
    void storePreviousRows(const char* group, const char* subnode) {
        qdntest::storePreviousRow(*cache, DS, group, subnode, 2);
    }

    // "(no row set)" when the cache holds none, "(none)" for a row set without rows.
    std::string firstCell(const char* group, const char* subnode) {
        std::unique_ptr<PAQData> rows(subnode ? cache->getCachedSubnodeData(subnode, group)
                                              : cache->getCachedPAQData(DS, group));
        if (!rows) return "(no row set)";
        if (!rows->rows || rows->rows->size() == 0) return "(none)";
        return static_cast<char**>(rows->rows->get(0))[1] ? static_cast<char**>(rows->rows->get(0))[1]
                                                          : static_cast<char**>(rows->rows->get(0))[0];
    }

    void serve(CollectionRequest* request) {
        node.requests->add(request);
        struct timespec start;
        OSV1_GetTime(&start);
        qdnCollector::serveRequest(context, request, start);
    }

    FakeSoapScript script;
    std::unique_ptr<CacheManager> cache;
    DataSourceNode node;
    char* key = nullptr;
    qdnCollector::CollectorContext context;
};

}  // namespace

TEST(Collector, EachWayARequestEnds) {
    struct Case {
        const char* what;
        const char* group;
        bool subnode;
        const char* subnodeKey;  // null: the registered server's key
        bool loggedInBefore;
        const char* firstCell;  // of the group's rows afterwards
        bool done;
        int logouts;
        bool loggedInAfter;
    } cases[] = {
        {"rows are cached", "TwoRows", true, nullptr, false, "1", false, 0, true},
        {"no rows: the previous rows give way to none", "NoRows", true, nullptr, true, "(none)", false, 0, true},
        {"a VI failure logs out", "ViFault", true, nullptr, true, "previous", true, 1, false},
        {"a failed read fails the query as a whole", "FailedRead", true, nullptr, true, "previous", true, 1, false},
        {"an unknown group keeps the session", "Events", true, nullptr, true, "previous", true, 0, true},
        {"an unknown server keeps the session", "TwoRows", true, "inst-nosuchhost", true, "(no row set)", true, 0,
         true},
        {"a data-source group reads the clusters", "ClusterRows", false, nullptr, false, "7", false, 0, true},
        {"no cluster rows: the previous rows give way to none", "NoClusterRows", false, nullptr, true, "(none)", false,
         0, true},
        {"a per-server group asked without a server", "TwoRows", false, nullptr, true, "previous", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const char* subnodeKey = c.subnode ? (c.subnodeKey ? c.subnodeKey : h.key) : nullptr;
        if (!c.subnodeKey) h.storePreviousRows(c.group, subnodeKey);
        if (c.loggedInBefore) {
            ASSERT_TRUE(qdnWebServices::connectToDataSource(&h.node));
            h.node.inventorySpec = qdnWebServices::buildAllPropertySpec(h.node.serviceContent);
        }
        auto* request = new CollectionRequest(c.group, subnodeKey);
        vitest::TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
        h.serve(request);

        EXPECT_EQ(h.firstCell(c.group, subnodeKey), c.firstCell);
        EXPECT_EQ(request->done != 0, c.done);
        EXPECT_EQ(h.script.count("Logout"), c.logouts);
        EXPECT_EQ(h.node.port != nullptr, c.loggedInAfter);
        EXPECT_EQ(trace.count("Successfully acquired data source connection lock for vc.example.com"),
                  trace.count("Successfully released data source connection lock for vc.example.com"));
        const bool noRows = c.done || std::string(c.firstCell) == "(none)";
        EXPECT_EQ(trace.count("No data returned gathering"), noRows ? 1 : 0) << trace.all();
    }
}

TEST(Collector, LoginFailureIsASessionFailure) {
    Harness h(true);
    auto* request = new CollectionRequest("TwoRows", h.key);
    vitest::TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
    h.serve(request);
    EXPECT_TRUE(request->done);
    EXPECT_EQ(h.node.port, nullptr);
    EXPECT_EQ(h.node.inventorySpec, nullptr);
    EXPECT_EQ(trace.count("Successfully acquired data source connection lock for vc.example.com"),
              trace.count("Successfully released data source connection lock for vc.example.com"));
}

// After a refused login, the requests that follow within the pause end at once, from the
// cache, without any call to the server: a wrong password costs one Login, not one per request.
TEST(Collector, RequestsInTheLoginPauseReachNoServer) {
    Harness h(true);
    h.storePreviousRows("TwoRows", h.key);
    h.serve(new CollectionRequest("TwoRows", h.key));
    EXPECT_EQ(h.script.count("Login"), 1);
    const size_t calls = h.script.requests().size();
    for (int i = 0; i < 150; i++) {
        auto* request = new CollectionRequest("TwoRows", h.key);
        h.serve(request);
        EXPECT_TRUE(request->done);
    }
    EXPECT_EQ(h.script.requests().size(), calls);
    EXPECT_EQ(h.firstCell("TwoRows", h.key), "previous");
}

TEST(Collector, ThreadServesAPushedRequestAndPrunesIt) {
    Harness h;
    DataSourceNode& node = h.node;
    CollectorArgs args{h.cache.get(), nullptr, &node};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, qdnCollector::dataCollectorThread, &args), 0);

    // Push and wait as the main thread does for a subnode group.
    pthread_mutex_lock(&node.requestsMutex);
    node.requests->add(new CollectionRequest("TwoRows", h.key));
    pthread_mutex_lock(&node.wakeMutex);
    pthread_cond_broadcast(&node.wakeCondition);
    pthread_mutex_unlock(&node.wakeMutex);
    const struct timespec deadline = zrl::deadlineAfter(20);
    int rc = 0;
    while (node.requests->size() > 0 && rc == 0) {
        pthread_mutex_lock(&node.wakeMutex);
        pthread_mutex_unlock(&node.requestsMutex);
        rc = pthread_cond_timedwait(&node.wakeCondition, &node.wakeMutex, &deadline);
        pthread_mutex_unlock(&node.wakeMutex);
        pthread_mutex_lock(&node.requestsMutex);
    }
    const int left = node.requests->size();
    pthread_mutex_unlock(&node.requestsMutex);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(h.firstCell("TwoRows", h.key), "1");

    // End the thread: it looks at the flag at the top of its next cycle.
    providerShuttingDown = true;
    pthread_mutex_lock(&node.requestsMutex);
    pthread_mutex_lock(&node.wakeMutex);
    pthread_cond_broadcast(&node.wakeCondition);
    pthread_mutex_unlock(&node.wakeMutex);
    pthread_mutex_unlock(&node.requestsMutex);
    pthread_join(thread, nullptr);
    providerShuttingDown = false;
}

TEST(Collector, AFailureMarksTheServedRequestNotANewerOne) {
    Harness h;
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&h.node));
    h.node.inventorySpec = qdnWebServices::buildAllPropertySpec(h.node.serviceContent);
    auto* served = new CollectionRequest("ViFault", h.key);
    h.node.requests->add(served);
    // Pushed by the main thread while the collector was serving the older request.
    auto* newer = new CollectionRequest("TwoRows", h.key);
    h.node.requests->add(newer);
    struct timespec start;
    OSV1_GetTime(&start);
    qdnCollector::serveRequest(h.context, served, start);
    EXPECT_TRUE(served->done);
    EXPECT_FALSE(newer->done);
    EXPECT_EQ(h.script.count("Logout"), 1);
}

// A session that the server restarted or expired between two requests: the request that
// finds it refused logs in again and is collected once more in the same cycle. Only a
// refusal of a session that was usable before the query gets that second run, and only
// once; other failures end the request as before, and a vanished server keeps the session.
TEST(Collector, ARefusedSessionIsReplacedAndTheQueryRunOnceMore) {
    const FakeAnswer catalogue = FakeAnswer::returning("RetrieveProperties", catalogueAnswer());
    const FakeAnswer ok = FakeAnswer::returning("RetrieveProperties", "");
    const FakeAnswer refused = FakeAnswer::fault("NotAuthenticated", "session gone");
    struct Case {
        const char* what;
        const char* group;
        bool subnode;
        bool loggedInBefore;  // else the session ended since the specification was built
        std::vector<FakeAnswer> reads;  // RetrieveProperties from the request on
        const char* firstCell;
        bool done;
        int logins;  // by the request
        int relogins;  // traced second runs
    } cases[] = {
        {"refused, then rows on a new login", "ReadsHost", true, true, {refused, catalogue, ok}, "3", false, 1, 1},
        {"refused on the new login too: given up after one more run", "ReadsHost", true, true,
         {refused, catalogue, refused}, "previous", true, 1, 1},
        {"refused on a session the query made itself: not run again", "ReadsHost", true, false, {catalogue, refused},
         "previous", true, 1, 0},
        {"a broken connection is not a refused session", "ReadsHost", true, true,
         {FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}, "previous", true, 0, 0},
        {"a vanished server keeps the session, and its rows give way to none", "ReadsHost", true, true,
         {FakeAnswer::fault("ManagedObjectNotFound", "no such host")}, "(none)", false, 0, 0},
        {"cluster read refused, then rows", "ClusterRows", false, true, {refused, catalogue, ok}, "7", false, 1, 1},
        {"a broken connection on the cluster read keeps the rows", "ClusterRows", false, true,
         {FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}, "previous", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const char* subnodeKey = c.subnode ? h.key : nullptr;
        h.storePreviousRows(c.group, subnodeKey);
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&h.node));
        h.node.inventorySpec = qdnWebServices::buildAllPropertySpec(h.node.serviceContent);
        if (!c.loggedInBefore) qdnWebServices::logoutFromDataSource(&h.node);
        h.script.always("RetrieveProperties", c.reads.front());
        for (size_t i = 1; i < c.reads.size(); i++) h.script.on("RetrieveProperties", c.reads[i]);
        h.script.clearRequests();
        auto* request = new CollectionRequest(c.group, subnodeKey);
        vitest::TraceCapture trace(TRC1_ERROR);
        h.serve(request);

        EXPECT_EQ(h.firstCell(c.group, subnodeKey), c.firstCell);
        EXPECT_EQ(request->done != 0, c.done);
        EXPECT_EQ(h.script.count("Login"), c.logins);
        EXPECT_EQ(h.script.count("Logout"), 0);  // no session here is one the server still knows
        EXPECT_EQ(trace.count("no longer knew the session; logging in again"), c.relogins) << trace.all();
    }
}
