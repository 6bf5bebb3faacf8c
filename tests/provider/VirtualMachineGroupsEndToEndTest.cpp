// The six virtual-machine groups end to end: the qdnviclient executable logs in to the VI
// simulator, discovers its hosts, collects each group per host on the fake agent's
// on-demand requests and answers with the rows. The simulator's machine template and its
// machine details (tools/visim/vms.go) fix every figure but the counters, whose values are
// random, so only their presence is checked for those.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/GroupsEndToEnd.h"

namespace {

using qdntest::AgentMessage;
using qdntest::number;
using Row = std::vector<std::string>;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Group {
    const char* name;
    size_t columns;
};
const Group groups[] = {
    {"Virtual_Machines", 18}, {"VM_Memory", 11}, {"VM_Network", 10},
    {"VM_Disk", 10},          {"VM_CPU", 13},    {"VM_Partition", 10},
};

// A row as answered, with the server whose subnode it was asked for.
struct HostRow {
    std::string host;
    Row row;
};

// A simulator model: its number of servers and of virtual machines.
struct Model {
    const char* name;
    size_t servers;
    size_t machines;
};

class VirtualMachineGroupsEndToEnd : public ::testing::WithParamInterface<Model>, public qdntest::GroupsEndToEnd {
protected:
    VirtualMachineGroupsEndToEnd() : GroupsEndToEnd(qdntest::simulatorModel(GetParam().name), "qdnvmgroups") {}
};

// The machine template: 1 virtual CPU, 32 MB, guest "otherGuest" of the Linux family, one
// 1024 KB disk, a CD-ROM drive and an E1000 adapter; the details of vms.go: tools running
// and OK, two partitions ("/" 10 GiB with 3 GiB free, "/boot" 512 MiB with 256 MiB free),
// quick statistics 12 MB guest and 16 MB host memory, a maximum memory use of 32 MB, and on
// the first machine by name custom shares (1500 CPU, 2560 memory), a VMXNET3 adapter and a
// floppy drive that is not connected.
void checkMachine(const Row& r, const std::string& host, bool first) {
    EXPECT_EQ(r[1], host);
    EXPECT_EQ(r[2], "poweredOn");
    number(r[3]);  // uptime and heartbeat: counters
    number(r[4]);
    EXPECT_EQ(r[5], "otherGuest");
    EXPECT_EQ(r[6], "running");
    EXPECT_EQ(r[7].rfind("10.0.", 0), 0u) << r[7];
    EXPECT_TRUE(endsWith(r[8], ".guest.test")) << r[8];
    EXPECT_EQ(r[9], "1");
    EXPECT_NE(r[10], "n/a");
    EXPECT_EQ(r[11], "32");
    EXPECT_EQ(r[12], "32");
    EXPECT_EQ(r[13], "toolsOk");
    EXPECT_EQ(r[14], "1");
    EXPECT_GE(number(r[15]), 0);
    EXPECT_EQ(r[16], first ? "1500" : "-1");
    EXPECT_EQ(r[17], first ? "2560" : "-1");
}

void checkMemory(const Row& r, const std::string& host) {
    EXPECT_EQ(r[1], host);
    EXPECT_EQ(r[2], "32");
    EXPECT_EQ(r[3], "-1");  // unlimited
    EXPECT_EQ(r[4], "0");
    EXPECT_EQ(r[5], "16");
    EXPECT_GE(number(r[6]), 0);
    EXPECT_GE(number(r[7]), 0);
    EXPECT_EQ(r[8], "12");
    EXPECT_TRUE(endsWith(r[9], ".guest.test")) << r[9];
    EXPECT_EQ(r[10], "1");
}

void checkGuestColumns(const Row& r, size_t hostNameColumn) {
    EXPECT_TRUE(endsWith(r[hostNameColumn], ".guest.test")) << r[hostNameColumn];
    EXPECT_EQ(r[hostNameColumn + 1], "1");
}

}  // namespace

TEST_P(VirtualMachineGroupsEndToEnd, EveryGroupForEveryHost) {
    ASSERT_NO_FATAL_FAILURE(startProvider());

    const std::map<std::string, std::string> servers = discoveredServers(GetParam().servers);
    ASSERT_EQ(servers.size(), GetParam().servers) << trace();

    std::map<std::string, std::vector<HostRow>> answered;
    for (const Group& group : groups) {
        for (const auto& [host, key] : servers) {
            SCOPED_TRACE(std::string(group.name) + " of " + host);
            // A host that runs no machine is answered too, with no rows.
            AgentMessage answer;
            ASSERT_NO_FATAL_FAILURE(answerToNewSeries(group.name, key, answer));
            for (const Row& row : answer.rows) {
                ASSERT_EQ(row.size(), group.columns);
                answered[group.name].push_back({host, row});
            }
        }
    }
    ASSERT_NO_FATAL_FAILURE(stopProvider());

    const size_t machines = GetParam().machines;
    const std::vector<HostRow>& vms = answered["Virtual_Machines"];
    ASSERT_EQ(vms.size(), machines) << trace();
    std::set<std::string> names;
    for (const HostRow& r : vms) names.insert(r.row[0]);
    ASSERT_EQ(names.size(), machines);
    const std::string first = *names.begin();
    for (const HostRow& r : vms) {
        SCOPED_TRACE("Virtual_Machines " + r.row[0]);
        checkMachine(r.row, r.host, r.row[0] == first);
    }

    ASSERT_EQ(answered["VM_Memory"].size(), machines);
    for (const HostRow& r : answered["VM_Memory"]) {
        SCOPED_TRACE("VM_Memory " + r.row[0]);
        EXPECT_EQ(names.count(r.row[0]), 1u);
        checkMemory(r.row, r.host);
    }

    // One E1000 adapter each, and the first machine's VMXNET3.
    ASSERT_EQ(answered["VM_Network"].size(), machines + 1);
    int vmxnet3 = 0;
    for (const HostRow& r : answered["VM_Network"]) {
        SCOPED_TRACE("VM_Network " + r.row[0] + " " + r.row[2]);
        EXPECT_EQ(r.row[1], r.host);
        EXPECT_NE(r.row[2], "Unknown");
        EXPECT_NE(r.row[3], "Unknown");
        for (int i = 4; i < 8; i++) EXPECT_GE(number(r.row[i]), 0);
        checkGuestColumns(r.row, 8);
        if (r.row[3] == "00:50:56:a1:00:02") {
            vmxnet3++;
            EXPECT_EQ(r.row[0], first);
            EXPECT_EQ(r.row[2], "Network adapter 2");
        }
    }
    EXPECT_EQ(vmxnet3, 1);

    // A disk and a CD-ROM drive each, and the first machine's floppy drive.
    ASSERT_EQ(answered["VM_Disk"].size(), 2 * machines + 1);
    std::map<std::string, int> removability;
    for (const HostRow& r : answered["VM_Disk"]) {
        SCOPED_TRACE("VM_Disk " + r.row[0] + " " + r.row[2]);
        EXPECT_EQ(r.row[1], r.host);
        EXPECT_EQ(r.row[3], "Read/Write");
        removability[r.row[5]]++;
        if (r.row[5] == "non-removable") {
            EXPECT_EQ(r.row[4], "1");  // 1024 KB
            EXPECT_EQ(r.row[6], "Yes");
        } else {
            EXPECT_EQ(r.row[4], "0");
            EXPECT_NE(r.row[2].find(" : "), std::string::npos);
        }
        if (r.row[2] == "Floppy drive 1 : Remote") {
            EXPECT_EQ(r.row[6], "No");
        }
        checkGuestColumns(r.row, 7);
        EXPECT_EQ(r.row[9], "-1");
    }
    EXPECT_EQ(removability["non-removable"], static_cast<int>(machines));
    EXPECT_EQ(removability["removable"], static_cast<int>(machines) + 1);

    // One virtual CPU each.
    ASSERT_EQ(answered["VM_CPU"].size(), machines);
    for (const HostRow& r : answered["VM_CPU"]) {
        SCOPED_TRACE("VM_CPU " + r.row[0]);
        EXPECT_EQ(r.row[1], r.host);
        EXPECT_EQ(r.row[2], "0");
        for (int i = 3; i < 9; i++) EXPECT_GE(number(r.row[i]), 0);
        EXPECT_EQ(r.row[9], r.row[0] + ":0");
        EXPECT_GE(number(r.row[10]), 0);
        checkGuestColumns(r.row, 11);
    }

    ASSERT_EQ(answered["VM_Partition"].size(), 2 * machines);
    for (const HostRow& r : answered["VM_Partition"]) {
        SCOPED_TRACE("VM_Partition " + r.row[0] + " " + r.row[2]);
        EXPECT_EQ(r.row[1], r.host);
        const Row figures(r.row.begin() + 2, r.row.begin() + 8);
        if (r.row[2] == "/") {
            EXPECT_EQ(figures, (Row{"/", "10240", "3072", "7168", "70", "30"}));
        } else {
            EXPECT_EQ(figures, (Row{"/boot", "512", "256", "256", "50", "50"}));
        }
        checkGuestColumns(r.row, 8);
    }
}

// The default VirtualCenter inventory: a cluster of three hosts with two machines in its
// root pool and a standalone host with two; the ESX model: one host with two.
INSTANTIATE_TEST_SUITE_P(Models, VirtualMachineGroupsEndToEnd,
                         ::testing::Values(Model{"vc", 4, 4}, Model{"esx", 1, 2}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
