// The agent link against the fake agent over loopback: the registration line, each request
// kind and the record it yields, lines that are skipped, every answer form to the byte, the
// escaping round trip through the fake agent's own decoder, and the failure codes. Each test
// opens the link afresh and closes it, so one process runs many connections.
#include "agentlink/rqli.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentlink/ClientRequestXMLHandler.h"
#include "agentlink/HashMap.h"
#include "agentlink/StringBuffer.h"
#include "agentlink/rqliLink.h"
#include "tests/agentlink/AgentLinkTestSupport.h"
#include "tools/fakeagent/FakeAgent.h"

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::SleepRecorder;
using qdntest::TraceRecorder;

namespace {

// Group handles are the addresses of the group names, as the provider passes them.
const char* const serverGroup = "Server";
// Each group name also serves as its handle, so a record's handle can be compared with these
// pointers and getAttrGroup maps a pointer back to its name.
const char* const eventsGroup = "Events";
const char* const subnodeEventsGroup = "SubNode_Events";
// This handle is never passed to cp_RegisterAttrGroup. Every call that uses it therefore finds no
// group: events return CP_UNKNOWN_HANDLE and a late registration under it is refused.
const char* const notRegistered = "Never_Registered";

std::string text(const char* value) { return value ? value : "<none>"; }

using RequestPtr = std::unique_ptr<CPRequest, void (*)(CPRequest*)>;

// Each test gets its own FakeAgent, which is already listening when SetUp runs. SetUp opens the
// link to that agent, and TearDown closes it. Tests that close the link themselves still pass
// TearDown, because a second close also returns CP_OK.
class AgentLink : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears a size an earlier test may have left set, so this open reads no new initial
        // buffer size.
        unsetenv("DVQ_RQLI_INITIAL_SIZE");
        ASSERT_TRUE(agent.listening());
        // An explicit port means the open never consults CP_PORT. The AgentLinkOpen tests pass -1
        // to make it read the variable instead.
        cp_setPort(agent.port());
        ASSERT_EQ(cp_OpenConnection(), CP_OK);
        // The open has already connected, so the agent only has to accept. This order holds in
        // every test.
        ASSERT_TRUE(agent.accept());
    }
    void TearDown() override { EXPECT_EQ(cp_CloseConnection(), CP_OK); }

    // Registers the usual groups and reads the registration line.
    void registerAndComplete() {
        // The handle and the name are the same pointer, which is how expectRecord later checks
        // r.handle.
        ASSERT_EQ(cp_RegisterAttrGroup(serverGroup, 1, serverGroup), CP_OK);
        ASSERT_EQ(cp_RegisterAttrGroup(eventsGroup, 1, eventsGroup), CP_OK);
        ASSERT_EQ(cp_RegisterAttrGroup(subnodeEventsGroup, 1, subnodeEventsGroup), CP_OK);
        // The registration line is written here. Only after this do waits and answers find the
        // link in its registered state.
        ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
        AgentMessage registration;
        // Consumes the registration line, so the next read in the test sees the first answer.
        ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();
    }

    // cp_WaitForRequest blocks until a line yields a request; a link that loses one would
    // otherwise hang the whole run. A watchdog closes the link after a bound (a safety net,
    // not a schedule), which ends the wait with a shutdown record and fails the test.
    RequestPtr wait() {
        std::mutex mutex;  // guards answered; nothing is taken inside
        std::condition_variable answeredChanged;
        bool answered = false;
        bool timedOut = false;
        // The predicate covers a notify that arrives before the watchdog starts waiting. With it,
        // a prompt answer never costs the full 10 seconds or a close of the link.
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (answeredChanged.wait_for(lock, std::chrono::seconds(10), [&] { return answered; })) return;
            // Written under the lock and read only after join. The join orders the write before
            // the read.
            timedOut = true;
            // Released before the close, so the test's mutex is never held across a link call.
            lock.unlock();
            cp_CloseConnection();
        });
        CPRequest* request = nullptr;
        // Kept for the tests that check the code a wait returns, such as CP_WRONG_STATE before
        // registration.
        lastWaitRc = cp_WaitForRequest(&request);
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Set under the lock so the watchdog's predicate sees it, whether it checks before
            // sleeping or after waking. Without the lock the notify could fall between the check
            // and the sleep.
            answered = true;
        }
        answeredChanged.notify_one();
        // Joined before returning, because the watchdog refers to this frame's mutex and flags.
        watchdog.join();
        EXPECT_FALSE(timedOut) << "no request from the link within 10 seconds";
        // Even a wait ended by the watchdog's close must produce a record, namely a shutdown
        // record, and never leave the pointer null.
        EXPECT_NE(request, nullptr);
        return RequestPtr(request, cp_FreeRequest);
    }

    // The next line from the link, which must be one of its message forms.
    AgentMessage next() {
        // readMessage parses the line into the fake agent's message form. A Malformed kind means
        // the link wrote something that is not one of its forms.
        AgentMessage m;
        EXPECT_TRUE(agent.readMessage(m)) << agent.lastError();
        EXPECT_NE(m.kind, AgentMessage::Malformed) << m.error << ": " << m.raw;
        return m;
    }

    // Returns the raw line, for the tests that compare an answer byte for byte.
    std::string nextLine() {
        std::string line;
        EXPECT_TRUE(agent.readLine(line)) << agent.lastError();
        return line;
    }

    // A pending data request of the group with the given id.
    void pendData(const std::string& id, const char* group = serverGroup) {
        // Sends the request and waits until the link hands it out. Only then is the id pending, so
        // cp_SetAttributeValues and cp_SendData can answer it.
        ASSERT_TRUE(agent.sendDataRequest(id, group));
        RequestPtr r = wait();
        ASSERT_EQ(r->type, DATA_REQUEST);
        ASSERT_EQ(text(r->id), id);
    }

    void pendTask(const std::string& id) {
        // The command text does not matter here. Only the type is checked, so that the id is
        // pending as a task.
        ASSERT_TRUE(agent.sendTaskRequest(id, "PowerOn"));
        RequestPtr r = wait();
        ASSERT_EQ(r->type, TASK_REQUEST);
    }

    FakeAgent agent;
    // The code the last wait() returned; it starts at 0 before any wait.
    int lastWaitRc = 0;
};

// --- connection and registration ------------------------------------------------------------

TEST_F(AgentLink, RegistrationListsTheGroupsInRegistryOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> groups;
    } cases[] = {
        {"none", {}},
        {"three", {{"Server", 1}, {"Events", 2}, {"Topology", 3}}},
        {"twenty-three", {{"Monitored_Servers", 1}, {"Topology", 1}, {"Events", 1}, {"SubNode_Events", 1},
                          {"Server", 1}, {"Server_CPU", 1}, {"Server_Memory", 1}, {"Server_Network", 1},
                          {"Server_Disk", 1}, {"Datastore", 1}, {"VM", 1}, {"VM_CPU", 1}, {"VM_Memory", 1},
                          {"VM_Network", 1}, {"VM_Disk", 1}, {"VM_Partition", 1}, {"Resource_Pool", 1},
                          {"Resource_Pool_CPU", 1}, {"Resource_Pool_Memory", 1}, {"Cluster", 1},
                          {"Clustered_Servers", 1}, {"Clustered_RPs", 1}, {"Clustered_VMs", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case reopens over the fixture's own open. That starts afresh on the same fake
        // agent and drops any groups. Every case closes at its end, so the next one opens cleanly,
        // and TearDown's extra close still returns CP_OK.
        SetUp();
        // The expected order is that of a map filled the same way.
        HashMap order;
        for (const auto& g : c.groups) {
            ASSERT_EQ(cp_RegisterAttrGroup(g.first, g.second, g.first), CP_OK);
            // Points at the case's own version, which lives through the whole loop and so outlives
            // the map.
            order.put(g.first, const_cast<int*>(&g.second));
        }
        std::string expected = "<rqliRegister ver=\"3\"><attrGroupList>";
        HashMapIterator it = order.iterator();
        while (it.hasNext()) {
            it.next();
            // These group names hold no character that needs escaping, so plain concatenation
            // gives the exact bytes.
            expected += std::string("<attrGroup name=\"") + it.key() + "\" ver=\"" +
                        std::to_string(*static_cast<int*>(it.value())) + "\"/>";
        }
        expected += "</attrGroupList></rqliRegister>";
        ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
        EXPECT_EQ(nextLine(), expected);
        // Closing here is what lets the next case's SetUp open a fresh connection.
        cp_CloseConnection();
    }
}

TEST_F(AgentLink, GroupRegisteredTwiceIsListedOnceWithTheLaterVersion) {
    ASSERT_EQ(cp_RegisterAttrGroup("Server", 1, serverGroup), CP_OK);
    // Same name, new version and a different handle. The later call replaces the earlier one, as
    // the next lines show.
    ASSERT_EQ(cp_RegisterAttrGroup("Server", 4, eventsGroup), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    AgentMessage m = next();
    ASSERT_EQ(m.groups.size(), 1u);
    EXPECT_EQ(m.groups[0], std::make_pair(std::string("Server"), 4));
    // The later handle now maps to the name, and the first handle maps to nothing.
    EXPECT_STREQ(getAttrGroup(eventsGroup), "Server");
    EXPECT_EQ(getAttrGroup(serverGroup), nullptr);
}

TEST_F(AgentLink, CallsInTheWrongStateReturnMinusFour) {
    TraceRecorder trace;
    // Before registration the wait refuses with CP_WRONG_STATE, yet it still hands out a shutdown
    // record that the caller can act on.
    RequestPtr early = wait();
    EXPECT_EQ(lastWaitRc, CP_WRONG_STATE);
    EXPECT_EQ(early->type, SHUTDOWN_REQUEST);
    const char* row[] = {"x"};
    EXPECT_EQ(cp_SendEventData(row, 1, serverGroup), CP_WRONG_STATE);
    // The two calls made before registration together leave this text exactly once.
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 2 (REG_COMPLETE_STATE), got 1."), 1);

    registerAndComplete();
    // Once registration is complete (state 2), neither another registration nor a second
    // completion is accepted.
    EXPECT_EQ(cp_RegisterAttrGroup("Late", 1, notRegistered), CP_WRONG_STATE);
    EXPECT_EQ(cp_RegistrationComplete(), CP_WRONG_STATE);
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 1 (OPEN_SOCKET_STATE), got 2."), 2);

    // A task is left pending so that its answer after the close can show it fails without a trace.
    pendTask("T1");
    ASSERT_EQ(cp_CloseConnection(), CP_OK);
    // Closing an already closed link is accepted, which is what makes TearDown's close safe after
    // this test.
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    // Baseline, so that the check below counts only the traces of the calls in the cases.
    int before = trace.count("Called with illegal state.");
    struct Case {
        const char* name;
        int rc;
        bool traced;
    } cases[] = {
        {"rows", cp_SetAttributeValues(row, 1, "1"), true},
        {"end of data", cp_SendData("1"), true},
        {"data error", cp_SendError(3, "1"), true},
        {"event", cp_SendEventData(row, 1, eventsGroup), true},
        {"event error", cp_SendEventError(3, eventsGroup, "sub"), true},
        {"task result, silently", cp_SendTaskRC(0, "T1"), false},
    };
    int traced = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, CP_WRONG_STATE);
        // A bool adds 0 or 1, so this counts the cases expected to leave a trace.
        traced += c.traced;
    }
    // State 3 is the closed link. Only the task result fails without a trace.
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 2 (REG_COMPLETE_STATE), got 3.") , traced);
    // No other illegal-state text was traced by these calls.
    EXPECT_EQ(trace.count("Called with illegal state.") - before, traced);
}

TEST_F(AgentLink, OpenWhileOpenStartsAfreshAndGroupsMustBeRegisteredAgain) {
    registerAndComplete();
    FakeAgent second;
    // The next open goes to the second agent while the link is still open on the first.
    cp_setPort(second.port());
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    ASSERT_TRUE(second.accept());
    std::vector<std::string> rest;
    // End of input on the first agent shows the link closed its old connection before opening the
    // new one.
    EXPECT_TRUE(agent.readUntilEof(rest));  // the first connection was closed
    // The reopen emptied the registry, so the earlier handle no longer maps to a name.
    EXPECT_EQ(getAttrGroup(serverGroup), nullptr);
    // The state went back to open, so completing registration is allowed again, with an empty
    // group list.
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    std::string line;
    ASSERT_TRUE(second.readLine(line));
    EXPECT_EQ(line, "<rqliRegister ver=\"3\"><attrGroupList></attrGroupList></rqliRegister>");
}

TEST(AgentLinkOpen, PortComesFromCpPortUntilSet) {
    TraceRecorder trace;
    FakeAgent agent;
    // -1 means no port set, so the open reads CP_PORT.
    cp_setPort(-1);
    unsetenv("CP_PORT");
    EXPECT_EQ(cp_OpenConnection(), CP_NO_PORT);
    EXPECT_EQ(trace.count("CP_PORT not found in the environment"), 1);
    // A failed open leaves the link unopened, and registration is refused.
    EXPECT_EQ(cp_RegisterAttrGroup("Server", 1, serverGroup), CP_WRONG_STATE);

    setenv("CP_PORT", std::to_string(agent.port()).c_str(), 1);
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_TRUE(agent.accept());
    unsetenv("CP_PORT");
    // The port read once is kept for later opens.
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_TRUE(agent.accept());
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
}

// A port outside the TCP range would be wrapped to another one: it counts as no port.
TEST(AgentLinkOpen, PortOutsideTheTcpRangeIsNoPort) {
    // Zero, negative values, values past 65535, values past 32 and 64 bits, text and the empty
    // string all count as no port.
    const char* const cases[] = {"0", "-1", "65536", "70000", "4294967297", "99999999999999999999999", "abc", ""};
    for (const char* value : cases) {
        SCOPED_TRACE(value);
        TraceRecorder trace;
        cp_setPort(-1);
        setenv("CP_PORT", value, 1);
        EXPECT_EQ(cp_OpenConnection(), CP_NO_PORT);
        EXPECT_EQ(trace.count("CP_PORT not found in the environment"), 1);
        EXPECT_EQ(cp_RegisterAttrGroup("Server", 1, serverGroup), CP_WRONG_STATE);
        // The link's state is read under its lock.
        rqli::LinkLock lock;
        EXPECT_EQ(rqli::link.port, -1);  // the next open reads the variable again
    }
    unsetenv("CP_PORT");
    // Closing when nothing is open still returns CP_OK.
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
}

TEST(AgentLinkOpen, UnreachableAgentGivesMinusTwoAfterTheRetrySchedule) {
    TraceRecorder trace;
    SleepRecorder sleeps;
    // A port nobody listens on makes every connection attempt fail.
    cp_setPort(qdntest::unusedPort());
    EXPECT_EQ(cp_OpenConnection(), CP_NO_CONNECTION);
    // The delays recorded between attempts, in milliseconds, double each time. After the last
    // attempt the open gives up with CP_NO_CONNECTION.
    EXPECT_EQ(sleeps.sleeps(), (std::vector<unsigned long>{2000, 4000, 8000, 16000}));
    // The failed open left the link unopened.
    EXPECT_EQ(cp_RegisterAttrGroup("Server", 1, serverGroup), CP_WRONG_STATE);
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
}

TEST(AgentLinkOpen, InitialBufferSizeComesFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        int capacity;
    } cases[] = {{"10000", 10000},
                 {nullptr, 10000},
                 {"100", 256},
                 {"abc", 256},
                 {"4096", 4096},
                 // Read as atoi reads, without its overflow, and capped at 64 MiB.
                 {" +5000x", 5000},
                 {"67108864", 64 * 1024 * 1024},
                 {"67108865", 64 * 1024 * 1024},
                 {"2147483648", 64 * 1024 * 1024},
                 {"99999999999999999999999", 64 * 1024 * 1024},
                 {"-99999999999999999999999", 256}};
    // One agent serves every case. Each open while open replaces the previous connection, and the
    // agent accepts each new one.
    FakeAgent agent;
    cp_setPort(agent.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset, kept from the open before");
        // For the unset case, the 10000 read by the previous open stays in force.
        if (c.value)
            setenv("DVQ_RQLI_INITIAL_SIZE", c.value, 1);
        else
            unsetenv("DVQ_RQLI_INITIAL_SIZE");
        ASSERT_EQ(cp_OpenConnection(), CP_OK);
        ASSERT_TRUE(agent.accept());
        ASSERT_EQ(cp_RegisterAttrGroup("Server", 1, serverGroup), CP_OK);
        rqli::LinkLock lock;
        // The registry is keyed by group name. The entry's response buffer was sized at
        // registration from the size read at the open.
        auto* entry = static_cast<rqli::AttrGroupEntry*>(rqli::link.attrGroupRegistry->get("Server"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->response->capacity, c.capacity);
    }
    unsetenv("DVQ_RQLI_INITIAL_SIZE");
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
}

// --- requests -----------------------------------------------------------------------------

struct Expected {
    int type;
    const void* handle;
    const char* id;
    const char* requestStartedID;
    const char* command;
    const char* subnode;
    bool shuttingDown;
    std::vector<std::pair<std::string, std::string>> requestInfo;
};

// Fields are compared through text(), so two null fields match while a null and a real value do
// not.
void expectRecord(const CPRequest& r, const Expected& e) {
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.handle, e.handle);
    EXPECT_EQ(text(r.id), text(e.id));
    EXPECT_EQ(text(r.requestStartedID), text(e.requestStartedID));
    EXPECT_EQ(text(r.command), text(e.command));
    EXPECT_EQ(text(r.subnode), text(e.subnode));
    EXPECT_EQ(r.shuttingDown, e.shuttingDown);
    std::vector<std::pair<std::string, std::string>> info;
    // The name/value pairs keep the order in which the request line listed them.
    for (const RequestInfoNode* n = r.requestInfo; n; n = n->next) info.emplace_back(text(n->name), text(n->value));
    EXPECT_EQ(info, e.requestInfo);
}

TEST_F(AgentLink, EachRequestLineYieldsItsRecord) {
    registerAndComplete();
    struct Case {
        const char* name;
        std::string lines;  // sent in one write
        Expected expected;
        int skipped;        // lines traced at error level and skipped before the request
    } cases[] = {
        {"data with series and subnode", FakeAgent::dataRequestLine("11", "Server", "inst-esx1", "S1") + "\n",
         {DATA_REQUEST, serverGroup, "11", "S1", nullptr, "inst-esx1", false, {}}, 0},
        {"data without series", FakeAgent::dataRequestLine("12", "Events") + "\n",
         {DATA_REQUEST, eventsGroup, "12", nullptr, nullptr, nullptr, false, {}}, 0},
        {"task", FakeAgent::taskRequestLine("T7", "PowerOff esx1 vm 1") + "\n",
         {TASK_REQUEST, nullptr, "T7", nullptr, "PowerOff esx1 vm 1", nullptr, false, {}}, 0},
        {"start with name/value pairs",
         FakeAgent::startRequestLine("S2", "Server", {{"_REQ_TYPE", "DEMAND"}, {"a", "1"}, {"b", ""}}) + "\n",
         {START_REQUEST, serverGroup, nullptr, "S2", nullptr, nullptr, false,
          {{"_REQ_TYPE", "DEMAND"}, {"a", "1"}, {"b", ""}}}, 0},
        {"stop, agent going down", FakeAgent::stopRequestLine("S2", "Server", "TrUe") + "\n",
         {STOP_REQUEST, serverGroup, nullptr, "S2", nullptr, nullptr, true, {}}, 0},
        {"stop, agent staying", FakeAgent::stopRequestLine("S2", "Server", "") + "\n",
         {STOP_REQUEST, serverGroup, nullptr, "S2", nullptr, nullptr, false, {}}, 0},
        {"shutdown", "<shutdown/>\n", {SHUTDOWN_REQUEST, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}}, 0},
        {"unregistered data, then data without subnode",
         FakeAgent::dataRequestLine("13", "Nope", "sub-1") + "\n" + FakeAgent::dataRequestLine("14", "Server") + "\n",
         {DATA_REQUEST, serverGroup, "14", nullptr, nullptr, nullptr, false, {}}, 1},
        {"unregistered start and stop",
         FakeAgent::startRequestLine("S3", "Nope", {}) + "\n" + FakeAgent::stopRequestLine("S3", "Nope") + "\n" +
             "<shutdown/>\n",
         {SHUTDOWN_REQUEST, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}}, 2},
        {"unrecognised and unparsable lines", "<hello/>\n<<<\n\n<shutdown/>\n",
         {SHUTDOWN_REQUEST, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}}, 3},
        {"data and task without id",
         "<dataRequest><attrGroup name=\"Server\"/></dataRequest>\n<taskRequest><task command=\"x\"/></taskRequest>\n" +
             FakeAgent::taskRequestLine("T8", "y") + "\n",
         {TASK_REQUEST, nullptr, "T8", nullptr, "y", nullptr, false, {}}, 2},
        {"5000-character subnode", FakeAgent::dataRequestLine("15", "Server", std::string(5000, 's')) + "\n",
         {DATA_REQUEST, serverGroup, "15", nullptr, nullptr, nullptr, false, {}}, 0},
    };
    std::string longSubnode(5000, 's');
    // Case 11 must carry the 5000-character subnode whole. Its expected pointer is set here from a
    // string that lives through the loop, because the array's initialiser could only hold null.
    cases[11].expected.subnode = longSubnode.c_str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records error-level traces only, so just the lines the link skipped are counted.
        TraceRecorder trace(TRC1_ERROR);
        ASSERT_TRUE(agent.sendRaw(c.lines));
        RequestPtr r = wait();
        EXPECT_EQ(lastWaitRc, CP_OK);
        expectRecord(*r, c.expected);
        // Each skipped line leaves one of these three texts, so their sum equals the number of
        // lines passed over before the record.
        int errors = trace.count("Requested attribute group was not registered for!!!") +
                     trace.count("Unrecognized request type") + trace.count("Request without id ignored");
        EXPECT_EQ(errors, c.skipped);
    }
}

TEST_F(AgentLink, RequestsThatArriveTogetherOrInPiecesAreAllServed) {
    registerAndComplete();
    ASSERT_TRUE(agent.sendRaw(FakeAgent::dataRequestLine("1", "Server") + "\n" +
                              FakeAgent::taskRequestLine("2", "c") + "\n" + FakeAgent::dataRequestLine("3", "Events")));
    EXPECT_EQ(text(wait()->id), "1");
    EXPECT_EQ(text(wait()->id), "2");
    // The third line came unfinished with the first two; its end arrives later.
    ASSERT_TRUE(agent.sendRaw("\n"));
    RequestPtr third = wait();
    EXPECT_EQ(text(third->id), "3");
    // The handle is the pointer registered for Events, not just any string equal to "Events".
    EXPECT_EQ(third->handle, eventsGroup);
}

// A bounded wait, for a caller with other work, ends without a request at its deadline or
// as soon as the caller's descriptor becomes readable, and loses nothing: what had come of a
// line is completed by the next wait, and a line read with an earlier one is handed out at
// once, whatever the bound.
TEST_F(AgentLink, ABoundedWaitEndsWithoutARequestAndLosesNothing) {
    registerAndComplete();
    // A nonblocking eventfd passed to the wait as the caller's descriptor. Writing to it makes it
    // readable and ends a bounded wait.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    // An eventfd takes an 8-byte counter increment on each write.
    const uint64_t one = 1;
    struct Outcome {
        int rc;
        RequestPtr request;
        double seconds;
    };
    auto waitUntil = [&](long milliseconds) {
        struct timespec deadline;
        OSV1_GetTime(&deadline);
        deadline.tv_sec += milliseconds / 1000;
        // The milliseconds are split into seconds and nanoseconds, and any overflow is carried.
        // For example, tv_nsec 900000000 plus 200 ms gives 1100000000, so tv_sec rises by one and
        // tv_nsec becomes 100000000.
        deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        CPRequest* request = nullptr;
        // Elapsed time is measured on its own steady clock, apart from the deadline's clock.
        const auto start = std::chrono::steady_clock::now();
        const int rc = cp_WaitForRequestUntil(&request, &deadline, wake);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Outcome{rc, RequestPtr(request, cp_FreeRequest), seconds};
    };

    Outcome quiet = waitUntil(200);
    EXPECT_EQ(quiet.rc, CP_NO_REQUEST);
    EXPECT_EQ(quiet.request.get(), nullptr);
    // The wait lasted about as long as its 200 ms bound; 0.15 s leaves room for timer slack.
    EXPECT_GE(quiet.seconds, 0.15);

    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // The bound is 30 seconds, but the readable descriptor ends the wait long before.
    Outcome woken = waitUntil(30000);
    EXPECT_EQ(woken.rc, CP_NO_REQUEST);
    EXPECT_LT(woken.seconds, 10.0);
    uint64_t cleared = 0;
    // Reading resets the eventfd counter to zero, so later waits are not woken by this write.
    ASSERT_EQ(read(wake, &cleared, sizeof cleared), static_cast<ssize_t>(sizeof cleared));

    const std::string first = FakeAgent::dataRequestLine("1", "Server");
    // Only the first 12 characters are sent, so the link holds part of a line.
    ASSERT_TRUE(agent.sendRaw(first.substr(0, 12)));
    EXPECT_EQ(waitUntil(200).rc, CP_NO_REQUEST);
    // The rest of the first line and a whole second line arrive in one write.
    ASSERT_TRUE(agent.sendRaw(first.substr(12) + "\n" + FakeAgent::taskRequestLine("2", "c") + "\n"));
    Outcome completed = waitUntil(30000);
    ASSERT_EQ(completed.rc, CP_OK);
    // The wait joined the buffered start of the line with its rest, and nothing was lost.
    EXPECT_EQ(completed.request->type, DATA_REQUEST);
    EXPECT_EQ(text(completed.request->id), "1");

    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // The descriptor is readable and the bound is zero, yet the task line already read is handed
    // out at once.
    Outcome buffered = waitUntil(0);
    ASSERT_EQ(buffered.rc, CP_OK);
    EXPECT_EQ(buffered.request->type, TASK_REQUEST);
    EXPECT_EQ(text(buffered.request->id), "2");
    close(wake);
}

TEST_F(AgentLink, LostAgentGivesAShutdownRecord) {
    registerAndComplete();
    // The agent closes its side. The end of input is answered with a shutdown record and CP_OK,
    // not with an error code.
    agent.closeConnection();
    RequestPtr r = wait();
    EXPECT_EQ(lastWaitRc, CP_OK);
    EXPECT_EQ(r->type, SHUTDOWN_REQUEST);
}

TEST_F(AgentLink, CloseFromAnotherThreadEndsAWait) {
    registerAndComplete();
    // Whether the close comes before or during the wait, the wait ends with a shutdown record.
    std::thread closer([] { cp_CloseConnection(); });
    RequestPtr r = wait();
    closer.join();
    EXPECT_EQ(r->type, SHUTDOWN_REQUEST);
    const char* row[] = {"x"};
    // Once closed, the link refuses writers with CP_WRONG_STATE.
    EXPECT_EQ(cp_SendEventData(row, 1, eventsGroup), CP_WRONG_STATE);
}

// --- answers ------------------------------------------------------------------------------

TEST_F(AgentLink, DataAnswersToTheByte) {
    registerAndComplete();
    // The null value is written as an empty v attribute, and the quotes and markup characters as
    // references.
    const char* oneRow[] = {"a<b&c", "\"\"\"", nullptr};
    const char* twoValues[] = {"x", "y"};
    struct Row {
        const char* const* values;
        int count;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::string expected;
    } cases[] = {
        {"no row", {}, "<dataResponse id=\"7\"><attrGroup name=\"Server\"></attrGroup></dataResponse>"},
        {"escaped and missing values", {{oneRow, 3}},
         "<dataResponse id=\"7\"><attrGroup name=\"Server\"><in><al><a v=\"a&lt;b&amp;c\"/>"
         "<a v=\"&quot;&quot;&quot;\"/><a v=\"\"/></al></in></attrGroup></dataResponse>"},
        {"two rows in call order, one empty", {{twoValues, 2}, {twoValues, 0}},
         "<dataResponse id=\"7\"><attrGroup name=\"Server\"><in><al><a v=\"x\"/><a v=\"y\"/></al></in>"
         "<in><al></al></in></attrGroup></dataResponse>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same id is made pending again in each case, after the previous case answered it.
        pendData("7");
        // Each call appends one row, in call order; a count of 0 adds an empty row.
        for (const auto& row : c.rows) EXPECT_EQ(cp_SetAttributeValues(row.values, row.count, "7"), CP_OK);
        EXPECT_EQ(cp_SendData("7"), CP_OK);
        EXPECT_EQ(nextLine(), c.expected);
        TraceRecorder trace;
        // The answer removed the id from the pending requests, so a second answer fails and is
        // traced.
        EXPECT_EQ(cp_SendData("7"), CP_NOT_PENDING);
        EXPECT_EQ(trace.count("Did not find id 7"), 1);
    }
}

TEST_F(AgentLink, DataErrorDropsTheRowsAlreadyWritten) {
    registerAndComplete();
    pendData("8");
    const char* row[] = {"dropped"};
    ASSERT_EQ(cp_SetAttributeValues(row, 1, "8"), CP_OK);
    // The error answer replaces the row already written, and the line holds only the error code.
    EXPECT_EQ(cp_SendError(-3, "8"), CP_OK);
    EXPECT_EQ(nextLine(),
              "<dataResponse id=\"8\"><attrGroup name=\"Server\"><error rc=\"-3\"/></attrGroup></dataResponse>");
    EXPECT_EQ(cp_SendError(1, "8"), CP_NOT_PENDING);
    // A new request of the same group starts with no row left over from the error.
    pendData("9");
    EXPECT_EQ(cp_SendData("9"), CP_OK);
    EXPECT_EQ(nextLine(), "<dataResponse id=\"9\"><attrGroup name=\"Server\"></attrGroup></dataResponse>");
}

TEST_F(AgentLink, EventsToTheByte) {
    registerAndComplete();
    const char* row[] = {"1", nullptr, "e&f"};
    struct Case {
        const char* name;
        int rc;
        std::string expected;  // empty: nothing is written
    } cases[] = {
        {"event with subnode", cp_SendEventData(row, 3, subnodeEventsGroup, "inst-esx1"),
         "<pureEvent subnode=\"inst-esx1\"><attrGroup name=\"SubNode_Events\"><in><al><a v=\"1\"/><a v=\"\"/>"
         "<a v=\"e&amp;f\"/></al></in></attrGroup></pureEvent>"},
        {"event without subnode", cp_SendEventData(row, 1, eventsGroup),
         "<pureEvent><attrGroup name=\"Events\"><in><al><a v=\"1\"/></al></in></attrGroup></pureEvent>"},
        {"event error with subnode", cp_SendEventError(-2, subnodeEventsGroup, "s"),
         "<pureEvent subnode=\"s\"><attrGroup name=\"SubNode_Events\"><error rc=\"-2\"/></attrGroup></pureEvent>"},
        {"event error without subnode", cp_SendEventError(5, eventsGroup),
         "<pureEvent><attrGroup name=\"Events\"><error rc=\"5\"/></attrGroup></pureEvent>"},
        {"event of an unregistered handle", cp_SendEventData(row, 3, notRegistered, "s"), ""},
        {"event error of an unregistered handle", cp_SendEventError(1, notRegistered), ""},
        {"marker", cp_SendEventError(0, eventsGroup),
         "<pureEvent><attrGroup name=\"Events\"><error rc=\"0\"/></attrGroup></pureEvent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected.empty()) {
            EXPECT_EQ(c.rc, CP_UNKNOWN_HANDLE);
            continue;
        }
        EXPECT_EQ(c.rc, CP_OK);
        EXPECT_EQ(nextLine(), c.expected);  // the marker shows nothing came of the -8 calls
    }
}

TEST_F(AgentLink, TaskResultsToTheByte) {
    registerAndComplete();
    // A 300-character id must come back whole in the answer.
    std::string longId(300, '9');
    struct Case {
        std::string id;
        int rc;
    } cases[] = {{"T1", 0}, {"T2", -6}, {longId, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        pendTask(c.id);
        EXPECT_EQ(cp_SendTaskRC(c.rc, c.id.c_str()), CP_OK);
        EXPECT_EQ(nextLine(), "<taskResponse id=\"" + c.id + "\" rc=\"" + std::to_string(c.rc) + "\"/>");
        EXPECT_EQ(cp_SendTaskRC(c.rc, c.id.c_str()), CP_NOT_PENDING);
    }
    // A task sent again while the first is unanswered: each of the two gets its answer.
    pendTask("T3");
    pendTask("T3");
    EXPECT_EQ(cp_SendTaskRC(2, "T3"), CP_OK);
    EXPECT_EQ(nextLine(), "<taskResponse id=\"T3\" rc=\"2\"/>");
    EXPECT_EQ(cp_SendTaskRC(0, "T3"), CP_OK);
    EXPECT_EQ(nextLine(), "<taskResponse id=\"T3\" rc=\"0\"/>");
    // Both instances are answered, so no third answer is accepted.
    EXPECT_EQ(cp_SendTaskRC(0, "T3"), CP_NOT_PENDING);
}

TEST_F(AgentLink, AnIdAnswersOnlyItsOwnKindOfRequest) {
    registerAndComplete();
    const char* row[] = {"v"};
    pendTask("5");
    // An id pending as a task cannot take data rows, an end of data or a data error.
    EXPECT_EQ(cp_SetAttributeValues(row, 1, "5"), CP_NOT_PENDING);
    EXPECT_EQ(cp_SendData("5"), CP_NOT_PENDING);
    EXPECT_EQ(cp_SendError(1, "5"), CP_NOT_PENDING);
    // The same id as a data request takes the entry over: the task is no longer answerable.
    pendData("5");
    EXPECT_EQ(cp_SendTaskRC(0, "5"), CP_NOT_PENDING);
    EXPECT_EQ(cp_SetAttributeValues(row, 1, "5"), CP_OK);
    EXPECT_EQ(cp_SendData("5"), CP_OK);
    EXPECT_EQ(next().rows.size(), 1u);
    // And back: a data id reused by a task.
    pendData("6");
    // The same takeover in reverse: the task now owns id 6.
    pendTask("6");
    EXPECT_EQ(cp_SendData("6"), CP_NOT_PENDING);
    EXPECT_EQ(cp_SendTaskRC(1, "6"), CP_OK);
    EXPECT_EQ(next().kind, AgentMessage::TaskResult);
}

TEST_F(AgentLink, FirstRowReservesTwiceTheRoomItNeeds) {
    // The fixture's link is closed so this open can read the small initial size.
    cp_CloseConnection();
    setenv("DVQ_RQLI_INITIAL_SIZE", "256", 1);
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    // The size is read at the open, so unsetting it afterwards changes nothing.
    unsetenv("DVQ_RQLI_INITIAL_SIZE");
    ASSERT_TRUE(agent.accept());
    registerAndComplete();
    pendData("1");
    const char* row[] = {"a", nullptr};
    ASSERT_EQ(cp_SetAttributeValues(row, 2, "1"), CP_OK);
    rqli::LinkLock lock;
    auto* entry = static_cast<rqli::AttrGroupEntry*>(rqli::link.attrGroupRegistry->get("Server"));
    // Growth on the first row set the capacity, which is no longer the 256 read at the open.
    EXPECT_EQ(entry->response->capacity, 1410);  // (46 + 640 + 19) doubled
}

TEST_F(AgentLink, EveryWrittenTextSurvivesTheAgentsDecoder) {
    const std::vector<std::string> texts = {
        "plain", "<>&\"'", "two\nlines", "cr\rlf\r\n", "&amp; already", "&#10;", "tab\there", "Gr\xc3\xbc\xc3\x9f" "e",
    };
    // Group names come from the provider; one of each nasty kind is registered.
    std::vector<std::string> groups;
    // The prefix and index keep each name unique, while the name still carries the awkward text.
    for (size_t i = 0; i < texts.size(); ++i) groups.push_back("G" + std::to_string(i) + texts[i]);
    for (const auto& g : groups) ASSERT_EQ(cp_RegisterAttrGroup(g.c_str(), 1, g.c_str()), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    AgentMessage registration = next();
    std::vector<std::string> registered;
    for (const auto& g : registration.groups) registered.push_back(g.first);
    // Both lists are sorted because the registration line follows the registry's own order, not
    // the order of the calls.
    std::sort(registered.begin(), registered.end());
    std::vector<std::string> sortedGroups = groups;
    std::sort(sortedGroups.begin(), sortedGroups.end());
    EXPECT_EQ(registered, sortedGroups);

    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        SCOPED_TRACE(i);
        // As a request id, group name and row value of a data answer.
        ASSERT_TRUE(agent.sendDataRequest(t, groups[i]));
        RequestPtr r = wait();
        ASSERT_EQ(r->type, DATA_REQUEST);
        ASSERT_EQ(text(r->id), t);
        const char* row[] = {t.c_str(), nullptr};
        // The trailing null value arrives as an empty string in the decoded row.
        ASSERT_EQ(cp_SetAttributeValues(row, 2, t.c_str()), CP_OK);
        ASSERT_EQ(cp_SendData(t.c_str()), CP_OK);
        AgentMessage data = next();
        EXPECT_EQ(data.id, t);
        EXPECT_EQ(data.group, groups[i]);
        ASSERT_EQ(data.rows.size(), 1u);
        EXPECT_EQ(data.rows[0], (std::vector<std::string>{t, ""}));
        // As an event's subnode and value.
        ASSERT_EQ(cp_SendEventData(row, 1, groups[i].c_str(), t.c_str()), CP_OK);
        AgentMessage event = next();
        ASSERT_TRUE(event.subnode.has_value());
        EXPECT_EQ(*event.subnode, t);
        EXPECT_EQ(event.rows[0], (std::vector<std::string>{t}));
        // As a task id.
        pendTask(t);
        ASSERT_EQ(cp_SendTaskRC(0, t.c_str()), CP_OK);
        EXPECT_EQ(next().id, t);
    }
}

// A control character other than tab, line feed and carriage return has no place in XML, not
// even as a reference: written as it is it would make the agent refuse the whole message.
TEST_F(AgentLink, ControlCharactersReachTheAgentAsReplacementCharacters) {
    registerAndComplete();
    // U+FFFD, the Unicode replacement character, encoded in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string value;
        std::string decoded;
    } cases[] = {
        {"tab\there", "tab\there"},
        {"bell\x07", "bell" + replacement},
        {"\x01\x1f", replacement + replacement},
        {"esc\x1b[0m\tx\ny", "esc" + replacement + "[0m\tx\ny"},
        {"\x7f stays", "\x7f stays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const char* row[] = {c.value.c_str()};
        pendData("1");
        ASSERT_EQ(cp_SetAttributeValues(row, 1, "1"), CP_OK);
        ASSERT_EQ(cp_SendData("1"), CP_OK);
        AgentMessage data = next();
        ASSERT_EQ(data.rows.size(), 1u);
        EXPECT_EQ(data.rows[0], std::vector<std::string>{c.decoded});
        ASSERT_EQ(cp_SendEventData(row, 1, subnodeEventsGroup, c.value.c_str()), CP_OK);
        AgentMessage event = next();
        ASSERT_EQ(event.rows.size(), 1u);
        EXPECT_EQ(event.rows[0], std::vector<std::string>{c.decoded});
        // The subnode attribute gets the same replacement as the row values.
        EXPECT_EQ(event.subnode.value_or("<none>"), c.decoded);
    }
}

// Values as long as a hostile or broken agent may send: read whole and decoded in one pass.
// How long that takes is measured by bench/RequestLineBench.cpp.
TEST_F(AgentLink, LongRequestLinesFullOfReferencesAreReadWhole) {
    registerAndComplete();
    // 4 MiB per id, more than the socket buffers hold.
    const size_t size = 4 * 1024 * 1024;
    std::string amps;
    // Each "&amp;" is five characters. With 838860 repetitions the raw id is 4194300 characters
    // long and decodes to 838860 ampersands.
    for (size_t i = 0; i < size / 5; ++i) amps += "&amp;";
    struct Case {
        const char* name;
        std::string raw;  // the id as written on the line
        std::string id;   // as the record holds it
    } cases[] = {
        {"'&' without ';'", std::string(size, '&'), std::string(size, '&')},
        {"'&amp;' repeated", amps, std::string(size / 5, '&')},
        {"plain text", std::string(size, 'x'), std::string(size, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More than the socket buffers hold: written while the link reads.
        bool sent = false;
        // The write cannot finish until the link reads, so it runs on its own thread while the
        // main thread waits.
        std::thread writer([&] {
            sent = agent.sendLine("<dataRequest id=\"" + c.raw + "\"><attrGroup name=\"Server\"/></dataRequest>");
        });
        RequestPtr r = wait();
        writer.join();
        ASSERT_TRUE(sent);
        ASSERT_EQ(r->type, DATA_REQUEST);
        ASSERT_NE(r->id, nullptr);
        // Compared as a bool so that a failure prints the length instead of two 4 MiB strings.
        EXPECT_TRUE(text(r->id) == c.id) << "id of " << strlen(r->id) << " characters";
    }
}

// The agent keeps the connection but stops reading: a writer holds the link's lock while it
// sends, so a send without progress must end, and the link ends as if the agent had gone.
TEST(AgentLinkStall, AnAgentThatStopsReadingEndsTheLinkAsALostConnection) {
    TraceRecorder trace;
    FakeAgent agent;
    {
        rqli::LinkLock lock;
        // Set under the lock before the open, so a send with no progress for 200 ms fails instead
        // of waiting the usual limit.
        rqli::link.sendStallLimitMs = 200;
    }
    cp_setPort(agent.port());
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    ASSERT_TRUE(agent.accept());
    ASSERT_EQ(cp_RegisterAttrGroup(eventsGroup, 1, eventsGroup), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    AgentMessage registration;
    ASSERT_TRUE(agent.readRegistration(registration));
    // A request waits unread: the stall must end the link before it is handed out.
    ASSERT_TRUE(agent.sendDataRequest("9", eventsGroup));

    // The agent reads nothing more: the socket buffers fill up and a send stalls.
    const std::string big(1024 * 1024, 'x');
    const char* row[] = {big.c_str()};
    int rc = CP_OK;
    // At most 512 sends. The loop ends at the first one that does not return CP_OK.
    for (int i = 0; i < 512 && rc == CP_OK; ++i) rc = cp_SendEventData(row, 1, eventsGroup);
    EXPECT_EQ(rc, CP_WRITE_FAILED);
    // The stall is traced once, with the limit it waited.
    EXPECT_EQ(trace.count("socket write made no progress for 200 ms"), 1);

    // The main thread's wait ends as on a lost connection, and later writers fail at once.
    CPRequest* request = nullptr;
    // Although the data request was sent before the stall, the wait ends as on a lost connection,
    // with CP_OK and a shutdown record.
    EXPECT_EQ(cp_WaitForRequest(&request), CP_OK);
    EXPECT_EQ(request->type, SHUTDOWN_REQUEST);
    cp_FreeRequest(request);
    // Later writers fail at once with CP_WRITE_FAILED and leave no second stall trace.
    EXPECT_EQ(cp_SendEventData(row, 1, eventsGroup), CP_WRITE_FAILED);
    EXPECT_EQ(trace.count("socket write made no progress"), 1);
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    rqli::LinkLock lock;
    // A 60-second limit is put back for the tests that follow in the same process.
    rqli::link.sendStallLimitMs = 60000;
}

TEST_F(AgentLink, LostAgentMakesWritersReturnMinusFive) {
    registerAndComplete();
    pendTask("T1");
    pendData("D1");
    // The agent resets the connection while a task and a data request are pending.
    agent.resetConnection();
    RequestPtr r = wait();  // the end of the input is seen first
    ASSERT_EQ(r->type, SHUTDOWN_REQUEST);
    const char* row[] = {"v"};
    EXPECT_EQ(cp_SendEventData(row, 1, eventsGroup), CP_WRITE_FAILED);
    // Setting rows only buffers them, so it succeeds on a lost link. The failure shows only when
    // the answer is sent.
    EXPECT_EQ(cp_SetAttributeValues(row, 1, "D1"), CP_OK);
    EXPECT_EQ(cp_SendData("D1"), CP_WRITE_FAILED);
    // Neither request is pending once its answer was attempted.
    EXPECT_EQ(cp_SendData("D1"), CP_NOT_PENDING);
    // A failed send still ends the task's pending state, just as it did for the data request.
    EXPECT_EQ(cp_SendTaskRC(0, "T1"), CP_WRITE_FAILED);
    EXPECT_EQ(cp_SendTaskRC(0, "T1"), CP_NOT_PENDING);
}

TEST_F(AgentLink, RegistrationThatCannotBeWrittenStillAdvancesTheState) {
    agent.resetConnection();
    // Registering only fills the link's registry and writes nothing, so it succeeds on the reset
    // connection.
    ASSERT_EQ(cp_RegisterAttrGroup(serverGroup, 1, serverGroup), CP_OK);
    // The registration line cannot be written, yet the state still moves to registered.
    EXPECT_EQ(cp_RegistrationComplete(), CP_WRITE_FAILED);
    RequestPtr r = wait();
    // The wait is accepted in the registered state and ends at the end of input with a shutdown
    // record.
    EXPECT_EQ(lastWaitRc, CP_OK);  // requests are awaited: the wait ends at the end of input
    EXPECT_EQ(r->type, SHUTDOWN_REQUEST);
}

}  // namespace
