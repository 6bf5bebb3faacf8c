// The VI session of a data source over the fake transport: the login sequence, its every
// failure path, the logout, and a session that the server forgot.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

const char* const password = "p&ss<w>rd'\"";

// The performance manager's catalogue: one counter, cpu.usage.average.
FakeAnswer catalogue() {
    return FakeAnswer::returning(
        "RetrieveProperties",
        "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>perfCounter</name>"
        "<val xsi:type=\"ArrayOfPerfCounterInfo\"><PerfCounterInfo><key>2</key><nameInfo><label>Usage</label>"
        "<summary>s</summary><key>usage</key></nameInfo><groupInfo><label>CPU</label><summary>s</summary>"
        "<key>cpu</key></groupInfo><rollupType>average</rollupType><statsType>rate</statsType></PerfCounterInfo>"
        "</val></propSet></returnval>");
}

// Answers every call of a session as a healthy server does; a case then spoils one operation.
void answerASession(FakeSoapScript& script) {
    script.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
    script.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    script.always("Logout", FakeAnswer::returning("Logout", ""));
    script.always("RetrieveProperties", catalogue());
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("AGENT_ETC_DIR");
        unsetenv("QDN_KEYFILE_DB_PATH");
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");  // no client log from these tests
        script_.install();
        node_.host = "vc1.example";
        node_.userId = "alice";
        node_.password = password;
        serviceContent("RetrieveServiceContent.vc.response.xml");
        script_.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml"))
                                    .withCookie("vmware_soap_session=\"cookie-1\"; Path=/; HttpOnly"));
        script_.always("Logout", FakeAnswer::returning("Logout", ""));
        script_.always("RetrieveProperties", catalogue());
    }
    void TearDown() override { qdnWebServices::logoutFromDataSource(&node_); }

    void serviceContent(const char* fixture) {
        script_.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture(fixture)));
    }
    bool loggedOut() const { return !node_.port && !node_.serviceContent && !node_.userSession; }

    FakeSoapScript script_;
    DataSourceNode node_;
};

TEST_F(SessionTest, LoginOverHttpAndTheSessionFields) {
    vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW);
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ((std::vector<std::string>{"RetrieveServiceContent", "Login", "RetrieveProperties"}),
              script_.operations());
    ASSERT_TRUE(node_.port && node_.serviceContent && node_.userSession);
    ASSERT_TRUE(node_.perfCounters);
    EXPECT_EQ(1, node_.perfCounters->size());
    EXPECT_TRUE(node_.counterLookupMap);
    EXPECT_TRUE(node_.counterSets[4]);  // the server counters hold cpu.usage.average
    EXPECT_EQ(0, node_.dsType);
    EXPECT_STREQ("propertyCollector", node_.propCollector->value);
    EXPECT_STREQ("PerfMgr", node_.perfManager->value);
    EXPECT_EQ(node_.serviceContent->propertyCollector, node_.propCollector);

    FakeRequest login = script_.last("Login");
    EXPECT_EQ("http://vc1.example/sdk", login.endpoint);
    EXPECT_FALSE(login.secure);
    EXPECT_EQ(300, login.timeoutSeconds);
    EXPECT_NE(std::string::npos, login.body.find("<password>p&amp;ss&lt;w&gt;rd&apos;&quot;</password>"));
    EXPECT_EQ(1, trace.count("password of data source vc1.example is sent unencrypted"));
    EXPECT_EQ(1, trace.count("datasource: vc1.example is a virtual center"));
    EXPECT_EQ(1, trace.count("name: VMware vCenter Server, version: 6.5.0, build: 5973321"));
    EXPECT_EQ(std::string::npos, trace.all().find("p&ss"));
    EXPECT_EQ(std::string::npos, trace.all().find("cookie-1"));

    // Logged in: nothing is asked of the server, and the cookie travels with later calls.
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ(3u, script_.requests().size());
    EXPECT_EQ(1, trace.count("Already logged in to data source: vc1.example. Returning"));
    qdnWebServices::logoutFromDataSource(&node_);
    EXPECT_EQ("vmware_soap_session=\"cookie-1\"", script_.last("Logout").cookie);
}

TEST_F(SessionTest, HttpsStubGetsTheSixSecureParameters) {
    node_.useSSL = 1;
    vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW);
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    FakeRequest request = script_.last("Login");
    EXPECT_EQ("https://vc1.example/sdk", request.endpoint);
    ASSERT_TRUE(request.secure);
    EXPECT_EQ("C:\\Orvane\\Pelk\\xanoru6\\qdn_keyfile.kdb", request.secureParameters.keyDbPath);
    EXPECT_EQ("C:\\Orvane\\Pelk\\xanoru6\\qdn_keyfile.sth", request.secureParameters.stashPath);
    EXPECT_EQ("QDN_Client_Certificate", request.secureParameters.certLabel);
    EXPECT_EQ("NONE", request.secureParameters.sslv2Spec);
    EXPECT_EQ("05", request.secureParameters.sslv3Spec);
    EXPECT_EQ("DFLT", request.secureParameters.tlsSpec);
    EXPECT_EQ(0, trace.count("unencrypted"));
}

TEST_F(SessionTest, DataSourceTypeFromTheApiType) {
    struct Case {
        const char* about;  // null: no about record
        int dsType;
    } cases[] = {
        {"<apiType>VirtualCenter</apiType>", 0},
        {"<apiType>virtualcenter</apiType>", 0},
        {"<apiType>HOSTAGENT</apiType>", 1},
        {"<apiType>Other</apiType>", 2},
        {"", 2},
        {nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.about ? c.about : "no about");
        std::string content = "<returnval><rootFolder type=\"Folder\">f</rootFolder><propertyCollector "
                              "type=\"PropertyCollector\">pc</propertyCollector>";
        if (c.about) content += std::string("<about>") + c.about + "</about>";
        content += "<sessionManager type=\"SessionManager\">sm</sessionManager></returnval>";
        script_.always("RetrieveServiceContent", FakeAnswer::returning("RetrieveServiceContent", content));
        node_.dsType = 7;
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
        EXPECT_EQ(c.dsType, node_.dsType);
        qdnWebServices::logoutFromDataSource(&node_);
        EXPECT_EQ(c.dsType, node_.dsType);  // kept over a logout
    }
    serviceContent("RetrieveServiceContent.esx.response.xml");
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ(1, node_.dsType);
    EXPECT_STREQ("ha-property-collector", node_.propCollector->value);
}

TEST_F(SessionTest, EveryFailedStepLeavesNoSession) {
    struct Case {
        const char* name;
        const char* operation;
        FakeAnswer answer;
        const char* trace;
        std::vector<std::string> operations;
    } cases[] = {
        {"service content refused", "RetrieveServiceContent", FakeAnswer::fault("NotImplemented", "no"),
         "Failed to create data source service content", {"RetrieveServiceContent"}},
        {"server unreachable", "RetrieveServiceContent", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "refused"),
         "Failed to create data source service content", {"RetrieveServiceContent"}},
        {"garbage instead of service content", "RetrieveServiceContent", FakeAnswer::raw(200, "<html/>"),
         "Failed to create data source service content", {"RetrieveServiceContent"}},
        // A refused login logs the data source out, which tells the server too.
        {"wrong password", "Login", FakeAnswer::raw(500, vitest::fixture("Login-wrong-password.vc.response.xml")),
         "Login attempt failed to data source: vc1.example", {"RetrieveServiceContent", "Login", "Logout"}},
        // A server that does not answer is not asked to log out as well.
        {"login times out", "Login", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"),
         "Login to data source vc1.example timed out", {"RetrieveServiceContent", "Login"}},
        {"counter catalogue unreadable", "RetrieveProperties", FakeAnswer::fault("SystemError", "busy"),
         "query data type failed with data source: vc1.example",
         {"RetrieveServiceContent", "Login", "RetrieveProperties", "Logout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.clearRequests();
        node_.loginPause = RetryPause();  // no pause left from the case before
        node_.hold = RetryPause();
        FakeSoapScript failing;
        failing.install();
        answerASession(failing);
        failing.always(c.operation, c.answer);
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_FALSE(qdnWebServices::connectToDataSource(&node_));
        EXPECT_TRUE(loggedOut());
        EXPECT_FALSE(node_.propCollector);
        EXPECT_EQ(1, trace.count(c.trace)) << trace.all();
        EXPECT_EQ(c.operations, failing.operations());
        EXPECT_EQ(std::string::npos, trace.all().find("p&ss"));
        failing.uninstall();
    }
}

// The session clock of the back-off tests: seconds that the test sets.
long fakeNow = 0;
long fakeClock() { return fakeNow; }

TEST_F(SessionTest, RefusedLoginIsTracedAndTriedAgainAfterThePause) {
    fakeNow = 1000;
    qdnWebServices::setSessionClockForTesting(fakeClock);
    script_.always("Login", FakeAnswer::raw(500, vitest::fixture("Login-wrong-password.vc.response.xml")));
    script_.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    vitest::TraceCapture trace(0);  // the fault is traced whatever the flags
    EXPECT_FALSE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ(1, trace.count("Axis exception: Login failure, code=1"));
    fakeNow += 30;
    EXPECT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ((std::vector<std::string>{"RetrieveServiceContent", "Login", "Logout", "RetrieveServiceContent", "Login",
                                        "RetrieveProperties"}),
              script_.operations());
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A refused login pauses further logins of that data source: 30 s, doubled per further
// refusal up to 10 min; a successful one ends the pause. Calls in a pause reach no server.
TEST_F(SessionTest, RefusedLoginsBackOff) {
    const FakeAnswer refused = FakeAnswer::raw(500, vitest::fixture("Login-wrong-password.vc.response.xml"));
    const FakeAnswer accepted = FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml"));
    struct Step {
        long at;       // session clock, seconds
        bool accept;   // the server's answer to a Login, if one is sent
        bool loginSent;
        bool connected;
    } steps[] = {
        {0, false, true, false},      // refused: 30 s pause
        {29, false, false, false},    // ... not over
        {30, false, true, false},     // refused again: 60 s
        {89, false, false, false},
        {90, false, true, false},     // 120 s
        {210, false, true, false},    // 240 s
        {450, false, true, false},    // 480 s
        {930, false, true, false},    // 600 s: the longest pause
        {1529, false, false, false},
        {1530, false, true, false},   // 600 s again
        {2130, true, true, true},     // accepted: the pause is over
        {2131, false, true, false},   // a refusal after a success starts again at 30 s
        {2160, false, false, false},
        {2161, false, true, false},
    };
    qdnWebServices::setSessionClockForTesting(fakeClock);
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at));
        fakeNow = step.at;
        qdnWebServices::logoutFromDataSource(&node_);
        script_.always("Login", step.accept ? accepted : refused);
        script_.clearRequests();
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(step.connected, qdnWebServices::connectToDataSource(&node_));
        EXPECT_EQ(step.loginSent ? 1 : 0, script_.count("Login"));
        if (!step.loginSent) {
            EXPECT_TRUE(script_.requests().empty());
            EXPECT_EQ(1, trace.count("Login to data source vc1.example not tried: the last one was refused"))
                << trace.all();
        }
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A call that times out holds the data source until a probe is answered: callers never call
// it meanwhile, even once the probe is due. The probe comes after 30 s, then after twice as
// long each time one of its calls times out, up to 2 min; a refused probe or a fault leaves
// the length as it was. The answered probe ends the hold and keeps its session; ten minutes
// later a time-out starts at 30 s again.
TEST_F(SessionTest, ACallThatTimesOutHoldsTheDataSourceUntilAProbeIsAnswered) {
    enum Server { TIMES_OUT, REFUSES, FAULTS, ANSWERS };
    const FakeAnswer answers[] = {
        FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"),
        FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"),
        FakeAnswer::fault("NotImplemented", "no"),
        FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")),
    };
    enum Caller { CONNECT, PROBE };
    struct Step {
        long at;        // session clock, seconds
        Caller caller;
        Server server;  // how RetrieveServiceContent is answered, if it is sent
        bool called;
        bool connected;
        int hold;       // the hold's length afterwards; 0: not held
        long probeAt;   // when the next probe is due
    } steps[] = {
        {0, CONNECT, REFUSES, true, false, 0, 0},        // no hold after a refusal
        {0, CONNECT, TIMES_OUT, true, false, 30, 30},    // held for 30 s
        {29, CONNECT, ANSWERS, false, false, 30, 30},
        {45, CONNECT, ANSWERS, false, false, 30, 30},    // due, but only the probe calls
        {45, PROBE, TIMES_OUT, true, false, 60, 105},    // silent: twice as long
        {105, PROBE, REFUSES, true, false, 60, 165},     // refused: the same length again
        {165, PROBE, TIMES_OUT, true, false, 120, 285},
        {285, PROBE, TIMES_OUT, true, false, 120, 405},  // 2 min: the longest hold
        {405, PROBE, FAULTS, true, false, 120, 525},     // a fault makes no session
        {525, PROBE, ANSWERS, true, true, 0, 0},         // answered: the hold ends
        {1125, CONNECT, TIMES_OUT, true, false, 30, 1155},  // the length is forgotten
    };
    qdnWebServices::setSessionClockForTesting(fakeClock);
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at) + (step.caller == PROBE ? ", probe" : ", connect") +
                     ", answer " + std::to_string(step.server));
        fakeNow = step.at;
        qdnWebServices::logoutFromDataSource(&node_);
        script_.always("RetrieveServiceContent", answers[step.server]);
        script_.clearRequests();
        vitest::TraceCapture trace(TRC1_ERROR);
        const bool connected = step.caller == PROBE ? qdnWebServices::probeDataSource(&node_)
                                                    : qdnWebServices::connectToDataSource(&node_);
        EXPECT_EQ(step.connected, connected);
        EXPECT_EQ(step.connected, qdnWebServices::hasUsableSession(&node_));  // the probe's session is kept
        EXPECT_EQ(step.called ? 1 : 0, script_.count("RetrieveServiceContent"));
        EXPECT_EQ(step.hold != 0, qdnWebServices::isHeld(&node_));
        EXPECT_EQ(step.hold, node_.hold.length);
        if (step.hold != 0) {
            EXPECT_EQ(step.probeAt, node_.hold.until);
        }
        if (!step.called) {
            EXPECT_TRUE(script_.requests().empty());
            EXPECT_EQ(1, trace.count("data source vc1.example not called: it left a call unanswered and is held until "
                                     "a probe is answered"))
                << trace.all();
        }
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A probe's calls get a short time-out: 15 s, or the call time-out when that is shorter.
// Its service content, login and one small property read go out with it; the counter
// catalogue and the work after the probe get the full call time-out again.
TEST_F(SessionTest, AProbeCallsWithAShortTimeOut) {
    struct Case {
        const char* setting;  // QDN_TEST_TRANSPORT_TIMEOUT; null: unset
        long probe;
        long full;
    } cases[] = {{nullptr, 15, 300}, {"30", 15, 30}, {"15", 15, 15}, {"5", 5, 5}};
    qdnWebServices::setSessionClockForTesting(fakeClock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting)
            setenv("QDN_TEST_TRANSPORT_TIMEOUT", c.setting, 1);
        else
            unsetenv("QDN_TEST_TRANSPORT_TIMEOUT");
        fakeNow = 1000;
        node_.hold = RetryPause{30, 1000};
        script_.clearRequests();
        ASSERT_TRUE(qdnWebServices::probeDataSource(&node_));
        const std::vector<FakeRequest> calls = script_.requests();
        ASSERT_EQ((std::vector<std::string>{"RetrieveServiceContent", "Login", "RetrieveProperties", "RetrieveProperties"}),
                  script_.operations());
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(c.probe, calls[i].timeoutSeconds) << calls[i].operation;
        EXPECT_NE(std::string::npos, calls[2].body.find(">group-d1<")) << calls[2].body;  // the small read
        EXPECT_EQ(c.full, calls[3].timeoutSeconds);  // the counter catalogue
        EXPECT_EQ(c.full, node_.port->getTransportTimeout());
        qdnWebServices::logoutFromDataSource(&node_);
    }
    unsetenv("QDN_TEST_TRANSPORT_TIMEOUT");
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A probe or connection counts as answered only when none of its calls timed out: a Login
// that was answered before a property read timed out holds the data source like a silent
// server, and a probe of that kind doubles the hold. A Login that times out starts the hold
// only, not the login pause.
TEST_F(SessionTest, AnAnsweredLoginBeforeATimeOutDoesNotEndTheHold) {
    const FakeAnswer timesOut = FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out");
    struct Case {
        const char* name;
        const char* hangs;  // the operation that times out
        int heldBefore;     // the hold's length before; 0: not held, an ordinary connection
        int heldAfter;
        std::vector<std::string> operations;
        const char* trace;
    } cases[] = {
        {"a connection whose catalogue read times out", "RetrieveProperties", 0, 30,
         {"RetrieveServiceContent", "Login", "RetrieveProperties"}, "did not answer within 300 seconds; it is held"},
        {"a probe whose property read times out", "RetrieveProperties", 30, 60,
         {"RetrieveServiceContent", "Login", "RetrieveProperties"}, "did not answer within 15 seconds; it is held"},
        {"a probe held for 2 min", "RetrieveProperties", 120, 120,
         {"RetrieveServiceContent", "Login", "RetrieveProperties"}, "and probed in 120 seconds"},
        {"a connection whose Login times out", "Login", 0, 30, {"RetrieveServiceContent", "Login"},
         "Login to data source vc1.example timed out"},
        {"a probe whose Login times out", "Login", 60, 120, {"RetrieveServiceContent", "Login"},
         "Login to data source vc1.example timed out"},
    };
    qdnWebServices::setSessionClockForTesting(fakeClock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeNow = 5000;
        node_.hold = RetryPause{c.heldBefore, c.heldBefore != 0 ? fakeNow : 0};
        node_.loginPause = RetryPause();
        FakeSoapScript hanging;
        hanging.install();
        answerASession(hanging);
        hanging.always(c.hangs, timesOut);
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_FALSE(c.heldBefore != 0 ? qdnWebServices::probeDataSource(&node_)
                                       : qdnWebServices::connectToDataSource(&node_));
        EXPECT_TRUE(loggedOut());
        EXPECT_EQ(c.operations, hanging.operations());  // no Logout over the dead connection
        EXPECT_EQ(c.heldAfter, node_.hold.length);
        EXPECT_EQ(fakeNow + c.heldAfter, node_.hold.until);
        EXPECT_EQ(0, node_.loginPause.length);
        EXPECT_EQ(1, trace.count(c.trace)) << trace.all();
        EXPECT_EQ(0, trace.count("answers again")) << trace.all();
        EXPECT_EQ(0, trace.count("Login attempt failed")) << trace.all();
        hanging.uninstall();
    }
    node_.hold = RetryPause();
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// Only the server's own answer to a Login ends a hold: the Login accepted, or its credentials
// refused (InvalidLogin), after which the login pause takes over. A Login that meets a reset,
// a TLS failure, an HTTP error or another fault (a server still starting) got no verdict on
// the credentials: a probe keeps the hold at its length, and the next probe comes after it;
// an ordinary connection starts no login pause.
TEST_F(SessionTest, OnlyTheServersAnswerToALoginEndsTheHold) {
    struct Case {
        const char* name;
        FakeAnswer login;
        int heldBefore;  // 0: an ordinary connection
        int heldAfter;
        int loginPause;
    } cases[] = {
        {"accepted", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")), 60, 0, 0},
        {"wrong password", FakeAnswer::raw(500, vitest::fixture("Login-wrong-password.vc.response.xml")), 60, 0, 30},
        {"connection reset", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset by peer"), 60, 60, 0},
        {"TLS failure", FakeAnswer::error(CLIENT_SSLCHANNEL_ERROR, "handshake failed"), 60, 60, 0},
        {"HTTP 503", FakeAnswer::raw(503, "<html>Service Unavailable</html>"), 60, 60, 0},
        {"HTTP 500 without a fault", FakeAnswer::raw(500, "<html>Internal Server Error</html>"), 120, 120, 0},
        {"another fault while the server starts", FakeAnswer::fault("RuntimeFault", "service not ready"), 60, 60, 0},
        {"another fault, not held", FakeAnswer::fault("RuntimeFault", "service not ready"), 0, 0, 0},
        {"wrong password, not held", FakeAnswer::fault("InvalidLogin", "Cannot complete login"), 0, 0, 30},
        {"connection reset, not held", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"), 0, 0, 0},
        {"HTTP 503, not held", FakeAnswer::raw(503, "<html/>"), 0, 0, 0},
    };
    qdnWebServices::setSessionClockForTesting(fakeClock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeNow = 7000;
        qdnWebServices::logoutFromDataSource(&node_);
        node_.hold = RetryPause{c.heldBefore, c.heldBefore != 0 ? fakeNow : 0};
        node_.loginPause = RetryPause();
        script_.always("Login", c.login);
        vitest::TraceCapture trace(TRC1_ERROR);
        const bool connected = c.heldBefore != 0 ? qdnWebServices::probeDataSource(&node_)
                                                 : qdnWebServices::connectToDataSource(&node_);
        EXPECT_EQ(c.heldAfter == 0 && c.loginPause == 0 && c.heldBefore != 0, connected);
        EXPECT_EQ(c.heldAfter, node_.hold.length);
        if (c.heldAfter != 0) {
            EXPECT_EQ(fakeNow + c.heldAfter, node_.hold.until);  // the next probe after the same length
        }
        EXPECT_EQ(c.loginPause, node_.loginPause.length);
        EXPECT_EQ(c.heldBefore != 0 && c.heldAfter == 0 ? 1 : 0, trace.count("answers again; it is no longer held"))
            << trace.all();
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// A server that answers the probe but hangs on other work: the hold's length is remembered
// after the probe ends it, and a time-out within ten minutes of that end doubles it, however
// many calls were answered in between, up to 2 min. Only ten minutes of answered calls
// after a hold start the next one at 30 s again.
TEST_F(SessionTest, ATimeOutSoonAfterAHoldDoublesItsLength) {
    enum Caller { WORK_ANSWERED, WORK_TIMES_OUT, PROBE };
    struct Step {
        long at;  // session clock, seconds
        Caller caller;
        int hold;  // the hold's length afterwards; 0: not held
    } steps[] = {
        {0, WORK_TIMES_OUT, 30},   {30, PROBE, 0},
        {35, WORK_ANSWERED, 0},    // answered just before the one that hangs: no matter
        {36, WORK_TIMES_OUT, 60},  {96, PROBE, 0},
        {100, WORK_TIMES_OUT, 120}, {220, PROBE, 0},
        {819, WORK_TIMES_OUT, 120},  // within ten minutes of the hold's end: still the longest
        {939, PROBE, 0},
        {1000, WORK_ANSWERED, 0},  {1539, WORK_TIMES_OUT, 30},  // ten minutes answered: forgotten
    };
    qdnWebServices::setSessionClockForTesting(fakeClock);
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at));
        fakeNow = step.at;
        script_.always("RetrieveProperties", catalogue());
        if (step.caller == PROBE) {
            EXPECT_TRUE(qdnWebServices::probeDataSource(&node_));
        } else {
            ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
            if (step.caller == WORK_TIMES_OUT)
                script_.always("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"));
            try {
                delete qdnWebServices::getObjectProperties(node_.port, node_.propCollector, &host, paths, 1);
            } catch (const AxisException&) {
            }
            qdnWebServices::logoutFromDataSource(&node_);
        }
        EXPECT_EQ(step.hold, node_.hold.length);
        if (step.hold != 0) {
            EXPECT_EQ(step.at + step.hold, node_.hold.until);
        }
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// The stub tells the session when each call goes out and ends, answered or not, so that a
// thread without the connection lock sees how long the call in progress has run.
TEST_F(SessionTest, TheCallInProgressIsSeenWhileItRuns) {
    qdnWebServices::setSessionClockForTesting(fakeClock);
    fakeNow = 500;
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ(-1, qdnWebServices::callRunningForMs(&node_));
    std::vector<long long> seen;
    script_.whileAnswering([&](const std::string&) {
        fakeNow += 25;
        seen.push_back(qdnWebServices::callRunningForMs(&node_));
    });
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    for (const FakeAnswer& answer : {FakeAnswer::fault("SystemError", "busy"),
                                     FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out")}) {
        script_.always("RetrieveProperties", answer);
        EXPECT_THROW(delete qdnWebServices::getObjectProperties(node_.port, node_.propCollector, &host, paths, 1),
                     AxisException);
        EXPECT_EQ(-1, qdnWebServices::callRunningForMs(&node_));
    }
    EXPECT_EQ((std::vector<long long>{25000, 25000}), seen);  // milliseconds
    script_.whileAnswering(nullptr);
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// On the real clock the call in progress is measured in milliseconds: one that has run a
// fraction of a second has run that fraction, not none or a whole second because it crossed
// a second's boundary.
TEST_F(SessionTest, TheCallInProgressIsMeasuredInMilliseconds) {
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    std::vector<long long> seen;
    script_.whileAnswering([&](const std::string&) {
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            seen.push_back(qdnWebServices::callRunningForMs(&node_));
        }
    });
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    script_.always("RetrieveProperties", FakeAnswer::fault("SystemError", "busy"));
    EXPECT_THROW(delete qdnWebServices::getObjectProperties(node_.port, node_.propCollector, &host, paths, 1),
                 AxisException);
    script_.whileAnswering(nullptr);
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_GE(seen[i], 120LL * static_cast<long long>(i + 1)) << i;
        EXPECT_LT(seen[i], 120LL * static_cast<long long>(i + 1) + 900) << i;
        if (i > 0) {
            EXPECT_GT(seen[i], seen[i - 1]) << i;
        }
    }
}

// A call of a logged-in session that times out holds the data source as soon as its stub is
// let go: by the worker's logout, or by the next connect, which finds the broken stub. The
// probe after the hold ends it, and its session serves the next connect.
TEST_F(SessionTest, ATimeOutInASessionHoldsTheDataSource) {
    qdnWebServices::setSessionClockForTesting(fakeClock);
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    for (const bool workerLogsOut : {true, false}) {
        SCOPED_TRACE(workerLogsOut ? "the worker logs out" : "the next connect finds the broken stub");
        fakeNow = workerLogsOut ? 10000 : 20000;  // the first hold long forgotten
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
        script_.always("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"));
        EXPECT_THROW(delete qdnWebServices::getObjectProperties(node_.port, node_.propCollector, &host, paths, 1),
                     AxisException);
        vitest::TraceCapture trace(TRC1_ERROR);
        if (workerLogsOut) qdnWebServices::logoutFromDataSource(&node_);
        script_.clearRequests();
        script_.always("RetrieveProperties", catalogue());
        EXPECT_FALSE(qdnWebServices::connectToDataSource(&node_));
        EXPECT_TRUE(script_.requests().empty());  // not even a Logout over the dead connection
        EXPECT_TRUE(loggedOut());
        EXPECT_EQ(1, trace.count("data source vc1.example did not answer within 300 seconds; it is held, and probed in "
                                 "30 seconds"))
            << trace.all();

        fakeNow += 30;
        EXPECT_TRUE(qdnWebServices::probeDataSource(&node_));
        EXPECT_EQ(1, trace.count("data source vc1.example answers again; it is no longer held"));
        script_.clearRequests();
        EXPECT_TRUE(qdnWebServices::connectToDataSource(&node_));
        EXPECT_TRUE(script_.requests().empty());
        qdnWebServices::logoutFromDataSource(&node_);
    }
    qdnWebServices::setSessionClockForTesting(nullptr);
}

// Tests of hung servers shorten the call time-out; nothing else may.
TEST_F(SessionTest, TransportTimeOutTestSetting) {
    struct Case {
        const char* value;  // null: unset
        long seconds;
    } cases[] = {{nullptr, 300}, {"3", 3}, {"300", 300}, {"0", 300}, {"-2", 300}, {"301", 300}, {"3s", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("QDN_TEST_TRANSPORT_TIMEOUT", c.value, 1);
        else
            unsetenv("QDN_TEST_TRANSPORT_TIMEOUT");
        std::unique_ptr<ViApiStub> port(qdnWebServices::createDataSourcePort("vc1.example", 0));
        ASSERT_TRUE(port);
        EXPECT_EQ(c.seconds, port->getTransportTimeout());
    }
    unsetenv("QDN_TEST_TRANSPORT_TIMEOUT");
}

TEST_F(SessionTest, LogoutFreesTheSessionAndKeepsTheRest) {
    auto* spec = new PropertyFilterSpec_Array;
    node_.inventorySpec = spec;

    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* trace;
    } cases[] = {
        {"logout accepted", FakeAnswer::returning("Logout", ""), nullptr},
        {"logout refused", FakeAnswer::fault("NotAuthenticated"), "Axis exception: NotAuthenticated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
        ASSERT_TRUE(node_.perfCounters && node_.counterLookupMap && node_.counterSets[4]);
        node_.dsType = 1;
        script_.always("Logout", c.answer);
        vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW);
        EXPECT_EQ(0, qdnWebServices::logoutFromDataSource(&node_));
        EXPECT_NE(std::string::npos, script_.last("Logout").body.find("<_this type=\"SessionManager\">SessionManager</_this>"));
        EXPECT_EQ(1, trace.count("logoff was successful"));
        if (c.trace) {
            EXPECT_EQ(1, trace.count(c.trace));
        }
        EXPECT_TRUE(loggedOut());
        EXPECT_FALSE(node_.propCollector || node_.perfManager || node_.perfCounters || node_.counterLookupMap);
        for (PerfCounterInfo_Array* set : node_.counterSets) EXPECT_FALSE(set);
        EXPECT_EQ(spec, node_.inventorySpec);
        EXPECT_EQ(1, node_.dsType);
    }
    delete node_.inventorySpec;
    node_.inventorySpec = nullptr;
}

TEST_F(SessionTest, ASessionTheServerForgotIsLoggedInAgain) {
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    script_.always("RetrieveProperties",
                   FakeAnswer::raw(200, vitest::fixture("RetrieveProperties-HostSystem-summary-no-session.vc.response.xml")));
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW);
    EXPECT_THROW(delete qdnWebServices::getObjectProperties(node_.port, node_.propCollector, &host, paths, 1),
                 SoapFaultException);
    script_.clearRequests();
    script_.always("RetrieveProperties", catalogue());
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ((std::vector<std::string>{"RetrieveServiceContent", "Login", "RetrieveProperties"}), script_.operations());
    EXPECT_EQ(1, trace.count("session with data source vc1.example is no longer authenticated"));
}

}  // namespace
