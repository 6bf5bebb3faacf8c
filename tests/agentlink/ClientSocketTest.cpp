// The agent socket against the fake agent over loopback: the connect schedule (through the
// replaceable sleep), line framing of input however it is split into reads, and writes that
// arrive whole or fail cleanly when the agent is gone.
#include "agentlink/ClientSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/StringBuffer.h"
#include "tests/agentlink/AgentLinkTestSupport.h"
#include "tools/fakeagent/FakeAgent.h"

using qdntest::FakeAgent;
using qdntest::SleepRecorder;
using qdntest::TraceRecorder;
using namespace std::string_literals;

namespace {

// The trace text that receive emits each time a read ends without a newline. The split-read tests
// count it to prove how many reads a line took.
const char continueReading[] = "Did not find newline, continue reading";

// The sleep recorder captures each delay instead of waiting, so the doubling schedule can be
// checked without spending 30 seconds. Each refused attempt traces once. After the 16000 ms sleep,
// open gives up, returns false and leaves sock at -1.
TEST(ClientSocketOpen, NoAgentSleepsTwoFourEightSixteenThenGivesUp) {
    TraceRecorder trace;
    SleepRecorder sleeps;
    ClientSocket socket(qdntest::unusedPort(), "127.0.0.1");
    EXPECT_FALSE(socket.open());
    EXPECT_EQ(socket.sock, -1);
    EXPECT_EQ(sleeps.sleeps(), (std::vector<unsigned long>{2000, 4000, 8000, 16000}));
    EXPECT_EQ(trace.count("Unable to connect to TCP socket for port"), 4);
    EXPECT_EQ(trace.count("- retry count exceeded."), 1);
}

// The sleep hook starts the agent during the first sleep, so the second attempt connects: one 2000
// ms sleep and one retry trace. The connection is already queued on the listener, so accept is
// called only afterwards.
TEST(ClientSocketOpen, AgentThatComesUpDuringTheFirstSleepIsReachedOnTheSecondAttempt) {
    TraceRecorder trace;
    int port = qdntest::unusedPort();
    std::unique_ptr<FakeAgent> agent;
    SleepRecorder sleeps([&](unsigned long) {
        if (!agent) agent = std::make_unique<FakeAgent>(port);
    });
    ClientSocket socket(port, "127.0.0.1");
    ASSERT_TRUE(socket.open());
    EXPECT_EQ(sleeps.sleeps(), (std::vector<unsigned long>{2000}));
    EXPECT_EQ(trace.count("- retrying...."), 1);
    EXPECT_EQ(trace.count("Connect successful for socket"), 1);
    ASSERT_TRUE(agent->accept());
}

// Fixture: each test starts with a socket already connected to a fake agent on the agent's own
// port, and the agent has accepted it, so both ends can exchange bytes at once.
class ClientSocketConnected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(agent.listening());
        socket = std::make_unique<ClientSocket>(agent.port(), "127.0.0.1");
        ASSERT_TRUE(socket->open());
        ASSERT_TRUE(agent.accept());
    }

    FakeAgent agent;
    std::unique_ptr<ClientSocket> socket;
};

// Each case goes out in a single write, and then receive is called once per expected line. The
// cases show that only '\n' ends a line, that an empty line still counts as a line, and that '\r'
// stays in the text.
TEST_F(ClientSocketConnected, LinesThatArriveTogetherAreHandedOutOnePerCall) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"one line", "<shutdown/>\n", {"<shutdown/>"}},
        {"two lines in one write", "<a/>\n<b/>\n", {"<a/>", "<b/>"}},
        {"empty lines", "\n\nx\n", {"", "", "x"}},
        {"carriage return stays in the line", "a\r\n", {"a\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent.sendRaw(c.bytes));
        for (const auto& expected : c.lines) {
            StringBuffer line(256);
            ASSERT_TRUE(socket->receive(&line));
            EXPECT_EQ(std::string(line.data, line.length), expected);
        }
    }
}

TEST_F(ClientSocketConnected, LineSplitOverSeveralReadsIsJoined) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // each piece lands in a read of its own
        std::string expected;
    } cases[] = {
        {"abc then def", {"abc", "def\n"}, "abcdef"},
        {"three pieces", {"a", "b", "c\n"}, "abc"},
        {"a read of one NUL", {"\0"s, "x\n"}, "x"},
        {"bytes after a NUL in one read are dropped", {"\0abc"s, "d\n"}, "d"},
    };
    // The NUL cases show that a read holding only "\0" adds nothing. They also show that "\0abc"
    // followed by "d\n" yields "d", so whatever follows the NUL in that read is lost.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder trace;
        StringBuffer line(256);
        bool received = false;
        // receive blocks until it sees a newline, so it runs on its own thread while this thread
        // feeds the pieces.
        std::thread reader([&] { received = socket->receive(&line); });
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            ASSERT_TRUE(agent.sendRaw(c.pieces[i]));
            // The next piece goes out only once this one was read on its own.
            if (i + 1 < c.pieces.size()) {
                // Waiting for the (i+1)th continue-reading trace keeps the kernel from merging
                // pieces into one read. For three pieces, the test waits for counts 1 and 2, and
                // the final count must be exactly 2.
                ASSERT_TRUE(trace.waitFor(continueReading, static_cast<int>(i) + 1));
            }
        }
        reader.join();
        ASSERT_TRUE(received);
        EXPECT_EQ(std::string(line.data, line.length), c.expected);
        EXPECT_EQ(trace.count(continueReading), static_cast<int>(c.pieces.size()) - 1);
    }
}

TEST_F(ClientSocketConnected, LongLineNeedsSeveralReads) {
    TraceRecorder trace;
    std::string text(5000, 'z');
    ASSERT_TRUE(agent.sendRaw(text + "\n"));
    // Although the buffer is created with 256, the whole 5000-character line must come back.
    StringBuffer line(256);
    ASSERT_TRUE(socket->receive(&line));
    EXPECT_EQ(std::string(line.data, line.length), text);
    EXPECT_GE(trace.count(continueReading), 1);  // a read takes at most 4095 bytes
}

TEST_F(ClientSocketConnected, EndOfConnectionEndsReceive) {
    struct Case {
        const char* name;
        std::string before;
    } cases[] = {{"nothing pending", ""}, {"an unfinished line pending", "<dataRequest"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case and opens a fresh connection, because the previous case
        // closed the agent's side. The fixture's own first SetUp covers only the first case.
        SetUp();
        TraceRecorder trace;
        ASSERT_TRUE(agent.sendRaw(c.before));
        agent.closeConnection();
        StringBuffer line(256);
        EXPECT_FALSE(socket->receive(&line));
        // Exactly one receive error is traced whether or not a partial line was pending, and that
        // unfinished text is never handed out as a line.
        EXPECT_EQ(trace.count("socket receive error:"), 1);
    }
}

TEST_F(ClientSocketConnected, EmptyWriteSendsNothing) {
    StringBuffer empty(16);
    // An empty buffer still counts as a successful write. The agent then reads "x" as its very
    // next line, which shows the empty write put no bytes on the wire.
    EXPECT_TRUE(socket->write(&empty));
    StringBuffer line("x\n");
    ASSERT_TRUE(socket->write(&line));
    std::string received;
    ASSERT_TRUE(agent.readLine(received));
    EXPECT_EQ(received, "x");
}

TEST_F(ClientSocketConnected, LargeMessageReachesTheAgentWhole) {
    std::string text(4 << 20, 'm');  // far beyond what one send takes on loopback
    StringBuffer message((text + "\n").c_str());
    std::string received;
    bool read = false;
    // The agent reads on its own thread with a 20000 timeout: write must push all 4 << 20 =
    // 4194304 bytes, which only completes while the peer keeps draining the socket.
    std::thread reader([&] { read = agent.readLine(received, 20000); });
    EXPECT_TRUE(socket->write(&message));
    reader.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(received.size(), text.size());
    EXPECT_EQ(received, text);
}

TEST_F(ClientSocketConnected, WriteToAGoneAgentFailsWithoutKillingTheProcess) {
    TraceRecorder trace;
    agent.closeConnection();
    StringBuffer message("<taskResponse id=\"1\" rc=\"0\"/>\n");
    bool failed = false;
    // The first sends may still be accepted; once the reset is back, send fails (no SIGPIPE).
    for (int i = 0; i < 1000 && !failed; ++i) failed = !socket->write(&message);
    EXPECT_TRUE(failed);
    EXPECT_GE(trace.count("socket write error:"), 1);
}

TEST_F(ClientSocketConnected, InterruptEndsABlockedReceive) {
    StringBuffer line(256);
    bool received = true;
    std::thread reader([&] { received = socket->receive(&line); });
    TraceRecorder trace;
    // Nothing can tell whether the reader is inside recv yet; interrupting before or during
    // the call must both end it.
    socket->interrupt();
    reader.join();
    EXPECT_FALSE(received);
    // After an interrupted receive, close still leaves sock at -1.
    socket->close();
    EXPECT_EQ(socket->sock, -1);
}

}  // namespace
