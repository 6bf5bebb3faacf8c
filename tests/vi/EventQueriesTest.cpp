// The two event queries over the fake VI transport: the latest event and its time, the rows
// of a page in key order with their texts and server names, the filter's begin time in UTC
// whatever the local zone, older pages read back when the latest one is full, and the
// failure paths (told from an answer without events, the collector destroyed unless the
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
using qdntest::latestPageAnswer;
using qdntest::previousEventsAnswer;
using qdntest::serverNameAnswer;

// A row's fields as texts, for comparison.
struct RowText {
    std::string host, user, message, time;
    int key;
    int hostEvent;
    bool operator==(const RowText& o) const {
        return host == o.host && user == o.user && message == o.message && time == o.time && key == o.key &&
               hostEvent == o.hostEvent;
    }
};
std::ostream& operator<<(std::ostream& out, const RowText& r) {
    return out << "{" << r.host << ", " << r.user << ", " << r.message << ", " << r.time << ", " << r.key << ", "
               << r.hostEvent << "}";
}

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

std::string formatted(const struct tm& t) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    return text;
}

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
    for (int key = from;; key += from > to ? -1 : 1) {
        FakeEvent e;
        e.key = key;
        char created[32];
        struct tm t = utc(2010, 3, 1, 8, 0, key);
        strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
        e.created = created;
        e.message = "event " + std::to_string(key);
        list.push_back(e);
        if (key == to) break;
    }
    return list;
}

class EventQueries : public ::testing::Test {
protected:
    void SetUp() override {
        registerDerivedTypes(derivedTypes);
        script.install();
        qdntest::scriptCollectorCalls(script);
        node.host = "vc.example.com";
        static char displayName[] = "vc-display";
        node.displayName = displayName;
        qdntest::setSession(node, derivedTypes);
    }
    void TearDown() override {
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        script.uninstall();
    }

    bool loggedIn() const { return node.port != nullptr; }

    DerivedTypeMap derivedTypes;
    FakeSoapScript script;
    DataSourceNode node;
    vitest::TraceCapture trace;
};

}  // namespace

TEST_F(EventQueries, LatestEventGivesItsKeyAndUtcTime) {
    struct Case {
        const char* name;
        std::optional<FakeEvent> event;
        int key;
        const char* time;  // latestTime afterwards; the sentinel when unchanged
    };
    FakeEvent known{42, "2010-03-01T08:05:03Z", "VmPoweredOnEvent", "alice", "on", "", ""};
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
        bool failed = true;
        EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &latest, &failed), c.key);
        EXPECT_FALSE(failed);
        EXPECT_EQ(formatted(latest), c.time);
    }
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
        if (!loggedIn()) qdntest::setSession(node, derivedTypes);
        script.clearRequests();
        script.always("RetrieveProperties", c.answer);
        struct tm latest = utc(2001, 1, 1, 0, 0, 0);
        bool failed = false;
        EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &latest, &failed), 0);
        EXPECT_TRUE(failed);
        EXPECT_EQ(formatted(latest), "2001-01-01T00:00:00");
        EXPECT_FALSE(loggedIn());
        EXPECT_EQ(script.count("Logout"), c.logouts);
    }
    EXPECT_TRUE(trace.contains("Axis exception: "));
}

TEST_F(EventQueries, NoSessionGivesNothingAndThrowsNothing) {
    qdnWebServices::logoutFromDataSource(&node);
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
    setenv("TZ", "America/New_York", 1);
    tzset();

    FakeEvent e0{12, "2010-03-01T09:05:03+01:00", "VmPoweredOnEvent", "bob", "on", "", ""};
    FakeEvent e1{11, "2010-03-01T08:04:00Z", "VmStoppingEvent", "alice", "stopping", "", ""};
    FakeEvent e2{10, "2010-03-01T08:03:00Z", "UserLoginSessionEvent", "carol", "in", "", ""};
    script.always("RetrieveProperties", latestPageAnswer({e0, e1, e2}));
    struct tm since = utc(2010, 3, 1, 8, 3, 0);
    const std::vector<RowText> rows = takeRows(qdnWebServices::query_datasource_events(&node, &since));

    const std::vector<RowText> expected = {
        {"vc-display", "carol", "in", "2010-03-01 08:03:00", 10, 0},
        {"vc-display", "alice", "stopping", "2010-03-01 08:04:00", 11, 0},
        {"vc-display", "bob", "on", "2010-03-01 08:05:03", 12, 0},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(formatted(since), "2010-03-01T08:05:03");

    // The next query's filter begins at that time, in UTC with its zone.
    script.always("RetrieveProperties", latestPageAnswer({}));
    bool failed = true;
    EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &failed), nullptr);
    EXPECT_FALSE(failed);  // no event since then is no failure
    EXPECT_EQ(formatted(since), "2010-03-01T08:05:03");
    const std::string filter = vitest::bodyOf(script.last("CreateCollectorForEvents").body);
    EXPECT_NE(filter.find("<filter><time><beginTime>2010-03-01T08:05:03Z</beginTime></time>"
                          "<disableFullMessage>false</disableFullMessage></filter>"),
              std::string::npos)
        << filter;

    EXPECT_EQ((std::vector<std::string>{"CreateCollectorForEvents", "SetCollectorPageSize", "RetrieveProperties",
                                        "DestroyCollector", "CreateCollectorForEvents", "SetCollectorPageSize",
                                        "RetrieveProperties", "DestroyCollector"}),
              script.operations());
    EXPECT_NE(vitest::bodyOf(script.last("SetCollectorPageSize").body).find("<maxCount>100</maxCount>"),
              std::string::npos);
    const std::string page = vitest::bodyOf(script.last("RetrieveProperties").body);
    EXPECT_NE(page.find("<type>EventHistoryCollector</type><all>false</all><pathSet>latestPage</pathSet>"),
              std::string::npos)
        << page;
    EXPECT_NE(vitest::bodyOf(script.last("DestroyCollector").body).find("session[1]c1"), std::string::npos);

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
        script.always("RetrieveProperties", latestPageAnswer({c.event}));
        if (c.serverAnswer) script.on("RetrieveProperties", *c.serverAnswer);
        struct tm since = utc(2010, 3, 1, 0, 0, 0);
        EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)), std::vector<RowText>{c.row});
        if (c.serverAnswer) {
            const std::string read = vitest::bodyOf(script.last("RetrieveProperties").body);
            EXPECT_NE(read.find("<pathSet>summary.config</pathSet>"), std::string::npos) << read;
            EXPECT_NE(read.find("<obj type=\"HostSystem\">host-21</obj>"), std::string::npos) << read;
        }
        EXPECT_TRUE(loggedIn());
    }
}

TEST_F(EventQueries, NoDisplayNameYetGivesUnknown) {
    node.displayName = nullptr;
    script.always("RetrieveProperties", latestPageAnswer({{5, "2010-03-01T08:05:03Z", "GeneralUserEvent", "u", "m", "", ""}}));
    struct tm since = utc(2010, 3, 1, 0, 0, 0);
    EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)),
              (std::vector<RowText>{{"unknown", "u", "m", "2010-03-01 08:05:03", 5, 0}}));
}

TEST_F(EventQueries, FailureGivesNoRowsKeepsTheBeginTimeAndDestroysTheCollector) {
    std::vector<FakeEvent> page = events(3, 1);  // newest first: 3, 2, 1
    for (FakeEvent& e : page) e.hostRef = "host-" + std::to_string(e.key);
    // Calls of one query: 1 CreateCollectorForEvents, 2 SetCollectorPageSize, 3 the page,
    // 4 DestroyCollector, 5.. the server names in key order. (A call number once failed
    // stays failed in the script, so the cases fail at ever earlier calls.) Rows made before
    // the failure are dropped: the next query, from the same begin time, makes them again.
    struct Case {
        const char* name;
        const char* failing;  // the operation that fails at every call
        int failAt;           // or the number of the call that fails
        FakeAnswer failure;
        int destroys, logouts;  // a dead transport or a lost session is sent neither
    };
    const Case cases[] = {
        {"a dead transport at the third server name", nullptr, 7, FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT), 1, 0},
        {"a lost session at the second server name", nullptr, 6, FakeAnswer::fault("NotAuthenticated"), 1, 0},
        {"a fault on the page", "RetrieveProperties", 0, FakeAnswer::fault("InvalidState"), 1, 1},
        {"a dead transport on the page", "RetrieveProperties", 0, FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION), 0, 0},
        {"a fault setting the page size", "SetCollectorPageSize", 0, FakeAnswer::fault("InvalidArgument"), 1, 1},
        {"a fault destroying the collector", "DestroyCollector", 0, FakeAnswer::fault("InvalidState"), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!loggedIn()) qdntest::setSession(node, derivedTypes);
        qdntest::scriptCollectorCalls(script);
        script.clearRequests();
        script.always("RetrieveProperties", latestPageAnswer(page));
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
        EXPECT_EQ(formatted(since), "2010-03-01T00:00:00");
        EXPECT_EQ(script.count("DestroyCollector"), c.destroys);
        EXPECT_EQ(script.count("Logout"), c.logouts);
        EXPECT_FALSE(loggedIn());
    }
}

TEST_F(EventQueries, FullPageIsReadBackWithOlderPages) {
    // Latest page 250..151; older pages 150..51 (overlapping the latest by one), then 50..1.
    std::vector<FakeEvent> older = events(151, 51);
    std::vector<FakeEvent> oldest = events(50, 1);
    script.always("RetrieveProperties", latestPageAnswer(events(250, 151)));
    script.on("ReadPreviousEvents", previousEventsAnswer(older));
    script.on("ReadPreviousEvents", previousEventsAnswer(oldest));
    struct tm since = utc(2010, 3, 1, 8, 0, 0);
    const std::vector<RowText> rows = takeRows(qdnWebServices::query_datasource_events(&node, &since));
    ASSERT_EQ(rows.size(), 250u);
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].key, static_cast<int>(i) + 1);
    EXPECT_EQ(script.count("ReadPreviousEvents"), 2);  // the second older page was not full
    EXPECT_NE(vitest::bodyOf(script.last("ReadPreviousEvents").body).find("<maxCount>100</maxCount>"),
              std::string::npos);
    EXPECT_EQ(formatted(since), "2010-03-01T08:04:10");  // key 250: 250 seconds after 08:00

    // Pages that never end: ten pages in all are read, and the loss is traced.
    script.clearRequests();
    script.always("ReadPreviousEvents", previousEventsAnswer(events(150, 51)));
    since = utc(2010, 3, 1, 8, 0, 0);
    EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)).size(), 200u);
    EXPECT_EQ(script.count("ReadPreviousEvents"), qdnWebServices::EVENT_PAGES_PER_QUERY - 1);
    EXPECT_TRUE(trace.contains("the oldest of them are not read"));
    EXPECT_EQ(script.count("DestroyCollector"), 1);
}

TEST_F(EventQueries, OlderPagesStopAtTheBeginTime) {
    script.always("RetrieveProperties", latestPageAnswer(events(250, 151)));
    script.always("ReadPreviousEvents", previousEventsAnswer(events(150, 51)));
    // Begin at key 100's time: the first older page reaches back past it, so it is the last.
    struct tm since = utc(2010, 3, 1, 8, 1, 40);
    EXPECT_EQ(takeRows(qdnWebServices::query_datasource_events(&node, &since)).size(), 200u);
    EXPECT_EQ(script.count("ReadPreviousEvents"), 1);
}

TEST_F(EventQueries, NoEventManagerGivesNothingAndKeepsTheSession) {
    delete node.serviceContent->eventManager;
    node.serviceContent->eventManager = nullptr;
    struct tm since = utc(2001, 1, 1, 0, 0, 0);
    bool latestFailed = true, eventsFailed = true;
    EXPECT_EQ(qdnWebServices::query_last_datasource_event(&node, &since, &latestFailed), 0);
    EXPECT_EQ(qdnWebServices::query_datasource_events(&node, &since, &eventsFailed), nullptr);
    EXPECT_FALSE(latestFailed);
    EXPECT_FALSE(eventsFailed);
    EXPECT_TRUE(script.operations().empty());
    EXPECT_TRUE(loggedIn());
}
