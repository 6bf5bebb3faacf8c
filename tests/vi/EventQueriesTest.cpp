// The event queries over the fake VI transport: the latest event and its time, the rows of
// a page in key order with their texts and server names, the filter's begin time in UTC
// whatever the local zone, pages read forward from the oldest until an empty one or up to
// the cap (and past it while they stay in the begin time's second), the server's clock, and
// the failure paths (told from an answer without events, the collector destroyed unless the
// transport is dead, no rows and the begin time kept).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/support/EventScript.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/EventQueries.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::FakeEvent;
using qdntest::latestEventAnswer;
using qdntest::nextEventsAnswer;
using qdntest::serverNameAnswer;

// A row's fields as texts, for comparison.
struct RowText {
    // The row's fields are copied into owned strings, so the rows can still be compared and
    // printed after takeRows has freed the list.
    std::string host, user, message, time;
    int key;
    int hostEvent;
    bool operator==(const RowText& o) const {
        return host == o.host && user == o.user && message == o.message && time == o.time && key == o.key &&
               hostEvent == o.hostEvent;
    }
};
// Lets gtest print whole rows when an EXPECT_EQ on row vectors fails.
std::ostream& operator<<(std::ostream& out, const RowText& r) {
    return out << "{" << r.host << ", " << r.user << ", " << r.message << ", " << r.time << ", " << r.key << ", "
               << r.hostEvent << "}";
}

// takeRows takes ownership of the linked list and frees each row with freeEventRow after copying
// it. next is read first because the row is gone afterwards. A null list gives an empty vector.
std::vector<RowText> takeRows(EventRow* rows) {
    std::vector<RowText> texts;
    while (rows != nullptr) {
        EventRow* next = rows->next;
        texts.push_back({rows->host, rows->user, rows->message, rows->time, rows->key, rows->hostEvent});
        qdnWebServices::freeEventRow(rows);
        rows = next;
    }
    return texts;
}

// Seconds precision and no zone suffix, so a struct tm can be compared with a literal such as
// "2010-03-01T08:05:03".
std::string formatted(const struct tm& t) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    return text;
}

// timegm followed by gmtime_r normalises out-of-range fields. utc(2010, 3, 1, 8, 0, 250) comes
// back as 08:04:10, which lets events() pass a key straight in as the second.
struct tm utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    time_t seconds = timegm(&t);
    gmtime_r(&seconds, &t);
    return t;
}

// Keys from..to (newest first when from > to), one second apart, all on 1 March 2010.
std::vector<FakeEvent> events(int from, int to) {
    std::vector<FakeEvent> list;
    // The step counts down when from > to. The break comes after the push, so both ends are
    // included, and from == to gives a single event.
    for (int key = from;; key += from > to ? -1 : 1) {
        FakeEvent e;
        e.key = key;
        char created[32];
        // created is 08:00:00 plus key seconds, so key 100 is 08:01:40 and key 1000 is 08:16:40.
        struct tm t = utc(2010, 3, 1, 8, 0, key);
        strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
        e.created = created;
        e.message = "event " + std::to_string(key);
        list.push_back(e);
        if (key == to) break;
    }
    return list;
}

// Each test starts with a logged-in session whose calls are answered by the fake script, with the
// collector calls already scripted.
class EventQueries : public ::testing::Test {
protected:
    void SetUp() override {
        registerDerivedTypes(derivedTypes);
        script.install();
        qdntest::scriptCollectorCalls(script);
        node.host = "vc.example.com";
        // Static storage keeps the pointer valid for the whole test, and a writable array suits
        // the non-const displayName field.
        static char displayName[] = "vc-display";
        node.displayName = displayName;
        qdntest::setSession(node, derivedTypes);
    }
    void TearDown() override {
        // Failure paths clear port when they log the data source out, so logout is sent only when
        // a session is still live.
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        script.uninstall();
    }

    // A non-null port is how these tests tell that the session survived the call.
    bool loggedIn() const { return node.port != nullptr; }

    DerivedTypeMap derivedTypes;
    FakeSoapScript script;
    DataSourceNode node;
    // Captures trace output for the whole test, which is checked at the end of some tests.
    vitest::TraceCapture trace;
};

}  // namespace

TEST_F(EventQueries, LatestEventGivesItsKeyAndUtcTime) {
    struct Case {
        const char* name;
        std::optional<FakeEvent> event;
        int key;
        // The starting value of latest is a 1999 sentinel; seeing it afterwards proves the call
        // left the time alone.
        const char* time;  // latestTime afterwards; the sentinel when unchanged
    };
    FakeEvent known{42, "2010-03-01T08:05:03Z", "VmPoweredOnEvent", "alice", "on", "", ""};
    // The +01:00 offset must be turned into UTC, so 09:05:03+01:00 is expected back as 08:05:03.
    FakeEvent unregistered{43, "2010-03-01T09:05:03+01:00", "VmStoppingEvent", "", "", "", ""};
    const Case cases[] = {
        {"an event of a registered class", known, 42, "2010-03-01T08:05:03"},
        {"an event of an unregistered class, its time in another zone", unregistered, 43, "2010-03-01T08:05:03"},
        {"no event at all", std::nullopt, 0, "1999-12-31T23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.always("RetrieveProperties", latestEventAnswer(c.event));
        struct tm latest = utc(1999, 12, 31, 23, 59, 59);
        // failed starts true so the test proves the call clears it on success.
        bool failed = true;
        EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &latest, &failed), c.key);
        EXPECT_FALSE(failed);
        EXPECT_EQ(formatted(latest), c.time);
    }
    // The request asks only for EventManager's latestEvent property, without all properties.
    const std::string body = vitest::bodyOf(script.last("RetrieveProperties").body);
    EXPECT_NE(body.find("<type>EventManager</type><all>false</all><pathSet>latestEvent</pathSet>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("<obj type=\"EventManager\">EventManager</obj><skip>false</skip>"), std::string::npos) << body;
    EXPECT_TRUE(loggedIn());
}

TEST_F(EventQueries, FailedLatestEventLeavesTheTimeAndLogsOut) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        int logouts;  // a dead transport is not sent a Logout
    };
    const Case cases[] = {
        {"a fault", FakeAnswer::fault("NotSupported", "no"), 1},
        {"a dead transport", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case logged out, so each case re-creates the session before calling.
        if (!loggedIn()) qdntest::setSession(node, derivedTypes);
        // Clearing requests makes the Logout count belong to this case alone.
        script.clearRequests();
        script.always("RetrieveProperties", c.answer);
        struct tm latest = utc(2001, 1, 1, 0, 0, 0);
        bool failed = false;
        EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &latest, &failed), 0);
        EXPECT_TRUE(failed);
        EXPECT_EQ(formatted(latest), "2001-01-01T00:00:00");
        EXPECT_FALSE(loggedIn());
        // A fault is followed by a Logout, but a dead transport gets none. Either way the session
        // ends.
        EXPECT_EQ(script.count("Logout"), c.logouts);
    }
    EXPECT_TRUE(trace.contains("Axis exception: "));
}

TEST_F(EventQueries, NoSessionGivesNothingAndThrowsNothing) {
    qdnWebServices::logoutFromDataSource(&node);
    // Reconnecting after the logout fails at RetrieveServiceContent, so neither query reaches a
    // collector and each reports the connect failure once.
    script.always("RetrieveServiceContent", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION));
    struct tm since = utc(2001, 1, 1, 0, 0, 0);
    bool latestFailed = false, eventsFailed = false;
    EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &since, &latestFailed), 0);
    EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &eventsFailed), nullptr);
    EXPECT_TRUE(latestFailed);
    EXPECT_TRUE(eventsFailed);
    EXPECT_EQ(formatted(since), "2001-01-01T00:00:00");
    EXPECT_EQ(script.count("CreateCollectorForEvents"), 0);
    EXPECT_EQ(trace.count("Failed to connect to data source. Returning NULL"), 2);
}

TEST_F(EventQueries, PageGivesRowsInKeyOrderAndMovesTheBeginTime) {
    // The provider's zone must not matter: the filter goes out in UTC.
    const char* zone = getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    // New York's zone differs from UTC, so any local-time conversion of the begin time would show
    // up in the filter text checked below.
    setenv("TZ", "America/New_York", 1);
    tzset();

    FakeEvent e0{12, "2010-03-01T09:05:03+01:00", "VmPoweredOnEvent", "bob", "on", "", ""};
    FakeEvent e1{11, "2010-03-01T08:04:00Z", "VmStoppingEvent", "alice", "stopping", "", ""};
    FakeEvent e2{10, "2010-03-01T08:03:00Z", "UserLoginSessionEvent", "carol", "in", "", ""};
    // The page is scripted in descending key order; the rows must come back sorted by key.
    qdntest::scriptPages(script, {{e0, e1, e2}});  // a page in no order
    // The begin time equals e2's creation time, and e2 is still returned.
    struct tm since = utc(2010, 3, 1, 8, 3, 0);
    // capped starts true so the test proves a one-page read clears it; nullptr leaves out the
    // failure flag.
    bool capped = true;
    const std::vector<RowText> rows =
        takeRows(qdnWebServices::query_datasource_events(&node, &since, nullptr, &capped));
    EXPECT_FALSE(capped);

    // Without a server reference, host is the data source's display name and hostEvent is 0. Times
    // are rendered with a space.
    const std::vector<RowText> expected = {
        {"vc-display", "carol", "in", "2010-03-01 08:03:00", 10, 0},
        {"vc-display", "alice", "stopping", "2010-03-01 08:04:00", 11, 0},
        {"vc-display", "bob", "on", "2010-03-01 08:05:03", 12, 0},
    };
    EXPECT_EQ(rows, expected);
    // The begin time moves to the newest event, e0, whose 09:05:03+01:00 is 08:05:03 UTC.
    EXPECT_EQ(formatted(since), "2010-03-01T08:05:03");

    // The next query's filter begins at that time, in UTC with its zone.
    script.always("ReadNextEvents", nextEventsAnswer({}));
    bool failed = true;
    EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &failed), nullptr);
    // An empty answer returns no rows, but it is not a failure and leaves the begin time where it
    // was.
    EXPECT_FALSE(failed);  // no event since then is no failure
    EXPECT_EQ(formatted(since), "2010-03-01T08:05:03");
    const std::string filter = vitest::bodyOf(script.last("CreateCollectorForEvents").body);
    EXPECT_NE(filter.find("<filter><time><beginTime>2010-03-01T08:05:03Z</beginTime></time>"
                          "<disableFullMessage>false</disableFullMessage></filter>"),
              std::string::npos)
        << filter;

    // The first query reads its page and then an empty page that ends the reading; the second
    // reads only the empty page. Each query rewinds once and destroys its collector.
    EXPECT_EQ((std::vector<std::string>{"CreateCollectorForEvents", "RewindCollector", "ReadNextEvents",
                                        "ReadNextEvents", "DestroyCollector", "CreateCollectorForEvents",
                                        "RewindCollector", "ReadNextEvents", "DestroyCollector"}),
              script.operations());
    for (const char* operation : {"RewindCollector", "ReadNextEvents", "DestroyCollector"})
        EXPECT_NE(vitest::bodyOf(script.last(operation).body).find("session[1]c1"), std::string::npos) << operation;
    // Each page asks the server for up to 100 events.
    EXPECT_NE(vitest::bodyOf(script.last("ReadNextEvents").body).find("<maxCount>100</maxCount>"), std::string::npos);

    // Restores TZ, or removes it if it was unset, and re-reads it so later tests see the old zone.
    if (zone) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST_F(EventQueries, RowTextsAndServerNames) {
    struct Case {
        const char* name;
        FakeEvent event;
        std::optional<FakeAnswer> serverAnswer;  // the answer to the server name read, if one is made
        RowText row;
    };
    // The host is the name read from the server's summary.config, else the name the event carries,
    // else "unknown". An event without a server gets the display name and hostEvent 0. An empty
    // user or message becomes "Unknown".
    const Case cases[] = {
        {"no server: the data source's display name", {5, "2010-03-01T08:05:03Z", "GeneralUserEvent", "u", "m", "", ""},
         std::nullopt, {"vc-display", "u", "m", "2010-03-01 08:05:03", 5, 0}},
        {"a server whose name reads", {6, "2010-03-01T08:05:04Z", "VmPoweredOnEvent", "u", "m", "host-21", "old"},
         serverNameAnswer("host-21", "esx01.example.com"), {"esx01.example.com", "u", "m", "2010-03-01 08:05:04", 6, 1}},
        {"a server without a summary: the name the event carries",
         {7, "2010-03-01T08:05:05Z", "VmPoweredOnEvent", "u", "m", "host-21", "esx-old"},
         qdntest::objectWithProperty("HostSystem", "host-21", ""), {"esx-old", "u", "m", "2010-03-01 08:05:05", 7, 1}},
        {"a server that is gone: the name the event carries",
         {8, "2010-03-01T08:05:06Z", "VmPoweredOnEvent", "u", "m", "host-21", "esx-gone"},
         FakeAnswer::fault("ManagedObjectNotFound"), {"esx-gone", "u", "m", "2010-03-01 08:05:06", 8, 1}},
        {"neither name known", {9, "2010-03-01T08:05:07Z", "VmPoweredOnEvent", "u", "m", "host-21", ""},
         FakeAnswer::fault("ManagedObjectNotFound"), {"unknown", "u", "m", "2010-03-01 08:05:07", 9, 1}},
        {"no user, no message", {10, "2010-12-31T23:59:59Z", "VmStoppingEvent", "", "", "", ""}, std::nullopt,
         {"vc-display", "Unknown", "Unknown", "2010-12-31 23:59:59", 10, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.clearRequests();
        qdntest::scriptPages(script, {{c.event}});
        // always answers every server-name read in this case with the same reply.
        if (c.serverAnswer) script.always("RetrieveProperties", *c.serverAnswer);
        struct tm since = utc(2010, 3, 1, 0, 0, 0);
        EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)), std::vector<RowText>{c.row});
        if (c.serverAnswer) {
            const std::string read = vitest::bodyOf(script.last("RetrieveProperties").body);
            // The name read fetches only summary.config of the HostSystem the event names.
            EXPECT_NE(read.find("<pathSet>summary.config</pathSet>"), std::string::npos) << read;
            EXPECT_NE(read.find("<obj type=\"HostSystem\">host-21</obj>"), std::string::npos) << read;
        }
        EXPECT_TRUE(loggedIn());
    }
}

// A backlog names the same few servers over and over: each name is read once a query, and
// a name that could not be read is not asked again either.
TEST_F(EventQueries, EachServerNameIsReadOnceAQuery) {
    std::vector<FakeEvent> page = events(1, 6);
    const char* const refs[] = {"host-21", "host-22", "host-23"};
    for (FakeEvent& e : page) {
        // Keys 1 to 6 cycle through the three servers: 1 and 4 name host-21, 2 and 5 name host-22,
        // 3 and 6 name host-23.
        e.hostRef = refs[(e.key - 1) % 3];
        e.hostName = "carried";
    }
    qdntest::scriptPages(script, {page});
    script.on("RetrieveProperties", serverNameAnswer("host-21", "esx21"));
    script.on("RetrieveProperties", serverNameAnswer("host-22", "esx22"));
    // The three reads are answered in turn: esx21, esx22, then a fault for host-23, whose rows
    // fall back to the carried name.
    script.on("RetrieveProperties", FakeAnswer::fault("ManagedObjectNotFound"));
    struct tm since = utc(2010, 3, 1, 0, 0, 0);
    std::vector<std::string> hosts;
    for (const RowText& row : takeRows(qdnWebServices::query_datasource_events(&node, &since)))
        hosts.push_back(row.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"esx21", "esx22", "carried", "esx21", "esx22", "carried"}));
    // Three reads for six rows proves repeated servers, including the one whose read failed, are
    // not asked again.
    EXPECT_EQ(script.count("RetrieveProperties"), 3);
}

TEST_F(EventQueries, NoDisplayNameYetGivesUnknown) {
    // With no display name, a row without a server falls back to "unknown".
    node.displayName = nullptr;
    qdntest::scriptPages(script, {{{5, "2010-03-01T08:05:03Z", "GeneralUserEvent", "u", "m", "", ""}}});
    struct tm since = utc(2010, 3, 1, 0, 0, 0);
    EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)),
              (std::vector<RowText>{{"unknown", "u", "m", "2010-03-01 08:05:03", 5, 0}}));
}

TEST_F(EventQueries, FailureGivesNoRowsKeepsTheBeginTimeAndDestroysTheCollector) {
    std::vector<FakeEvent> page = events(1, 3);
    // Each event names its own server, so calls 6, 7 and 8 are the name reads for keys 1, 2 and 3.
    for (FakeEvent& e : page) e.hostRef = "host-" + std::to_string(e.key);
    // Calls of one query: 1 CreateCollectorForEvents, 2 RewindCollector, 3 the page, 4 the
    // empty page, 5 DestroyCollector, 6.. the server names in key order. (A call number once failed
    // stays failed in the script, so the cases fail at ever earlier calls.) Rows made before
    // the failure are dropped: the next query, from the same begin time, makes them again.
    struct Case {
        const char* name;
        const char* failing;  // the operation that fails at every call
        int failAt;           // or the number of the call that fails
        FakeAnswer failure;
        int destroys, logouts;  // a dead transport or a lost session is sent neither
    };
    // failAt decreases from case to case, because a call number that has failed stays failed in
    // the script.
    const Case cases[] = {
        {"a dead transport at the third server name", nullptr, 8, FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT), 1, 0},
        {"a lost session at the second server name", nullptr, 7, FakeAnswer::fault("NotAuthenticated"), 1, 0},
        {"a fault at the first server name", nullptr, 6, FakeAnswer::fault("SystemError"), 1, 1},
        {"a fault on the page", "ReadNextEvents", 0, FakeAnswer::fault("InvalidState"), 1, 1},
        {"a dead transport on the page", "ReadNextEvents", 0, FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION), 0, 0},
        {"a fault rewinding the collector", "RewindCollector", 0, FakeAnswer::fault("InvalidState"), 1, 1},
        {"a fault destroying the collector", "DestroyCollector", 0, FakeAnswer::fault("InvalidState"), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!loggedIn()) qdntest::setSession(node, derivedTypes);
        // The collector calls are scripted again before each case, so a failure set up for an
        // earlier case does not carry into this one.
        qdntest::scriptCollectorCalls(script);
        script.clearRequests();
        qdntest::scriptPages(script, {page});
        for (int key = 1; key <= 3; key++)
            script.on("RetrieveProperties", serverNameAnswer("host-" + std::to_string(key), "esx" + std::to_string(key)));
        if (c.failing)
            script.always(c.failing, c.failure);
        else
            script.failCall(c.failAt, c.failure);
        struct tm since = utc(2010, 3, 1, 0, 0, 0);
        bool failed = false;
        EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &failed), nullptr);
        EXPECT_TRUE(failed);
        // The begin time is unchanged, so the next query starts from the same point and makes the
        // dropped rows again.
        EXPECT_EQ(formatted(since), "2010-03-01T00:00:00");
        EXPECT_EQ(script.count("DestroyCollector"), c.destroys);
        EXPECT_EQ(script.count("Logout"), c.logouts);
        // Every failure path ends the session, even when neither destroy nor Logout is sent.
        EXPECT_FALSE(loggedIn());
    }
}

// A server may hand out fewer events than asked while more follow: only an empty page ends
// the reading, and pages that overlap give each event once.
TEST_F(EventQueries, PagesAreReadForwardUntilOneIsEmpty) {
    // Every event in the list gets the same creation time, 08:00:00, which is the test's begin
    // time.
    const auto inOneSecond = [](int from, int to) {
        std::vector<FakeEvent> list = events(from, to);
        for (FakeEvent& e : list) e.created = "2010-03-01T08:00:00Z";
        return list;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<FakeEvent>> pages;
        int first, last;
        const char* since;
    };
    // Case one overlaps only at key 100, so it gives keys 1 to 250 once each. Key 250 is 250
    // seconds after 08:00, which is 08:04:10. In case two, every event stays at the begin time.
    const Case cases[] = {
        {"full pages, overlapping by one, then a short one", {events(1, 100), events(100, 199), events(200, 250)}, 1,
         250, "2010-03-01T08:04:10"},  // key 250: 250 seconds after 08:00
        {"every page short, all in the begin second", qdntest::inPages(inOneSecond(100, 250), 60), 100, 250,
         "2010-03-01T08:00:00"},
        {"short pages leaving the begin second", qdntest::inPages(events(100, 250), 60), 100, 250,
         "2010-03-01T08:04:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.clearRequests();
        qdntest::scriptPages(script, c.pages);
        struct tm since = utc(2010, 3, 1, 8, 0, 0);
        bool capped = true;
        const std::vector<RowText> rows =
            takeRows(qdnWebServices::query_datasource_events(&node, &since, nullptr, &capped));
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.last - c.first + 1));
        for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].key, c.first + static_cast<int>(i));
        // There is one read per scripted page, plus the empty read that ends the reading.
        EXPECT_EQ(script.count("ReadNextEvents"), static_cast<int>(c.pages.size()) + 1);
        EXPECT_EQ(script.count("RewindCollector"), 1);
        EXPECT_FALSE(capped);
        EXPECT_EQ(formatted(since), c.since);
    }
}

// A backlog larger than the cap: the oldest events are read, and the begin time moves to the
// newest of them, so that the next query reads on from there. Past the cap, the reading goes
// on only while every event read was created in the begin time's second.
TEST_F(EventQueries, TheCapLeavesTheNewestEventsToTheNextQuery) {
    const auto at = [](int from, int to, const std::string& created) {
        std::vector<FakeEvent> list = events(from, to);
        for (FakeEvent& e : list) e.created = created;
        return list;
    };
    // The cap on pages read by one query, unless every event so far falls in the begin time's
    // second.
    const int cap = qdnWebServices::EVENT_PAGES_PER_QUERY;
    struct Case {
        const char* name;
        std::vector<std::vector<FakeEvent>> pages;  // then full pages at 08:00:00 for ever
        int reads;
        size_t rows;
        const char* since;
    };
    std::vector<std::vector<FakeEvent>> backlog, sameSecond, leavingIt, shortPagesLeavingIt;
    // cap + 2 full pages of 100 events, one second apart. Only the first cap pages should be read.
    for (int page = 0; page < cap + 2; page++) backlog.push_back(events(page * 100 + 1, page * 100 + 100));
    for (int page = 0; page < cap + 2; page++)
        sameSecond.push_back(at(page * 100 + 1, page * 100 + 100, "2010-03-01T08:00:00Z"));
    leavingIt = sameSecond;
    // The last event of page cap + 1 is one second past the begin time, so reading stops after
    // that page.
    leavingIt[cap + 1].back().created = "2010-03-01T08:00:01Z";
    for (int page = 0; page < cap + 3; page++)
        shortPagesLeavingIt.push_back(at(page * 60 + 1, page * 60 + 60, "2010-03-01T08:00:00Z"));
    // The same shape with pages of 60, leaving the begin second on page cap + 2.
    shortPagesLeavingIt[cap + 2].back().created = "2010-03-01T08:00:01Z";
    // The backlog stops at the cap. Its expected 08:16:40 is 1000 seconds past 08:00, so cap pages
    // of 100 are 1000 events and cap is 10. A server that never leaves the second is cut off at
    // EVENT_PAGES_AT_MOST.
    const Case cases[] = {
        {"a backlog: ten pages of it", backlog, cap, cap * 100u, "2010-03-01T08:16:40"},
        {"all in the begin second, until a page leaves it", leavingIt, cap + 2, (cap + 2) * 100u,
         "2010-03-01T08:00:01"},
        {"short pages in the begin second, until one leaves it", shortPagesLeavingIt, cap + 3, (cap + 3) * 60u,
         "2010-03-01T08:00:01"},
        {"a server that never leaves the begin second", sameSecond, qdnWebServices::EVENT_PAGES_AT_MOST,
         qdnWebServices::EVENT_PAGES_AT_MOST * 100u, "2010-03-01T08:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.clearRequests();
        script.always("ReadNextEvents", nextEventsAnswer(c.pages.front()));
        for (size_t page = 1; page < c.pages.size(); page++)
            script.on("ReadNextEvents", nextEventsAnswer(c.pages[page]));
        // Extra full pages at 08:00:00 follow the scripted ones, so reading never runs out before
        // the hard limit. Their keys continue from the last scripted page.
        int key = static_cast<int>(c.pages.size()) * 100;
        for (int more = 0; more < qdnWebServices::EVENT_PAGES_AT_MOST; more++, key += 100)
            script.on("ReadNextEvents", nextEventsAnswer(at(key + 1, key + 100, "2010-03-01T08:00:00Z")));
        struct tm since = utc(2010, 3, 1, 8, 0, 0);
        bool capped = false;
        const std::vector<RowText> rows =
            takeRows(qdnWebServices::query_datasource_events(&node, &since, nullptr, &capped));
        EXPECT_EQ(script.count("ReadNextEvents"), c.reads);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.front().key, 1);
        EXPECT_EQ(rows.back().key, static_cast<int>(c.rows));
        // Every case stops while events remain, so capped is true in each.
        EXPECT_TRUE(capped);
        EXPECT_EQ(formatted(since), c.since);
        // The collector is destroyed once, whichever limit ended the reading.
        EXPECT_EQ(script.count("DestroyCollector"), 1);
    }
}

TEST_F(EventQueries, TheServersClockInUtc) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        bool read;
        const char* now;  // afterwards; the sentinel when unchanged
    };
    // Fractional seconds are dropped and an offset is turned into UTC. An empty time, an
    // unreadable time or a fault returns false, keeps the sentinel and logs the data source out.
    const Case cases[] = {
        {"in UTC", qdntest::currentTimeAnswer("2010-03-01T08:05:03.123456Z"), true, "2010-03-01T08:05:03"},
        {"in another zone", qdntest::currentTimeAnswer("2010-03-01T09:05:03+01:00"), true, "2010-03-01T08:05:03"},
        {"no time in the answer", FakeAnswer::returning("CurrentTime", ""), false, "1999-12-31T23:59:59"},
        {"an unreadable time", qdntest::currentTimeAnswer("soon"), false, "1999-12-31T23:59:59"},
        {"a fault", FakeAnswer::fault("RuntimeFault"), false, "1999-12-31T23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed read in the previous case logged out, so the session is rebuilt first.
        if (!loggedIn()) qdntest::setSession(node, derivedTypes);
        script.always("CurrentTime", c.answer);
        struct tm now = utc(1999, 12, 31, 23, 59, 59);
        EXPECT_EQ(qdnWebServices::query_datasource_time(&node, &now), c.read);
        EXPECT_EQ(formatted(now), c.now);
        EXPECT_EQ(loggedIn(), c.read);  // a failed read logs the data source out
    }
    // The clock is read from the ServiceInstance object.
    EXPECT_NE(vitest::bodyOf(script.last("CurrentTime").body)
                  .find("<_this type=\"ServiceInstance\">ServiceInstance</_this>"),
              std::string::npos);
}

TEST_F(EventQueries, NoEventManagerGivesNothingAndKeepsTheSession) {
    // The pointer is nulled after the delete, so nothing later touches the freed event manager.
    delete node.serviceContent->eventManager;
    node.serviceContent->eventManager = nullptr;
    struct tm since = utc(2001, 1, 1, 0, 0, 0);
    bool latestFailed = true, eventsFailed = true;
    EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &since, &latestFailed), 0);
    EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &eventsFailed), nullptr);
    EXPECT_FALSE(latestFailed);
    EXPECT_FALSE(eventsFailed);
    // Without an event manager, neither query sends any request, neither reports failure, and the
    // session is kept.
    EXPECT_TRUE(script.operations().empty());
    EXPECT_TRUE(loggedIn());
}
