// The three groups that list what a cluster holds, each row carrying the cluster's data
// center and name: Clustered_Servers (each server's use and its share of the cluster's
// capacity), Clustered_Resource_Pools (every pool of the cluster, root first, in pre-order)
// and Clustered_Virtual_Machines (each machine of each server with its use). Their record
// classes and queries; they share the cluster frame of ClusterFrame.h.
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group Clustered_Servers, 14 columns; targetServer is the server's host name.
class ClusteredServersMetrics : public MetricRecord {
public:
    ClusteredServersMetrics() = default;
    ~ClusteredServersMetrics() override;
    char** toArray() override;

    char* dataCenter = nullptr;   // owned
    char* clusterName = nullptr;  // owned
    int32_t cpuUtilization = 0;      // server CPU use x 100 / server CPU capacity
    int32_t memoryUtilization = 0;   // server memory use x 100 / server memory
    int32_t cpuEffContribution = 0;  // server CPU capacity x 100 / cluster effective CPU
    int32_t cpuTotContribution = 0;  // server CPU capacity x 100 / cluster total CPU
    int32_t cpuEffUtilization = 0;   // server CPU use x 100 / cluster effective CPU
    int32_t cpuTotUtilization = 0;   // server CPU use x 100 / cluster total CPU
    int32_t memEffContribution = 0;  // server memory x 100 / cluster effective memory
    int32_t memTotContribution = 0;  // server memory x 100 / cluster total memory
    int32_t memEffUtilization = 0;   // server memory use x 100 / cluster effective memory
    int32_t memTotUtilization = 0;   // server memory use x 100 / cluster total memory
    char* msnName = nullptr;  // owned: the server's subnode key, or "unknown"

    static const serverGroups::RecordColumn<ClusteredServersMetrics> columns[14];
};

// Group Clustered_Resource_Pools, 7 columns; targetServer stays null.
class ClusteredRPsMetrics : public MetricRecord {
public:
    ClusteredRPsMetrics() = default;
    ~ClusteredRPsMetrics() override;
    char** toArray() override;

    char* dataCenter = nullptr;   // owned
    char* clusterName = nullptr;  // owned
    char* poolName = nullptr;     // owned: the pool's "name" or "unknown"
    uint32_t cpuMaxUsage = 0;      // MHz, low 32 bits
    uint32_t cpuOverallUsage = 0;  // MHz, low 32 bits
    uint32_t memMaxUsage = 0;      // MB
    uint32_t memOverallUsage = 0;  // MB

    static const serverGroups::RecordColumn<ClusteredRPsMetrics> columns[7];
};

// Group Clustered_Virtual_Machines, 6 columns; targetServer stays null.
class ClusteredVMsMetrics : public MetricRecord {
public:
    ClusteredVMsMetrics() = default;
    ~ClusteredVMsMetrics() override;
    char** toArray() override;

    char* dataCenter = nullptr;   // owned
    char* clusterName = nullptr;  // owned
    char* vmName = nullptr;       // owned: the machine's "name" or "unknown"
    int32_t cpuUtilization = 0;     // CPU use x 100 / the machine's CPU maximum
    int32_t memoryUtilization = 0;  // host memory use x 100 / the machine's memory maximum
    char* msnName = nullptr;        // owned: subnode key of the server it runs on, or "unknown"

    static const serverGroups::RecordColumn<ClusteredVMsMetrics> columns[6];
};

// Free whole lists (null does nothing).
void cleanUp_ClusteredServersMetrics(MetricRecord* first);
void cleanUp_ClusteredRPsMetrics(MetricRecord* first);
void cleanUp_ClusteredVMsMetrics(MetricRecord* first);

namespace qdnWebServices {

// One ClusteredServersMetrics per server of each cluster.
MetricRecord* query_clusterServer_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int unused,
                                          QueryOutcome* outcome = nullptr);
// One ClusteredRPsMetrics per pool of each cluster: the root pool, then the pools below it.
MetricRecord* query_clusterRPs_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int unused,
                                       QueryOutcome* outcome = nullptr);
// One ClusteredRPsMetrics for the pool (next null), or null for a null pool or one that
// left the inventory. The two names may be null ("unknown" in the row). A failed read throws.
MetricRecord* query_clusterSingle_pool_metrics(ViApiStub* port, ManagedObjectReference* propCollector,
                                               const char* dataCenterName, const char* clusterName,
                                               ManagedObjectReference* pool);
// A ClusteredRPsMetrics for every pool below the given one, in pre-order (the shared pool
// walk, a level of the tree to a batched call), or null. A pool that left the inventory is
// left out with the pools below it; any other failed read throws.
MetricRecord* query_clusterResource_pool_children(ViApiStub* port, ManagedObjectReference* propCollector,
                                                  const char* dataCenterName, const char* clusterName,
                                                  ManagedObjectReference* pool);
// One ClusteredVMsMetrics per virtual machine of each server of each cluster.
MetricRecord* query_clusterVMs_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int unused,
                                       QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
