// The VI stub over the fake transport: the request element of every operation, and what
// each kind of answer (fault, HTTP status, transport failure, garbage) becomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"

namespace {

// Each test gets its own derived-type map, fake script and stub. The map is filled and the script
// installed before the stub is built, because the stub is given the map's address. SetSecure is
// applied once here, so every request from stub_ carries the key database, stash, label and TLS
// setting that SettingsReachTheTransport reads back.
class StubTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerDerivedTypes(map_);
        script_.install();
        stub_ = std::make_unique<ViApiStub>("https://vc.example/sdk", APTHTTPS, &map_);
        stub_->SetSecure("/etc/keys.pem", "/etc/keys.sth", "label", "NONE", "05", "DFLT", nullptr);
    }

    std::string lastBody() { return vitest::bodyOf(script_.requests().back().body); }

    DerivedTypeMap map_;
    FakeSoapScript script_;
    std::unique_ptr<ViApiStub> stub_;
    // self_ and vm_ are handed to every case lambda, so operations on the property collector or on
    // a virtual machine share one reference.
    ManagedObjectReference self_{"PropertyCollector", "propertyCollector"};
    ManagedObjectReference vm_{"VirtualMachine", "vm-1"};
};

// Builds a one-filter spec shaped like an inventory walk: HostSystem summary properties, starting
// at Folder group-d1. Its Folder traversal over childEntity names the traversal again in its own
// select set, so the walk recurses through nested folders. The caller owns the returned array.
PropertyFilterSpec_Array* inventoryLikeSpec() {
    auto* traversal = new TraversalSpec;
    traversal->name = strdup("folderTraversalSpec");
    traversal->type = strdup("Folder");
    traversal->path = strdup("childEntity");
    // The back-reference is a plain SelectionSpec carrying only the name. The expected XML shows
    // it written without an xsi:type, while the enclosing TraversalSpec gets
    // xsi:type="TraversalSpec".
    auto* back = new SelectionSpec;
    back->name = strdup("folderTraversalSpec");
    traversal->selectSet.addElement(back);

    auto* property = new PropertySpec;
    property->type = strdup("HostSystem");
    property->pathSet.addElement(strdup("summary"));
    property->pathSet.addElement(strdup("summary.config"));
    auto* object = new ObjectSpec;
    object->obj = new ManagedObjectReference("Folder", "group-d1");
    object->selectSet.addElement(traversal);
    auto* filter = new PropertyFilterSpec;
    filter->propSet.addElement(property);
    filter->objectSet.addElement(object);
    auto* specs = new PropertyFilterSpec_Array;
    specs->addElement(filter);
    return specs;
}

// Each case calls one operation and compares the operation element of the recorded request with
// exact text. This pins down element order, the namespace, the attribute form of _this, omitted
// optionals and XML escaping.
TEST_F(StubTest, RequestElementOfEachOperation) {
    struct Case {
        const char* operation;
        std::function<void(ViApiStub&, ManagedObjectReference&, ManagedObjectReference&)> call;
        const char* expected;
    } cases[] = {
        {"RetrieveServiceContent", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference root("ServiceInstance", "ServiceInstance");
             delete s.RetrieveServiceContent(&root);
         },
         "<RetrieveServiceContent xmlns=\"urn:vim2\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
         "</RetrieveServiceContent>"},
        {"Login", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference manager("SessionManager", "SessionManager");
             // The password holds all five XML special characters, and the expected body shows
             // each one escaped (&amp; &lt; &gt; &quot; &apos;). The backslash in the user name
             // passes through unchanged.
             delete s.Login(&manager, "dom\\user", "p&<>\"'w", nullptr);
         },
         "<Login xmlns=\"urn:vim2\"><_this type=\"SessionManager\">SessionManager</_this><userName>dom\\user"
         "</userName><password>p&amp;&lt;&gt;&quot;&apos;w</password></Login>"},
        {"Logout", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference manager("SessionManager", "ha-sessionmgr");
             s.Logout(&manager);
         },
         "<Logout xmlns=\"urn:vim2\"><_this type=\"SessionManager\">ha-sessionmgr</_this></Logout>"},
        {"RetrieveProperties", [](ViApiStub& s, ManagedObjectReference& self, auto&) {
             std::unique_ptr<PropertyFilterSpec_Array> specs(inventoryLikeSpec());
             delete s.RetrieveProperties(&self, specs.get());
         },
         "<RetrieveProperties xmlns=\"urn:vim2\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
         "<specSet><propSet><type>HostSystem</type><pathSet>summary</pathSet><pathSet>summary.config</pathSet>"
         "</propSet><objectSet><obj type=\"Folder\">group-d1</obj><selectSet xsi:type=\"TraversalSpec\">"
         "<name>folderTraversalSpec</name><type>Folder</type><path>childEntity</path><selectSet>"
         "<name>folderTraversalSpec</name></selectSet></selectSet></objectSet></specSet></RetrieveProperties>"},
        {"QueryPerfProviderSummary", [](ViApiStub& s, auto&, ManagedObjectReference& vm) {
             ManagedObjectReference perf("PerformanceManager", "PerfMgr");
             delete s.QueryPerfProviderSummary(&perf, &vm);
         },
         "<QueryPerfProviderSummary xmlns=\"urn:vim2\"><_this type=\"PerformanceManager\">PerfMgr</_this>"
         "<entity type=\"VirtualMachine\">vm-1</entity></QueryPerfProviderSummary>"},
        {"QueryAvailablePerfMetric", [](ViApiStub& s, auto&, ManagedObjectReference& vm) {
             ManagedObjectReference perf("PerformanceManager", "PerfMgr");
             int interval = 20;
             // The two null arguments are left out of the request entirely; only intervalId
             // follows entity.
             delete s.QueryAvailablePerfMetric(&perf, &vm, nullptr, nullptr, &interval);
         },
         "<QueryAvailablePerfMetric xmlns=\"urn:vim2\"><_this type=\"PerformanceManager\">PerfMgr</_this>"
         "<entity type=\"VirtualMachine\">vm-1</entity><intervalId>20</intervalId></QueryAvailablePerfMetric>"},
        {"QueryPerf", [](ViApiStub& s, auto&, ManagedObjectReference& vm) {
             ManagedObjectReference perf("PerformanceManager", "PerfMgr");
             // The fields are set in a different order from the one expected on the wire (entity,
             // maxSample, metricId, intervalId, format), so the serializer fixes element order,
             // not the order of assignment. The empty instance string still yields an empty
             // instance element.
             auto* spec = new PerfQuerySpec;
             spec->entity = new ManagedObjectReference(vm);
             spec->format = strdup("normal");
             spec->intervalId = 20;
             spec->maxSample = 15;
             auto* id = new PerfMetricId;
             id->counterId = 6;
             id->instance = strdup("");
             spec->metricId.addElement(id);
             PerfQuerySpec_Array specs;
             specs.addElement(spec);
             delete s.QueryPerf(&perf, &specs);
         },
         "<QueryPerf xmlns=\"urn:vim2\"><_this type=\"PerformanceManager\">PerfMgr</_this><querySpec>"
         "<entity type=\"VirtualMachine\">vm-1</entity><maxSample>15</maxSample><metricId><counterId>6</counterId>"
         "<instance></instance></metricId><intervalId>20</intervalId><format>normal</format></querySpec></QueryPerf>"},
        {"CreateCollectorForEvents", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference events("EventManager", "EventManager");
             EventFilterSpec filter;
             filter.time = new EventFilterSpecByTime;
             // The fields follow the struct tm layout, as the expected text bears out: seconds 3,
             // minutes 5, hour 8, day 1, month index 2 (March), and 110 years since 1900 (2010).
             // Together they give 2010-03-01T08:05:03Z.
             filter.time->beginTime = xsd__dateTime{3, 5, 8, 1, 2, 110, 0, 0, 0, 0, nullptr};
             filter.disableFullMessage = false;
             delete s.CreateCollectorForEvents(&events, &filter);
         },
         "<CreateCollectorForEvents xmlns=\"urn:vim2\"><_this type=\"EventManager\">EventManager</_this><filter>"
         "<time><beginTime>2010-03-01T08:05:03Z</beginTime></time><disableFullMessage>false</disableFullMessage>"
         "</filter></CreateCollectorForEvents>"},
        {"CurrentTime", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference root("ServiceInstance", "ServiceInstance");
             delete s.CurrentTime(&root);
         },
         "<CurrentTime xmlns=\"urn:vim2\"><_this type=\"ServiceInstance\">ServiceInstance</_this></CurrentTime>"},
        {"SetCollectorPageSize", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference collector("EventHistoryCollector", "session[1]2");
             s.SetCollectorPageSize(&collector, 100);
         },
         "<SetCollectorPageSize xmlns=\"urn:vim2\"><_this type=\"EventHistoryCollector\">session[1]2</_this>"
         "<maxCount>100</maxCount></SetCollectorPageSize>"},
        {"RewindCollector", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference collector("EventHistoryCollector", "session[1]2");
             s.RewindCollector(&collector);
         },
         "<RewindCollector xmlns=\"urn:vim2\"><_this type=\"EventHistoryCollector\">session[1]2</_this>"
         "</RewindCollector>"},
        {"ReadNextEvents", [](ViApiStub& s, auto&, auto&) {
             ManagedObjectReference collector("EventHistoryCollector", "session[1]2");
             delete s.ReadNextEvents(&collector, 100);
         },
         "<ReadNextEvents xmlns=\"urn:vim2\"><_this type=\"EventHistoryCollector\">session[1]2</_this>"
         "<maxCount>100</maxCount></ReadNextEvents>"},
        {"DestroyCollector", [](ViApiStub& s, auto&, auto&) {
             // The angle brackets in the reference value must come out escaped as &lt; and &gt;
             // inside _this.
             ManagedObjectReference collector("EventHistoryCollector", "c<1>");
             s.DestroyCollector(&collector);
         },
         "<DestroyCollector xmlns=\"urn:vim2\"><_this type=\"EventHistoryCollector\">c&lt;1&gt;</_this>"
         "</DestroyCollector>"},
        {"PowerOnVM_Task", [](ViApiStub& s, auto&, ManagedObjectReference& vm) { delete s.PowerOnVM_Task(&vm, nullptr); },
         "<PowerOnVM_Task xmlns=\"urn:vim2\"><_this type=\"VirtualMachine\">vm-1</_this></PowerOnVM_Task>"},
        {"PowerOffVM_Task", [](ViApiStub& s, auto&, ManagedObjectReference& vm) { delete s.PowerOffVM_Task(&vm); },
         "<PowerOffVM_Task xmlns=\"urn:vim2\"><_this type=\"VirtualMachine\">vm-1</_this></PowerOffVM_Task>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Each operation is answered with an empty return of its own name, so result parsing
        // succeeds and only the request side is tested. The endpoint and the https flag are
        // checked for every operation as well.
        script_.always(c.operation, FakeAnswer::returning(c.operation, ""));
        c.call(*stub_, self_, vm_);
        FakeRequest request = script_.last(c.operation);
        EXPECT_EQ(c.expected, vitest::bodyOf(request.body));
        EXPECT_EQ("https://vc.example/sdk", request.endpoint);
        EXPECT_TRUE(request.https);
    }
}

// With session keeping on, the cookie set by the Login answer must be stored and sent with the
// next call; the first request carries none.
TEST_F(StubTest, SessionCookieIsKeptAndSent) {
    stub_->setMaintainSession(true);
    script_.on("Login", FakeAnswer::returning("Login", "<returnval><key>k</key></returnval>")
                            .withCookie("vmware_soap_session=\"52abc\"; Path=/; HttpOnly"));
    script_.on("Logout", FakeAnswer::returning("Logout", ""));
    ManagedObjectReference manager("SessionManager", "SessionManager");
    delete stub_->Login(&manager, "u", "p", nullptr);
    stub_->Logout(&manager);
    auto requests = script_.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("", requests[0].cookie);
    // Only the name=value pair is sent back, with its quotes kept; the Path and HttpOnly
    // attributes of the Set-Cookie text are dropped.
    EXPECT_EQ("vmware_soap_session=\"52abc\"", requests[1].cookie);

    // Without session keeping nothing is stored or sent.
    ViApiStub plain("https://vc.example/sdk", APTHTTPS, &map_);
    // plain never had session keeping turned on, so whatever its Login answer holds, its Logout
    // must carry no cookie.
    delete plain.Login(&manager, "u", "p", nullptr);
    plain.Logout(&manager);
    EXPECT_EQ("", script_.requests().back().cookie);
}

// The timeout set on the stub and the secure parameters given in SetUp must travel with each
// request the transport receives.
TEST_F(StubTest, SettingsReachTheTransport) {
    stub_->setTransportTimeout(300);
    script_.on("Logout", FakeAnswer::returning("Logout", ""));
    ManagedObjectReference manager("SessionManager", "SessionManager");
    stub_->Logout(&manager);
    FakeRequest request = script_.last("Logout");
    EXPECT_EQ(300, request.timeoutSeconds);
    ASSERT_TRUE(request.secure);
    EXPECT_EQ("/etc/keys.pem", request.secureParameters.keyDbPath);
    EXPECT_EQ("/etc/keys.sth", request.secureParameters.stashPath);
    EXPECT_EQ("label", request.secureParameters.certLabel);
    EXPECT_EQ("DFLT", request.secureParameters.tlsSpec);
}

// A failure in transport also breaks the stub: a hung or dead server must cost one failed
// call, so every later call fails at once without reaching the transport.
TEST_F(StubTest, FailuresBecomeDistinctExceptions) {
    // Each case gives an answer, the exception code it must become, whether that exception is a
    // SoapFaultException, a piece of its what() text, and whether the stub is left with a broken
    // transport. An HTTP 500 with a non-fault body is still a service fault naming the status. By
    // contrast, 302 and 404 are HTTP status errors that break the transport, as do unreadable
    // bodies and transport errors.
    struct Case {
        const char* name;
        FakeAnswer answer;
        int code;
        bool fault;
        const char* text;  // part of what()
        bool breaksTransport;
    } cases[] = {
        {"fault with text", FakeAnswer::fault("InvalidLogin", "Login failure"), AXISC_SERVICE_THROWN_EXCEPTION, true,
         "Login failure", false},
        {"fault without text", FakeAnswer::fault("NotAuthenticated"), AXISC_SERVICE_THROWN_EXCEPTION, true,
         "NotAuthenticated", false},
        {"fault with HTTP 200", FakeAnswer::raw(200, FakeAnswer::fault("InvalidArgument").body),
         AXISC_SERVICE_THROWN_EXCEPTION, true, "InvalidArgument", false},
        {"HTTP 500 without fault", FakeAnswer::raw(500, "<html>oops</html>"), AXISC_SERVICE_THROWN_EXCEPTION, true,
         "HTTP status 500", false},
        {"redirect", FakeAnswer::raw(302, ""), CLIENT_HTTP_STATUS_ERROR, false, "HTTP status 302", true},
        {"not found", FakeAnswer::raw(404, "nope"), CLIENT_HTTP_STATUS_ERROR, false, "HTTP status 404", true},
        {"not XML", FakeAnswer::raw(200, "<<<"), CLIENT_UNREADABLE_ANSWER, false, "unreadable", true},
        {"not an envelope", FakeAnswer::raw(200, "<a><b/></a>"), CLIENT_UNREADABLE_ANSWER, false, "not a SOAP envelope", true},
        {"empty body element", FakeAnswer::raw(200, FakeAnswer::envelope("")), CLIENT_UNREADABLE_ANSWER, false, "empty", true},
        {"time-out", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), CLIENT_TRANSPORT_TIMEOUT, false,
         "timed out", true},
        {"TLS", FakeAnswer::error(CLIENT_SSLCHANNEL_ERROR, "bad certificate"), CLIENT_SSLCHANNEL_ERROR, false,
         "bad certificate", true},
        {"refused", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "refused"), CLIENT_TRANSPORT_EXCEPTION, false,
         "refused", true},
    };
    ManagedObjectReference root("ServiceInstance", "ServiceInstance");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stub per case keeps one case's broken transport or lost session out of the next.
        // The script's answer and request log are reset too, so the count at the end covers only
        // this case.
        ViApiStub stub("https://vc.example/sdk", APTHTTPS, &map_);
        script_.always("RetrieveServiceContent", c.answer);
        script_.clearRequests();
        try {
            delete stub.RetrieveServiceContent(&root);
            ADD_FAILURE() << "no exception";
        } catch (const AxisException& e) {
            EXPECT_EQ(c.code, e.getExceptionCode());
            EXPECT_EQ(c.fault, dynamic_cast<const SoapFaultException*>(&e) != nullptr);
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
        EXPECT_EQ(c.breaksTransport, stub.transportBroken());
        // The session counts as lost when the transport breaks or when the answer carries a
        // NotAuthenticated fault; other faults leave it intact.
        EXPECT_EQ(c.breaksTransport || c.answer.body.find("NotAuthenticated") != std::string::npos, stub.sessionLost());
        // The second call shows the lasting effect. After a breaking failure it throws
        // CLIENT_TRANSPORT_EXCEPTION, whatever the first code was. After a fault it simply gets
        // the same scripted answer again.
        try {
            delete stub.RetrieveServiceContent(&root);
            ADD_FAILURE() << "no exception";
        } catch (const AxisException& e) {
            if (c.breaksTransport) {
                EXPECT_EQ(CLIENT_TRANSPORT_EXCEPTION, e.getExceptionCode());
            }
        }
        // For example, the time-out case reaches the transport once, because the second call fails
        // inside the stub; the fault cases reach it twice.
        EXPECT_EQ(c.breaksTransport ? 1 : 2, script_.count("RetrieveServiceContent"));
    }
}



// failCall(2, ...) turns only the second Logout into a NotAuthenticated fault; the first and third
// get the normal empty answer.
TEST_F(StubTest, FaultOnTheKthCall) {
    script_.always("Logout", FakeAnswer::returning("Logout", ""));
    script_.failCall(2, FakeAnswer::fault("NotAuthenticated"));
    ManagedObjectReference manager("SessionManager", "SessionManager");
    stub_->Logout(&manager);
    EXPECT_FALSE(stub_->sessionLost());
    // The fault marks the session lost but does not break the transport, so the third Logout still
    // goes out and succeeds, giving three recorded calls.
    EXPECT_THROW(stub_->Logout(&manager), SoapFaultException);
    EXPECT_TRUE(stub_->sessionLost());
    stub_->Logout(&manager);
    EXPECT_EQ(3, script_.count("Logout"));
}

// An http URL paired with the HTTPS protocol is refused as a configuration error before any
// request is made, so the script records no call.
TEST_F(StubTest, EndpointAndProtocolMustAgree) {
    ViApiStub mismatched("http://vc.example/sdk", APTHTTPS, &map_);
    ManagedObjectReference root("ServiceInstance", "ServiceInstance");
    try {
        delete mismatched.RetrieveServiceContent(&root);
        FAIL() << "no exception";
    } catch (const AxisException& e) {
        EXPECT_EQ(CLIENT_CONFIGURATION_ERROR, e.getExceptionCode());
    }
    EXPECT_EQ(0, script_.count("RetrieveServiceContent"));
}

TEST_F(StubTest, ClientLogHasOneLinePerCallAndNoSecrets) {
    // mkdtemp replaces the trailing XXXXXX in place, so directory then names the directory it
    // created.
    char directory[] = "/tmp/axislogXXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    AxisCPPConfigDefaults defaults;
    defaults.setAxisHome(directory);
    defaults.setClientLog("axisclient.log");
    // apply points the client log at axisclient.log under the new home, so each stub call from
    // here on writes to that file.
    defaults.apply();

    stub_->setMaintainSession(true);
    script_.on("Login", FakeAnswer::returning("Login", "<returnval><key>k</key></returnval>")
                            .withCookie("vmware_soap_session=SECRETCOOKIE; Path=/"));
    script_.on("Logout", FakeAnswer::fault("NotAuthenticated"));
    ManagedObjectReference manager("SessionManager", "SessionManager");
    delete stub_->Login(&manager, "alice", "TopSecretPassword", nullptr);
    // The fault answer shows up in the log as status 500 with the fault name, as the expectations
    // below check.
    EXPECT_THROW(stub_->Logout(&manager), SoapFaultException);

    const std::string path = std::string(directory) + "/axisclient.log";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Resetting the log path stops further calls from logging to this file before it and its
    // directory are removed.
    axisclientlog::setPath("");
    std::remove(path.c_str());
    rmdir(directory);

    const std::string log = text.str();
    // Two calls must give exactly two newline characters, one line each. Neither the password nor
    // the session cookie value may appear anywhere in the log.
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n'));
    EXPECT_NE(std::string::npos, log.find(" Login https://vc.example/sdk status=200 fault=- duration="));
    EXPECT_NE(std::string::npos, log.find(" Logout https://vc.example/sdk status=500 fault=NotAuthenticated"));
    EXPECT_EQ(std::string::npos, log.find("TopSecretPassword"));
    EXPECT_EQ(std::string::npos, log.find("SECRETCOOKIE"));
}

}  // namespace
