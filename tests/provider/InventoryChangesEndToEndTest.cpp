// The rows follow the inventory while the provider runs, end to end: the qdnviclient
// executable against the VI simulator, whose inventory another client changes as an
// administrator does. A server removed and added back under its name is read at its new
// reference; a server emptied of its machines answers no machine rows once its rows went
// stale; a query that fails (the server stopped) leaves the rows it had. The cache time-out
// is short and every request on demand, so each request after a time-out waits for a new
// collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/GroupsEndToEnd.h"
#include "tests/support/InventoryEditor.h"

namespace {

using qdntest::AgentMessage;
using qdntest::InventoryEditor;
using Rows = std::vector<std::vector<std::string>>;

const int CACHE_TIMEOUT = 2;    // seconds
const int DISCOVERY_CYCLE = 1;  // seconds, as the fixture sets it

const char* const SERVER_GROUPS[] = {"Server",         "Server_CPU",  "Server_Memory",
                                     "Server_Network", "Server_Disk", "Server_DataStore"};
const char* const MACHINE_GROUPS[] = {"Virtual_Machines", "VM_Memory", "VM_CPU",
                                      "VM_Disk",          "VM_Network", "VM_Partition"};

class InventoryChangesEndToEnd : public qdntest::GroupsEndToEnd {
protected:
    explicit InventoryChangesEndToEnd(std::vector<std::string> simulatorFlags = {})
        : GroupsEndToEnd(qdntest::simulatorModel("vc", std::move(simulatorFlags)), "qdninventory") {
        environmentSettings = {"QDN_CACHE_TIMEOUT=" + std::to_string(CACHE_TIMEOUT)};
    }

    std::unique_ptr<InventoryEditor> editor() {
        return std::make_unique<InventoryEditor>(simulator.url(), simulator.options().user,
                                                 simulator.options().password);
    }

    Rows rowsOf(const std::string& group, const std::string& subnode) {
        AgentMessage answer;
        answerToNewSeries(group, subnode, answer);
        return answer.rows;
    }

    // A real wait on the provider's own clock: afterwards every row set cached before is stale.
    static void letRowsGoStale() { std::this_thread::sleep_for(std::chrono::seconds(CACHE_TIMEOUT + 1)); }

    // Whether a trace line written after the first `from` characters names the object.
    bool traceNamesAfter(size_t from, const std::string& object) {
        const std::string text = trace();
        for (size_t at = text.find(object, from); at != std::string::npos; at = text.find(object, at + 1)) {
            const size_t end = at + object.size();
            if (end == text.size() || !isdigit(static_cast<unsigned char>(text[end]))) return true;
        }
        return false;
    }
};

// Every counter call that names DC0_H0_VM0 fails as a whole with ManagedObjectNotFound, as
// a real server answers one about a machine deleted since its properties were read.
class MachineGoneDuringTheCounterCalls : public InventoryChangesEndToEnd {
protected:
    MachineGoneDuringTheCounterCalls() : InventoryChangesEndToEnd({"-counters-gone", "DC0_H0_VM0"}) {}
};

}  // namespace

TEST_F(InventoryChangesEndToEnd, AServerAddedBackIsReadAtItsNewReference) {
    const std::string cluster = "DC0/host/DC0_C0";
    std::unique_ptr<InventoryEditor> admin = editor();
    admin->addHost(admin->find(cluster), "rehost");
    ASSERT_NO_FATAL_FAILURE(startProvider());
    const std::map<std::string, std::string> servers = discoveredServers(5);
    ASSERT_EQ(servers.count("rehost"), 1u) << trace();
    const std::string key = servers.at("rehost");
    Rows rows = rowsOf("Server", key);
    ASSERT_EQ(rows.size(), 1u) << trace();
    EXPECT_EQ(rows[0][0], "rehost");

    // Removed and added back: the server gives it a new reference.
    const InventoryEditor::Object first = admin->find(cluster + "/rehost");
    admin->destroy(first);
    admin->addHost(admin->find(cluster), "rehost");
    const InventoryEditor::Object second = admin->find(cluster + "/rehost");
    ASSERT_FALSE(second.value.empty());
    ASSERT_NE(second.value, first.value);

    // Once the row read before the removal went stale, a row comes only from a new read.
    // Discovery takes the new reference within a pass; the rows that the old one gave
    // meanwhile (none: it is gone) are fresh for one cache time-out at most. Twice that for
    // a slow machine, and the waits of the requests on top.
    letRowsGoStale();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2 * (DISCOVERY_CYCLE + CACHE_TIMEOUT));
    do {
        rows = rowsOf("Server", key);
        if (!rows.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(rows.size(), 1u) << "the server added back is not read again\n" << trace();
    EXPECT_EQ(rows[0][0], "rehost");
    EXPECT_EQ(rows[0][2], "connected");

    // From now on nothing asks about the old reference: no group's read of it is traced as gone.
    const size_t mark = trace().size();
    for (const char* group : SERVER_GROUPS) rowsOf(group, key);
    for (const char* group : MACHINE_GROUPS) rowsOf(group, key);
    ASSERT_NO_FATAL_FAILURE(stopProvider());
    EXPECT_FALSE(traceNamesAfter(mark, first.value)) << trace().substr(mark);
}

TEST_F(InventoryChangesEndToEnd, AServerEmptiedOfItsMachinesAnswersNoMachineRows) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    const std::map<std::string, std::string> servers = discoveredServers(4);
    ASSERT_EQ(servers.count("DC0_H0"), 1u) << trace();
    const std::string key = servers.at("DC0_H0");
    std::map<std::string, size_t> before;
    for (const char* group : MACHINE_GROUPS) before[group] = rowsOf(group, key).size();
    ASSERT_EQ(before["Virtual_Machines"], 2u) << trace();

    // Both machines powered off and destroyed, as a server emptied for maintenance.
    {
        std::unique_ptr<InventoryEditor> admin = editor();
        for (const char* name : {"DC0_H0_VM0", "DC0_H0_VM1"}) {
            const InventoryEditor::Object machine = admin->find(std::string("DC0/vm/") + name);
            ASSERT_FALSE(machine.value.empty()) << name;
            admin->powerOff(machine);
            admin->destroy(machine);
            ASSERT_TRUE(admin->find(std::string("DC0/vm/") + name).value.empty()) << name << " is still there";
        }
    }

    // The first request after the rows went stale waits for a collection, which finds nothing.
    letRowsGoStale();
    for (const char* group : MACHINE_GROUPS) {
        SCOPED_TRACE(group);
        EXPECT_TRUE(rowsOf(group, key).empty()) << before[group] << " rows before";
    }
    // The empty row set is fresh: the next request is answered from it at once.
    EXPECT_TRUE(rowsOf("Virtual_Machines", key).empty());
    ASSERT_NO_FATAL_FAILURE(stopProvider());
}

// Discovery runs once, at start, so that the collector's session is still logged in when the
// server stops: the first query then fails on its read, the later ones on the login.
TEST_F(InventoryChangesEndToEnd, AQueryThatFailsKeepsTheRows) {
    environmentSettings.push_back("QDN_DISCOVERY_CYCLE_TIME=3600");
    ASSERT_NO_FATAL_FAILURE(startProvider());
    const std::map<std::string, std::string> servers = discoveredServers(4);
    ASSERT_EQ(servers.size(), 4u) << trace();
    struct Asked {
        const char* group;
        std::string subnode;
        Rows rows;
    };
    std::vector<Asked> asked = {
        {"VM_CPU", servers.at("DC0_H0"), {}},
        {"Clusters", "", {}},
        {"Server", servers.at("DC0_C0_H0"), {}},
    };
    for (Asked& a : asked) {
        a.rows = rowsOf(a.group, a.subnode);
        ASSERT_FALSE(a.rows.empty()) << a.group << "\n" << trace();
    }

    simulator.stop();  // its port now refuses connections
    letRowsGoStale();
    for (const Asked& a : asked) EXPECT_EQ(rowsOf(a.group, a.subnode), a.rows) << a.group;
    ASSERT_NO_FATAL_FAILURE(stopProvider());
}

TEST_F(MachineGoneDuringTheCounterCalls, EveryMachineGroupKeepsTheOtherMachinesRow) {
    const std::string gone = editor()->find("DC0/vm/DC0_H0_VM0").value;
    ASSERT_FALSE(gone.empty());
    ASSERT_NO_FATAL_FAILURE(startProvider());
    const std::map<std::string, std::string> servers = discoveredServers(4);
    ASSERT_EQ(servers.count("DC0_H0"), 1u) << trace();
    const std::string key = servers.at("DC0_H0");
    const size_t mark = trace().size();
    std::map<std::string, std::vector<std::string>> machinesOf;
    for (const char* group : MACHINE_GROUPS)
        for (const std::vector<std::string>& row : rowsOf(group, key)) machinesOf[group].push_back(row[0]);
    ASSERT_NO_FATAL_FAILURE(stopProvider());

    // The groups that ask counters lose the gone machine's row alone; the others ask none.
    const std::vector<std::string> other = {"DC0_H0_VM1"}, both = {"DC0_H0_VM0", "DC0_H0_VM1"};
    for (const char* group : {"Virtual_Machines", "VM_Memory", "VM_CPU", "VM_Network"})
        EXPECT_EQ(machinesOf[group], other) << group << "\n" << trace().substr(mark);
    for (const char* group : {"VM_Disk", "VM_Partition"}) {
        std::vector<std::string> machines = machinesOf[group];
        machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
        EXPECT_EQ(machines, both) << group;
    }
    // Each of the four queries traces the gone machine once.
    const std::string text = trace().substr(mark);
    const std::string line = ", vmRef: " + gone + " (The object has already been deleted or has not been completely "
                             "created); it is passed over";
    int traced = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) traced++;
    EXPECT_EQ(traced, 4) << text;
}
