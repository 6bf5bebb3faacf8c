// The ground every end-to-end test of the attribute groups stands on: the VI simulator with
// one model, the fake agent, and the qdnviclient executable run in a temp directory of its
// own with the simulator as its one data source, tracing to a file there. A test starts the
// provider, waits for discovery, asks for groups and shuts the provider down; the fixture
// removes the directory and ends the processes by their pids.
//
// A parameterized test puts ::testing::WithParamInterface<Model> before this fixture among
// its bases, so that its constructor may read the parameter to choose the simulator options.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ProviderProcess.h"
#include "tests/support/ViSimulator.h"
#include "tools/fakeagent/FakeAgent.h"

namespace qdntest {

// The simulator's options for a model ("vc" or "esx") and flags of its extensions.
ViSimulator::Options simulatorModel(const std::string& model, std::vector<std::string> extraArgs = {});

// A column's integer; a failure of the test when the text is not one.
long number(const std::string& text);

class GroupsEndToEnd : public ::testing::Test {
protected:
    // tempPrefix names the temp directory, e.g. "qdnservergroups".
    GroupsEndToEnd(ViSimulator::Options options, std::string tempPrefix);

    // Skips without a simulator binary; starts the simulator and makes the directory.
    void SetUp() override;
    void TearDown() override;

    // The provider started with environment() in dir, accepted and registered. Fatal
    // failures: callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void startProvider();
    // The agent's shutdown, and the provider's clean exit.
    void stopProvider();

    // The provider's whole environment: the agent's port, one data source, a fast discovery,
    // and environmentSettings, each in place of the setting of its name.
    std::vector<std::string> environment() const;
    std::string trace() const { return readTextFile(traceLog); }

    AgentMessage answerTo(const std::string& id, const std::string& group, const std::string& subnode = "",
                          const std::string& series = "");
    // The answer to the first data request of a new on-demand series of the group, which
    // waits for fresh rows. Fatal failure when the series cannot be started.
    void answerToNewSeries(const std::string& group, const std::string& subnode, AgentMessage& answer);

    // Host name -> subnode key of every server, once discovery found the expected number
    // (or gave up trying).
    std::map<std::string, std::string> discoveredServers(size_t expected);

    // "NAME=value" settings a test adds to the environment or changes in it.
    std::vector<std::string> environmentSettings;
    ViSimulator simulator;
    FakeAgent agent;
    ProviderProcess provider;
    std::string dir;
    std::string traceLog;

private:
    std::string tempPrefix_;
    int series_ = 0;  // on-demand series started so far; numbers the series and request ids
};

}  // namespace qdntest
