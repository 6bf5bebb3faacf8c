// The shared fixture of the attribute groups' end-to-end tests.
#include "tests/support/GroupsEndToEnd.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace qdntest {

// Only the model and the extra arguments are set; every other option keeps the default of
// ViSimulator::Options.
ViSimulator::Options simulatorModel(const std::string& model, std::vector<std::string> extraArgs) {
    ViSimulator::Options options;
    options.model = model;
    options.extraArgs = std::move(extraArgs);
    return options;
}

// The whole text must parse in base 10, so "42" gives 42 while "42a" or "" fail the test; the
// failure is not fatal, and strtol's partial value (42, or 0) is still returned.
long number(const std::string& text) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    EXPECT_TRUE(!text.empty() && end != nullptr && *end == '\0') << "not a number: \"" << text << "\"";
    return value;
}

GroupsEndToEnd::GroupsEndToEnd(ViSimulator::Options options, std::string tempPrefix)
    : simulator(std::move(options)), tempPrefix_(std::move(tempPrefix)) {}

void GroupsEndToEnd::SetUp() {
    // The skip comes before anything is started, so a missing binary leaves nothing to end.
    if (!ViSimulator::available()) GTEST_SKIP() << "no VI simulator binary";
    ASSERT_TRUE(simulator.start()) << simulator.error();
    ASSERT_TRUE(agent.listening()) << agent.lastError();
    // mkdtemp replaces the six X in place, e.g. "/tmp/qdnservergroups-XXXXXX", so the string
    // serves as its writable buffer.
    std::string pattern = "/tmp/" + tempPrefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    // dir is set only once the directory exists, which is how TearDown tells whether there is
    // anything to remove.
    dir = pattern;
    traceLog = dir + "/qdnviclient.trace";
}

void GroupsEndToEnd::TearDown() {
    // An empty dir means SetUp skipped or stopped before making the directory.
    if (dir.empty()) return;
    // The files the provider writes go first, since rmdir removes only an empty directory.
    remove(traceLog.c_str());
    remove((dir + "/axisclient.log").c_str());
    rmdir(dir.c_str());
}

void GroupsEndToEnd::startProvider() {
    // The provider connects to the port given as CP_PORT; accept waits up to 10 seconds for it,
    // and the registration it sends first is read and dropped so that the next message read is an
    // answer.
    ASSERT_TRUE(provider.start(environment(), {}, dir));
    ASSERT_TRUE(agent.accept(10000)) << agent.lastError();
    AgentMessage registration;
    ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();
}

void GroupsEndToEnd::stopProvider() {
    // waitForExit gives -1 after 10 seconds without an exit, which fails this check as any
    // non-zero status does.
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(10000), 0);
}

std::vector<std::string> GroupsEndToEnd::environment() const {
    // Uses traceLog, so it is only meaningful after SetUp.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "ZRL_TRC1_LOG=" + traceLog,
                                    "ZRL_TRC1_FLAGS=0x80",
                                    "CP_PORT=" + std::to_string(agent.port()),
                                    "QDN_DATASOURCE_COUNT=1",
                                    "QDN_INSTANCE_NAME=inst",
                                    "QDN_DISCOVERY_CYCLE_TIME=1",
                                    "QDN_REPORT_COLLECTION_TIMEOUT=10"};
    const ViSimulator::Options& o = simulator.options();
    addDataSource(env, 1, simulator.hostPort(), o.user, o.password);
    for (const std::string& setting : environmentSettings) {
        // The name keeps its '=', so "QDN_USE_SSL_1=Yes" replaces only the entry beginning
        // "QDN_USE_SSL_1=" and not one with a longer name; a setting that matches no entry is
        // appended.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        if (same != env.end())
            *same = setting;
        else
            env.push_back(setting);
    }
    return env;
}

AgentMessage GroupsEndToEnd::answerTo(const std::string& id, const std::string& group, const std::string& subnode,
                                      const std::string& series) {
    AgentMessage message;
    // These checks are not fatal, so a failed send or read still returns the message for the
    // caller to inspect.
    EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
    EXPECT_TRUE(agent.readMessage(message, 15000)) << agent.lastError();
    EXPECT_EQ(message.kind, AgentMessage::DataAnswer) << message.raw;
    EXPECT_EQ(message.id, id);
    return message;
}

void GroupsEndToEnd::answerToNewSeries(const std::string& group, const std::string& subnode, AgentMessage& answer) {
    // series_ is raised before use, so the first call starts "series1" and asks with "rq1".
    const std::string n = std::to_string(++series_);
    ASSERT_TRUE(agent.sendStartRequest("series" + n, group, {{"_REQ_TYPE", "DEMAND"}}, subnode));
    answer = answerTo("rq" + n, group, subnode, "series" + n);
}

// The waits are real and short: discovery runs in another process.
std::map<std::string, std::string> GroupsEndToEnd::discoveredServers(size_t expected) {
    std::map<std::string, std::string> servers;
    // Up to 100 tries 100 ms apart, about ten seconds, after which fewer servers than expected may
    // be returned.
    for (int attempt = 0; attempt < 100 && servers.size() < expected; attempt++) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Each try starts from an empty map, so only the latest answer's rows count.
        servers.clear();
        const AgentMessage answer = answerTo("ms" + std::to_string(attempt), "Monitored_Servers");
        // Only rows of six columns are taken: column 3 is the host name and column 5 its subnode
        // key; a repeated host name keeps its last row.
        for (const std::vector<std::string>& row : answer.rows)
            if (row.size() == 6) servers[row[3]] = row[5];
    }
    return servers;
}

}  // namespace qdntest
