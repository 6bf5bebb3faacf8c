// The three per-server resource-pool groups: Resource_Pool_General (counts, usage and
// status of each pool), Resource_Pool_Memory and Resource_Pool_CPU (each pool's allocation
// settings and runtime usage of that resource). A server reports every pool of the
// compute resource it belongs to, root pool first, then the pools below it in pre-order
// (the walk of ResourcePoolWalk.h); every host of one cluster therefore reports the
// cluster's whole tree, each row with that host's name.
//
// Each group has four functions: the group query that the collector calls, the child walk,
// the single-pool reader, and a whole-data-source variant over an array of host contents
// (each carrying "summary.config" and "parent") that the collector does not call.
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group Resource_Pool_General, 9 columns; one record per pool.
class ResPoolGenMetrics : public MetricRecord {
public:
    ResPoolGenMetrics() = default;
    ~ResPoolGenMetrics() override;
    char** toArray() override;

    char* parentName = nullptr;     // owned: the compute resource (root) or parent pool; "unknown" when unread
    char* poolName = nullptr;       // owned: "unknown" when unread
    int32_t numVMs = 0;             // machines directly in the pool
    int32_t numVMsOn = 0;           // of those, powered on
    int32_t numChildPools = 0;      // direct children
    uint32_t cpuOverallUsage = 0;   // MHz, as the server gives it
    uint32_t memOverallUsage = 0;   // MB
    char* overallStatus = nullptr;  // owned: the runtime's status text, "unknown" when absent

    static const serverGroups::RecordColumn<ResPoolGenMetrics> columns[9];
};

// Group Resource_Pool_Memory, 14 columns; one record per pool.
class ResPoolMemMetrics : public MetricRecord {
public:
    ResPoolMemMetrics() = default;
    ~ResPoolMemMetrics() override;
    char** toArray() override;

    char* parentName = nullptr;  // owned
    char* poolName = nullptr;    // owned
    int32_t memExpandableReservation = 0;
    int32_t memLimit = 0;        // as the server gives it: -1 is no limit
    int32_t memReservation = 0;
    char* memShareLevel = nullptr;  // owned; null without shares or level
    int32_t memShares = 0;          // the value for a "custom" level, else -1
    uint32_t memMaxUsage = 0;       // the six runtime figures, bytes shown as MB
    uint32_t memOverallUsage = 0;
    uint32_t memReservationUsed = 0;
    uint32_t memReservationUsedForVm = 0;
    uint32_t memUnreservedForPool = 0;
    uint32_t memUnreservedForVM = 0;

    static const serverGroups::RecordColumn<ResPoolMemMetrics> columns[14];
};

// Group Resource_Pool_CPU, 14 columns; one record per pool.
class ResPoolCPUMetrics : public MetricRecord {
public:
    ResPoolCPUMetrics() = default;
    ~ResPoolCPUMetrics() override;
    char** toArray() override;

    char* parentName = nullptr;  // owned
    char* poolName = nullptr;    // owned
    int32_t cpuExpandableReservation = 0;
    int32_t cpuLimit = 0;        // as the server gives it: -1 is no limit
    int32_t cpuReservation = 0;
    char* cpuShareLevel = nullptr;  // owned; "unknown" without shares or level
    int32_t cpuShares = 0;          // the value for a "custom" level, else -1
    uint32_t cpuMaxUsage = 0;       // the six runtime figures, MHz as the server gives them
    uint32_t cpuOverallUsage = 0;
    uint32_t cpuReservationUsed = 0;
    uint32_t cpuReservationUsedForVm = 0;
    uint32_t cpuUnreservedForPool = 0;
    uint32_t cpuUnreservedForVM = 0;

    static const serverGroups::RecordColumn<ResPoolCPUMetrics> columns[14];
};

// Free whole lists (null does nothing).
void cleanUp_ResPoolGenMetrics(MetricRecord* first);
void cleanUp_ResPoolMemMetrics(MetricRecord* first);
void cleanUp_ResPoolCPUMetrics(MetricRecord* first);

namespace qdnWebServices {

// The group queries: one record per pool of the host's compute resource; null when the
// host has no parent or its compute resource no root pool. Query frame as every metric
// query's: "ConnectionError" when no session can be made, an AxisException thrown on.
MetricRecord* query_resPool_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                           const char* hostName, QueryOutcome* outcome = nullptr);
MetricRecord* query_resPool_mem_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                               const char* hostName, QueryOutcome* outcome = nullptr);
MetricRecord* query_resPool_cpu_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                               const char* hostName, QueryOutcome* outcome = nullptr);

// The records of every pool below topResourcePool, in pre-order, or null.
MetricRecord* query_resource_pool_children(ViApiStub* port, ManagedObjectReference* propCollector,
                                           const char* serverName, ManagedObjectReference* topResourcePool);
MetricRecord* query_resource_pool_children_memory(ViApiStub* port, ManagedObjectReference* propCollector,
                                                  const char* serverName, ManagedObjectReference* topResourcePool);
MetricRecord* query_resource_pool_children_cpu(ViApiStub* port, ManagedObjectReference* propCollector,
                                               const char* serverName, ManagedObjectReference* topResourcePool);

// One new record for the pool (next null), or null when an argument is missing or the pool
// left the inventory.
MetricRecord* query_single_pool_metrics(ViApiStub* port, ManagedObjectReference* propCollector,
                                        const char* serverName, ManagedObjectReference* resourcePool);
MetricRecord* query_single_pool_memory(ViApiStub* port, ManagedObjectReference* propCollector,
                                       const char* serverName, ManagedObjectReference* resourcePool);
MetricRecord* query_single_pool_cpu(ViApiStub* port, ManagedObjectReference* propCollector, const char* serverName,
                                    ManagedObjectReference* resourcePool);

// The trees of every host in the contents (everyHost), or only of the hosts whose name
// equals targetHost ignoring case; same frame as the group queries.
MetricRecord* query_resPool_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                    bool everyHost);
MetricRecord* query_resPool_mem_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                        bool everyHost);
MetricRecord* query_resPool_cpu_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                        bool everyHost);

}  // namespace qdnWebServices
