// Many take-action threads at once on one data source: they share its session (taking turns
// at its connection lock), the agent link and the task log files. Every task must get its
// one answer with its own code, and every log block must come out whole.
#include <map>
#include <regex>
#include <set>

#include "tests/provider/TakeActionTestSupport.h"

namespace {

using namespace takeactiontest;

// The blocks of a log, each starting with its separator line.
std::vector<std::string> blocksOf(const std::string& log) {
    const std::string separator = std::string(61, '-') + " \n";
    std::vector<std::string> blocks;
    for (size_t at = log.find(separator); at != std::string::npos;) {
        const size_t next = log.find(separator, at + separator.size());
        blocks.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return blocks;
}

// Each test changes the shared world (its answers, the session, a hold) and gives it back.
class TakeActionConcurrency : public ::testing::Test {
protected:
    void TearDown() override { world.restore(); }

    World& world = World::get();
};

TEST_F(TakeActionConcurrency, EveryTaskIsAnsweredOnceAndEveryBlockIsWhole) {
    qdntest::TraceRecorder quiet(TRC1_ERROR);
    const int tasks = 12;
    // Machines vm0 .. vm9 are on; vm10 and vm11 do not exist.
    std::vector<std::string> machines;
    for (int i = 0; i < 10; i++) machines.push_back(machineXml("vm-" + std::to_string(i), "vm" + std::to_string(i), "poweredOn"));
    world.machines(machines);
    world.answerLogin();

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        world.removeLogs();
        world.session(round % 2 == 0);  // the first task of a round may have to log in
        std::map<std::string, int> expected;
        std::map<std::string, std::string> wordOf;
        std::string lines;
        for (int i = 0; i < tasks; i++) {
            const std::string id = "c" + std::to_string(round) + "-" + std::to_string(i);
            const bool off = i % 2 == 0;
            const std::string vm = "vm" + std::to_string(i);
            lines += qdntest::FakeAgent::taskRequestLine(id, std::string(off ? "PowerOff" : "PowerOn") + " esx1 " + vm) + "\n";
            expected[id] = i >= 10 ? 6 : off ? 0 : 1;
        }
        ASSERT_TRUE(world.agent.sendRaw(lines));
        for (int i = 0; i < tasks; i++) EXPECT_EQ(world.processNextTask(), 0);

        std::map<std::string, int> answers;
        for (int i = 0; i < tasks; i++) {
            AgentMessage answer;
            ASSERT_TRUE(world.agent.readMessage(answer)) << world.agent.lastError();
            ASSERT_EQ(answer.kind, AgentMessage::TaskResult) << answer.raw;
            EXPECT_TRUE(answers.emplace(answer.id, answer.rc).second) << "answered twice: " << answer.id;
        }
        EXPECT_EQ(answers, expected);

        const size_t perWord = tasks / 2;
        std::set<std::string> logged;
        for (const char* word : {"PowerOn", "PowerOff"}) {
            const std::vector<std::string> blocks = blocksOf(world.waitForLog(word, perWord));
            EXPECT_EQ(blocks.size(), perWord);
            const std::regex whole(std::string(61, '-') + " \n" + TIME + " - executing task: " + word + "\n" + word +
                                   " VM: (vm[0-9]+) on host: esx1\n(vm: (vm[0-9]+) [^\n]*\n)?task return code = [016]\n" +
                                   TIME + " - end of task\n");
            for (const std::string& block : blocks) {
                std::smatch match;
                EXPECT_TRUE(std::regex_match(block, match, whole)) << block;
                if (match.size() > 3 && match[3].matched) {
                    EXPECT_EQ(match[3], match[1]) << block;
                }
                if (match.size() > 1) logged.insert(match[1]);
            }
        }
        EXPECT_EQ(logged.size(), static_cast<size_t>(tasks));
        world.settle();
    }
}

// Tasks queued on the connection lock behind a read that times out: the one call that timed
// out holds the data source, and each waiting task finds the hold when it gets the lock, so
// all are answered 2 and no further call reaches the server.
TEST_F(TakeActionConcurrency, TasksQueuedBehindATimeOutFindTheHold) {
    qdntest::TraceRecorder quiet(TRC1_ERROR);
    world.removeLogs();
    world.session(true);
    world.script.always("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"));
    world.script.clearRequests();
    const int tasks = 6;
    std::string lines;
    for (int i = 0; i < tasks; i++)
        lines += qdntest::FakeAgent::taskRequestLine("h" + std::to_string(i), "PowerOn esx1 vm" + std::to_string(i)) + "\n";
    world.cache->acquireConnectionLock(HOST);  // every task queues on it
    ASSERT_TRUE(world.agent.sendRaw(lines));
    for (int i = 0; i < tasks; i++) EXPECT_EQ(world.processNextTask(), 0);
    world.cache->releaseConnectionLock(HOST);

    std::set<std::string> answered;
    for (int i = 0; i < tasks; i++) {
        AgentMessage answer;
        ASSERT_TRUE(world.agent.readMessage(answer)) << world.agent.lastError();
        EXPECT_EQ(answer.rc, 2) << answer.raw;
        answered.insert(answer.id);
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(tasks));
    world.settle();
    EXPECT_EQ(world.script.operations(), std::vector<std::string>{"RetrieveProperties"});
    // Each found it: under the lock, or before it waited for the lock; the first one before
    // its second part.
    EXPECT_EQ(quiet.count("not called: it left a call unanswered") + quiet.count("is held after a call that timed out"),
              tasks);
}

// Tasks on a held data source while its prober holds the connection lock for a whole probe
// (here the test): each is answered 2 without waiting for the lock.
TEST_F(TakeActionConcurrency, TasksOnAHeldDataSourceDoNotWaitForItsLock) {
    qdntest::TraceRecorder quiet(TRC1_ERROR);
    world.removeLogs();
    world.session(false);
    pthread_mutex_lock(&world.node->holdMutex);
    world.node->hold = RetryPause{30, World::clock()};
    pthread_mutex_unlock(&world.node->holdMutex);
    world.script.clearRequests();
    const int tasks = 6;
    std::string lines;
    for (int i = 0; i < tasks; i++)
        lines += qdntest::FakeAgent::taskRequestLine("w" + std::to_string(i), "PowerOn esx1 vm" + std::to_string(i)) + "\n";
    world.cache->acquireConnectionLock(HOST);
    ASSERT_TRUE(world.agent.sendRaw(lines));
    for (int i = 0; i < tasks; i++) EXPECT_EQ(world.processNextTask(), 0);
    std::set<std::string> answered;
    for (int i = 0; i < tasks; i++) {
        AgentMessage answer;
        ASSERT_TRUE(world.agent.readMessage(answer)) << world.agent.lastError();  // bounded: 5 s
        EXPECT_EQ(answer.rc, 2) << answer.raw;
        answered.insert(answer.id);
    }
    world.cache->releaseConnectionLock(HOST);
    EXPECT_EQ(answered.size(), static_cast<size_t>(tasks));
    world.settle();
    EXPECT_TRUE(world.script.requests().empty());
    EXPECT_EQ(quiet.count("is held after a call that timed out"), tasks);
}

}  // namespace
