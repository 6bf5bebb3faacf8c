// The agent link under concurrent writers: the main thread answering data requests, event
// threads, short-lived task threads, and a close from yet another thread at a random moment.
// Whatever the interleaving, every line the fake agent receives must be one whole message of
// the provider's forms, and no thread may crash or touch what the close freed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/rqli.h"
#include "tools/fakeagent/FakeAgent.h"

using qdntest::AgentMessage;
using qdntest::FakeAgent;

namespace {

const char* const serverGroup = "Server";
const char* const eventsGroup = "Events";
const char* const subnodeEventsGroup = "SubNode_Events";

const int rounds = 12;
const int dataRequests = 40;
const int taskRequests = 20;
const int eventThreads = 3;
const int eventsPerThread = 150;

struct Round {
    std::atomic<int> written{0};  // messages the link reported as written
    std::atomic<int> writersDone{0};
};

void answerRequests(Round& round, std::vector<std::thread>& taskThreads) {
    const char* row[] = {"srv<1>", "a&b", nullptr, "line\nbreak", "\"quoted\""};
    for (;;) {
        CPRequest* request = nullptr;
        cp_WaitForRequest(&request);
        int type = request->type;
        if (type == DATA_REQUEST) {
            std::string id = request->id;
            int rows = static_cast<int>(id.size() % 4);
            for (int i = 0; i < rows; ++i) cp_SetAttributeValues(row, 5, id.c_str());
            if (cp_SendData(id.c_str()) == CP_OK) ++round.written;
        } else if (type == TASK_REQUEST) {
            std::string id = request->id;
            // Like a take-action thread: the result comes from a thread of its own.
            taskThreads.emplace_back([&round, id] {
                if (cp_SendTaskRC(0, id.c_str()) == CP_OK) ++round.written;
            });
        }
        cp_FreeRequest(request);
        if (type == SHUTDOWN_REQUEST) break;
    }
    ++round.writersDone;
}

void sendEvents(Round& round, int thread) {
    const char* row[] = {"1", "2007-01-01", "&lt; literal", "vm'01", nullptr};
    for (int i = 0; i < eventsPerThread; ++i) {
        int rc = (i % 2) ? cp_SendEventData(row, 5, subnodeEventsGroup, "inst-esx<1>")
                         : cp_SendEventData(row, 5, eventsGroup);
        if (rc == CP_OK) ++round.written;
        if (rc == CP_WRONG_STATE || rc == CP_WRITE_FAILED) break;  // closed: every later call fails too
        if (thread == 0 && i % 25 == 0 && cp_SendEventError(-1, eventsGroup, "s") == CP_OK) ++round.written;
    }
    ++round.writersDone;
}

TEST(AgentLinkConcurrency, WritersAndACloseAtARandomMomentLeaveOnlyWholeMessages) {
    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        FakeAgent agent;
        cp_setPort(agent.port());
        ASSERT_EQ(cp_OpenConnection(), CP_OK);
        ASSERT_TRUE(agent.accept());
        ASSERT_EQ(cp_RegisterAttrGroup(serverGroup, 1, serverGroup), CP_OK);
        ASSERT_EQ(cp_RegisterAttrGroup(eventsGroup, 1, eventsGroup), CP_OK);
        ASSERT_EQ(cp_RegisterAttrGroup(subnodeEventsGroup, 1, subnodeEventsGroup), CP_OK);
        ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
        AgentMessage registration;
        ASSERT_TRUE(agent.readRegistration(registration));

        // Requests go out before any thread starts: the agent is then only read.
        std::string requests;
        for (int i = 0; i < dataRequests + taskRequests; ++i) {
            requests += i % 3 == 2 ? FakeAgent::taskRequestLine("t" + std::to_string(i), "cmd")
                                   : FakeAgent::dataRequestLine("d" + std::to_string(i), "Server", "sub");
            requests += "\n";
        }
        ASSERT_TRUE(agent.sendRaw(requests));

        Round round;
        int closeAfter = std::uniform_int_distribution<int>(0, 200)(random);
        std::vector<std::string> lines;
        bool reachedEnd = false;
        std::thread reader([&] { reachedEnd = agent.readUntilEof(lines, 20000); });
        std::vector<std::thread> taskThreads;
        std::thread main([&] { answerRequests(round, taskThreads); });
        std::vector<std::thread> events;
        for (int t = 0; t < eventThreads; ++t) events.emplace_back(sendEvents, std::ref(round), t);
        std::thread closer([&] {
            while (round.written.load() < closeAfter && round.writersDone.load() < eventThreads)
                std::this_thread::yield();
            cp_CloseConnection();
        });

        closer.join();
        for (auto& t : events) t.join();
        main.join();
        for (auto& t : taskThreads) t.join();
        reader.join();

        ASSERT_TRUE(reachedEnd);
        // A close with requests still unread resets the connection, which may drop what the
        // agent had not read yet; otherwise every message reported as written arrives.
        if (agent.wasReset())
            EXPECT_LE(static_cast<int>(lines.size()), round.written.load());
        else
            EXPECT_EQ(static_cast<int>(lines.size()), round.written.load());
        for (const auto& line : lines) {
            AgentMessage m = qdntest::parseAgentMessage(line);
            EXPECT_NE(m.kind, AgentMessage::Malformed) << m.error << ": " << line;
        }
    }
}

}  // namespace
