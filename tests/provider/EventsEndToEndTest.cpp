// The event thread end to end: discovery names a data source of the VI simulator, the event
// thread seeds from its latest event, a machine is powered off and on through the simulator,
// and the next minute's cycle brings each event to the fake agent once, the machine's as
// SubNode_Events rows of its server. The thread runs in this process so that its minutes
// pass through the replaceable sleep; the SOAP peer and the agent are real sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnDiscovery.h"
#include "provider/qdnviclient.h"
#include "tests/provider/EventTestSupport.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/support/ViSimulator.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::ViSimulator;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class EventsEndToEnd : public ::testing::Test {
protected:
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
        sources.add(&node);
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

    // A powered-on machine of the simulator and the name of its server, read on the actor's
    // own session.
    bool poweredOnMachine(ManagedObjectReference& vm, std::string& serverName) {
        std::unique_ptr<SelectionSpec_Array> traversal(qdnWebServices::buildVmTraversalSpec());
        std::unique_ptr<ObjectContent_Array> machines(qdnWebServices::collectVMProperties(&actor, traversal.get()));
        if (!machines) return false;
        for (ObjectContent* machine : *machines) {
            const auto* runtime = viCast<VirtualMachineRuntimeInfo>(
                static_cast<const anyType*>(qdnWebServices::getPropertyByName(machine, "runtime")));
            if (!runtime || !runtime->powerState || strcmp(runtime->powerState, "poweredOn") != 0 || !runtime->host)
                continue;
            vm.settype(machine->obj->type);
            vm.setvalue(machine->obj->value);
            char* name = qdnWebServices::getObjectSingleProperty(actor.port, actor.propCollector, runtime->host);
            if (!name) return false;
            serverName = name;
            free(name);
            return true;
        }
        return false;
    }

    qdntest::ScopedEnvironment environment;
    ViSimulator simulator;
    qdntest::FakeAgent agent;
    std::string host;
    DataSourceNode node;   // the data source the event thread serves
    DataSourceNode actor;  // a second session on the same server, that powers the machine
    PtrList sources;
    std::unique_ptr<CacheManager> cache;
    qdntest::TraceRecorder trace{TRC1_ERROR};
    qdntest::CycleGate gate;
    std::unique_ptr<qdntest::EventThread> thread;
};

}  // namespace

TEST_F(EventsEndToEnd, PowerOffAndOnArriveOnceEach) {
    qdnDiscovery::discoverDataSources(cache.get(), &sources, "inst");
    ASSERT_NE(node.displayName.load(), nullptr) << "discovery did not name the data source";

    thread = std::make_unique<qdntest::EventThread>(gate, cache.get(), &node);
    ASSERT_TRUE(thread->started());
    ASSERT_TRUE(gate.runCycle(1));  // seeds
    EXPECT_TRUE(qdntest::readEvents(agent).empty());

    ASSERT_TRUE(qdnWebServices::connectToDataSource(&actor));
    ManagedObjectReference vm;
    std::string serverName;
    ASSERT_TRUE(poweredOnMachine(vm, serverName));
    delete actor.port->PowerOffVM_Task(&vm);
    delete actor.port->PowerOnVM_Task(&vm, nullptr);

    ASSERT_TRUE(gate.runCycle(2));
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
    ASSERT_TRUE(gate.runCycle(3));
    EXPECT_TRUE(qdntest::readEvents(agent).empty());
}
