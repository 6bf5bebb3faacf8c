// The six per-server groups end to end: the qdnviclient executable logs in to the VI
// simulator, discovers its hosts, collects each group per host on the fake agent's
// on-demand requests and answers with the rows. The simulator's host template fixes the
// hardware figures; its counter values are random, so only their presence is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProviderProcess.h"
#include "tests/support/ViSimulator.h"
#include "tools/fakeagent/FakeAgent.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::ProviderProcess;
using qdntest::ViSimulator;
using Row = std::vector<std::string>;

long number(const std::string& text) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    EXPECT_TRUE(!text.empty() && end != nullptr && *end == '\0') << "not a number: \"" << text << "\"";
    return value;
}

// The simulator's host template: 4294430720 bytes of memory, 2 cores, 1 NIC, ESXi 6.5.0.
const long TEMPLATE_MEMORY_MB = 4294430720L / 1048576;

void checkServer(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    number(row[1]);  // uptime: a counter
    EXPECT_EQ(row[2], "connected");
    EXPECT_EQ(row[3], "VMware ESXi");
    EXPECT_EQ(row[4], "5969303");
    EXPECT_EQ(row[5], "6.5.0");
    EXPECT_TRUE(row[6] == "Yes" || row[6] == "No") << row[6];
    EXPECT_FALSE(row[7].empty());
    EXPECT_GE(number(row[8]), number(row[9]));  // powered on among the machines
    EXPECT_EQ(number(row[10]), 2);
    EXPECT_EQ(number(row[11]), 1);
    EXPECT_EQ(number(row[12]), TEMPLATE_MEMORY_MB);
    EXPECT_GE(number(row[13]), 0);
    EXPECT_GE(number(row[14]), 0);
}

void checkMemory(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_EQ(number(row[1]), TEMPLATE_MEMORY_MB);
    const long used = number(row[2]);
    EXPECT_GE(number(row[3]), 0);
    EXPECT_EQ(number(row[4]), used * 100 / TEMPLATE_MEMORY_MB);
    for (int i = 5; i < 8; i++) EXPECT_GE(number(row[i]), 0);
}

void checkDatastore(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_NE(row[1], "Unknown");
    const long free = number(row[2]), used = number(row[3]), capacity = number(row[5]);
    number(row[4]);
    EXPECT_GT(capacity, 0);
    EXPECT_EQ(used, capacity - free);
    EXPECT_EQ(number(row[6]), used * 100 / capacity);
    EXPECT_EQ(number(row[7]), free * 100 / capacity);
    EXPECT_NE(row[8], "Unknown");
}

// The counter groups: one row per instance, each named, numbers in every other column.
void checkInstanceRow(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_FALSE(row[1].empty());
    for (size_t i = 2; i < row.size(); i++) number(row[i]);
}

struct Group {
    const char* name;
    size_t columns;
    std::function<void(const Row&, const std::string&)> check;
};

const Group groups[] = {
    {"Server", 15, checkServer},
    {"Server_Memory", 8, checkMemory},
    {"Server_DataStore", 9, checkDatastore},
    {"Server_Disk", 6, checkInstanceRow},
    {"Server_CPU", 3, checkInstanceRow},
    {"Server_Network", 7, checkInstanceRow},
};

// A simulator model and the number of servers it has.
struct Model {
    const char* name;
    size_t servers;
};

ViSimulator::Options optionsFor(const Model& model) {
    ViSimulator::Options options;
    options.model = model.name;
    return options;
}

class ServerGroupsEndToEnd : public ::testing::TestWithParam<Model> {
protected:
    ServerGroupsEndToEnd() : simulator(optionsFor(GetParam())) {}

    void SetUp() override {
        if (!ViSimulator::available()) GTEST_SKIP() << "no VI simulator binary";
        ASSERT_TRUE(simulator.start()) << simulator.error();
        ASSERT_TRUE(agent.listening()) << agent.lastError();
        char pattern[] = "/tmp/qdnservergroups-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        traceLog = dir + "/qdnviclient.trace";
    }
    void TearDown() override {
        if (dir.empty()) return;
        remove(traceLog.c_str());
        remove((dir + "/axisclient.log").c_str());
        rmdir(dir.c_str());
    }

    std::vector<std::string> environment() {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "ZRL_TRC1_LOG=" + traceLog,
                                        "ZRL_TRC1_FLAGS=0x80",
                                        "CP_PORT=" + std::to_string(agent.port()),
                                        "QDN_DATASOURCE_COUNT=1",
                                        "QDN_INSTANCE_NAME=inst",
                                        "QDN_DISCOVERY_CYCLE_TIME=1",
                                        "QDN_REPORT_COLLECTION_TIMEOUT=10"};
        const ViSimulator::Options& o = simulator.options();
        qdntest::addDataSource(env, 1, simulator.hostPort(), o.user, o.password);
        return env;
    }

    std::string trace() { return qdntest::readTextFile(traceLog); }

    AgentMessage answerTo(const std::string& id, const std::string& group, const std::string& subnode = "",
                          const std::string& series = "") {
        AgentMessage message;
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
        EXPECT_TRUE(agent.readMessage(message, 15000)) << agent.lastError();
        EXPECT_EQ(message.kind, AgentMessage::DataAnswer) << message.raw;
        EXPECT_EQ(message.id, id);
        return message;
    }

    // Host name -> subnode key of every connected server, once discovery found them all.
    std::map<std::string, std::string> discoveredServers(size_t expected) {
        std::map<std::string, std::string> servers;
        for (int attempt = 0; attempt < 100 && servers.size() < expected; attempt++) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            servers.clear();
            const AgentMessage answer = answerTo("ms" + std::to_string(attempt), "Monitored_Servers");
            for (const Row& row : answer.rows)
                if (row.size() == 6) servers[row[3]] = row[5];
        }
        return servers;
    }

    ViSimulator simulator;
    FakeAgent agent;
    ProviderProcess provider;
    std::string dir;
    std::string traceLog;
};

}  // namespace

TEST_P(ServerGroupsEndToEnd, EveryGroupForEveryHost) {
    ASSERT_TRUE(provider.start(environment(), {}, dir));
    ASSERT_TRUE(agent.accept(10000)) << agent.lastError();
    AgentMessage registration;
    ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();

    const std::map<std::string, std::string> servers = discoveredServers(GetParam().servers);
    ASSERT_EQ(servers.size(), GetParam().servers) << trace();

    int request = 0;
    for (const Group& group : groups) {
        for (const auto& [host, key] : servers) {
            SCOPED_TRACE(std::string(group.name) + " of " + host);
            // Each series' first data request waits for fresh rows.
            const std::string series = "series" + std::to_string(++request);
            ASSERT_TRUE(agent.sendStartRequest(series, group.name, {{"_REQ_TYPE", "DEMAND"}}, key));
            const AgentMessage answer = answerTo("rq" + std::to_string(request), group.name, key, series);
            ASSERT_FALSE(answer.rows.empty()) << trace();
            for (const Row& row : answer.rows) {
                ASSERT_EQ(row.size(), group.columns);
                group.check(row, host);
            }
        }
    }

    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(10000), 0);
}

// The default VirtualCenter inventory has a cluster of three hosts and a standalone one.
INSTANTIATE_TEST_SUITE_P(Models, ServerGroupsEndToEnd, ::testing::Values(Model{"vc", 4}, Model{"esx", 1}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
