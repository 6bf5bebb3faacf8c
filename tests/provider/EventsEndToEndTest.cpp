// The event thread end to end: discovery names a data source of the VI simulator, the event
// thread starts at the server's clock, events are made through the simulator (a machine
// powered off and on, user events posted by another client), and the next minute's cycle
// brings each event to the fake agent once, the machine's as SubNode_Events rows of its
// server; the events of the thread's first minute too; also a busy minute, a server that
// answers short pages, a server that restarts and numbers its events afresh (below the
// highest key sent, or climbing past it), a burst and a backlog after a hold larger than a
// cycle reads, and a server whose sessions expire between cycles. The thread runs in this
// process so that its minutes pass through the replaceable sleep; the SOAP peer and the agent
// are real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnDiscovery.h"
#include "provider/qdnviclient.h"
#include "tests/provider/EventTestSupport.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/EventPoster.h"
#include "tests/support/StallProxy.h"
#include "tests/support/ServerMap.h"
#include "tests/support/ViSimulator.h"
#include "vi/EventQueries.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::ViSimulator;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One event as the agent received it.
struct Received {
    int key;
    std::string group, message;
};

class EventsEndToEnd : public ::testing::Test {
protected:
    explicit EventsEndToEnd(ViSimulator::Options options = {}) : simulator(std::move(options)) {}

    void SetUp() override {
        if (!ViSimulator::available()) GTEST_SKIP() << "no VI simulator binary";
        ASSERT_TRUE(simulator.start()) << simulator.error();
        environment.set("QDN_INSTANCE_NAME", "inst");
        qdnWebServices::initialize_Axis();
        qdntest::openAgentLink(agent);
        host = simulator.hostPort();
        for (DataSourceNode* n : {&node, &actor}) {
            n->host = host.c_str();
            n->userId = simulator.options().user.c_str();
            n->password = simulator.options().password.c_str();
        }
        auto* names = new PtrList();
        names->add(const_cast<char*>(node.host));
        cache = std::make_unique<CacheManager>(names, 180);
    }
    void TearDown() override {
        thread.reset();
        for (DataSourceNode* n : {&node, &actor}) {
            if (n->port != nullptr) qdnWebServices::logoutFromDataSource(n);
            qdntest::freeServerMap(n->serverMap);
            delete n->inventorySpec;
        }
        free(node.displayName.load());
        cp_CloseConnection();
    }

    // Every powered-on machine of the simulator with its server (empty when the runtime names
    // none), read on the actor's own session.
    struct PoweredOn {
        ManagedObjectReference vm, server;
    };
    std::vector<PoweredOn> poweredOn() {
        std::vector<PoweredOn> found;
        std::unique_ptr<SelectionSpec_Array> traversal(qdnWebServices::buildVmTraversalSpec());
        std::unique_ptr<ObjectContent_Array> machines(qdnWebServices::collectVMProperties(&actor, traversal.get()));
        if (!machines) return found;
        for (ObjectContent* machine : *machines) {
            const auto* runtime = viCast<VirtualMachineRuntimeInfo>(
                static_cast<const anyType*>(qdnWebServices::getPropertyByName(machine, "runtime")));
            if (runtime && runtime->powerState && strcmp(runtime->powerState, "poweredOn") == 0)
                found.push_back({ManagedObjectReference(machine->obj->type, machine->obj->value),
                                 runtime->host ? ManagedObjectReference(*runtime->host) : ManagedObjectReference()});
        }
        return found;
    }
    std::vector<ManagedObjectReference> poweredOnMachines() {
        std::vector<ManagedObjectReference> found;
        for (const PoweredOn& machine : poweredOn()) found.push_back(machine.vm);
        return found;
    }

    // A powered-on machine of the simulator and the name of its server, read on the actor's
    // own session.
    bool poweredOnMachine(ManagedObjectReference& vm, std::string& serverName) {
        for (PoweredOn& machine : poweredOn()) {
            if (machine.server.value == nullptr) continue;
            vm.settype(machine.vm.type);
            vm.setvalue(machine.vm.value);
            char* name = qdnWebServices::getObjectSingleProperty(actor.port, actor.propCollector, &machine.server);
            if (!name) return false;
            serverName = name;
            free(name);
            return true;
        }
        return false;
    }

    // Names the data source through discovery, starts the event thread (it reads its starting
    // point at once) and runs its first cycle, in which nothing new has happened.
    void startSeeded() {
        qdnDiscovery::discoverDataSource(cache.get(), &node, "inst");
        ASSERT_NE(node.displayName.load(), nullptr) << "discovery did not name the data source";
        thread = std::make_unique<qdntest::EventThread>(gate, cache.get(), &node);
        ASSERT_TRUE(thread->started());
        ASSERT_TRUE(gate.runCycle(++cycles));
        ASSERT_TRUE(qdntest::readEvents(agent).empty());
        ASSERT_FALSE(trace.contains("could not be read")) << trace.all();
    }
    // Runs the next cycle; the events it sent.
    std::vector<Received> cycle() {
        EXPECT_TRUE(gate.runCycle(++cycles)) << "cycle " << cycles << " did not end";
        std::vector<Received> received;
        for (const AgentMessage& event : qdntest::readEvents(agent, 500)) {
            EXPECT_EQ(event.rows.size(), 1u) << event.raw;
            if (event.rows.empty() || event.rows[0].size() != 5u) continue;
            received.push_back({std::stoi(event.rows[0][1]), event.group, event.rows[0][4]});
        }
        return received;
    }
    // Posts one user event per message as another client of the server.
    void post(const std::string& prefix, int count) {
        std::vector<std::string> messages;
        for (int i = 0; i < count; i++) messages.push_back(prefix + " " + std::to_string(i));
        qdntest::EventPoster poster(simulator.url());
        ASSERT_NO_THROW(poster.post(simulator.options().user, simulator.options().password, messages));
    }
    // How often each posted message of that prefix arrived.
    static std::map<std::string, int> postedArrivals(const std::vector<Received>& received, const std::string& prefix) {
        std::map<std::string, int> arrivals;
        for (const Received& r : received) {
            const size_t at = r.message.find(prefix + " ");
            if (at != std::string::npos) arrivals[r.message.substr(at)]++;
        }
        return arrivals;
    }
    static std::map<std::string, int> onceEach(const std::string& prefix, int count) {
        std::map<std::string, int> arrivals;
        for (int i = 0; i < count; i++) arrivals[prefix + " " + std::to_string(i)] = 1;
        return arrivals;
    }
    static void expectAscendingKeys(const std::vector<Received>& received) {
        for (size_t i = 1; i < received.size(); i++)
            EXPECT_GT(received[i].key, received[i - 1].key) << "keys ascend, each once";
    }
    // Powers a machine off and on through the actor's session; serverName: the machine's server.
    void powerOffAndOn(std::string& serverName) {
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
        ManagedObjectReference vm;
        ASSERT_TRUE(poweredOnMachine(vm, serverName));
        delete actor.port->PowerOffVM_Task(&vm);
        delete actor.port->PowerOnVM_Task(&vm, nullptr);
    }
    // Powers each of the machines off and on, that many rounds, through the actor's session:
    // four power events each time (stopping, powered off, starting, powered on).
    void powerCycle(const std::vector<ManagedObjectReference>& machines, int rounds) {
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
        for (int round = 0; round < rounds; round++)
            for (const ManagedObjectReference& machine : machines) {
                ManagedObjectReference vm(machine);
                delete actor.port->PowerOffVM_Task(&vm);
                delete actor.port->PowerOnVM_Task(&vm, nullptr);
            }
    }
    static bool isPowerEvent(const Received& r) {
        for (const char* tail : {" is stopping", " is powered off", " is starting", " is powered on"})
            if (endsWith(r.message, tail)) return true;
        return false;
    }
    // Runs cycles until one sends nothing (at most `most`); all they sent.
    std::vector<Received> cyclesUntilQuiet(int most, int& used) {
        std::vector<Received> all;
        for (used = 0; used < most; used++) {
            const std::vector<Received> sent = cycle();
            if (sent.empty()) break;
            all.insert(all.end(), sent.begin(), sent.end());
        }
        return all;
    }
    static int eventsEndingWith(const std::vector<Received>& received, const std::string& tail) {
        int count = 0;
        for (const Received& r : received) count += endsWith(r.message, tail);
        return count;
    }

    qdntest::ScopedEnvironment environment;
    ViSimulator simulator;
    qdntest::FakeAgent agent;
    std::string host;
    DataSourceNode node;   // the data source the event thread serves
    DataSourceNode actor;  // a second session on the same server, that powers the machine
    std::unique_ptr<CacheManager> cache;
    qdntest::TraceRecorder trace{TRC1_ERROR};
    qdntest::CycleGate gate;
    std::unique_ptr<qdntest::EventThread> thread;
    int cycles = 0;
};

// A server that expires a session left idle for 300 ms, so that every minute's cycle finds its
// session gone.
ViSimulator::Options expiringSessions() {
    ViSimulator::Options options;
    options.extraArgs = {"-session-idle", "300ms"};
    return options;
}

// Ten machines: five on the standalone host, five in the cluster.
ViSimulator::Options tenMachines() {
    ViSimulator::Options options;
    options.vms = 5;
    return options;
}

// A server that answers at most 60 events a page, whatever is asked.
ViSimulator::Options shortPages() {
    ViSimulator::Options options;
    options.extraArgs = {"-max-page", "60"};
    return options;
}

class ShortPagesEndToEnd : public EventsEndToEnd {
protected:
    ShortPagesEndToEnd() : EventsEndToEnd(shortPages()) {}
};

class TenMachinesEndToEnd : public EventsEndToEnd {
protected:
    TenMachinesEndToEnd() : EventsEndToEnd(tenMachines()) {}
};

// The data source behind the stall proxy, with a short call time-out and the session clock in
// the test's hands: a stalled call holds the data source as a server that stopped answering
// does, and the test ends the hold by moving the clock on and probing, as the prober does.
class HeldEndToEnd : public EventsEndToEnd {
protected:
    void SetUp() override {
        EventsEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!qdntest::StallProxy::available()) GTEST_SKIP() << "no stall proxy";
        environment.set("QDN_TEST_TRANSPORT_TIMEOUT", "2");
        qdnWebServices::setSessionClockForTesting(clock);
        ASSERT_TRUE(proxy.start(simulator.hostPort())) << proxy.error();
        host = proxy.hostPort();
        node.host = host.c_str();
        auto* names = new PtrList();
        names->add(const_cast<char*>(node.host));
        cache = std::make_unique<CacheManager>(names, 180);
    }
    void TearDown() override {
        EventsEndToEnd::TearDown();
        qdnWebServices::setSessionClockForTesting(nullptr);
    }
    static long clock() { return now.load(); }

    static std::atomic<long> now;
    qdntest::StallProxy proxy;
};
std::atomic<long> HeldEndToEnd::now{1000};

class ExpiringSessionsEndToEnd : public EventsEndToEnd {
protected:
    ExpiringSessionsEndToEnd() : EventsEndToEnd(expiringSessions()) {}
    // Long enough for the server to forget the sessions (it looks every 300 ms).
    static void waitForExpiry() { std::this_thread::sleep_for(std::chrono::milliseconds(900)); }
};

}  // namespace

TEST_F(EventsEndToEnd, PowerOffAndOnArriveOnceEach) {
    qdnDiscovery::discoverDataSource(cache.get(), &node, "inst");
    ASSERT_NE(node.displayName.load(), nullptr) << "discovery did not name the data source";

    thread = std::make_unique<qdntest::EventThread>(gate, cache.get(), &node);
    ASSERT_TRUE(thread->started());
    ASSERT_TRUE(gate.waitForPause(1));  // started at the server's clock

    // Within the thread's first minute: its first cycle sends them.
    std::string serverName;
    powerOffAndOn(serverName);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(gate.runCycle(1));
    const std::vector<AgentMessage> events = qdntest::readEvents(agent);
    int poweredOff = 0, poweredOn = 0, previousKey = 0;
    for (const AgentMessage& event : events) {
        ASSERT_EQ(event.rows.size(), 1u) << event.raw;
        const std::vector<std::string>& row = event.rows[0];
        ASSERT_EQ(row.size(), 5u) << event.raw;
        const int key = std::stoi(row[1]);
        EXPECT_GT(key, previousKey) << "keys ascend, each once";
        previousKey = key;
        const bool off = endsWith(row[4], " is powered off"), on = endsWith(row[4], " is powered on");
        poweredOff += off;
        poweredOn += on;
        if (off || on) {
            EXPECT_EQ(event.group, "SubNode_Events") << event.raw;
            EXPECT_EQ(row[0], serverName);
            char* subnode = qdnviclient::createSubnodeKey(serverName.c_str(), "inst");
            EXPECT_EQ(event.subnode.value_or(""), subnode);
            free(subnode);
            EXPECT_EQ(row[2], simulator.options().user);
            EXPECT_EQ(row[3].size(), strlen("2010-03-01 08:05:03")) << row[3];
        }
    }
    EXPECT_EQ(poweredOff, 1);
    EXPECT_EQ(poweredOn, 1);

    // The next minute finds the last event again and drops it: nothing more is sent.
    ASSERT_TRUE(gate.runCycle(2));
    EXPECT_TRUE(qdntest::readEvents(agent).empty());
}

// 250 events in one minute: more than a page; the pages are read forward from the begin time.
TEST_F(EventsEndToEnd, ABusyMinuteArrivesWhole) {
    startSeeded();
    post("busy", 250);
    const std::vector<Received> received = cycle();
    EXPECT_EQ(postedArrivals(received, "busy"), onceEach("busy", 250));
    expectAscendingKeys(received);
    EXPECT_TRUE(cycle().empty());
}

// 400 events posted at once over pages of at most 60, several of them in one second: the
// cycle reads to the empty page and sends each once, in key order; the next sends nothing.
TEST_F(ShortPagesEndToEnd, ABurstOverShortPagesArrivesOnceEach) {
    startSeeded();
    post("short", 400);
    const std::vector<Received> received = cycle();
    EXPECT_EQ(postedArrivals(received, "short"), onceEach("short", 400));
    expectAscendingKeys(received);
    EXPECT_TRUE(cycle().empty());
    post("later", 3);
    EXPECT_EQ(postedArrivals(cycle(), "later"), onceEach("later", 3));
}

// The server restarts and numbers its events afresh, far below the highest key sent: the
// events made after the restart arrive once each, and the next minute sends nothing again.
TEST_F(EventsEndToEnd, EventsAfterARestartArriveOnce) {
    startSeeded();
    post("before", 60);
    std::vector<Received> received = cycle();
    ASSERT_EQ(postedArrivals(received, "before"), onceEach("before", 60));
    const int highestBefore = received.back().key;

    ASSERT_TRUE(simulator.restart()) << simulator.error();
    qdnWebServices::logoutFromDataSource(&actor);
    post("after", 10);
    std::string serverName;
    powerOffAndOn(serverName);
    ASSERT_FALSE(HasFatalFailure());

    received = cycle();
    EXPECT_EQ(postedArrivals(received, "after"), onceEach("after", 10));
    // The restarted server also made its machines' power-on events, since the last query too.
    EXPECT_EQ(eventsEndingWith(received, " is powered off"), 1);
    EXPECT_GE(eventsEndingWith(received, " is powered on"), 1);
    expectAscendingKeys(received);
    ASSERT_FALSE(received.empty());
    EXPECT_LT(received.back().key, highestBefore) << "the server did not number its events afresh";
    EXPECT_TRUE(trace.contains("event numbering of data source " + host + " started again"));

    EXPECT_TRUE(cycle().empty());
    post("later", 2);
    EXPECT_EQ(postedArrivals(cycle(), "later"), onceEach("later", 2));
}

// The restarted server's new numbering climbs past the highest key sent before the next
// cycle: its events, those at or below that key included, arrive once each.
TEST_F(EventsEndToEnd, ARestartWhoseNumberingPassesTheOldArrivesWhole) {
    startSeeded();
    // Bring the highest key sent to 39: the poster's login and logout make an event each.
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
    struct tm latestTime;
    const int latest = qdnWebServices::query_last_datasource_event(&actor, &latestTime);
    ASSERT_LT(latest, 37);
    post("before", 37 - latest);
    std::vector<Received> received = cycle();
    ASSERT_EQ(postedArrivals(received, "before"), onceEach("before", 37 - latest));
    ASSERT_EQ(received.back().key, 39);

    ASSERT_TRUE(simulator.restart()) << simulator.error();
    qdnWebServices::logoutFromDataSource(&actor);
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
    std::vector<ManagedObjectReference> machines = poweredOnMachines();
    ASSERT_FALSE(machines.empty());
    machines.resize(1);
    char* name = qdnWebServices::getObjectSingleProperty(actor.port, actor.propCollector, &machines[0]);
    ASSERT_NE(name, nullptr);
    const std::string machine = std::string(name) + " on ";
    free(name);
    // The restarted server also made its machines' power-on events at its start.
    const int beforePower = qdnWebServices::query_last_datasource_event(&actor, &latestTime);
    ASSERT_GT(beforePower, 0);
    powerCycle(machines, 12);
    ASSERT_FALSE(HasFatalFailure());

    received = cycle();
    std::map<int, int> powerKeys;
    for (const Received& r : received)
        if (r.key > beforePower && isPowerEvent(r) && r.message.rfind(machine, 0) == 0) powerKeys[r.key]++;
    EXPECT_EQ(powerKeys.size(), 48u);
    for (const auto& [key, count] : powerKeys) EXPECT_EQ(count, 1) << "key " << key;
    EXPECT_EQ(eventsEndingWith(received, " is powered off"), 12);
    expectAscendingKeys(received);
    ASSERT_FALSE(powerKeys.empty());
    EXPECT_LE(powerKeys.begin()->first, 39) << "no power event at or below the old highest key: not the case";
    EXPECT_GT(powerKeys.rbegin()->first, 39) << "the new numbering did not pass the old highest key";
    EXPECT_TRUE(trace.contains("event history of data source " + host + " changed"));
    EXPECT_TRUE(cycle().empty());
}

// 10 machines powered off and on 38 times each within a minute: 1,520 power events, more
// than a cycle reads. They arrive over the following cycles, once each, in key order.
TEST_F(TenMachinesEndToEnd, ABurstBeyondTheCapArrivesWhole) {
    startSeeded();
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
    const std::vector<ManagedObjectReference> machines = poweredOnMachines();
    ASSERT_EQ(machines.size(), 10u);
    // A burst that began in the seeded event's own second would be read whole by one cycle
    // (a cycle reads on while it stays in its begin second): start it in the next one.
    const time_t seeded = time(nullptr);
    while (time(nullptr) == seeded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto began = std::chrono::steady_clock::now();
    powerCycle(machines, 38);
    ASSERT_FALSE(HasFatalFailure());
    // The premise: a burst within one of the thread's cycles, its own pause (here the power
    // calls take a few seconds, a tenth of it).
    const std::vector<unsigned long> pauses = gate.pauses();
    ASSERT_FALSE(pauses.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(pauses.front()));

    int used = 0;
    const std::vector<Received> received = cyclesUntilQuiet(6, used);
    EXPECT_GE(used, 2) << "the burst fitted in one cycle: not the case";
    std::map<int, int> powerKeys;
    for (const Received& r : received)
        if (isPowerEvent(r)) powerKeys[r.key]++;
    EXPECT_EQ(powerKeys.size(), 1520u);
    for (const auto& [key, count] : powerKeys) EXPECT_EQ(count, 1) << "key " << key;
    expectAscendingKeys(received);
}

// 1,500 events posted while the data source is held after a call that timed out: the cycles
// after the hold send them all, once each, in key order.
TEST_F(HeldEndToEnd, EventsPostedWhileHeldArriveWhole) {
    startSeeded();
    ASSERT_TRUE(proxy.stall());
    EXPECT_TRUE(cycle().empty());
    ASSERT_TRUE(trace.contains("did not answer within 2 seconds")) << trace.all();
    post("held", 1500);
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(trace.contains("data source " + host + " is held; its events are asked for from the same time"));

    ASSERT_TRUE(proxy.resume());
    now += 31;
    {
        ConnectionLock lock(cache.get(), node.host);
        ASSERT_TRUE(qdnWebServices::probeDataSource(&node));
    }
    int used = 0;
    const std::vector<Received> received = cyclesUntilQuiet(6, used);
    EXPECT_GE(used, 2) << "the events fitted in one cycle: not the case";
    EXPECT_EQ(postedArrivals(received, "held"), onceEach("held", 1500));
    expectAscendingKeys(received);
}

// Every cycle finds its session expired: it logs in again and reads within the cycle, so each
// event posted between cycles arrives once.
TEST_F(ExpiringSessionsEndToEnd, EveryEventArrivesOnce) {
    waitForExpiry();
    startSeeded();
    std::vector<Received> received;
    for (int round = 0; round < 4; round++) {
        post("round " + std::to_string(round), 3);
        waitForExpiry();
        for (const Received& r : cycle()) received.push_back(r);
    }
    for (int round = 0; round < 4; round++) {
        const std::string prefix = "round " + std::to_string(round);
        EXPECT_EQ(postedArrivals(received, prefix), onceEach(prefix, 3)) << prefix;
    }
    expectAscendingKeys(received);
    EXPECT_GE(trace.count("no longer knew the session; logging in again to run the event query once more"), 4);
}
