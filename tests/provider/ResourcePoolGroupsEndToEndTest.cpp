// The three resource-pool groups end to end: the qdnviclient executable logs in to the VI
// simulator, whose cluster carries a tree of child pools with fixed values (-pool-tree),
// and answers the fake agent's on-demand requests for each group and server. Every host
// of the cluster reports the cluster's whole tree; the standalone host and the ESX host
// report their own root pool, which keeps the simulator's template values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/GroupsEndToEnd.h"

namespace {

using qdntest::AgentMessage;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// The rows of one group without their server column, for the pool tree of the cluster
// (tools/visim/pools.go) and for a root pool with the simulator's template values.
struct GroupRows {
    const char* group;
    size_t columns;
    Rows clusterTree;
    Row templateRoot;  // after the parent's name
};

const GroupRows groups[] = {
    {"Resource_Pool_General", 9,
     {{"DC0_C0", "Resources", "2", "2", "2", "3000", "3072", "green"},
      {"Resources", "Prod", "0", "0", "2", "1500", "1536", "yellow"},
      {"Prod", "Prod-Web", "0", "0", "0", "700", "700", "green"},
      // 2^32 + 100 MHz: shown as the largest value the column holds.
      {"Prod", "Prod-DB", "0", "0", "0", "4294967295", "800", "green"},
      {"Resources", "Test", "0", "0", "0", "50", "32", "red"}},
     {"Resources", "2", "2", "0", "0", "0", "green"}},
    {"Resource_Pool_Memory", 14,
     {{"DC0_C0", "Resources", "1", "-1", "4096", "normal", "-1", "8192", "3072", "1024", "512", "0", "7168"},
      {"Resources", "Prod", "0", "4096", "2048", "Custom", "5000", "4096", "1536", "512", "256", "1536", "1536"},
      {"Prod", "Prod-Web", "0", "-1", "512", "", "-1", "4096", "700", "0", "0", "0", "0"},
      {"Prod", "Prod-DB", "0", "-1", "1024", "low", "-1", "4096", "800", "0", "0", "0", "0"},
      {"Resources", "Test", "0", "256", "0", "CUSTOM", "1000", "256", "32", "0", "0", "0", "0"}},
     {"Resources", "0", "961", "961", "custom", "9000", "961", "0", "0", "0", "961", "961"}},
    {"Resource_Pool_CPU", 14,
     {{"DC0_C0", "Resources", "1", "-1", "8000", "normal", "-1", "12000", "3000", "2000", "1000", "6000", "6000"},
      {"Resources", "Prod", "0", "6000", "4000", "Custom", "5000", "6000", "1500", "1000", "500", "3000", "3000"},
      {"Prod", "Prod-Web", "0", "-1", "1000", "high", "-1", "6000", "700", "0", "0", "0", "0"},
      {"Prod", "Prod-DB", "0", "-1", "2000", "low", "-1", "6000", "4294967295", "0", "0", "0", "0"},
      {"Resources", "Test", "0", "500", "0", "CUSTOM", "1000", "500", "50", "0", "0", "0", "0"}},
     {"Resources", "0", "4121", "4121", "custom", "9000", "4121", "0", "0", "0", "4121", "4121"}},
};

// A simulator model, its servers, and the parent name of a standalone root pool.
struct Model {
    const char* name;
    size_t servers;
    const char* standaloneParent;
};

// The rows a server reports: its cluster's tree, or its own root pool.
Rows expectedRows(const GroupRows& group, const std::string& host, const Model& model) {
    Rows rows;
    if (host.find("_C0_") != std::string::npos) {
        for (const Row& row : group.clusterTree) {
            rows.push_back({host});
            rows.back().insert(rows.back().end(), row.begin(), row.end());
        }
    } else {
        rows.push_back({host, model.standaloneParent});
        rows.back().insert(rows.back().end(), group.templateRoot.begin(), group.templateRoot.end());
    }
    return rows;
}

class ResourcePoolGroupsEndToEnd : public ::testing::WithParamInterface<Model>, public qdntest::GroupsEndToEnd {
protected:
    ResourcePoolGroupsEndToEnd()
        : GroupsEndToEnd(qdntest::simulatorModel(GetParam().name, {"-pool-tree"}), "qdnpoolgroups") {}
};

}  // namespace

TEST_P(ResourcePoolGroupsEndToEnd, EveryPoolOfEveryServer) {
    ASSERT_NO_FATAL_FAILURE(startProvider());

    const std::map<std::string, std::string> servers = discoveredServers(GetParam().servers);
    ASSERT_EQ(servers.size(), GetParam().servers) << trace();

    for (const GroupRows& group : groups) {
        for (const auto& [host, key] : servers) {
            SCOPED_TRACE(std::string(group.group) + " of " + host);
            AgentMessage answer;
            ASSERT_NO_FATAL_FAILURE(answerToNewSeries(group.group, key, answer));
            for (const Row& row : answer.rows) ASSERT_EQ(row.size(), group.columns);
            EXPECT_EQ(answer.rows, expectedRows(group, host, GetParam())) << trace();
        }
    }

    stopProvider();
}

// The VirtualCenter inventory: a cluster of three hosts with the pool tree, and a
// standalone host; the ESX model: one host with its own root pool.
INSTANTIATE_TEST_SUITE_P(Models, ResourcePoolGroupsEndToEnd,
                         ::testing::Values(Model{"vc", 4, "DC0_H0"}, Model{"esx", 1, "localhost.localdomain"}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
