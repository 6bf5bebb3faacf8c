// The six groups of a server, for tests that run each of them alike.
#pragma once

#include "vi/groups/ServerCounterGroups.h"
#include "vi/groups/ServerGroups.h"
#include "vi/qdnWebServices.h"

namespace servertest {

// One entry per server group, so a test can run the same checks over every group. It holds the
// group's query, the cleanUp that frees the MetricRecord list the query returns, and the number of
// columns each record yields.
struct ServerGroup {
    const char* name;
    SubnodeQueryFunction query;
    void (*cleanUp)(MetricRecord*);
    // The field count that rowsOf hands to takeRow for each record; it must match what the group's
    // records hold.
    int columns;
};

inline const ServerGroup groupsOfAServer[] = {
    {"Server", qdnWebServices::query_single_server_metrics, cleanUp_ServerMetrics, 15},
    {"Server_Memory", qdnWebServices::query_single_server_memory_metrics, cleanUp_ServerMemMetrics, 8},
    {"Server_DataStore", qdnWebServices::query_single_server_datastore_metrics, cleanUp_ServerDSMetrics, 9},
    {"Server_CPU", qdnWebServices::query_single_server_cpu_metrics, cleanUp_ServerCPUMetrics, 3},
    {"Server_Network", qdnWebServices::query_single_server_net_metrics, cleanUp_ServerNetMetrics, 7},
    {"Server_Disk", qdnWebServices::query_single_server_disk_metrics, cleanUp_ServerDiskMetrics, 6},
};

}  // namespace servertest
