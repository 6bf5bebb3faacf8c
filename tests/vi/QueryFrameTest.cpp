// The query frame over the fake VI transport: the argument check, the connection step, and
// what each kind of failure in a body leaves (records, session, what the caller receives);
// and the counter catalogue whose failed read fails the login.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/MetricRecord.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

int liveRecords = 0;

class Record : public MetricRecord {
public:
    Record() { liveRecords++; }
    ~Record() override { liveRecords--; }
    char** toArray() override { return newAttributeRow(1); }
};

class QueryFrame : public ::testing::Test {
protected:
    static FakeAnswer emptyCatalogue() {
        return FakeAnswer::returning("RetrieveProperties",
                                     "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>"
                                     "perfCounter</name><val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet>"
                                     "</returnval>");
    }

    void SetUp() override {
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties", emptyCatalogue());
        script.install();
        node.host = "vc.example.com";
        node.userId = "alice";
        node.password = "s3cret";
    }
    void TearDown() override { qdnWebServices::logoutFromDataSource(&node); }

    FakeSoapScript script;
    DataSourceNode node;
    ManagedObjectReference host{"HostSystem", "host-21"};
};

}  // namespace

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
        MetricRecord* head = qdnWebServices::runSubnodeQuery(
            &node, c.withHost ? &host : nullptr, c.withName ? "esx01" : nullptr, c.check,
            [&](MetricList& list) {
                ran = true;
                list.append(new Record());
            });
        EXPECT_EQ(ran, c.trace == nullptr);
        if (c.trace != nullptr) {
            EXPECT_EQ(head, nullptr);
            EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        }
        cleanUpMetricRecords(head);
    }
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(qdnWebServices::runDataSourceQuery(nullptr, &node, [](MetricList&) { FAIL(); }), nullptr);
    EXPECT_EQ(trace.count("clusters was NULL. Cannot perform query"), 1);
    EXPECT_EQ(liveRecords, 0);
}

// What each failure in a body costs: a vanished object only that query; a fault or a lost
// session the session as well; a broken connection the session, without a Logout sent over it.
TEST_F(QueryFrame, FailuresInTheBody) {
    enum Outcome { ROWS, THROWS_AXIS, NULL_RESULT };
    const char* paths[] = {"summary"};
    auto readFails = [&](FakeAnswer answer) {
        return [&, answer] {
            script.always("RetrieveProperties", answer);
            delete qdnWebServices::getObjectProperties(node.port, node.propCollector, &host, paths, 1);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> fail;  // after two records were appended; empty: no failure
        Outcome outcome;
        int logouts;
        const char* trace;
    } cases[] = {
        {"a normal end returns the list", nullptr, ROWS, 0, nullptr},
        {"a vanished object gives null and keeps the session",
         readFails(FakeAnswer::fault("ManagedObjectNotFound", "no such host")), NULL_RESULT, 0,
         "Caught Axis exception no such host when getting data for vc.example.com"},
        {"a SOAP fault is thrown on as an AxisException and logs out",
         [] { throw SoapFaultException("ServerFaultCode", "no such host", "SystemError"); }, THROWS_AXIS, 1,
         "Caught Axis exception no such host when getting data for vc.example.com"},
        {"a broken connection is thrown on and ends the session without a Logout",
         readFails(FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "no such host")), THROWS_AXIS, 0,
         "Caught Axis exception no such host when getting data for vc.example.com"},
        {"a failed read gives null and logs out", [] { throw ReadFailure("property read failed"); }, NULL_RESULT, 1,
         "Caught an unknown exception when getting data for vc.example.com"},
        {"anything else gives null and logs out", [] { throw 42; }, NULL_RESULT, 1,
         "Caught an unknown exception when getting data for vc.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        node.hold = RetryPause();  // no hold left by a time-out of the case before
        script.always("RetrieveProperties", emptyCatalogue());
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node));
        script.clearRequests();
        vitest::TraceCapture trace(TRC1_ERROR);
        MetricRecord* head = nullptr;
        bool threwAxis = false;
        try {
            head = qdnWebServices::runSubnodeQuery(&node, &host, "esx01", CHECK_REFERENCE, [&](MetricList& list) {
                list.append(new Record());
                list.append(new Record());
                if (c.fail) c.fail();
            });
        } catch (const SoapFaultException&) {
            ADD_FAILURE() << "the fault class is not kept";
        } catch (const AxisException& e) {
            threwAxis = true;
            EXPECT_STREQ(e.what(), "no such host");
        }
        EXPECT_EQ(threwAxis, c.outcome == THROWS_AXIS);
        EXPECT_EQ(head != nullptr, c.outcome == ROWS);
        EXPECT_EQ(liveRecords, c.outcome == ROWS ? 2 : 0);
        EXPECT_EQ(script.count("Logout"), c.logouts);
        EXPECT_EQ(node.userSession != nullptr, c.outcome == ROWS || (c.logouts == 0 && !threwAxis));
        if (c.trace) {
            EXPECT_EQ(trace.count(c.trace), 1) << trace.all();
        }
        cleanUpMetricRecords(head);
    }
}

TEST_F(QueryFrame, ConnectionFailureThrowsWithoutCatchTraceOrLogout) {
    script.uninstall();
    FakeSoapScript refusing;
    refusing.on("RetrieveServiceContent", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"));
    refusing.install();
    vitest::TraceCapture trace(TRC1_ERROR);
    bool ran = false;
    try {
        qdnWebServices::runSubnodeQuery(&node, &host, "esx01", CHECK_REFERENCE, [&](MetricList&) { ran = true; });
        ADD_FAILURE() << "nothing thrown";
    } catch (const char* text) {
        EXPECT_STREQ(text, "ConnectionError");
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(trace.count("Failed to connect to data source. Returning NULL"), 1);
    EXPECT_EQ(trace.count("Caught"), 0);
    EXPECT_EQ(refusing.count("Logout"), 0);
}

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
        EXPECT_EQ(qdnWebServices::connectToDataSource(&node), c.loggedIn) << c.what;
        EXPECT_EQ(node.port != nullptr, c.loggedIn) << c.what;
        EXPECT_EQ(node.perfCounters, nullptr) << c.what;
        qdnWebServices::logoutFromDataSource(&node);
    }
}
