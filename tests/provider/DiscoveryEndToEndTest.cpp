// The qdnviclient executable against the VI simulator and the fake agent: discovery fills
// Monitored_Servers and Topology with the servers of a VirtualCenter and of an ESX host,
// a stopped VirtualCenter's servers turn "Unknown" and come back after a new login when it
// is restarted, and an on-demand request of a per-server group gets fresh rows in time.
// (A server that disappears while its data source stays up is covered in process, over the
// fake transport: the simulator cannot remove a host at run time.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "provider/qdnCollector.h"
#include "tests/support/ProviderProcess.h"
#include "tests/support/ViSimulator.h"
#include "tools/fakeagent/FakeAgent.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::ProviderProcess;
using qdntest::ViSimulator;
using Clock = std::chrono::steady_clock;

ViSimulator::Options model(const char* name) {
    ViSimulator::Options options;
    options.model = name;
    return options;
}

class DiscoveryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ViSimulator::available()) GTEST_SKIP() << "no VI simulator binary";
        ASSERT_TRUE(vc.start()) << vc.error();
        ASSERT_TRUE(esx.start()) << esx.error();
        ASSERT_TRUE(agent.listening()) << agent.lastError();
        char pattern[] = "/tmp/qdndiscovery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        traceLog = dir + "/trace.log";
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZRL_TRC1_LOG=" + traceLog, "ZRL_TRC1_FLAGS=0x81",
                                        "QDN_INSTANCE_NAME=inst", "QDN_DISCOVERY_CYCLE_TIME=1",
                                        "QDN_CACHE_TIMEOUT=0", "QDN_REPORT_COLLECTION_TIMEOUT=20",
                                        "QDN_DATASOURCE_COUNT=2", "CP_PORT=" + std::to_string(agent.port())};
        const ViSimulator* sims[] = {&vc, &esx};
        for (int n = 1; n <= 2; n++) {
            const ViSimulator& sim = *sims[n - 1];
            qdntest::addDataSource(env, n, sim.hostPort(), sim.options().user, sim.options().password);
        }
        ASSERT_TRUE(provider.start(env));
        ASSERT_TRUE(agent.accept(10000)) << agent.lastError();
        AgentMessage registration;
        ASSERT_TRUE(agent.readRegistration(registration, 10000)) << agent.lastError();
    }
    void TearDown() override {
        remove(traceLog.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }

    // The rows of one answer to a data request (other messages are skipped).
    std::vector<std::vector<std::string>> ask(const std::string& group, const std::string& subnode = "",
                                              const std::string& series = "") {
        const std::string id = std::to_string(++requests);
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
        AgentMessage message;
        while (agent.readMessage(message, 30000)) {
            if (message.kind == AgentMessage::DataAnswer && message.id == id) return message.rows;
        }
        ADD_FAILURE() << "no answer to " << group << ": " << agent.lastError();
        return {};
    }

    // Topology: host name -> state.
    std::map<std::string, std::string> topology() {
        std::map<std::string, std::string> states;
        for (const auto& row : ask("Topology"))
            if (row.size() > 3) states[row[0]] = row[3];
        return states;
    }

    // Asks until the predicate holds on the Topology states or the bounded time runs out.
    template <class Predicate>
    std::map<std::string, std::string> waitForTopology(Predicate holds, int seconds = 30) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        std::map<std::string, std::string> states;
        while (Clock::now() < end) {
            states = topology();
            if (holds(states)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return states;
    }

    int traceCount(const std::string& text) {
        std::ifstream in(traceLog);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos;
        return n;
    }

    static int countState(const std::map<std::string, std::string>& states, const std::string& state) {
        int n = 0;
        for (const auto& entry : states) n += entry.second == state;
        return n;
    }

    ViSimulator vc{model("vc")};
    ViSimulator esx{model("esx")};
    FakeAgent agent;
    ProviderProcess provider;
    std::string dir, traceLog;
    int requests = 0;
};

// The simulator's VirtualCenter has 1 datacenter with 3 clustered and 1 standalone host.
constexpr int VC_HOSTS = 4;

}  // namespace

TEST_F(DiscoveryEndToEnd, ServersOfBothModelsComeGoAndComeBack) {
    auto states = waitForTopology([](const auto& s) { return countState(s, "connected") == VC_HOSTS + 1; });
    ASSERT_EQ(countState(states, "connected"), VC_HOSTS + 1);
    for (const char* name : {"DC0_H0", "DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2"}) EXPECT_EQ(states[name], "connected");

    // Monitored_Servers lists the connected servers with their subnode keys.
    const auto servers = ask("Monitored_Servers");
    ASSERT_EQ(servers.size(), static_cast<size_t>(VC_HOSTS + 1));
    bool found = false;
    for (const auto& row : servers) found |= row.size() > 5 && row[3] == "DC0_H0" && row[5] == "inst-DC0_H0";
    EXPECT_TRUE(found);
    const std::string vcLogin = "Login to data source: " + vc.hostPort() + " attempt succeeded";
    EXPECT_EQ(traceCount(vcLogin), 1);

    // The VirtualCenter stops: its servers become "Unknown"; the ESX host stays connected.
    vc.stop();
    states = waitForTopology([](const auto& s) { return countState(s, "Unknown") == VC_HOSTS; });
    EXPECT_EQ(countState(states, "Unknown"), VC_HOSTS);
    EXPECT_EQ(countState(states, "connected"), 1);
    EXPECT_EQ(ask("Monitored_Servers").size(), 1u);

    // It comes back: a new login, and its servers are connected again.
    ASSERT_TRUE(vc.restart()) << vc.error();
    states = waitForTopology([](const auto& s) { return countState(s, "connected") == VC_HOSTS + 1; });
    EXPECT_EQ(countState(states, "connected"), VC_HOSTS + 1);
    EXPECT_EQ(states.size(), static_cast<size_t>(VC_HOSTS + 1));  // nothing was removed or added
    EXPECT_EQ(traceCount(vcLogin), 2);
}

TEST_F(DiscoveryEndToEnd, OnDemandServerRequestGetsFreshRows) {
    if (!getSubnodeQueryFunction("Server", nullptr, nullptr, nullptr)) GTEST_SKIP() << "the Server group has no query yet";
    auto states = waitForTopology([](const auto& s) { return countState(s, "connected") == VC_HOSTS + 1; });
    ASSERT_EQ(countState(states, "connected"), VC_HOSTS + 1);

    ASSERT_TRUE(agent.sendStartRequest("series-1", "Server", {{"_REQ_TYPE", "DEMAND"}}, "inst-DC0_H0"));
    const auto start = Clock::now();
    const auto rows = ask("Server", "inst-DC0_H0", "series-1");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_GE(rows[0].size(), 3u);
    EXPECT_EQ(rows[0][0], "DC0_H0");
    EXPECT_EQ(rows[0][2], "connected");
    // The collector used the session that discovery opened: one login for the VirtualCenter.
    EXPECT_EQ(traceCount("Login to data source: " + vc.hostPort() + " attempt succeeded"), 1);
}
