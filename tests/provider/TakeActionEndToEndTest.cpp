// Take action end to end: the qdnviclient executable between the fake agent and the VI
// simulator powers the simulator's virtual machines off and on, answers every task once,
// refuses what it cannot carry out, writes the task log blocks beside its trace log, and
// ends on the reset word. The power states are read back from the simulator over a session
// of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/support/ProviderProcess.h"
#include "tests/support/ViSimulator.h"
#include "tools/fakeagent/FakeAgent.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::ProviderProcess;
using qdntest::ViSimulator;

// The time stamp that "%c" writes in the C locale.
const std::string TIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
const std::string SEPARATOR = std::string(61, '-') + " \n";

// One block; line4 "" when the task has no explaining line. Names hold no regex specials.
std::string block(const std::string& task, const std::string& vm, const std::string& server, int code,
                  const std::string& line4 = "") {
    return SEPARATOR + TIME + " - executing task: " + task + "\n" + task + " VM: " + vm + " on host: " + server + "\n" +
           (line4.empty() ? "" : line4 + "\n") + "task return code = " + std::to_string(code) + "\n" + TIME +
           " - end of task\n";
}

class TakeActionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ViSimulator::available()) GTEST_SKIP() << "no VI simulator binary";
        ASSERT_TRUE(simulator.start()) << simulator.error();
        ASSERT_TRUE(agent.listening()) << agent.lastError();
        char pattern[] = "/tmp/qdntakeaction-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        const ViSimulator::Options& o = simulator.options();
        host = simulator.hostPort();
        user = o.user;
        password = o.password;
        observer.host = host.c_str();
        observer.userId = user.c_str();
        observer.password = password.c_str();
    }
    void TearDown() override {
        qdnWebServices::logoutFromDataSource(&observer);
        if (dir.empty()) return;
        for (const char* file : {"qdnviclient.trace", "PowerOn.log", "PowerOff.log", "axisclient.log"})
            remove((dir + "/" + file).c_str());
        rmdir(dir.c_str());
    }

    void startProvider() {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "ZRL_TRC1_LOG=" + dir + "/qdnviclient.trace",
                                        "ZRL_TRC1_FLAGS=0x81",
                                        "CP_PORT=" + std::to_string(agent.port()),
                                        "QDN_DATASOURCE_COUNT=1",
                                        "QDN_INSTANCE_NAME=inst",
                                        "QDN_DISCOVERY_CYCLE_TIME=1"};
        qdntest::addDataSource(env, 1, host, user, password);
        ASSERT_TRUE(provider.start(env, {}, dir));
        ASSERT_TRUE(agent.accept(10000)) << agent.lastError();
        AgentMessage registration;
        ASSERT_TRUE(agent.readRegistration(registration, 10000)) << agent.lastError();
    }

    // Waits until discovery has reported the server, so that tasks can name it.
    bool discovered(const std::string& server) {
        for (int attempt = 0; attempt < 100; attempt++) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            AgentMessage answer;
            if (!agent.sendDataRequest("ms" + std::to_string(attempt), "Monitored_Servers")) return false;
            if (!agent.readMessage(answer, 15000)) return false;
            for (const auto& row : answer.rows)
                if (row.size() == 6 && row[3] == server) return true;
        }
        return false;
    }

    // The simulator's machines and their power states, read over the test's own session.
    std::map<std::string, std::string> powerStates() {
        std::map<std::string, std::string> states;
        std::unique_ptr<SelectionSpec_Array> traversal(qdnWebServices::buildVmTraversalSpec());
        std::unique_ptr<ObjectContent_Array> machines(qdnWebServices::collectVMProperties(&observer, traversal.get()));
        EXPECT_TRUE(machines);
        if (!machines) return states;
        for (ObjectContent* content : *machines) {
            auto* config = viCast<VirtualMachineConfigSummary>(qdnWebServices::getPropertyByName(content, "summary.config"));
            auto* runtime = viCast<VirtualMachineRuntimeInfo>(qdnWebServices::getPropertyByName(content, "runtime"));
            if (config != nullptr && config->name != nullptr)
                states[config->name] = runtime != nullptr && runtime->powerState != nullptr ? runtime->powerState : "";
        }
        return states;
    }

    // Sends one task and reads its answer; the code, or -1 without an answer.
    long task(const std::string& command) {
        const std::string id = "t" + std::to_string(++tasks);
        EXPECT_TRUE(agent.sendTaskRequest(id, command));
        AgentMessage answer;
        if (!agent.readMessage(answer, 15000)) return -1;
        EXPECT_EQ(answer.kind, AgentMessage::TaskResult) << answer.raw;
        EXPECT_EQ(answer.id, id);
        return answer.rc;
    }

    std::string log(const char* word) { return qdntest::readTextFile(dir + "/" + word + ".log"); }

    ViSimulator simulator;
    FakeAgent agent;
    ProviderProcess provider;
    DataSourceNode observer;
    std::string dir, host, user, password;
    int tasks = 0;
};

TEST_F(TakeActionEndToEnd, PowersMachinesOffAndOnAndLogsEachTask) {
    startProvider();
    // The default VirtualCenter inventory: a standalone host with two machines, every machine on.
    const std::string server = "DC0_H0", vm = "DC0_H0_VM0", other = "DC0_H0_VM1";
    ASSERT_TRUE(discovered(server));
    ASSERT_EQ(powerStates()[vm], "poweredOn");
    ASSERT_EQ(powerStates()[other], "poweredOn");

    EXPECT_EQ(task("PowerOff " + server + " " + vm), 0);
    EXPECT_EQ(powerStates()[vm], "poweredOff");
    EXPECT_EQ(task("PowerOff " + server + " " + vm), 1);
    EXPECT_EQ(task("PowerOn " + server + " " + vm), 0);
    EXPECT_EQ(powerStates()[vm], "poweredOn");
    EXPECT_EQ(task("PowerOn " + server + " " + vm), 1);
    EXPECT_EQ(task("PowerOn " + server + " no_such_vm"), 6);
    // Quotes around the names and blanks before them; a name that matches ignoring case.
    EXPECT_EQ(task("   PowerOff   \"" + server + "\" \"" + vm + "\""), 0);
    EXPECT_EQ(powerStates()[vm], "poweredOff");
    EXPECT_EQ(task("PowerOn " + server + " dc0_h0_vm0"), 0);
    EXPECT_EQ(powerStates()[vm], "poweredOn");

    // Refused: an unknown server, a missing name, an unknown word; none reaches the simulator.
    for (const std::string& command : {"PowerOff DC9_H9 " + vm, "PowerOff " + server, "Reboot " + server + " " + vm})
        EXPECT_EQ(task(command), 2) << command;
    EXPECT_EQ(powerStates()[vm], "poweredOn");

    // Two tasks at once on different machines: both answered, both carried out.
    ASSERT_TRUE(agent.sendRaw(FakeAgent::taskRequestLine("a", "PowerOff " + server + " " + vm) + "\n" +
                              FakeAgent::taskRequestLine("b", "PowerOff " + server + " " + other) + "\n"));
    std::map<std::string, long> answers;
    for (int i = 0; i < 2; i++) {
        AgentMessage answer;
        ASSERT_TRUE(agent.readMessage(answer, 15000)) << agent.lastError();
        EXPECT_EQ(answer.kind, AgentMessage::TaskResult) << answer.raw;
        answers[answer.id] = answer.rc;
    }
    EXPECT_EQ(answers, (std::map<std::string, long>{{"a", 0}, {"b", 0}}));
    EXPECT_EQ(powerStates()[vm], "poweredOff");
    EXPECT_EQ(powerStates()[other], "poweredOff");

    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(10000), 0);

    // The provider has ended, so every block is in its file. The two at once may come in
    // either order, each whole.
    const std::string twoAtOnce = "(" + block("PowerOff", vm, server, 0) + block("PowerOff", other, server, 0) + "|" +
                                  block("PowerOff", other, server, 0) + block("PowerOff", vm, server, 0) + ")";
    const std::string powerOff = log("PowerOff");
    EXPECT_TRUE(std::regex_match(
        powerOff, std::regex(block("PowerOff", vm, server, 0) +
                             block("PowerOff", vm, server, 1, "vm: " + vm + " is already poweredOff - power off action not taken.") +
                             block("PowerOff", vm, server, 0) + twoAtOnce)))
        << powerOff;
    const std::string powerOn = log("PowerOn");
    EXPECT_TRUE(std::regex_match(
        powerOn, std::regex(block("PowerOn", vm, server, 0) +
                            block("PowerOn", vm, server, 1, "vm: " + vm + " is already poweredOn - power on action not taken.") +
                            block("PowerOn", "no_such_vm", server, 6, "vm: no_such_vm was not found on server " + server + ".") +
                            block("PowerOn", "dc0_h0_vm0", server, 0))))
        << powerOn;
}

TEST_F(TakeActionEndToEnd, TheResetWordInAnyCaseClosesTheLinkAndEndsTheProcess) {
    for (const char* command : {"QDNVISHUTDOWN", "qdnviShutdown DC0_H0 DC0_H0_VM0"}) {
        SCOPED_TRACE(command);
        startProvider();
        ASSERT_TRUE(agent.sendTaskRequest("reset", command));
        std::vector<std::string> lines;
        EXPECT_TRUE(agent.readUntilEof(lines, 10000));
        EXPECT_TRUE(lines.empty());  // no answer: the link is closed instead
        EXPECT_EQ(provider.waitForExit(10000), 2222 & 0xFF);
        agent.closeConnection();
    }
    EXPECT_EQ(powerStates()["DC0_H0_VM0"], "poweredOn");
}

}  // namespace
