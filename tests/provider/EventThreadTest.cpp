// The event thread over the fake VI transport and the fake agent, one minute's cycle at a
// time through the replaceable sleep: nothing before discovery names the data source, a
// seeding that sends nothing and repeats until an event exists, then each new event sent
// once, in key order, as an Events row or as a SubNode_Events row of its server (always the
// latter for an ESX data source), re-delivered events dropped; a failed read changes nothing,
// a session the server refused is replaced within the cycle, and a server whose event
// numbering starts again is followed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "tests/provider/ProviderTestSupport.h"
#include "provider/qdnviclient.h"
#include "tests/provider/EventTestSupport.h"
#include "tests/support/EventScript.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeEvent;
using qdntest::latestEventAnswer;
using qdntest::latestPageAnswer;
using qdntest::serverNameAnswer;
using Row = std::vector<std::string>;

// An event as the agent should see it.
struct Sent {
    std::string group;
    std::optional<std::string> subnode;
    Row row;  // host, key, user, time, message
};

class EventThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("QDN_INSTANCE_NAME", "inst");
        qdntest::openAgentLink(agent);
        registerDerivedTypes(derivedTypes);
        script.install();
        qdntest::scriptCollectorCalls(script);
        node.host = "vc.example.com";
        qdntest::setSession(node, derivedTypes);
        auto* names = new PtrList();
        names->add(const_cast<char*>(node.host));
        cache = std::make_unique<CacheManager>(names, 180);
    }
    void TearDown() override {
        thread.reset();
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        script.uninstall();
        cp_CloseConnection();
    }

    void start() {
        thread = std::make_unique<qdntest::EventThread>(gate, cache.get(), &node);
        ASSERT_TRUE(thread->started());
        ASSERT_TRUE(gate.waitForPause(1));
    }
    // Runs the next cycle; what it sent.
    std::vector<Sent> cycle() {
        EXPECT_TRUE(gate.runCycle(++cycles)) << "cycle " << cycles << " did not end";
        std::vector<Sent> sent;
        for (const AgentMessage& m : qdntest::readEvents(agent)) {
            EXPECT_EQ(m.rows.size(), 1u) << m.raw;
            sent.push_back({m.group, m.subnode, m.rows.empty() ? Row() : m.rows[0]});
        }
        return sent;
    }
    static std::string subnodeKey(const char* host) {
        char* key = qdnviclient::createSubnodeKey(host, "inst");
        std::string text = key;
        free(key);
        return text;
    }

    qdntest::ScopedEnvironment environment;
    qdntest::FakeAgent agent;
    DerivedTypeMap derivedTypes;
    FakeSoapScript script;
    DataSourceNode node;
    std::unique_ptr<CacheManager> cache;
    qdntest::TraceRecorder trace;
    qdntest::CycleGate gate;
    std::unique_ptr<qdntest::EventThread> thread;
    int cycles = 0;
};

bool operator==(const Sent& a, const Sent& b) { return a.group == b.group && a.subnode == b.subnode && a.row == b.row; }
std::ostream& operator<<(std::ostream& out, const Sent& s) {
    out << s.group << "[" << (s.subnode ? *s.subnode : "-") << "]";
    for (const std::string& column : s.row) out << " | " << column;
    return out;
}

FakeEvent event(int key, const std::string& created, const std::string& hostRef = "") {
    return {key, created, "VmPoweredOnEvent", "alice", "event " + std::to_string(key), hostRef, ""};
}

char displayName[] = "vc-display";
char esxName[] = "esx01.example.com";

}  // namespace

TEST_F(EventThreadTest, SeedsThenSendsEachNewEventOnceInKeyOrder) {
    start();
    // Discovery has not named the data source yet: nothing is asked.
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(script.operations().empty());

    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(10, "2010-03-01T08:00:10Z")));
    EXPECT_TRUE(cycle().empty());  // seeding sends nothing
    EXPECT_EQ(script.operations(), std::vector<std::string>{"RetrieveProperties"});
    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=10"));

    // The seeded event comes again with the new ones; the server sends the newest first.
    script.always("RetrieveProperties", latestPageAnswer({event(12, "2010-03-01T08:00:12Z", "host-21"),
                                                          event(11, "2010-03-01T08:00:11Z"),
                                                          event(10, "2010-03-01T08:00:10Z")}));
    script.on("RetrieveProperties", serverNameAnswer("host-21", "esx01.example.com"));
    const std::vector<Sent> expected = {
        {"Events", std::nullopt, {"vc-display", "11", "alice", "2010-03-01 08:00:11", "event 11"}},
        {"SubNode_Events", subnodeKey("esx01.example.com"),
         {"esx01.example.com", "12", "alice", "2010-03-01 08:00:12", "event 12"}},
    };
    EXPECT_EQ(cycle(), expected);
    EXPECT_NE(script.last("CreateCollectorForEvents").body.find("<beginTime>2010-03-01T08:00:10Z</beginTime>"),
              std::string::npos);
    EXPECT_TRUE(trace.contains("event was discarded since it was recorded already: host=vc-display"));

    // The next minute begins at the newest event's time; what was sent is not sent again.
    script.always("RetrieveProperties", latestPageAnswer({event(13, "2010-03-01T08:01:00Z"),
                                                          event(12, "2010-03-01T08:00:12Z", "host-21")}));
    script.on("RetrieveProperties", serverNameAnswer("host-21", "esx01.example.com"));
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"Events", std::nullopt, {"vc-display", "13", "alice", "2010-03-01 08:01:00", "event 13"}}}));
    EXPECT_NE(script.last("CreateCollectorForEvents").body.find("<beginTime>2010-03-01T08:00:12Z</beginTime>"),
              std::string::npos);

    thread->stop();
    for (unsigned long pause : gate.pauses()) EXPECT_EQ(pause, 60000u);
    EXPECT_TRUE(trace.contains("event thread ending"));
}

TEST_F(EventThreadTest, SeedsAgainUntilTheFirstEventExistsAndNeverSendsIt) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(std::nullopt));
    start();
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(script.count("RetrieveProperties"), 2);
    EXPECT_EQ(script.count("CreateCollectorForEvents"), 0);

    script.always("RetrieveProperties", latestEventAnswer(event(5, "2010-03-01T08:00:05Z")));
    EXPECT_TRUE(cycle().empty());
    script.always("RetrieveProperties",
                  latestPageAnswer({event(6, "2010-03-01T08:00:06Z"), event(5, "2010-03-01T08:00:05Z")}));
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"Events", std::nullopt, {"vc-display", "6", "alice", "2010-03-01 08:00:06", "event 6"}}}));
}

TEST_F(EventThreadTest, EsxDataSourceSendsEveryEventForItsServer) {
    node.displayName = esxName;
    node.dsType = 1;
    script.always("RetrieveProperties", latestEventAnswer(event(1, "2010-03-01T08:00:01Z")));
    start();
    EXPECT_TRUE(cycle().empty());

    script.always("RetrieveProperties", latestPageAnswer({event(3, "2010-03-01T08:00:03Z"),
                                                          event(2, "2010-03-01T08:00:02Z", "ha-host")}));
    script.on("RetrieveProperties", serverNameAnswer("ha-host", "esx01.example.com"));
    const std::string key = subnodeKey("esx01.example.com");
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"SubNode_Events", key, {"esx01.example.com", "2", "alice", "2010-03-01 08:00:02", "event 2"}},
                           {"SubNode_Events", key, {"esx01.example.com", "3", "alice", "2010-03-01 08:00:03", "event 3"}},
                       }));
}

TEST_F(EventThreadTest, FailedSeedingIsRepeated) {
    node.displayName = displayName;
    script.always("RetrieveProperties", FakeAnswer::fault("NotSupported"));
    start();
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(node.port, nullptr);  // logged out; the next cycle logs in again
    EXPECT_TRUE(trace.contains("the latest event of data source vc.example.com could not be read"));
    EXPECT_FALSE(trace.contains("collected last event"));  // the failure is not taken for "no event"

    qdntest::setSession(node, derivedTypes);
    script.always("RetrieveProperties", latestEventAnswer(event(7, "2010-03-01T08:00:07Z")));
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=7"));
}

// A server that expires sessions sooner than the minute between cycles refuses every cycle's
// first call. The cycle logs in again and reads once more, so seeding and forwarding go on;
// refused on the new session too, the cycle fails and the next asks from the same time.
TEST_F(EventThreadTest, ARefusedSessionIsLoggedInAgainWithinTheCycle) {
    node.displayName = displayName;
    script.always("RetrieveServiceContent",
                  FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
    script.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    const FakeAnswer refused = FakeAnswer::fault("NotAuthenticated", "session gone");
    // The login's own read of the counter catalogue finds none.
    const FakeAnswer catalogue = FakeAnswer::returning(
        "RetrieveProperties", "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>perfCounter"
                              "</name><val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet></returnval>");
    script.always("RetrieveProperties", refused);
    for (const FakeAnswer& answer :
         {catalogue, latestEventAnswer(event(10, "2010-03-01T08:00:10Z")),                              // cycle 1
          refused, catalogue, latestPageAnswer({event(11, "2010-03-01T08:00:11Z"), event(10, "2010-03-01T08:00:10Z")}),  // 2
          refused, catalogue, refused,                                                                   // cycle 3
          catalogue, latestPageAnswer({event(12, "2010-03-01T08:00:12Z"), event(11, "2010-03-01T08:00:11Z")})})  // 4
        script.on("RetrieveProperties", answer);
    start();
    const auto row = [](int key) {
        return Sent{"Events", std::nullopt,
                    {"vc-display", std::to_string(key), "alice", "2010-03-01 08:00:" + std::to_string(key),
                     "event " + std::to_string(key)}};
    };

    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=10"));
    EXPECT_EQ(trace.count("no longer knew the session; logging in again to run the latest event query once more"), 1);

    EXPECT_EQ(cycle(), std::vector<Sent>{row(11)});
    EXPECT_EQ(trace.count("no longer knew the session; logging in again to run the event query once more"), 1);

    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(script.count("Login"), 3);  // one new login only, not a loop
    EXPECT_TRUE(trace.contains("the events of data source vc.example.com could not be read"));

    EXPECT_EQ(cycle(), std::vector<Sent>{row(12)});
    EXPECT_NE(script.last("CreateCollectorForEvents").body.find("<beginTime>2010-03-01T08:00:11Z</beginTime>"),
              std::string::npos);
    EXPECT_EQ(script.count("Logout"), 0);  // the server had ended those sessions itself
}

// A host numbers its events afresh after a restart, and a server restored from a backup goes
// back: the events created since the last query are sent once, under their new keys, and the
// thread goes on from the new numbering.
TEST_F(EventThreadTest, EventNumberingThatStartsAgainIsFollowed) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(280, "2010-03-01T08:00:00Z")));
    start();
    EXPECT_TRUE(cycle().empty());

    const auto at = [](int key, int second) {
        char created[32];
        snprintf(created, sizeof created, "2010-03-01T08:%02d:%02dZ", second / 60, second % 60);
        return event(key, created);
    };
    const auto keys = [](const std::vector<Sent>& sent) {
        std::vector<int> list;
        for (const Sent& s : sent) list.push_back(std::stoi(s.row[1]));
        return list;
    };
    struct Step {
        const char* what;
        std::vector<FakeEvent> page;  // newest first, as a server sends it
        std::vector<int> sent;
        const char* beginTime;        // of the query
    };
    const Step steps[] = {
        {"steady", {at(281, 10), at(280, 0)}, {281}, "08:00:00"},
        {"restarted: the new keys are all below the highest sent", {at(32, 130), at(31, 120), at(30, 110)},
         {30, 31, 32}, "08:00:10"},
        {"then steady from the new numbering", {at(33, 140), at(32, 130)}, {33}, "08:02:10"},
        {"nothing new", {at(33, 140)}, {}, "08:02:20"},
        {"restarted with no event since: nothing to send", {}, {}, "08:02:20"},
        {"restored from a backup: keys go back, to some above the first numbering's", {at(20, 150), at(19, 145)},
         {19, 20}, "08:02:20"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        script.always("RetrieveProperties", latestPageAnswer(step.page));
        EXPECT_EQ(keys(cycle()), step.sent);
        EXPECT_NE(script.last("CreateCollectorForEvents")
                      .body.find(std::string("<beginTime>2010-03-01T") + step.beginTime + "Z</beginTime>"),
                  std::string::npos);
    }
    EXPECT_EQ(trace.count("event numbering of data source vc.example.com started again"), 2);
}

// While its data source is held after a call that timed out, the cycle is skipped without a
// call and without a wait for the connection lock, which the prober may hold for a whole
// probe; the first cycle after the hold asks from the time the last one reached.
TEST_F(EventThreadTest, AHeldDataSourceSkipsTheCycleAndKeepsItsBeginTime) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(10, "2010-03-01T08:00:10Z")));
    start();
    EXPECT_TRUE(cycle().empty());  // seeded

    pthread_mutex_lock(&node.holdMutex);
    node.hold = RetryPause{30, 0};
    pthread_mutex_unlock(&node.holdMutex);
    script.clearRequests();
    cache->acquireConnectionLock(node.host);
    EXPECT_TRUE(cycle().empty());  // bounded: a cycle that waited for the lock would not end
    cache->releaseConnectionLock(node.host);
    EXPECT_TRUE(script.operations().empty());
    EXPECT_TRUE(trace.contains("data source vc.example.com is held; its events are asked for from the same time"));

    pthread_mutex_lock(&node.holdMutex);
    node.hold = RetryPause();
    pthread_mutex_unlock(&node.holdMutex);
    script.always("RetrieveProperties", latestPageAnswer({event(11, "2010-03-01T08:00:11Z"),
                                                          event(10, "2010-03-01T08:00:10Z")}));
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"Events", std::nullopt, {"vc-display", "11", "alice", "2010-03-01 08:00:11", "event 11"}}}));
    EXPECT_NE(script.last("CreateCollectorForEvents").body.find("<beginTime>2010-03-01T08:00:10Z</beginTime>"),
              std::string::npos);
}
