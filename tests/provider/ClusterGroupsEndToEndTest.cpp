// The four cluster groups end to end: the qdnviclient executable logs in to the VI
// simulator, reads the data source's clusters and answers each group with the rows of the
// whole data source. The VirtualCenter model has one cluster of three hosts built from one
// host template (2294 MHz x 2 cores, 4294430720 bytes, 67 MHz and 1404 MB in use), the
// simulator's known pool tree below its root pool and two machines; the simulator tool
// fills in what a VirtualCenter reports and the library leaves out. The ESX model has no cluster: every
// group is answered, with no rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/GroupsEndToEnd.h"

namespace {

using qdntest::AgentMessage;
using Row = std::vector<std::string>;

struct Model {
    const char* name;
    bool clusters;
};

Row histogram(int band, int count) {
    Row counters(10, "0");
    counters[band] = std::to_string(count);
    return counters;
}

class ClusterGroupsEndToEnd : public ::testing::WithParamInterface<Model>, public qdntest::GroupsEndToEnd {
protected:
    ClusterGroupsEndToEnd()
        : GroupsEndToEnd(qdntest::simulatorModel(GetParam().name, {"-pool-tree"}), "qdnclustergroups") {}

    // The fresh rows of the group for the whole data source, each of the given width.
    std::vector<Row> rowsOf(const std::string& group, size_t columns) {
        AgentMessage answer;
        answerToNewSeries(group, "", answer);
        for (const Row& row : answer.rows) EXPECT_EQ(row.size(), columns) << group;
        return answer.rows;
    }
};

}  // namespace

TEST_P(ClusterGroupsEndToEnd, FourGroupsForTheDataSource) {
    ASSERT_NO_FATAL_FAILURE(startProvider());

    if (!GetParam().clusters) {
        for (const auto& [group, columns] : std::map<std::string, size_t>{
                 {"Clusters", 35}, {"Clustered_Servers", 14}, {"Clustered_Resource_Pools", 7},
                 {"Clustered_Virtual_Machines", 6}})
            EXPECT_TRUE(rowsOf(group, columns).empty()) << group;
    } else {
        const std::map<std::string, std::string> servers = discoveredServers(4);
        ASSERT_EQ(servers.size(), 4u) << trace();
        const std::set<std::string> clusterHosts = {"DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2"};

        // Three hosts: 6882 MHz, 3 x 4095.5 MB; in use 201 MHz and 4212 MB; every host in the
        // lowest CPU band and at 34 % of its memory. 6882 MHz shows as 6881: 6.882 x 10 x 10
        // x 10 is 6881.999999999999 in double arithmetic.
        Row clusters = {"DC0", "DC0_C0", "1", "1", "3", "3", "6", "11998", "11998", "6881", "6881", "3", "green",
                        "2920", "34282"};
        for (const Row& bands : {histogram(0, 3), histogram(3, 3)})
            clusters.insert(clusters.end(), bands.begin(), bands.end());
        EXPECT_EQ(rowsOf("Clusters", 35), std::vector<Row>{clusters}) << trace();

        std::set<std::string> hostsSeen;
        for (const Row& row : rowsOf("Clustered_Servers", 14)) {
            const std::string& host = row[2];
            hostsSeen.insert(host);
            ASSERT_EQ(servers.count(host), 1u) << host;
            EXPECT_EQ(row, (Row{"DC0", "DC0_C0", host, "1", "34", "66", "66", "0", "0", "33", "33", "11", "11",
                                servers.at(host)}));
        }
        EXPECT_EQ(hostsSeen, clusterHosts);

        // Root first, then pre-order; CPU in MHz (Prod-DB's beyond 32 bits shows the largest
        // value the column holds, as in Resource_Pool_CPU), memory in MB: maximum, then use.
        EXPECT_EQ(rowsOf("Clustered_Resource_Pools", 7),
                  (std::vector<Row>{{"DC0", "DC0_C0", "Resources", "12000", "3000", "8192", "3072"},
                                    {"DC0", "DC0_C0", "Prod", "6000", "1500", "4096", "1536"},
                                    {"DC0", "DC0_C0", "Prod-Web", "6000", "700", "4096", "700"},
                                    {"DC0", "DC0_C0", "Prod-DB", "6000", "4294967295", "4096", "800"},
                                    {"DC0", "DC0_C0", "Test", "500", "50", "256", "32"}}));

        const std::vector<Row> vms = rowsOf("Clustered_Virtual_Machines", 6);
        EXPECT_EQ(vms.size(), 2u);
        for (const Row& row : vms) {
            EXPECT_EQ((Row{row[0], row[1], row[3], row[4]}), (Row{"DC0", "DC0_C0", "25", "50"}));
            EXPECT_NE(row[2], "unknown");
            bool onAClusterHost = false;
            for (const std::string& host : clusterHosts) onAClusterHost |= servers.at(host) == row[5];
            EXPECT_TRUE(onAClusterHost) << row[5];
        }
    }

    stopProvider();
}

INSTANTIATE_TEST_SUITE_P(Models, ClusterGroupsEndToEnd, ::testing::Values(Model{"vc", true}, Model{"esx", false}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
