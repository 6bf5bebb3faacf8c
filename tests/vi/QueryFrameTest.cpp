// The query frame over the fake VI transport: the argument check, the connection step, and
// what each kind of failure in a body leaves (records, session, what the caller receives);
// and the counter catalogue whose failed read fails the login.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/MetricRecord.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypeRegistry.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

// Goes up and down with every Record built and destroyed, so a test can check that a query frame
// deleted the records of a body it abandoned.
int liveRecords = 0;

class Record : public MetricRecord {
public:
    Record() { liveRecords++; }
    ~Record() override { liveRecords--; }
    char** toArray() override { return newAttributeRow(1); }
};

class QueryFrame : public ::testing::Test {
protected:
    // A performance manager whose perfCounter array is empty; in the CounterCatalogue test an
    // empty catalogue still lets the login succeed, so this answer lets connectToDataSource
    // complete.
    static FakeAnswer emptyCatalogue() {
        return FakeAnswer::returning("RetrieveProperties",
                                     "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>"
                                     "perfCounter</name><val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet>"
                                     "</returnval>");
    }

    // The answers are scripted before the script is installed, so the first request already sees
    // them.
    void SetUp() override {
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties", emptyCatalogue());
        script.install();
        registerDerivedTypes(qdnWebServices::derivedTypeMap);  // the fault classes of a missingSet
        node.host = "vc.example.com";
        node.userId = "alice";
        node.password = "s3cret";
    }
    // Logs the node out after every test so that no session is carried from one test into the
    // next.
    void TearDown() override { qdnWebServices::logoutFromDataSource(&node); }

    FakeSoapScript script;
    DataSourceNode node;
    // Passed as the server reference of subnode queries; FailuresInTheBody decides with it whether
    // a gone object is the query's own server.
    ManagedObjectReference host{"HostSystem", "host-21"};
};

}  // namespace

// Each row sets which arguments are present and which check applies; a row with a trace must stop
// before the body and without connecting, while the last row, with a host and no name under
// CHECK_SERVER_REFERENCE, shows that check does not look at the name.
TEST_F(QueryFrame, ArgumentCheckStopsBeforeConnecting) {
    struct Case {
        SubnodeArgumentCheck check;
        bool withHost, withName;
        const char* trace;  // null: the body runs
    } cases[] = {
        {CHECK_REFERENCE, false, true, "managed object reference was NULL. Cannot perform query"},
        {CHECK_SERVER_REFERENCE, false, true, "server managed object reference was NULL. Cannot perform query"},
        {CHECK_SERVER_REFERENCE_AND_NAME, true, false, "server managed object reference was NULL. Cannot perform query"},
        {CHECK_SERVER_REFERENCE, true, false, nullptr},
    };
    for (const Case& c : cases) {
        vitest::TraceCapture trace(TRC1_ERROR);
        bool ran = false;
        QueryOutcome outcome = QueryOutcome::Nothing;
        MetricRecord* head =
            qdnWebServices::runSubnodeQuery(&node, c.withHost ? &host : nullptr, c.withName ? "esx01" : nullptr,
                                            c.check, &outcome, [&](MetricList& list) {
                                                ran = true;
                                                list.append(new Record());
                                            });
        // The body runs exactly when no argument error is expected, and a body that appended a
        // record gives Rows, a refused call Failed.
        EXPECT_EQ(ran, c.trace == nullptr);
        EXPECT_EQ(outcome, c.trace == nullptr ? QueryOutcome::Rows : QueryOutcome::Failed);
        if (c.trace != nullptr) {
            EXPECT_EQ(head, nullptr);
            EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        }
        // Frees whatever list the call returned, so no Record survives into the next row.
        cleanUpMetricRecords(head);
    }
    // The collector hands null contents only when their read failed.
    vitest::TraceCapture trace(TRC1_ERROR);
    QueryOutcome outcome = QueryOutcome::Nothing;
    // Null contents are refused as a failure: the body must not run (FAIL inside it), null is
    // returned and one error is traced.
    EXPECT_EQ(qdnWebServices::runDataSourceQuery(nullptr, &node, &outcome, [](MetricList&) { FAIL(); }), nullptr);
    EXPECT_EQ(outcome, QueryOutcome::Failed);
    EXPECT_EQ(trace.count("clusters was NULL. Cannot perform query"), 1);
    // No Record built in any row above is still alive.
    EXPECT_EQ(liveRecords, 0);
}

// What each failure in a body costs and how the query tells it: the query's own server gone
// means nothing is there; another object gone, or an incomplete answer, fails that query
// alone; a fault or a lost session costs the session as well; a broken connection the
// session, without a Logout sent over it.
TEST_F(QueryFrame, FailuresInTheBody) {
    // An answer in which the host is present with its name, so a follow-up read finds the server
    // there.
    const std::string hostThere =
        "<returnval><obj type=\"HostSystem\">host-21</obj><propSet><name>name</name><val xsi:type=\"xsd:string\">"
        "esx01</val></propSet></returnval>";
    // An answer in which the host is listed in missingSet with a ManagedObjectNotFound fault, so a
    // follow-up read finds the server gone, with the localized message that then shows in the
    // trace.
    const std::string hostReportedGone =
        "<returnval><obj type=\"HostSystem\">host-21</obj><missingSet><path></path><fault><fault "
        "xsi:type=\"ManagedObjectNotFound\"></fault><localizedMessage>host-21 was removed</localizedMessage></fault>"
        "</missingSet></returnval>";
    // A call of the body fails as gone, naming the object (or none); the read that looks for
    // the gone ones among the server then gets `answer`.
    auto goneFault = [&](const std::string& named, const std::string& answer) {
        // named and answer are copied into the closure because it runs long after goneFault
        // returns; the answer is scripted before the throw so the frame's follow-up read receives
        // it.
        return [&, named, answer] {
            script.always("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", answer));
            throw SoapFaultException("ServerFaultCode", "no such object", "ManagedObjectNotFound", named);
        };
    };
    // Makes the body perform a real property read over the node's own port and connection, which
    // fails with the scripted answer.
    auto readFails = [&](FakeAnswer answer) {
        return [&, answer] {
            script.always("RetrieveProperties", answer);
            const char* paths[] = {"summary"};
            delete qdnWebServices::getObjectProperties(node.port, node.propCollector, &host, paths, 1);
        };
    };
    const char* const caught = "Caught Axis exception no such object when getting data for vc.example.com";
    struct Case {
        const char* what;
        std::function<void()> fail;  // after two records were appended; empty: no failure
        QueryOutcome outcome;
        bool throwsAxis;
        int logouts;
        bool keepsSession;
        int reads;  // property reads after the failure
        std::string trace;
    } cases[] = {
        {"a normal end returns the list", nullptr, QueryOutcome::Rows, false, 0, true, 0, ""},
        {"the fault names the server: nothing is there", goneFault("host-21", hostThere), QueryOutcome::Nothing, false,
         0, true, 0, vitest::goneTrace("server", "hostRef", "host-21", "no such object")},
        {"the fault names nothing and a read finds the server gone", goneFault("", hostReportedGone),
         QueryOutcome::Nothing, false, 0, true, 1,
         vitest::goneTrace("server", "hostRef", "host-21", "host-21 was removed")},
        {"the fault names another object", goneFault("vm-7", hostThere), QueryOutcome::Failed, false, 0, true, 0,
         caught},
        {"the fault names nothing and the server is there", goneFault("", hostThere), QueryOutcome::Failed, false, 0,
         true, 1, caught},
        {"an incomplete answer", [] { throw IncompleteAnswer("no counter catalogue"); }, QueryOutcome::Failed, false, 0,
         true, 0, "No complete answer when getting data for vc.example.com: no counter catalogue"},
        {"a SOAP fault is thrown on as an AxisException and logs out",
         [] { throw SoapFaultException("ServerFaultCode", "no such object", "SystemError"); }, QueryOutcome::Failed,
         true, 1, false, 0, caught},
        {"a broken connection is thrown on and ends the session without a Logout",
         readFails(FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "no such object")), QueryOutcome::Failed, true, 0, false,
         1, caught},
        {"a failed read gives null and logs out", [] { throw ReadFailure("property read failed"); },
         QueryOutcome::Failed, false, 1, false, 0, "Caught an unknown exception when getting data for vc.example.com"},
        {"anything else gives null and logs out", [] { throw 42; }, QueryOutcome::Failed, false, 1, false, 0,
         "Caught an unknown exception when getting data for vc.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        node.hold = RetryPause();  // no hold left by a time-out of the case before
        // An earlier case may have replaced the RetrieveProperties answer, so the empty catalogue
        // is restored before logging in again.
        script.always("RetrieveProperties", emptyCatalogue());
        // Cases that cost the session leave the node logged out, so each case starts with a new
        // login.
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node));
        // Cleared after the login so the Logout and RetrieveProperties counts cover only the
        // query.
        script.clearRequests();
        vitest::TraceCapture trace(TRC1_ERROR);
        MetricRecord* head = nullptr;
        bool threwAxis = false;
        // Starts at Rows, so for every failing row the expected outcome shows that the frame
        // itself wrote the result.
        QueryOutcome outcome = QueryOutcome::Rows;
        try {
            head = qdnWebServices::runSubnodeQuery(&node, &host, "esx01", CHECK_REFERENCE, &outcome,
                                                   [&](MetricList& list) {
                                                       list.append(new Record());
                                                       list.append(new Record());
                                                       if (c.fail) c.fail();
                                                   });
        } catch (const SoapFaultException&) {
            ADD_FAILURE() << "the fault class is not kept";
        } catch (const AxisException& e) {
            threwAxis = true;
            EXPECT_STREQ(e.what(), "no such object");
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(threwAxis, c.throwsAxis);
        // A list comes back only when the outcome is Rows; otherwise both appended records were
        // deleted, as the live count on the next line shows.
        EXPECT_EQ(head != nullptr, c.outcome == QueryOutcome::Rows);
        EXPECT_EQ(liveRecords, c.outcome == QueryOutcome::Rows ? 2 : 0);
        EXPECT_EQ(script.count("Logout"), c.logouts);
        // Reads counted here are only those after the failure: the frame's look for the server
        // when the fault names nothing, and the read that readFails sends itself.
        EXPECT_EQ(script.count("RetrieveProperties"), c.reads);
        EXPECT_EQ(node.userSession != nullptr, c.keepsSession);
        if (!c.trace.empty()) {
            EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        }
        cleanUpMetricRecords(head);
    }
}

TEST_F(QueryFrame, ConnectionFailureThrowsWithoutCatchTraceOrLogout) {
    // The default script is removed and replaced by one whose first request is refused at the
    // transport, so connecting fails.
    script.uninstall();
    FakeSoapScript refusing;
    refusing.on("RetrieveServiceContent", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"));
    refusing.install();
    vitest::TraceCapture trace(TRC1_ERROR);
    bool ran = false;
    try {
        // A null outcome pointer is passed; the connection failure is thrown before any outcome
        // would be written.
        qdnWebServices::runSubnodeQuery(&node, &host, "esx01", CHECK_REFERENCE, nullptr,
                                        [&](MetricList&) { ran = true; });
        ADD_FAILURE() << "nothing thrown";
    } catch (const char* text) {
        EXPECT_STREQ(text, "ConnectionError");
    }
    EXPECT_FALSE(ran);
    // The connection step traces its own error and throws the C string "ConnectionError"; the
    // frame neither catches it (no "Caught" trace), runs the body, nor sends a Logout.
    EXPECT_EQ(trace.count("Failed to connect to data source. Returning NULL"), 1);
    EXPECT_EQ(trace.count("Caught"), 0);
    EXPECT_EQ(refusing.count("Logout"), 0);
}

// Each case builds its own script and node, without the fixture, so only the login and its
// catalogue read are under test.
TEST(CounterCatalogue, FailedReadFailsTheLoginAndEmptyOneDoesNot) {
    struct Case {
        const char* what;
        FakeAnswer catalogue;
        bool loggedIn;
    } cases[] = {
        {"a fault", FakeAnswer::fault("SystemError", "catalogue unavailable"), false},
        {"a transport failure", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), false},
        {"an empty catalogue", FakeAnswer::returning("RetrieveProperties", ""), true},
    };
    for (const Case& c : cases) {
        FakeSoapScript script;
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties", c.catalogue);
        script.install();
        DataSourceNode node;
        node.host = "vc.example.com";
        node.userId = "alice";
        node.password = "s3cret";
        // A fault or time-out on the catalogue read fails the whole login and leaves no port,
        // while an answer with no catalogue object still logs in.
        EXPECT_EQ(qdnWebServices::connectToDataSource(&node), c.loggedIn) << c.what;
        EXPECT_EQ(node.port != nullptr, c.loggedIn) << c.what;
        // The node holds no counter list after any of the three cases, successful login included.
        EXPECT_EQ(node.perfCounters, nullptr) << c.what;
        // Logs out after each case, so the node's session does not outlive its case.
        qdnWebServices::logoutFromDataSource(&node);
    }
}
