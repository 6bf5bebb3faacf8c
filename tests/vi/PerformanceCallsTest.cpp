// The three performance calls over the fake VI transport: the sampling rule's provider
// summary, the filtering of available metric ids, and the sample query's request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"

namespace {

// Builds the QueryPerfProviderSummary body for host-21; a null refreshRate leaves out the
// refreshRate element altogether, which the "no refresh rate" case needs.
std::string summaryAnswer(const char* currentSupported, const char* refreshRate) {
    std::string content = "<returnval><entity type=\"HostSystem\">host-21</entity><currentSupported>";
    content += currentSupported;
    content += "</currentSupported><summarySupported>true</summarySupported>";
    if (refreshRate != nullptr) content += std::string("<refreshRate>") + refreshRate + "</refreshRate>";
    return content + "</returnval>";
}

// One available-metric id; an instance of "" and one of "0" count as separate entries in the
// reply.
std::string metricId(int counterId, const char* instance) {
    return "<returnval><counterId>" + std::to_string(counterId) + "</counterId><instance>" + instance +
           "</instance></returnval>";
}

// Builds a counter whose keys are strdup'd copies, with the rollup fixed to "average".
PerfCounterInfo* counter(int key, const char* group, const char* name) {
    auto* c = new PerfCounterInfo();
    c->key = key;
    c->groupInfo = new ElementDescription();
    c->groupInfo->key = strdup(group);
    c->nameInfo = new ElementDescription();
    c->nameInfo->key = strdup(name);
    c->rollupType = strdup("average");
    return c;
}

class PerformanceCalls : public ::testing::Test {
protected:
    // install routes the stub's calls to the script; sampleInterval is in minutes, so 5 at a
    // refresh rate of 20 s gives 5 * 60 / 20 = 15 samples.
    void SetUp() override {
        script.install();
        node.host = "vc.example.com";
        node.sampleInterval = 5;
        node.port = new ViApiStub("http://vc.example.com/sdk", APTHTTP1_1, nullptr);
        node.perfManager = new ManagedObjectReference("PerformanceManager", "PerfMgr");
    }
    // The pointers are set to null after the delete so that node keeps no pointers to deleted
    // objects.
    void TearDown() override {
        delete node.port;
        delete node.perfManager;
        node.port = nullptr;
        node.perfManager = nullptr;
        script.uninstall();
    }

    // Gives its queued answers in order for each operation and records every request, so tests can
    // inspect the request bodies.
    FakeSoapScript script;
    DataSourceNode node;
    ManagedObjectReference host{"HostSystem", "host-21"};
};

}  // namespace

// Traced examples: 5 min at 20 s gives rate 20 and 15 samples; 1 min at 300 s is less than one
// sample, so the count is 1 and a mismatch is traced; unsupported current statistics, a missing
// rate or a rate of 0 give rate 0 and count 0, which usable() reports as false.
TEST_F(PerformanceCalls, SamplingRule) {
    struct Case {
        const char* what;
        int sampleInterval;
        const char* currentSupported;
        const char* refreshRate;
        int expectedRate, expectedCount;
        bool mismatchTraced;
    } cases[] = {
        {"five minutes at 20 s", 5, "true", "20", 20, 15, false},
        {"one minute at 300 s", 1, "true", "300", 300, 1, true},
        {"current statistics not supported", 5, "false", "20", 0, 0, false},
        {"no refresh rate", 5, "true", nullptr, 0, 0, false},
        {"a refresh rate of 0", 5, "true", "0", 0, 0, false},
    };
    // The script gives its answers in order: one per case.
    for (const Case& c : cases)
        script.on("QueryPerfProviderSummary",
                  FakeAnswer::returning("QueryPerfProviderSummary", summaryAnswer(c.currentSupported, c.refreshRate)));
    // The answers were queued in case order, so this loop must walk the same array in the same
    // order.
    for (const Case& c : cases) {
        vitest::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW);
        node.sampleInterval = c.sampleInterval;
        const SamplingRule rule = qdnWebServices::getSamplingRule(&node, &host);
        EXPECT_EQ(rule.refreshRate, c.expectedRate) << c.what;
        EXPECT_EQ(rule.sampleCount, c.expectedCount) << c.what;
        EXPECT_EQ(rule.usable(), c.expectedRate > 0) << c.what;
        EXPECT_EQ(trace.count("does not match the current specifed sample interval"), c.mismatchTraced ? 1 : 0)
            << c.what;
    }
}

// The test expects the fault to reach the caller as an AxisException, not to come back as an empty
// rule.
TEST_F(PerformanceCalls, SamplingRuleFaultReachesTheCaller) {
    script.on("QueryPerfProviderSummary", FakeAnswer::fault("InvalidArgument", "no such entity"));
    EXPECT_THROW(qdnWebServices::getSamplingRule(&node, &host), AxisException);
}

// The reply holds ids 2, 2/"0", 7, 24 and 99, and the wanted set holds 24 and 2. The result keeps
// 2, 2/"0" and 24 in the order of the reply, not of the set, and drops 7 and 99.
TEST_F(PerformanceCalls, AvailableMetricsFilteredToTheSetWithEveryInstance) {
    script.on("QueryAvailablePerfMetric",
              FakeAnswer::returning("QueryAvailablePerfMetric", metricId(2, "") + metricId(2, "0") + metricId(7, "") +
                                                                    metricId(24, "") + metricId(99, "")));
    PerfCounterInfo_Array set;
    set.addElement(counter(24, "mem", "usage"));
    set.addElement(counter(2, "cpu", "usage"));
    std::unique_ptr<PerfMetricId_Array> ids(qdnWebServices::getCounterMetrics(node.port, node.perfManager, &host, &set));
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->size(), 3);  // reply order
    EXPECT_EQ((*ids)[0]->counterId, 2);
    EXPECT_EQ((*ids)[1]->counterId, 2);
    EXPECT_STREQ((*ids)[1]->instance, "0");
    EXPECT_EQ((*ids)[2]->counterId, 24);
    const std::string request = script.last("QueryAvailablePerfMetric").body;
    // The request asks for interval 20 and sends no beginTime.
    EXPECT_NE(request.find("<intervalId>20</intervalId>"), std::string::npos);
    EXPECT_EQ(request.find("beginTime"), std::string::npos);
}

// No wanted counter is null; a failed call is thrown on, so the query fails instead of
// showing the counter columns as 0.
TEST_F(PerformanceCalls, AvailableMetricsAbsentGivesNullFailedThrows) {
    PerfCounterInfo_Array set;
    set.addElement(counter(2, "cpu", "usage"));
    PerfCounterInfo_Array empty;

    EXPECT_EQ(qdnWebServices::getCounterMetrics(node.port, node.perfManager, &host, nullptr), nullptr);
    EXPECT_EQ(qdnWebServices::getCounterMetrics(node.port, node.perfManager, &host, &empty), nullptr);
    EXPECT_EQ(script.count("QueryAvailablePerfMetric"), 0);

    // The first answer has only id 99, which is not wanted, so the result is null; the second
    // answer is a fault, and the test expects it to be thrown.
    script.on("QueryAvailablePerfMetric", FakeAnswer::returning("QueryAvailablePerfMetric", metricId(99, "")));
    script.on("QueryAvailablePerfMetric", FakeAnswer::fault("NotAuthenticated", "gone"));
    EXPECT_EQ(qdnWebServices::getCounterMetrics(node.port, node.perfManager, &host, &set), nullptr);

    // With no flags set, the test still expects the Axis exception line to be traced once.
    vitest::TraceCapture trace(0);  // traced whatever the flags
    EXPECT_THROW(qdnWebServices::getCounterMetrics(node.port, node.perfManager, &host, &set), SoapFaultException);
    EXPECT_EQ(trace.count("Axis exception: gone, code="), 1) << trace.all();
}

// maxSample 15 and intervalId 20 in the request come from the last two arguments, the sample count
// and the refresh rate.
TEST_F(PerformanceCalls, SampleQueryAsksForSSamplesAtRateR) {
    script.on("QueryPerf", FakeAnswer::raw(200, vitest::fixture("QueryPerf.vc.response.xml")));
    script.on("QueryPerf", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"));
    PerfMetricId_Array ids;
    auto* id = new PerfMetricId();
    id->counterId = 2;
    id->instance = strdup("");
    ids.addElement(id);
    std::unique_ptr<PerfEntityMetricBase_Array> reply(
        qdnWebServices::getPerformanceValues(node.port, node.perfManager, &host, &ids, 15, 20));
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->size(), 1);
    const std::string request = script.last("QueryPerf").body;
    for (const char* part : {"<entity type=\"HostSystem\">host-21</entity>", "<maxSample>15</maxSample>",
                             "<counterId>2</counterId>", "<intervalId>20</intervalId>", "<format>normal</format>"})
        EXPECT_NE(request.find(part), std::string::npos) << part << " in " << request;

    EXPECT_EQ(qdnWebServices::getPerformanceValues(node.port, node.perfManager, &host, nullptr, 15, 20), nullptr);
    vitest::TraceCapture trace(0);
    EXPECT_THROW(qdnWebServices::getPerformanceValues(node.port, node.perfManager, &host, &ids, 15, 20),
                 AxisException);
    // A single "Axis exception: " line is expected even with no trace flags.
    EXPECT_EQ(trace.count("Axis exception: "), 1) << trace.all();
}
