// The event thread over the fake VI transport and the fake agent, one minute's cycle at a
// time through the replaceable sleep: the starting point read at the thread's start (the
// server's clock and its latest event), nothing forwarded before discovery names the data
// source, then each event created since sent once, in key order, as an Events row or as a
// SubNode_Events row of its server (always the latter for an ESX data source), re-delivered
// events dropped; a failed read changes nothing, a session the server refused is replaced
// within the cycle, a data source held at the start starts when it answers again, a server
// whose event history changed (restarted or restored) is followed, a backlog beyond a
// cycle's cap is carried over to the next cycles, and short pages are read to the empty one.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "vi/EventQueries.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeEvent;
using qdntest::latestEventAnswer;
using qdntest::currentTimeAnswer;
using qdntest::scriptPages;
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
        script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:00:00Z"));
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
    // True when the last event query began at this time of 1 March 2010 ("08:00:10").
    bool lastQueryBeganAt(const std::string& time) {
        return script.last("CreateCollectorForEvents").body.find("<beginTime>2010-03-01T" + time + "Z</beginTime>") !=
               std::string::npos;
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

// The keys of the events sent, in the order sent.
std::vector<int> keys(const std::vector<Sent>& sent) {
    std::vector<int> list;
    for (const Sent& s : sent) list.push_back(std::stoi(s.row[1]));
    return list;
}

std::vector<int> range(int from, int to) {
    std::vector<int> list;
    for (int key = from; key <= to; key++) list.push_back(key);
    return list;
}

char displayName[] = "vc-display";
char esxName[] = "esx01.example.com";

}  // namespace

TEST_F(EventThreadTest, StartsAtTheServersClockThenSendsEachNewEventOnceInKeyOrder) {
    script.always("RetrieveProperties", latestEventAnswer(event(10, "2010-03-01T08:00:10Z")));
    script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:00:10Z"));
    start();
    // The starting point is read at once, before discovery has named the data source.
    EXPECT_EQ(script.operations(), (std::vector<std::string>{"RetrieveProperties", "CurrentTime"}));
    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=10"));
    EXPECT_TRUE(cycle().empty());  // no name yet: nothing is asked
    EXPECT_EQ(script.operations().size(), 2u);

    // The latest event of the start comes again with the new ones.
    node.displayName = displayName;
    scriptPages(script, {{event(10, "2010-03-01T08:00:10Z"), event(11, "2010-03-01T08:00:11Z"),
                          event(12, "2010-03-01T08:00:12Z", "host-21")}});
    script.always("RetrieveProperties", serverNameAnswer("host-21", "esx01.example.com"));
    const std::vector<Sent> expected = {
        {"Events", std::nullopt, {"vc-display", "11", "alice", "2010-03-01 08:00:11", "event 11"}},
        {"SubNode_Events", subnodeKey("esx01.example.com"),
         {"esx01.example.com", "12", "alice", "2010-03-01 08:00:12", "event 12"}},
    };
    EXPECT_EQ(cycle(), expected);
    EXPECT_TRUE(lastQueryBeganAt("08:00:10"));
    EXPECT_TRUE(trace.contains("event was discarded since it was recorded already: host=vc-display"));

    // The next minute begins at the newest event's time; what was sent is not sent again.
    scriptPages(script, {{event(12, "2010-03-01T08:00:12Z", "host-21"), event(13, "2010-03-01T08:01:00Z")}});
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"Events", std::nullopt, {"vc-display", "13", "alice", "2010-03-01 08:01:00", "event 13"}}}));
    EXPECT_TRUE(lastQueryBeganAt("08:00:12"));

    thread->stop();
    for (unsigned long pause : gate.pauses()) EXPECT_EQ(pause, 60000u);
    EXPECT_TRUE(trace.contains("event thread ending"));
}

// The first cycle's query begins at the server's clock of the thread's start, so the events
// of the first minute are sent; the latest event of the start is not, nor another of its
// second with a lower key, and a server without any event starts the same way.
TEST_F(EventThreadTest, EventsOfTheFirstMinuteAreSent) {
    node.displayName = displayName;
    FakeEvent before = event(9, "2010-03-01T08:00:00Z");
    before.message = "an older event of the same second";
    struct Case {
        const char* name;
        std::optional<FakeEvent> latest;
        std::vector<FakeEvent> page;  // as the server reads it forward from its clock
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"a server with events", event(10, "2010-03-01T08:00:00Z"),
         {before, event(10, "2010-03-01T08:00:00Z"), event(11, "2010-03-01T08:00:00Z"),
          event(12, "2010-03-01T08:00:40Z")},
         {"11", "12"}},
        {"a server without any", std::nullopt, {event(1, "2010-03-01T08:00:30Z")}, {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.clearRequests();
        script.always("RetrieveProperties", latestEventAnswer(c.latest));
        script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:00:00Z"));
        scriptPages(script, {c.page});
        qdntest::CycleGate caseGate;  // a new thread's pauses count from 1 again
        thread = std::make_unique<qdntest::EventThread>(caseGate, cache.get(), &node);
        ASSERT_TRUE(caseGate.waitForPause(1));
        ASSERT_TRUE(caseGate.runCycle(1));
        std::vector<std::string> sent;
        for (const AgentMessage& m : qdntest::readEvents(agent)) sent.push_back(m.rows.at(0).at(1));
        EXPECT_EQ(sent, c.sent);
        EXPECT_TRUE(lastQueryBeganAt("08:00:00"));
        thread.reset();
    }
    EXPECT_FALSE(trace.contains("event history of data source"));
}

// The latest event and the clock are two reads: events created between them (a slow clock
// read in a burst) are newer than the latest key but older than the clock. The first query
// begins at the earlier of the two times, and the key filter drops the latest event itself.
TEST_F(EventThreadTest, TheFirstQueryBeginsAtTheEarlierOfTheLatestEventAndTheClock) {
    node.displayName = displayName;
    struct Case {
        const char* name;
        std::optional<FakeEvent> latest;
        const char* clock;
        std::vector<FakeEvent> page;  // as the server reads it forward from the begin time
        std::vector<int> sent;
        const char* beginTime;
    };
    const Case cases[] = {
        {"a slow clock read: events created between the two reads", event(10, "2010-03-01T08:00:10Z"),
         "2010-03-01T08:00:12Z",
         {event(10, "2010-03-01T08:00:10Z"), event(11, "2010-03-01T08:00:10Z"), event(12, "2010-03-01T08:00:11Z"),
          event(13, "2010-03-01T08:00:12Z")},
         {11, 12, 13}, "08:00:10"},
        {"a clock behind the latest event", event(10, "2010-03-01T08:00:10Z"), "2010-03-01T08:00:05Z",
         {event(10, "2010-03-01T08:00:10Z"), event(11, "2010-03-01T08:00:30Z")}, {11}, "08:00:05"},
        {"a server without any event", std::nullopt, "2010-03-01T08:00:12Z", {event(1, "2010-03-01T08:00:30Z")}, {1},
         "08:00:12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.always("RetrieveProperties", latestEventAnswer(c.latest));
        script.always("CurrentTime", currentTimeAnswer(c.clock));
        scriptPages(script, {c.page});
        qdntest::CycleGate caseGate;  // a new thread's pauses count from 1 again
        thread = std::make_unique<qdntest::EventThread>(caseGate, cache.get(), &node);
        ASSERT_TRUE(caseGate.waitForPause(1));
        ASSERT_TRUE(caseGate.runCycle(1));
        std::vector<int> sent;
        for (const AgentMessage& m : qdntest::readEvents(agent)) sent.push_back(std::stoi(m.rows.at(0).at(1)));
        EXPECT_EQ(sent, c.sent);
        EXPECT_TRUE(lastQueryBeganAt(c.beginTime));
        thread.reset();
    }
}

TEST_F(EventThreadTest, EsxDataSourceSendsEveryEventForItsServer) {
    node.displayName = esxName;
    node.dsType = 1;
    script.always("RetrieveProperties", latestEventAnswer(event(1, "2010-03-01T08:00:01Z")));
    start();

    scriptPages(script, {{event(1, "2010-03-01T08:00:01Z"), event(2, "2010-03-01T08:00:02Z", "ha-host"),
                          event(3, "2010-03-01T08:00:03Z")}});
    script.always("RetrieveProperties", serverNameAnswer("ha-host", "esx01.example.com"));
    const std::string key = subnodeKey("esx01.example.com");
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"SubNode_Events", key, {"esx01.example.com", "2", "alice", "2010-03-01 08:00:02", "event 2"}},
                           {"SubNode_Events", key, {"esx01.example.com", "3", "alice", "2010-03-01 08:00:03", "event 3"}},
                       }));
}

// A starting point that could not be read (either of its two reads) is no starting point:
// the thread tries again next cycle, and the failure is not taken for a server without events.
TEST_F(EventThreadTest, AFailedStartIsRepeated) {
    node.displayName = displayName;
    script.always("RetrieveProperties", FakeAnswer::fault("NotSupported"));
    start();
    EXPECT_EQ(node.port, nullptr);  // logged out; the next cycle logs in again
    EXPECT_TRUE(trace.contains("the latest event and the clock of data source vc.example.com could not be read"));
    EXPECT_FALSE(trace.contains("collected last event"));

    qdntest::setSession(node, derivedTypes);
    script.always("RetrieveProperties", latestEventAnswer(event(7, "2010-03-01T08:00:07Z")));
    script.always("CurrentTime", FakeAnswer::fault("RuntimeFault"));
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(node.port, nullptr);
    EXPECT_FALSE(trace.contains("collected last event"));

    qdntest::setSession(node, derivedTypes);
    script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:00:07Z"));
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=7"));
    scriptPages(script, {{event(7, "2010-03-01T08:00:07Z"), event(8, "2010-03-01T08:00:30Z")}});
    EXPECT_EQ(cycle().size(), 1u);
    EXPECT_TRUE(lastQueryBeganAt("08:00:07"));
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
    const FakeAnswer collector = FakeAnswer::returning(
        "CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">session[1]c1</returnval>");
    // The start reads the starting point, cycle 1 reads on its second try, cycle 2 is refused
    // twice, cycle 3 logs in.
    script.always("RetrieveProperties", refused);
    for (const FakeAnswer& answer :
         {catalogue, latestEventAnswer(event(10, "2010-03-01T08:00:10Z")), catalogue, catalogue, catalogue})
        script.on("RetrieveProperties", answer);
    script.always("CreateCollectorForEvents", refused);
    for (const FakeAnswer& answer : {collector, refused, refused, collector})
        script.on("CreateCollectorForEvents", answer);
    scriptPages(script, {{event(10, "2010-03-01T08:00:10Z"), event(11, "2010-03-01T08:00:11Z")}, {},
                         {event(11, "2010-03-01T08:00:11Z"), event(12, "2010-03-01T08:00:12Z")}});
    start();
    const auto row = [](int key) {
        return Sent{"Events", std::nullopt,
                    {"vc-display", std::to_string(key), "alice", "2010-03-01 08:00:" + std::to_string(key),
                     "event " + std::to_string(key)}};
    };

    EXPECT_TRUE(trace.contains("collected last event for data source: vc.example.com, id=10"));
    EXPECT_EQ(trace.count("no longer knew the session; logging in again to run the latest event query once more"), 1);

    EXPECT_EQ(cycle(), std::vector<Sent>{row(11)});
    EXPECT_EQ(trace.count("no longer knew the session; logging in again to run the event query once more"), 1);

    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(script.count("Login"), 3);  // one new login only, not a loop
    EXPECT_TRUE(trace.contains("the events of data source vc.example.com could not be read"));

    EXPECT_EQ(cycle(), std::vector<Sent>{row(12)});
    EXPECT_TRUE(lastQueryBeganAt("08:00:11"));
    EXPECT_EQ(script.count("Logout"), 0);  // the server had ended those sessions itself
}

// A host numbers its events afresh after a restart, and a server restored from a backup goes
// back: the events created since the last query are sent once, under their new keys, and the
// thread goes on from the new numbering, wherever the new keys stand against the highest sent.
TEST_F(EventThreadTest, AChangedHistoryIsFollowed) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(280, "2010-03-01T08:00:00Z")));
    start();

    const auto at = [](int key, int second) {
        char created[32];
        snprintf(created, sizeof created, "2010-03-01T08:%02d:%02dZ", second / 60, second % 60);
        return event(key, created);
    };
    const auto other = [&](int key, int second) {
        FakeEvent e = at(key, second);
        e.message = "another event " + std::to_string(key);
        return e;
    };
    struct Step {
        const char* what;
        std::vector<FakeEvent> page;  // oldest first, as a server reads forward
        std::vector<int> sent;
        const char* beginTime;        // of the query
    };
    const Step steps[] = {
        {"steady", {at(280, 0), at(281, 10)}, {281}, "08:00:00"},
        {"restarted below the highest sent", {at(30, 110), at(31, 120), at(32, 130)}, {30, 31, 32}, "08:00:10"},
        {"then steady from the new numbering", {at(32, 130), at(33, 140)}, {33}, "08:02:10"},
        {"nothing new", {at(33, 140)}, {}, "08:02:20"},
        {"restarted with no event since: nothing to send", {}, {}, "08:02:20"},
        {"restarted up to the highest sent", {at(31, 150), at(32, 155), at(33, 160)}, {31, 32, 33}, "08:02:20"},
        {"restarted past the highest sent", {at(31, 165), at(32, 170), at(33, 175), at(34, 180)}, {31, 32, 33, 34},
         "08:02:40"},
        {"steady again", {at(34, 180), at(35, 190)}, {35}, "08:03:00"},
        {"restored from a backup: keys go back, then past the highest sent",
         {at(30, 200), at(31, 205), at(35, 225), at(36, 230)}, {30, 31, 35, 36}, "08:03:10"},
        {"steady after the restore", {at(36, 230), at(37, 240)}, {37}, "08:03:50"},
        {"an event of the same second before the last one sent", {at(36, 230), at(37, 240), at(38, 240)}, {38},
         "08:04:00"},
        {"restarted within the second: another event has the last key and time", {at(37, 240), other(38, 240)},
         {37, 38}, "08:04:00"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        scriptPages(script, {step.page});
        EXPECT_EQ(keys(cycle()), step.sent);
        EXPECT_TRUE(lastQueryBeganAt(step.beginTime));
    }
    EXPECT_EQ(trace.count("event numbering of data source vc.example.com started again"), 1);
    EXPECT_EQ(trace.count("event history of data source vc.example.com changed"), 4);
}

// More events than a cycle reads: the oldest are sent, and the next cycles read on from the
// newest of them, late but whole, in key order; a capped answer of a new history too.
TEST_F(EventThreadTest, ABacklogIsCarriedOverTheCap) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(1000, "2010-03-01T08:00:00Z")));
    start();

    // Keys from..to, one a second from the given second on.
    const auto run = [](int from, int to, int second) {
        std::vector<FakeEvent> list;
        for (int key = from; key <= to; key++, second++) {
            char created[32];
            snprintf(created, sizeof created, "2010-03-01T%02d:%02d:%02dZ", 8 + second / 3600, second / 60 % 60,
                     second % 60);
            list.push_back(event(key, created));
        }
        return list;
    };
    const int cap = qdnWebServices::EVENT_PAGE_SIZE * qdnWebServices::EVENT_PAGES_PER_QUERY;
    struct Step {
        const char* what;
        std::vector<FakeEvent> answer;  // as read forward, up to the cap
        std::vector<int> sent;
        const char* beginTime;
    };
    // A backlog of 1,500 events after key 1000 (second 0): keys 1001..2500 at seconds 1..1500.
    std::vector<FakeEvent> first = run(1000, 1000 + cap - 1, 0);
    std::vector<FakeEvent> second = run(1000 + cap - 1, 2500, cap - 1);
    // Then a restart whose new numbering passes the old: keys 2001..3200 from second 2000.
    std::vector<FakeEvent> restarted = run(2001, 2000 + cap, 2000);
    std::vector<FakeEvent> rest = run(2000 + cap, 3200, 2000 + cap - 1);
    const Step steps[] = {
        {"the oldest of the backlog, up to the cap", first, range(1001, 1000 + cap - 1), "08:00:00"},
        {"the rest of it", second, range(1000 + cap, 2500), "08:16:39"},
        {"a new history, capped", restarted, range(2001, 2000 + cap), "08:25:00"},
        {"the rest of the new history", rest, range(2001 + cap, 3200), "08:49:59"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        scriptPages(script, qdntest::inPages(step.answer, qdnWebServices::EVENT_PAGE_SIZE));
        EXPECT_EQ(keys(cycle()), step.sent);
        EXPECT_TRUE(lastQueryBeganAt(step.beginTime));
    }
    EXPECT_EQ(trace.count("event history of data source vc.example.com changed"), 1);
    EXPECT_EQ(trace.count("started again"), 0);
}

// While its data source is held after a call that timed out, the cycle is skipped without a
// call and without a wait for the connection lock, which the prober may hold for a whole
// probe; the first cycle after the hold asks from the time the last one reached.
TEST_F(EventThreadTest, AHeldDataSourceSkipsTheCycleAndKeepsItsBeginTime) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(10, "2010-03-01T08:00:10Z")));
    script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:00:10Z"));
    start();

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
    scriptPages(script, {{event(10, "2010-03-01T08:00:10Z"), event(11, "2010-03-01T08:00:11Z")}});
    EXPECT_EQ(cycle(), (std::vector<Sent>{
                           {"Events", std::nullopt, {"vc-display", "11", "alice", "2010-03-01 08:00:11", "event 11"}}}));
    EXPECT_TRUE(lastQueryBeganAt("08:00:10"));
}

// A data source held at the thread's start is not called; the starting point is read as
// soon as it answers again, not a minute later, and the events created since are sent.
TEST_F(EventThreadTest, ADataSourceHeldAtTheStartStartsWhenItAnswersAgain) {
    node.displayName = displayName;
    pthread_mutex_lock(&node.holdMutex);
    node.hold = RetryPause{30, 0};
    pthread_mutex_unlock(&node.holdMutex);
    start();
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(script.operations().empty());
    EXPECT_EQ(trace.count("data source vc.example.com is held; its events start when it answers again"), 1);

    pthread_mutex_lock(&node.holdMutex);
    node.hold = RetryPause();
    pthread_mutex_unlock(&node.holdMutex);
    script.always("RetrieveProperties", latestEventAnswer(event(40, "2010-03-01T08:04:50Z")));
    script.always("CurrentTime", currentTimeAnswer("2010-03-01T08:05:00Z"));
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(script.operations(), (std::vector<std::string>{"RetrieveProperties", "CurrentTime"}));
    // It looked for the hold's end each second, and is back at its minute once started.
    EXPECT_EQ(gate.pauses(), (std::vector<unsigned long>{1000, 1000, 60000}));

    scriptPages(script, {{event(40, "2010-03-01T08:04:50Z"), event(41, "2010-03-01T08:05:00Z"),
                          event(42, "2010-03-01T08:05:30Z")}});
    EXPECT_EQ(keys(cycle()), range(41, 42));
    EXPECT_TRUE(lastQueryBeganAt("08:04:50"));
}

// Pages shorter than asked, while one second holds more than a page: each cycle reads to the
// empty page, sends every event once, and the next begins past them.
TEST_F(EventThreadTest, ShortPagesAreReadToTheEmptyOne) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(99, "2010-03-01T07:59:59Z")));
    start();
    const auto run = [](int from, int to, const std::string& created) {
        std::vector<FakeEvent> list;
        for (int key = from; key <= to; key++) list.push_back(event(key, created));
        return list;
    };
    std::vector<FakeEvent> inOneSecond = run(100, 250, "2010-03-01T08:00:00Z");
    std::vector<FakeEvent> again = inOneSecond;
    for (const FakeEvent& e : run(251, 300, "2010-03-01T08:00:05Z")) again.push_back(e);
    struct Step {
        const char* what;
        std::vector<FakeEvent> answer;  // read forward, 60 a page
        std::vector<int> sent;
        const char* beginTime;
    };
    const Step steps[] = {
        {"one second's events over three short pages", inOneSecond, range(100, 250), "07:59:59"},
        {"the same second again, then newer ones", again, range(251, 300), "08:00:00"},
        {"past them", run(300, 310, "2010-03-01T08:00:05Z"), range(301, 310), "08:00:05"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        scriptPages(script, qdntest::inPages(step.answer, 60));
        EXPECT_EQ(keys(cycle()), step.sent);
        EXPECT_TRUE(lastQueryBeganAt(step.beginTime));
    }
    EXPECT_FALSE(trace.contains("event history of data source"));
}

// A server whose begin second holds more events than the bound of pages: the reading stays
// there, sends what it read once, and tells it once as an error, not every cycle.
TEST_F(EventThreadTest, AReadingHeldInItsBeginSecondIsToldOnce) {
    node.displayName = displayName;
    script.always("RetrieveProperties", latestEventAnswer(event(99, "2010-03-01T08:00:00Z")));
    start();
    std::vector<FakeEvent> page;
    for (int key = 100; key < 100 + qdnWebServices::EVENT_PAGE_SIZE; key++)
        page.push_back(event(key, "2010-03-01T08:00:00Z"));
    script.always("ReadNextEvents", qdntest::nextEventsAnswer(page));  // full pages for ever
    EXPECT_EQ(cycle().size(), page.size());
    EXPECT_EQ(script.count("ReadNextEvents"), qdnWebServices::EVENT_PAGES_AT_MOST);
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(lastQueryBeganAt("08:00:00"));
    const char* const told = "pages of events read from data source vc.example.com was created in the second "
                             "2010-03-01 08:00:00";
    EXPECT_EQ(trace.count(told), 1);

    scriptPages(script, {page, {event(200, "2010-03-01T08:00:01Z")}});
    ASSERT_EQ(cycle().size(), 1u);
    EXPECT_TRUE(lastQueryBeganAt("08:00:00"));
    EXPECT_EQ(trace.count(told), 1);
}
