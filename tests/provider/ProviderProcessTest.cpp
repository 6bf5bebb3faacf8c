// The qdnviclient executable against the fake agent: start-up and its exit codes, the
// registration, the answers the main thread gives from an empty cache, the on-demand series
// table, and the ends of the request loop. The provider runs with its data-source access
// not reaching any data source, so no row is ever collected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "agentlink/HashMap.h"
#include "provider/AttributeGroups.h"
#include "tests/support/ProviderProcess.h"
#include "tools/fakeagent/FakeAgent.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::ProviderProcess;

// The arguments are traced and otherwise ignored; one is passed to show that.
const std::vector<std::string> ARGUMENTS = {"arg1"};

class ProviderProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(agent.listening()) << agent.lastError();
        char pattern[] = "/tmp/qdnprovider-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        traceLog = dir + "/qdnviclient.trace";
    }
    void TearDown() override {
        remove(traceLog.c_str());
        rmdir(dir.c_str());
    }

    // n complete data sources, the agent's port and a detail trace into traceLog.
    std::vector<std::string> environment(int sources, bool withPort = true) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZRL_TRC1_LOG=" + traceLog, "ZRL_TRC1_FLAGS=0x81",
                                        "QDN_INSTANCE_NAME=inst", "QDN_DISCOVERY_CYCLE_TIME=3600",
                                        // Nothing is ever collected: an on-demand wait ends at once.
                                        "QDN_REPORT_COLLECTION_TIMEOUT=0"};
        if (sources >= 0) env.push_back("QDN_DATASOURCE_COUNT=" + std::to_string(sources));
        for (int n = 1; n <= sources; n++)
            qdntest::addDataSource(env, n, "vc" + std::to_string(n) + ".invalid", "admin", "secret");
        if (withPort) env.push_back("CP_PORT=" + std::to_string(agent.port()));
        return env;
    }

    // Starts the provider and reads its registration.
    void startRegistered(int sources) {
        ASSERT_TRUE(provider.start(environment(sources), ARGUMENTS));
        ASSERT_TRUE(agent.accept()) << agent.lastError();
        ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();
    }

    std::string trace() { return qdntest::readTextFile(traceLog); }

    AgentMessage answerTo(const std::string& id, const std::string& group, const std::string& subnode = "",
                          const std::string& series = "") {
        AgentMessage message;
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
        EXPECT_TRUE(agent.readMessage(message)) << agent.lastError();
        return message;
    }

    FakeAgent agent;
    ProviderProcess provider;
    AgentMessage registration;
    std::string dir;
    std::string traceLog;
};

TEST_F(ProviderProcessTest, RegistersTheGroupsAtVersionOneInTheRegistrysOrder) {
    startRegistered(1);
    // The link's registry is a map with the default capacity: its iteration order is the
    // order of the registration message.
    HashMap registry;
    for (const auto& group : qdnviclient::attributeGroups) registry.put(group.name, nullptr);
    std::vector<std::pair<std::string, int>> expected;
    HashMapIterator it = registry.iterator();
    while (it.hasNext()) {
        it.next();
        expected.emplace_back(it.key(), 1);
    }
    EXPECT_EQ(registration.groups, expected);
    EXPECT_EQ(registration.groups.size(), 23u);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(), 0);
}

TEST_F(ProviderProcessTest, AnswersWithoutRowsWhileNothingIsKnown) {
    startRegistered(2);
    struct Case {
        const char* group;
        const char* subnode;
    };
    const Case cases[] = {
        {"Monitored_Servers", ""},   {"Topology", ""},     {"Monitored_Servers", "inst-esx1"},
        {"Topology", "inst-esx1"},   {"Server", "inst-esx1"},  // a subnode the cache does not know
        {"Clusters", ""},            {"Clustered_Virtual_Machines", ""},
        {"Events", ""},              {"SubNode_Events", "inst-esx1"},
        {"VM_CPU", ""},              {"Clusters", "inst-esx1"},  // groups asked at the wrong level
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " subnode=" + c.subnode);
        const std::string requestId = std::to_string(id++);
        AgentMessage answer = answerTo(requestId, c.group, c.subnode);
        EXPECT_EQ(answer.kind, AgentMessage::DataAnswer) << answer.raw;
        EXPECT_EQ(answer.id, requestId);
        EXPECT_EQ(answer.group, c.group);
        EXPECT_TRUE(answer.rows.empty());
    }
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(), 0);
    EXPECT_NE(trace().find("Cannot process data collection request. Unknown data source inst-esx1"),
              std::string::npos);
}

TEST_F(ProviderProcessTest, OnlyTheFirstDataRequestOfADemandSeriesIsOnDemand) {
    startRegistered(1);
    ASSERT_TRUE(agent.sendStartRequest("S1", "Clusters", {{"x", "y"}, {"_REQ_TYPE", "DEMAND"}}));
    ASSERT_TRUE(agent.sendStartRequest("S2", "Clusters", {{"_REQ_TYPE", "demand"}, {"REQ_TYPE", "DEMAND"}}));
    ASSERT_TRUE(agent.sendStartRequest("S3", "Clusters", {{"_REQ_TYPE", "DEMAND"}}));
    ASSERT_TRUE(agent.sendStopRequest("S3", "Clusters"));
    EXPECT_TRUE(answerTo("1", "Clusters", "", "S1").rows.empty());
    EXPECT_TRUE(answerTo("2", "Clusters", "", "S1").rows.empty());
    EXPECT_TRUE(answerTo("3", "Clusters", "", "S2").rows.empty());
    EXPECT_TRUE(answerTo("4", "Clusters", "", "S3").rows.empty());  // stopped, still on demand
    EXPECT_TRUE(answerTo("5", "Clusters").rows.empty());            // no series id
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(), 0);

    const std::string log = trace();
    for (const char* text : {
             "Adding ID S1, type: DEMAND to the demand requests table",
             "Adding ID S3, type: DEMAND to the demand requests table",
             "Request S3 is stopped",
             "Request started ID S1 is in the demand requests table",
             "Removing ID S1 from the demand requests table",
             "Request started ID S1 is not in the demand requests table",
             "Request started ID S2 is not in the demand requests table",
             "Request started ID S3 is in the demand requests table",
             "Request started ID (null) is not in the demand requests table",
         })
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(log.find("Adding ID S2"), std::string::npos);
    EXPECT_EQ(log.find("Removing ID S1"), log.rfind("Removing ID S1"));
    // Only the on-demand requests (the first of S1, the one of S3) waited. A wait of 0 s ends
    // at its deadline, or earlier when the collection failed already or the collector has
    // been in a call for longer than that.
    size_t waits = 0;
    for (const char* end : {"Main thread timed out waiting for data collection request to complete",
                            "in time allotted", "has been in a call for"})
        for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) waits++;
    EXPECT_EQ(waits, 2u);
}

TEST_F(ProviderProcessTest, ShutdownLogsTheDataSourcesOutLastFirst) {
    startRegistered(3);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(), 0);
    std::vector<std::string> lines;
    agent.readUntilEof(lines, 2000);
    EXPECT_TRUE(lines.empty());
    const std::string log = trace();
    const size_t third = log.find("logging out of datasource vc3.invalid");
    const size_t second = log.find("logging out of datasource vc2.invalid");
    const size_t first = log.find("logging out of datasource vc1.invalid");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
}

TEST_F(ProviderProcessTest, LostAgentConnectionEndsLikeAShutdownRequest) {
    startRegistered(1);
    agent.closeConnection();
    EXPECT_EQ(provider.waitForExit(), 0);
    EXPECT_NE(trace().find("logging out of datasource vc1.invalid"), std::string::npos);
}

TEST_F(ProviderProcessTest, ResetTaskEndsTheProcessWith2222) {
    struct Case {
        const char* command;
    };
    for (const Case& c : {Case{"QDNVISHUTDOWN"}, Case{"  qdnviShutdown esx7 vm"}}) {
        SCOPED_TRACE(c.command);
        ProviderProcess process;
        ASSERT_TRUE(process.start(environment(1), ARGUMENTS));
        ASSERT_TRUE(agent.accept()) << agent.lastError();
        AgentMessage reg;
        ASSERT_TRUE(agent.readRegistration(reg)) << agent.lastError();
        ASSERT_TRUE(agent.sendTaskRequest("t1", c.command));
        EXPECT_EQ(process.waitForExit(), 2222 & 0xFF);
    }
}

TEST_F(ProviderProcessTest, StartUpEndsEarlyWithItsCode) {
    struct Case {
        const char* name;
        int sources;  // -1: QDN_DATASOURCE_COUNT unset
        bool withPort;
        int status;
        bool connects;
        std::string port;  // when set, CP_PORT's text in place of the agent's port
    };
    const Case cases[] = {
        {"no CP_PORT", 1, false, 255, false, ""},
        {"no data source configured", -1, true, 0, false, ""},
        {"data source count 0", 0, true, 0, false, ""},
        // Not wrapped into the TCP range (here onto the agent's own port): the same as none.
        {"CP_PORT above the TCP range", 1, false, 255, false, std::to_string(agent.port() + 65536)},
        {"CP_PORT 0", 1, false, 255, false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderProcess process;
        std::vector<std::string> env = environment(c.sources, c.withPort);
        if (!c.port.empty()) env.push_back("CP_PORT=" + c.port);
        ASSERT_TRUE(process.start(env, ARGUMENTS));
        EXPECT_EQ(process.waitForExit(), c.status);
        EXPECT_EQ(agent.accept(200), c.connects);
    }
}

}  // namespace
