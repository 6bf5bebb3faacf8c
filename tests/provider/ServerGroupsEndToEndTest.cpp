// The six per-server groups end to end: the qdnviclient executable logs in to the VI
// simulator, discovers its hosts, collects each group per host on the fake agent's
// on-demand requests and answers with the rows. The simulator's host template fixes the
// hardware figures; its counter values are random, so only their presence is checked.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/GroupsEndToEnd.h"

namespace {

using qdntest::AgentMessage;
using qdntest::number;
using qdntest::ViSimulator;
using Row = std::vector<std::string>;

// The simulator's host template: 4294430720 bytes of memory, 2 cores, 1 NIC, ESXi 6.5.0.
const long TEMPLATE_MEMORY_MB = 4294430720L / 1048576;

void checkServer(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    number(row[1]);  // uptime: a counter
    EXPECT_EQ(row[2], "connected");
    EXPECT_EQ(row[3], "VMware ESXi");
    EXPECT_EQ(row[4], "5969303");
    EXPECT_EQ(row[5], "6.5.0");
    EXPECT_TRUE(row[6] == "Yes" || row[6] == "No") << row[6];
    EXPECT_FALSE(row[7].empty());
    EXPECT_GE(number(row[8]), number(row[9]));  // powered on among the machines
    EXPECT_EQ(number(row[10]), 2);
    EXPECT_EQ(number(row[11]), 1);
    EXPECT_EQ(number(row[12]), TEMPLATE_MEMORY_MB);
    EXPECT_GE(number(row[13]), 0);
    EXPECT_GE(number(row[14]), 0);
}

void checkMemory(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_EQ(number(row[1]), TEMPLATE_MEMORY_MB);
    const long used = number(row[2]);
    EXPECT_GE(number(row[3]), 0);
    EXPECT_EQ(number(row[4]), used * 100 / TEMPLATE_MEMORY_MB);
    for (int i = 5; i < 8; i++) EXPECT_GE(number(row[i]), 0);
}

void checkDatastore(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_NE(row[1], "Unknown");
    const long free = number(row[2]), used = number(row[3]), capacity = number(row[5]);
    number(row[4]);
    EXPECT_GT(capacity, 0);
    EXPECT_EQ(used, capacity - free);
    EXPECT_EQ(number(row[6]), used * 100 / capacity);
    EXPECT_EQ(number(row[7]), free * 100 / capacity);
    EXPECT_NE(row[8], "Unknown");
}

// The counter groups: one row per instance, each named, numbers in every other column.
void checkInstanceRow(const Row& row, const std::string& host) {
    EXPECT_EQ(row[0], host);
    EXPECT_FALSE(row[1].empty());
    for (size_t i = 2; i < row.size(); i++) number(row[i]);
}

struct Group {
    const char* name;
    size_t columns;
    std::function<void(const Row&, const std::string&)> check;
};

const Group groups[] = {
    {"Server", 15, checkServer},
    {"Server_Memory", 8, checkMemory},
    {"Server_DataStore", 9, checkDatastore},
    {"Server_Disk", 6, checkInstanceRow},
    {"Server_CPU", 3, checkInstanceRow},
    {"Server_Network", 7, checkInstanceRow},
};

// A simulator model, the number of servers it has and the datastores mounted on each.
struct Model {
    const char* name;
    size_t servers;
    int datastores;
};

ViSimulator::Options optionsOf(const Model& model) {
    ViSimulator::Options options = qdntest::simulatorModel(model.name);
    options.datastores = model.datastores;
    return options;
}

class ServerGroupsEndToEnd : public ::testing::WithParamInterface<Model>, public qdntest::GroupsEndToEnd {
protected:
    ServerGroupsEndToEnd() : GroupsEndToEnd(optionsOf(GetParam()), "qdnservergroups") {}
};

}  // namespace

TEST_P(ServerGroupsEndToEnd, EveryGroupForEveryHost) {
    ASSERT_NO_FATAL_FAILURE(startProvider());

    const std::map<std::string, std::string> servers = discoveredServers(GetParam().servers);
    ASSERT_EQ(servers.size(), GetParam().servers) << trace();

    for (const Group& group : groups) {
        for (const auto& [host, key] : servers) {
            SCOPED_TRACE(std::string(group.name) + " of " + host);
            AgentMessage answer;
            ASSERT_NO_FATAL_FAILURE(answerToNewSeries(group.name, key, answer));
            ASSERT_FALSE(answer.rows.empty()) << trace();
            if (std::string(group.name) == "Server_DataStore") {
                // One row per datastore, each its own.
                EXPECT_EQ(answer.rows.size(), static_cast<size_t>(GetParam().datastores));
                std::set<std::string> names;
                for (const Row& row : answer.rows) names.insert(row.size() > 1 ? row[1] : "");
                EXPECT_EQ(names.size(), answer.rows.size());
            }
            for (const Row& row : answer.rows) {
                ASSERT_EQ(row.size(), group.columns);
                group.check(row, host);
            }
        }
    }

    stopProvider();
}

// The default VirtualCenter inventory has a cluster of three hosts and a standalone one.
INSTANTIATE_TEST_SUITE_P(Models, ServerGroupsEndToEnd, ::testing::Values(Model{"vc", 4, 3}, Model{"esx", 1, 1}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
