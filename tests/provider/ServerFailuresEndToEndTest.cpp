// The qdnviclient executable against servers that fail as real ones do: one that stops
// answering in the middle of a collection (the stall proxy in front of a VI simulator), one
// that answers its login but hangs on its reads, one that restarts, and one that expires
// idle sessions. A hung server costs its callers one call time-out (shortened here through
// the transport's test setting) and then no wait at all: its data source is held, the work
// queued behind the time-out fails at once, its prober alone calls it until it answers, and
// the other data sources go on; it cannot hold up the shutdown beyond its bound. A
// restarted or expiring server never empties the rows or the server list. The cases of a
// server silent for minutes run in real time, each as a ctest test of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProviderProcess.h"
#include "tests/support/StallProxy.h"
#include "tests/support/ViSimulator.h"
#include "tools/fakeagent/FakeAgent.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeAgent;
using qdntest::ProviderProcess;
using qdntest::StallProxy;
using qdntest::ViSimulator;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

// The simulator's VirtualCenter: 3 clustered hosts and the standalone DC0_H0 with its machines.
constexpr size_t VC_HOSTS = 4;
const char* const STANDALONE = "inst-DC0_H0";
constexpr int CALL_TIMEOUT = 3;  // seconds, through QDN_TEST_TRANSPORT_TIMEOUT
constexpr int DISCOVERY_CYCLE = 1;  // seconds, in the cases with a data source beside the hung one
// The longest gap between two discovery passes of the healthy data source while the other
// hangs: the cycle, with room for the pass's own work on a machine twice as slow. Each data
// source is discovered on a thread of its own, so a gap that waited for the hung one's call
// in any way ends beyond it.
constexpr double LONGEST_DISCOVERY_GAP = DISCOVERY_CYCLE + 2.0;

ViSimulator::Options model(const char* name, int sessionIdleMs = 0) {
    ViSimulator::Options options;
    options.model = name;
    if (sessionIdleMs > 0) options.extraArgs = {"-session-idle", std::to_string(sessionIdleMs) + "ms"};
    return options;
}

double secondsOf(const std::chrono::steady_clock::duration& d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
}

class ServerFailuresEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ViSimulator::available() || !StallProxy::available()) GTEST_SKIP() << "no VI simulator or stall proxy";
        ASSERT_TRUE(agent.listening()) << agent.lastError();
        char pattern[] = "/tmp/qdnfailures-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        traceLog = dir + "/trace.log";
    }
    void TearDown() override {
        if (dir.empty()) return;
        remove(traceLog.c_str());
        remove((dir + "/axisclient.log").c_str());
        rmdir(dir.c_str());
    }

    // Starts the provider on the VirtualCenter behind the proxy and on the healthy ESX host,
    // with discovery every second, once both are discovered.
    // onlyOperations: the operations the proxy holds back once stalled; empty: every one.
    // misbehaviour: what becomes of them; by default they are swallowed.
    void startBehindProxyBesideHealthy(ViSimulator& vc, ViSimulator& esx, StallProxy& proxy,
                                       const std::string& onlyOperations = "",
                                       const StallProxy::Misbehaviour& misbehaviour = {}) {
        ASSERT_TRUE(vc.start()) << vc.error();
        ASSERT_TRUE(esx.start()) << esx.error();
        ASSERT_TRUE(proxy.start(vc.hostPort(), 0, onlyOperations, misbehaviour)) << proxy.error();
        startProvider({proxy.hostPort(), esx.hostPort()},
                      {"QDN_DISCOVERY_CYCLE_TIME=" + std::to_string(DISCOVERY_CYCLE)});
        const ViSimulator::Options& size = vc.options();
        const size_t servers =
            static_cast<size_t>(size.datacenters * (size.clusters * size.clusterHosts + size.standaloneHosts)) + 1;
        ASSERT_EQ(waitForServers(servers), servers);
    }

    // Starts the provider on these data sources (host:port each) with the extra settings.
    void startProvider(const std::vector<std::string>& hosts, const std::vector<std::string>& settings) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "ZRL_TRC1_LOG=" + traceLog,
                                        "ZRL_TRC1_FLAGS=0x81",
                                        "QDN_INSTANCE_NAME=inst",
                                        "QDN_CACHE_TIMEOUT=0",
                                        "QDN_REPORT_COLLECTION_TIMEOUT=" + std::to_string(onDemandWait),
                                        "QDN_TEST_TRANSPORT_TIMEOUT=" + std::to_string(callTimeout),
                                        "QDN_DATASOURCE_COUNT=" + std::to_string(hosts.size()),
                                        "CP_PORT=" + std::to_string(agent.port())};
        env.insert(env.end(), settings.begin(), settings.end());
        for (size_t n = 1; n <= hosts.size(); n++) qdntest::addDataSource(env, static_cast<int>(n), hosts[n - 1], "qdnuser", "qdnpass");
        ASSERT_TRUE(provider.start(env, {}, dir));
        ASSERT_TRUE(agent.accept(10000)) << agent.lastError();
        AgentMessage registration;
        ASSERT_TRUE(agent.readRegistration(registration, 10000)) << agent.lastError();
    }

    Rows ask(const std::string& group, const std::string& subnode = "", const std::string& series = "") {
        const std::string id = std::to_string(++requests);
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
        AgentMessage message;
        while (agent.readMessage(message, 60000))
            if (message.kind == AgentMessage::DataAnswer && message.id == id) return message.rows;
        ADD_FAILURE() << "no answer to " << group << ": " << agent.lastError();
        return {};
    }

    // The first request of an on-demand series: it waits for fresh rows.
    Rows askOnDemand(const std::string& group, const std::string& subnode) {
        const std::string series = "series-" + std::to_string(++requests);
        EXPECT_TRUE(agent.sendStartRequest(series, group, {{"_REQ_TYPE", "DEMAND"}}, subnode));
        return ask(group, subnode, series);
    }

    // Asks Monitored_Servers until it lists that many servers, within a bounded time.
    size_t waitForServers(size_t expected, int seconds = 30) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        size_t listed = 0;
        while (Clock::now() < end && (listed = ask("Monitored_Servers").size()) != expected)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return listed;
    }

    std::vector<std::string> linesWith(const std::string& path, const std::string& text) {
        std::ifstream in(path);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    size_t traceCount(const std::string& text) { return linesWith(traceLog, text).size(); }
    // The calls of the operation ("": every one) to the stall proxy that the SOAP client log
    // records with the text, e.g. "fault=error 3" (timed out) or "status=" (answered).
    size_t proxyCalls(const StallProxy& proxy, const std::string& operation, const std::string& text) {
        size_t n = 0;
        const std::string call = operation + " http://" + proxy.hostPort() + "/sdk ";
        for (const std::string& line : linesWith(dir + "/axisclient.log", call))
            if (line.find(text) != std::string::npos) n++;
        return n;
    }

    bool waitForTrace(const std::string& text, size_t count, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (traceCount(text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Seconds of the day of a trace line ("YYYY-MM-DD HH:MM:SS.mmm ...").
    static double stampOf(const std::string& line) {
        int h = 0, m = 0, s = 0, ms = 0;
        if (sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
        return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
    }

    // The gaps between the other data source's discovery passes that end after the second of
    // the day `from`, in seconds.
    std::vector<double> discoveryGapsAfter(const ViSimulator& other, double from) {
        std::vector<double> gaps;
        double last = -1;
        for (const std::string& pass : linesWith(traceLog, "completed discovering subnodes on data source: " + other.hostPort())) {
            const double at = stampOf(pass);
            if (at < from) continue;
            if (last >= 0) gaps.push_back(at - last);
            last = at;
        }
        return gaps;
    }

    FakeAgent agent;
    ProviderProcess provider;
    std::string dir, traceLog;
    int requests = 0;
    int callTimeout = CALL_TIMEOUT;  // seconds, through QDN_TEST_TRANSPORT_TIMEOUT
    int onDemandWait = 30;           // seconds, QDN_REPORT_COLLECTION_TIMEOUT

    // The subnode key of the healthy ESX host beside the simulator's VirtualCenter.
    std::string esxKey() {
        for (const auto& row : ask("Monitored_Servers"))
            if (row.size() == 6 && row[3].compare(0, 4, "DC0_") != 0) return row[5];
        return "";
    }

    // Reads the next message, waiting until `next` (at least 50 ms): the loops below send on
    // a schedule and read in between.
    bool readBefore(Clock::time_point next, AgentMessage& message) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return agent.readMessage(message, static_cast<int>(std::max<long>(50, left)));
    }

    // Sends the power task of the loops below when it is due, a second after the last; its id
    // or "" when none was due.
    std::string powerOnWhenDue(Clock::time_point& due, int& sent) {
        if (Clock::now() < due) return "";
        const std::string id = "t" + std::to_string(++sent);
        EXPECT_TRUE(agent.sendTaskRequest(id, "PowerOn DC0_H0 DC0_H0_VM0"));
        due += std::chrono::seconds(1);
        return id;
    }

    // The healthy data source's subnode key, and the Server row of the standalone host behind
    // the proxy, read on demand; it is stale on return.
    void keyAndStaleRows(std::string& healthy, Rows& good) {
        healthy = esxKey();
        ASSERT_FALSE(healthy.empty());
        good = askOnDemand("Server", STANDALONE);
        ASSERT_EQ(good.size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a cache time-out of 0
    }

    struct PairedWaits {
        int answersA = 0, answersB = 0;
        int wrongA = 0;  // answers for A that are not its last good rows
        double longestA = 0, longestB = 0;
        size_t unanswered = 0;
    };

    // For the window, an on-demand Server request for hostA (behind the proxy) and one for
    // hostB (the healthy data source) every 2 s, then up to a minute for the last answers;
    // how long the answers waited.
    PairedWaits askBothEveryTwoSeconds(const std::string& hostA, const std::string& hostB,
                                       std::chrono::seconds window, const Rows& goodA) {
        struct Sent {
            bool a;
            Clock::time_point at;
        };
        std::map<std::string, Sent> unanswered;
        PairedWaits waits;
        const auto quiet = Clock::now() + window, lastAnswers = quiet + std::chrono::seconds(60);
        auto next = Clock::now();
        while (Clock::now() < quiet || (!unanswered.empty() && Clock::now() < lastAnswers)) {
            if (Clock::now() >= next && Clock::now() < quiet) {
                unanswered[sendOnDemand("Server", hostA)] = {true, Clock::now()};
                unanswered[sendOnDemand("Server", hostB)] = {false, Clock::now()};
                next += std::chrono::seconds(2);
            }
            AgentMessage message;
            if (!readBefore(next, message)) continue;
            const auto sent = unanswered.find(message.id);
            if (message.kind != AgentMessage::DataAnswer || sent == unanswered.end()) continue;
            const double waited = secondsOf(Clock::now() - sent->second.at);
            if (sent->second.a) {
                waits.longestA = std::max(waits.longestA, waited);
                waits.answersA++;
                if (message.rows != goodA) waits.wrongA++;
            } else {
                waits.longestB = std::max(waits.longestB, waited);
                waits.answersB++;
            }
            unanswered.erase(sent);
        }
        waits.unanswered = unanswered.size();
        printf("in %lld s: %d answers for the data source behind the proxy (the longest wait %.2f s), %d for the "
               "healthy one (the longest wait %.2f s)\n",
               static_cast<long long>(window.count()), waits.answersA, waits.longestA, waits.answersB,
               waits.longestB);
        return waits;
    }

    // Sends the first request of an on-demand series without waiting for its answer; the id.
    std::string sendOnDemand(const std::string& group, const std::string& subnode) {
        const std::string id = std::to_string(++requests), series = "series-" + id;
        EXPECT_TRUE(agent.sendStartRequest(series, group, {{"_REQ_TYPE", "DEMAND"}}, subnode));
        EXPECT_TRUE(agent.sendDataRequest(id, group, subnode, series));
        return id;
    }
};

}  // namespace

// The server stops answering in the middle of a Server query of a host with five machines:
// at the machines' batched read, or at the counter calls after it. The query ends with the
// one call that timed out (no further call, no Logout over the dead connection), the
// request is answered within about one time-out, and the answer is the last good row, never
// a row of defaults or zero counters.
TEST_F(ServerFailuresEndToEnd, AServerThatStopsAnsweringCostsOneTimeOut) {
    struct Case {
        const char* what;
        int answered;  // calls of the query still answered: the host read, the machines' read, ...
        const char* hangsAt;
    } cases[] = {
        {"at the machines' read", 1, "RetrieveProperties"},
        {"at the counter calls", 1 + 1 + 1, "QueryAvailablePerfMetric"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViSimulator::Options fiveMachines = model("vc");
        fiveMachines.vms = 5;
        ViSimulator vc(fiveMachines), esx(model("esx"));
        ASSERT_TRUE(vc.start()) << vc.error();
        ASSERT_TRUE(esx.start()) << esx.error();
        StallProxy proxy;
        ASSERT_TRUE(proxy.start(vc.hostPort(), c.answered)) << proxy.error();
        startProvider({proxy.hostPort(), esx.hostPort()}, {"QDN_DISCOVERY_CYCLE_TIME=600"});
        ASSERT_EQ(waitForServers(VC_HOSTS + 1), VC_HOSTS + 1);
        const Rows good = askOnDemand("Server", STANDALONE);
        ASSERT_EQ(good.size(), 1u);
        const std::string axisLog = dir + "/axisclient.log";
        const size_t callsBefore = linesWith(axisLog, " status=").size();
        // Rows are fresh for the second they were stored in (a cache time-out of 0).
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        ASSERT_TRUE(proxy.stall());
        const auto start = Clock::now();
        const Rows rows = askOnDemand("Server", STANDALONE);
        const double took = secondsOf(Clock::now() - start);
        EXPECT_GE(took, CALL_TIMEOUT - 0.5);
        EXPECT_LT(took, CALL_TIMEOUT + 3.0);
        EXPECT_EQ(rows, good);  // the cache keeps the last good row

        // The answered calls, then the one that timed out, and nothing after it.
        const std::vector<std::string> calls = linesWith(axisLog, " status=");
        ASSERT_EQ(calls.size(), callsBefore + c.answered + 1) << qdntest::readTextFile(axisLog);
        EXPECT_NE(calls.back().find(c.hangsAt), std::string::npos) << calls.back();
        EXPECT_NE(calls.back().find("fault=error"), std::string::npos) << calls.back();
        EXPECT_TRUE(linesWith(axisLog, "Logout").empty());

        // The other data source is served as before, and the end is not held up.
        const std::string healthy = esxKey();
        ASSERT_FALSE(healthy.empty());
        const auto other = Clock::now();
        EXPECT_EQ(askOnDemand("Server", healthy).size(), 1u);
        EXPECT_LT(secondsOf(Clock::now() - other), CALL_TIMEOUT);
        ASSERT_TRUE(agent.sendShutdown());
        EXPECT_EQ(provider.waitForExit(10000), 0);
        agent.closeConnection();
        remove(traceLog.c_str());
        remove(axisLog.c_str());
    }
}

// While one data source hangs, the other's discovery goes on at its cycle: its passes are
// apart by the cycle time, never by a wait for the hung one's call.
TEST_F(ServerFailuresEndToEnd, AHungDataSourceDoesNotDelayTheOthersDiscovery) {
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(proxy.stall());
    const std::string other = "completed discovering subnodes on data source: " + esx.hostPort();
    const size_t before = traceCount(other);
    ASSERT_TRUE(waitForTrace(other, before + 4, 4 * (DISCOVERY_CYCLE + CALL_TIMEOUT) + 10));
    EXPECT_EQ(waitForServers(1), 1u);  // the hung one's servers are "Unknown", the other's stay

    const std::vector<std::string> passes = linesWith(traceLog, other);
    for (size_t i = before + 1; i < passes.size(); i++) {
        const double gap = stampOf(passes[i]) - stampOf(passes[i - 1]);
        EXPECT_LT(gap, LONGEST_DISCOVERY_GAP) << passes[i - 1] << "\n" << passes[i];
    }
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
}

// Work queued on a hung data source: six power tasks and three on-demand requests. The one
// call that times out holds the data source, so the rest fail at once instead of each
// logging in anew and waiting a time-out of its own: every answer comes within about one
// time-out, the data answers are the last good rows, and the other data source's discovery
// is not delayed. Once the server answers again, the first probe succeeds and ends the hold.
TEST_F(ServerFailuresEndToEnd, AHungDataSourceCostsOneTimeOutWhateverIsQueuedOnIt) {
    const int HOLD = 30;  // seconds: the first hold after a time-out
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy);
    ASSERT_FALSE(HasFatalFailure());
    const char* const groups[] = {"Server", "Server_CPU", "Virtual_Machines"};
    std::map<std::string, Rows> good;
    for (const char* group : groups) {
        good[group] = askOnDemand(group, STANDALONE);
        ASSERT_FALSE(good[group].empty()) << group;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the rows are stale now

    ASSERT_TRUE(proxy.stall());
    const std::string other = "completed discovering subnodes on data source: " + esx.hostPort();
    const size_t passesBefore = traceCount(other);
    const std::string axisLog = dir + "/axisclient.log";
    const auto sent = Clock::now();
    for (int i = 0; i < 6; i++) ASSERT_TRUE(agent.sendTaskRequest("task-" + std::to_string(i), "PowerOn DC0_H0 DC0_H0_VM0"));
    std::map<std::string, std::string> groupOf;
    for (const char* group : groups) {
        const std::string id = std::to_string(++requests), series = "series-" + id;
        ASSERT_TRUE(agent.sendStartRequest(series, group, {{"_REQ_TYPE", "DEMAND"}}, STANDALONE));
        ASSERT_TRUE(agent.sendDataRequest(id, group, STANDALONE, series));
        groupOf[id] = group;
    }
    size_t tasksAnswered = 0, dataAnswered = 0;
    AgentMessage message;
    while (tasksAnswered + dataAnswered < 9 && agent.readMessage(message, 60000)) {
        if (message.kind == AgentMessage::TaskResult) {
            EXPECT_EQ(message.rc, 2) << message.raw;
            tasksAnswered++;
        } else if (message.kind == AgentMessage::DataAnswer && groupOf.count(message.id)) {
            EXPECT_EQ(message.rows, good[groupOf[message.id]]) << groupOf[message.id];
            dataAnswered++;
        }
    }
    const double took = secondsOf(Clock::now() - sent);
    printf("nine answers in %.2f s\n", took);
    EXPECT_EQ(tasksAnswered, 6u);
    EXPECT_EQ(dataAnswered, 3u);
    // Without the hold each of the nine would wait a time-out of its own in turn. With it:
    // the one time-out, and twice its length for the answers' own work on a machine twice as
    // slow; three time-outs in a row already end beyond that.
    EXPECT_LT(took, 3 * CALL_TIMEOUT);
    EXPECT_EQ(linesWith(axisLog, "fault=error 3").size(), 1u) << qdntest::readTextFile(axisLog);
    EXPECT_EQ(traceCount("did not answer within " + std::to_string(CALL_TIMEOUT) + " seconds; it is held, and probed in " +
                         std::to_string(HOLD) + " seconds"),
              1u);

    // The other data source's passes go on at the cycle time, none of them waiting for the
    // call that timed out.
    ASSERT_TRUE(waitForTrace(other, passesBefore + 4, 4 * (DISCOVERY_CYCLE + CALL_TIMEOUT) + 10));
    const std::vector<std::string> passes = linesWith(traceLog, other);
    double longestGap = 0;
    for (size_t i = passesBefore + 1; i < passes.size(); i++) {
        const double gap = stampOf(passes[i]) - stampOf(passes[i - 1]);
        longestGap = std::max(longestGap, gap);
        EXPECT_LT(gap, LONGEST_DISCOVERY_GAP) << passes[i - 1] << "\n" << passes[i];
    }
    printf("the other data source's discovery: the longest gap %.2f s\n", longestGap);
    EXPECT_EQ(waitForServers(1), 1u);  // the hung one's servers are "Unknown", the other's stay

    // The server answers again: the first probe ends the hold, and everything works.
    ASSERT_TRUE(proxy.resume());
    ASSERT_TRUE(waitForTrace("answers again; it is no longer held", 1, HOLD + 15));
    EXPECT_EQ(waitForServers(VC_HOSTS + 1), VC_HOSTS + 1);
    const size_t collected = traceCount("Collector thread for DS=" + proxy.hostPort() + " putting collected data");
    EXPECT_EQ(askOnDemand("Server", STANDALONE).size(), 1u);
    EXPECT_EQ(traceCount("Collector thread for DS=" + proxy.hostPort() + " putting collected data"), collected + 1);
    ASSERT_TRUE(agent.sendTaskRequest("task-after", "PowerOn DC0_H0 DC0_H0_VM0"));
    ASSERT_TRUE(agent.readMessage(message, 15000)) << agent.lastError();
    EXPECT_EQ(message.kind, AgentMessage::TaskResult);
    EXPECT_EQ(message.rc, 1);  // the machine is on
    EXPECT_EQ(linesWith(axisLog, "fault=error 3").size(), 1u);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
}

// A collector stuck in a call to a hung server holds its data source's connection lock; the
// shutdown waits for it only as long as its bound (shortened here by its test setting) and
// ends without that logout.
TEST_F(ServerFailuresEndToEnd, ShutdownWithAHungServerEndsWithinTheBound) {
    ViSimulator vc(model("vc"));
    ASSERT_TRUE(vc.start()) << vc.error();
    StallProxy proxy;
    ASSERT_TRUE(proxy.start(vc.hostPort()));
    const int lockWait = 2;  // seconds, QDN_TEST_SHUTDOWN_LOCK_WAIT
    callTimeout = 120;
    startProvider({proxy.hostPort()},
                  {"QDN_DISCOVERY_CYCLE_TIME=600", "QDN_TEST_SHUTDOWN_LOCK_WAIT=" + std::to_string(lockWait)});
    ASSERT_EQ(waitForServers(VC_HOSTS), VC_HOSTS);
    // The event thread reads its starting point at its start: that call must not be the hung one.
    ASSERT_TRUE(waitForTrace("collected last event for data source: " + proxy.hostPort(), 1, 10));

    ASSERT_TRUE(proxy.stall());
    ask("Server", STANDALONE);  // answered at once; the collection goes on without the agent
    ASSERT_TRUE(waitForTrace("triggering data collection for SN=" + std::string(STANDALONE), 1, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the call that never ends

    const auto start = Clock::now();
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
    const double took = secondsOf(Clock::now() - start);
    printf("the shutdown took %.2f s\n", took);
    // The bound once, and three times as long again for the rest of the end on a machine
    // twice as slow: far below the hung call's time-out, which the shutdown must not wait for.
    EXPECT_LT(took, 4 * lockWait);
    EXPECT_LT(4 * lockWait, callTimeout);
    EXPECT_EQ(traceCount("stayed held for " + std::to_string(lockWait * 1000) + " ms; ending without its logout"), 1u);
}

// A restarted server forgets the session: rows are answered from the cache meanwhile, and
// the first request after the restart logs in again and gets fresh rows at once.
TEST_F(ServerFailuresEndToEnd, ARestartedServerLosesNoRows) {
    ViSimulator vc(model("vc"));
    ASSERT_TRUE(vc.start()) << vc.error();
    startProvider({vc.hostPort()}, {"QDN_DISCOVERY_CYCLE_TIME=600"});
    ASSERT_EQ(waitForServers(VC_HOSTS), VC_HOSTS);
    ASSERT_EQ(askOnDemand("Server", STANDALONE).size(), 1u);

    ASSERT_TRUE(vc.restart()) << vc.error();
    for (int i = 0; i < 3; i++) EXPECT_EQ(ask("Server", STANDALONE).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the rows are stale now
    const size_t collected = traceCount("Collector thread for DS=" + vc.hostPort() + " putting collected data");
    EXPECT_EQ(askOnDemand("Server", STANDALONE).size(), 1u);
    EXPECT_EQ(traceCount("Collector thread for DS=" + vc.hostPort() + " putting collected data"), collected + 1);
    EXPECT_EQ(traceCount("No data returned gathering"), 0u);
    EXPECT_EQ(traceCount("logging in again to run Server once more"), 1u);
    EXPECT_EQ(ask("Monitored_Servers").size(), VC_HOSTS);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(10000), 0);
}

// A server that expires idle sessions: the request that finds its session gone gets its
// rows through a new login, and discovery replaces the session in the same pass, so
// Monitored_Servers never goes empty.
TEST_F(ServerFailuresEndToEnd, ExpiredSessionsAreReplacedWithoutEmptyAnswers) {
    struct Case {
        const char* what;
        const char* cycle;  // QDN_DISCOVERY_CYCLE_TIME
        const char* relogin;
    } cases[] = {
        {"a request after the expiry", "600", "logging in again to run Server once more"},
        {"discovery passes after expiries", "3", "logging in again to run discovery once more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViSimulator vc(model("vc", 1000));
        ASSERT_TRUE(vc.start()) << vc.error();
        startProvider({vc.hostPort()}, {std::string("QDN_DISCOVERY_CYCLE_TIME=") + c.cycle});
        ASSERT_EQ(waitForServers(VC_HOSTS), VC_HOSTS);

        // Idle for more than two expiry checks; Monitored_Servers is answered from the cache.
        const auto end = Clock::now() + std::chrono::milliseconds(7000);
        while (Clock::now() < end) {
            EXPECT_EQ(ask("Monitored_Servers").size(), VC_HOSTS);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(askOnDemand("Server", STANDALONE).size(), 1u);
        EXPECT_EQ(traceCount("No data returned gathering"), 0u);
        EXPECT_EQ(ask("Monitored_Servers").size(), VC_HOSTS);
        EXPECT_GE(traceCount(c.relogin), 1u);
        ASSERT_TRUE(agent.sendShutdown());
        EXPECT_EQ(provider.waitForExit(10000), 0);
        remove(traceLog.c_str());
        agent.closeConnection();
    }
}

// A server silent for 140 s behind a 30 s call time-out, with a power task for one of its
// machines every second. After the first time-out no task waits for it: each is answered 2
// at once while the probes, each up to 15 s long, run on the prober's own thread; the other
// data source's discovery never pauses for it; and once the server answers again a probe
// ends the hold and a task succeeds within 2.5 minutes.
TEST_F(ServerFailuresEndToEnd, ASilentServerCostsNobodyAWaitAfterItsFirstTimeOut) {
    callTimeout = 30;
    const auto silence = std::chrono::seconds(140);
    const double resumedWithin = 150;
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(proxy.stall());
    const auto stalled = Clock::now();
    const std::string timeOutTrace = "data source " + proxy.hostPort() + " did not answer within 30 seconds";
    std::map<std::string, Clock::time_point> unanswered;  // task id -> when it was sent
    Clock::time_point firstTimeOutSeen{}, resumed{};
    bool timedOut = false, answersAgain = false;
    double longestWait = 0, succeededAfter = -1;
    int tasksAfterTimeOut = 0, sent = 0;
    auto nextTask = Clock::now();
    while (succeededAfter < 0 && Clock::now() < stalled + silence + std::chrono::seconds(180)) {
        if (!answersAgain && Clock::now() >= stalled + silence) {
            ASSERT_TRUE(proxy.resume());
            answersAgain = true;
            resumed = Clock::now();
        }
        if (!timedOut && traceCount(timeOutTrace) > 0) {
            timedOut = true;
            firstTimeOutSeen = Clock::now();
        }
        const std::string id = powerOnWhenDue(nextTask, sent);
        if (!id.empty()) unanswered[id] = Clock::now();
        AgentMessage message;
        if (!readBefore(nextTask, message)) continue;
        const auto task = unanswered.find(message.id);
        if (message.kind != AgentMessage::TaskResult || task == unanswered.end()) continue;
        if (timedOut && task->second >= firstTimeOutSeen) {
            longestWait = std::max(longestWait, secondsOf(Clock::now() - task->second));
            tasksAfterTimeOut++;
        }
        if (answersAgain && message.rc != 2) succeededAfter = secondsOf(Clock::now() - resumed);
        unanswered.erase(task);
    }
    printf("tasks after the first time-out: %d, the longest wait %.2f s; a task succeeded %.1f s after the server "
           "answered again\n",
           tasksAfterTimeOut, longestWait, succeededAfter);
    ASSERT_TRUE(timedOut);
    EXPECT_GT(tasksAfterTimeOut, 90);
    EXPECT_LE(longestWait, 1.5);
    EXPECT_GE(succeededAfter, 0) << "no task succeeded after the server answered again";
    EXPECT_LE(succeededAfter, resumedWithin);
    EXPECT_GE(traceCount("probing data source " + proxy.hostPort()), 2u);  // at least one silent probe

    const double firstTimeOut = stampOf(linesWith(traceLog, timeOutTrace).front());
    const std::vector<double> gaps = discoveryGapsAfter(esx, firstTimeOut);
    printf("the other data source's discovery: %zu passes, the longest gap %.2f s\n", gaps.size(),
           gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
    EXPECT_GT(gaps.size(), 50u);
    for (double gap : gaps) EXPECT_LE(gap, 5.0);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
}

// A server that answers its service content and Login but never a RetrieveProperties, with
// discovery every second and a data request every 2 s for 250 s: each probe's read times out
// after its answered Login and doubles the hold, so few calls time out and few sessions are
// left behind on the server.
TEST_F(ServerFailuresEndToEnd, AServerThatHangsOnlyOnItsReadsIsHeldEverLonger) {
    callTimeout = 5;
    const auto window = std::chrono::seconds(250);
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy, "RetrieveProperties");
    ASSERT_FALSE(HasFatalFailure());
    const std::string axisLog = dir + "/axisclient.log";
    auto count = [&](const std::string& operation, const std::string& text) {
        return proxyCalls(proxy, operation, text);
    };
    const size_t timeOutsBefore = count("", "fault=error 3"), loginsBefore = count(" Login", "status=");

    ASSERT_TRUE(proxy.stall());
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
        const auto next = Clock::now() + std::chrono::seconds(2);
        askOnDemand("Server", STANDALONE);
        std::this_thread::sleep_until(next);
    }
    const size_t timeOuts = count("", "fault=error 3") - timeOutsBefore;
    const size_t logins = count(" Login", "status=") - loginsBefore;
    printf("in %lld s: %zu calls timed out, %zu Logins\n", static_cast<long long>(window.count()), timeOuts, logins);
    EXPECT_GE(timeOuts, 3u) << qdntest::readTextFile(axisLog);  // the first, and probes that doubled the hold
    EXPECT_LE(timeOuts, 5u) << qdntest::readTextFile(axisLog);
    EXPECT_LE(logins, 5u) << qdntest::readTextFile(axisLog);
    EXPECT_GE(traceCount("it is held, and probed in 120 seconds"), 1u);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
}

// A server silent for 120 s behind the default call time-out of 300 s, so that its hold does
// not begin within the silence, with an on-demand Server request for one of its hosts and
// one for the healthy data source's host every 2 s. Its requests wait until its call has run
// longer than the on-demand wait of 20 s, and are answered from the cache from then on; the
// healthy data source's answers never wait behind them. Its discovery, on a thread of its
// own, never pauses longer than one cycle plus 2 s, and the stalled one's servers stay
// listed: it is not held within the silence.
TEST_F(ServerFailuresEndToEnd, AStalledDataSourceHoldsUpNobodyBeforeItsHold) {
    callTimeout = 300;
    onDemandWait = 20;
    const auto silence = std::chrono::seconds(120);
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy);
    ASSERT_FALSE(HasFatalFailure());
    std::string healthy;
    Rows good;
    keyAndStaleRows(healthy, good);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> passesBefore =
        linesWith(traceLog, "completed discovering subnodes on data source: " + esx.hostPort());
    ASSERT_FALSE(passesBefore.empty());

    ASSERT_TRUE(proxy.stall());
    const PairedWaits waits = askBothEveryTwoSeconds(STANDALONE, healthy, silence, good);
    EXPECT_EQ(waits.unanswered, 0u);
    EXPECT_EQ(waits.answersA, waits.answersB);
    EXPECT_EQ(waits.wrongA, 0);  // the last good row from the cache
    EXPECT_GE(waits.longestA, onDemandWait - 1.0);  // the one wait for the call that stalled
    EXPECT_LE(waits.longestB, 3.0);
    EXPECT_EQ(traceCount("did not answer within 300 seconds"), 0u);  // no hold within the silence

    const std::vector<double> gaps = discoveryGapsAfter(esx, stampOf(passesBefore.back()));
    const double longestGap = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
    printf("the healthy data source's discovery: %zu passes, the longest gap %.2f s\n", gaps.size(), longestGap);
    EXPECT_GT(gaps.size(), static_cast<size_t>(silence.count() / 4));
    EXPECT_LE(longestGap, LONGEST_DISCOVERY_GAP);
    EXPECT_EQ(ask("Monitored_Servers").size(), VC_HOSTS + 1);

    ASSERT_TRUE(proxy.resume());
    ASSERT_TRUE(agent.sendShutdown());  // the collector's call is still hung: the shutdown's bound
    EXPECT_EQ(provider.waitForExit(30000), 0);
}

// A server whose performance calls are dropped unanswered after 10 to 20 s (a server, or a
// load balancer in front of it, that drops slow requests), beside a healthy one, with an
// on-demand Server request for a host of each every 2 s for 60 s. No call runs longer than
// the on-demand wait and none times out, so nothing is stalled or held: each of the slow
// server's requests waits for its failing collection, and the healthy one's answers never
// wait behind them.
TEST_F(ServerFailuresEndToEnd, ADataSourceWhoseCallsFailSlowlyHoldsUpNobody) {
    callTimeout = 300;
    onDemandWait = 20;
    const auto window = std::chrono::seconds(60);
    ViSimulator::Options threeHosts = model("vc");
    threeHosts.clusterHosts = 2;
    ViSimulator vc(threeHosts), esx(model("esx"));
    StallProxy proxy;
    StallProxy::Misbehaviour drops;
    drops.dropAfterMinSeconds = 10;
    drops.dropAfterMaxSeconds = 20;
    startBehindProxyBesideHealthy(vc, esx, proxy, "QueryPerf,QueryPerfProviderSummary,QueryAvailablePerfMetric", drops);
    ASSERT_FALSE(HasFatalFailure());
    std::string healthy;
    Rows good;
    keyAndStaleRows(healthy, good);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(proxy.stall());
    const PairedWaits waits = askBothEveryTwoSeconds(STANDALONE, healthy, window, good);
    EXPECT_EQ(waits.unanswered, 0u);
    EXPECT_EQ(waits.answersA, waits.answersB);
    EXPECT_EQ(waits.wrongA, 0);  // the last good row from the cache
    EXPECT_GE(waits.longestA, 9.0);  // the premise: its requests waited for the dropped calls
    EXPECT_LE(waits.longestB, 3.0);
    EXPECT_EQ(traceCount("did not answer within"), 0u);  // no call timed out: no hold
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(30000), 0);
}

// A server whose statistics service hangs while it answers everything else, the probe
// included: its counter call times out, the probe is answered, and the next counter call
// times out again. Behind a 5 s call time-out, with discovery every second, a power task
// every second and an on-demand Server request every 2 s for 150 s, the holds are 30, 60
// and 120 s long, so no more than three calls time out; once the service answers again a
// probe ends the hold and a task succeeds within 2.5 minutes.
TEST_F(ServerFailuresEndToEnd, AServerThatHangsOnPartOfItsWorkIsHeldEverLonger) {
    callTimeout = 5;
    const auto window = std::chrono::seconds(150);
    const double resumedWithin = 150;
    ViSimulator vc(model("vc")), esx(model("esx"));
    StallProxy proxy;
    startBehindProxyBesideHealthy(vc, esx, proxy, "QueryAvailablePerfMetric");
    ASSERT_FALSE(HasFatalFailure());
    auto timeOuts = [&] { return proxyCalls(proxy, "QueryAvailablePerfMetric", "fault=error 3"); };
    ASSERT_EQ(askOnDemand("Server", STANDALONE).size(), 1u);
    const size_t timeOutsBefore = timeOuts();

    ASSERT_TRUE(proxy.stall());
    const auto stalled = Clock::now();
    auto nextTask = Clock::now(), nextRequest = Clock::now();
    int sent = 0;
    Clock::time_point resumed{};
    double succeededAfter = -1;
    std::map<std::string, bool> afterResume;  // unanswered task id -> sent after the resume
    while (succeededAfter < 0 && Clock::now() < stalled + window + std::chrono::seconds(180)) {
        const bool answersAgain = Clock::now() >= stalled + window;
        if (answersAgain && resumed == Clock::time_point{}) {
            ASSERT_TRUE(proxy.resume());
            resumed = Clock::now();
        }
        const std::string id = powerOnWhenDue(nextTask, sent);
        if (!id.empty()) afterResume[id] = answersAgain;
        if (!answersAgain && Clock::now() >= nextRequest) {
            sendOnDemand("Server", STANDALONE);
            nextRequest += std::chrono::seconds(2);
        }
        AgentMessage message;
        if (!readBefore(nextTask, message)) continue;
        const auto task = afterResume.find(message.id);
        if (message.kind != AgentMessage::TaskResult || task == afterResume.end()) continue;
        if (task->second && message.rc != 2) succeededAfter = secondsOf(Clock::now() - resumed);
        afterResume.erase(task);
    }
    const size_t timedOut = timeOuts() - timeOutsBefore;
    std::vector<int> holds;
    for (const std::string& line : linesWith(traceLog, "data source " + proxy.hostPort() + " did not answer within")) {
        const size_t at = line.find("probed in ");
        if (at != std::string::npos) holds.push_back(atoi(line.c_str() + at + 10));
    }
    std::string lengths;
    for (int hold : holds) lengths += " " + std::to_string(hold);
    printf("in %lld s: %zu counter calls timed out, holds of%s s; a task succeeded %.1f s after the service answered "
           "again\n",
           static_cast<long long>(window.count()), timedOut, lengths.c_str(), succeededAfter);
    EXPECT_GE(timedOut, 1u);
    EXPECT_LE(timedOut, 3u) << qdntest::readTextFile(dir + "/axisclient.log");
    EXPECT_EQ(holds, (std::vector<int>{30, 60, 120}));  // each answered probe is followed by a time-out
    EXPECT_GE(succeededAfter, 0) << "no task succeeded after the service answered again";
    EXPECT_LE(succeededAfter, resumedWithin);
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(15000), 0);
}

// A healthy but slow server: every performance call answered 25 s late, longer than the
// on-demand wait of 20 s and far inside the call time-out of 300 s. One Server request for
// one of its hosts sets its collector on a query of three such calls, with the connection
// lock held; discovery runs every 2 s. Monitored_Servers, asked every second until the data
// source's discovery pass that waited for that query has ended (and told so in the trace),
// lists all the servers in every answer: their state is kept while discovery waits.
TEST_F(ServerFailuresEndToEnd, ASlowButHealthyServerStaysListed) {
    callTimeout = 300;
    onDemandWait = 20;
    const int delay = 25;  // seconds
    ViSimulator vc(model("vc")), esx(model("esx"));
    ASSERT_TRUE(vc.start()) << vc.error();
    ASSERT_TRUE(esx.start()) << esx.error();
    StallProxy proxy;
    StallProxy::Misbehaviour late;
    late.delaySeconds = delay;
    ASSERT_TRUE(proxy.start(vc.hostPort(), 0, "QueryPerf,QueryPerfProviderSummary,QueryAvailablePerfMetric", late))
        << proxy.error();
    startProvider({proxy.hostPort(), esx.hostPort()}, {"QDN_DISCOVERY_CYCLE_TIME=2", "QDN_TEST_SHUTDOWN_LOCK_WAIT=2"});
    ASSERT_EQ(waitForServers(VC_HOSTS + 1), VC_HOSTS + 1);

    ASSERT_TRUE(proxy.stall());
    ask("Server", STANDALONE);  // answered from the cache at once; its collection goes on
    const std::string waited = "discovery of data source " + proxy.hostPort() + " waited ";
    const auto end = Clock::now() + std::chrono::seconds(4 * delay);
    int answers = 0, short_ = 0;
    size_t fewest = VC_HOSTS + 1;
    for (auto next = Clock::now(); next < end && traceCount(waited) == 0; next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        const size_t listed = ask("Monitored_Servers").size();
        answers++;
        if (listed != VC_HOSTS + 1) short_++;
        fewest = std::min(fewest, listed);
    }
    printf("%d Monitored_Servers answers, %d short (the fewest servers %zu)\n", answers, short_, fewest);
    EXPECT_EQ(short_, 0);
    // The premise: the data source's discovery waited longer than the on-demand wait for
    // calls that were answered.
    ASSERT_EQ(traceCount(waited), 1u) << "no discovery pass waited longer than the on-demand wait";
    EXPECT_GT(answers, onDemandWait);
    EXPECT_EQ(proxyCalls(proxy, "", "fault=error"), 0u);
    EXPECT_EQ(traceCount("did not answer within"), 0u);

    ASSERT_TRUE(proxy.resume());
    ASSERT_TRUE(agent.sendShutdown());
    EXPECT_EQ(provider.waitForExit(30000), 0);
}
