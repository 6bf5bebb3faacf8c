// The data-collector thread of a data source and what it needs around it: the request
// stack's prune, the dispatch tables (data: one row per attribute group) and the record
// list to row set conversion.
#include "provider/qdnCollector.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>
#include <memory>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/groups/ClusterGroups.h"
#include "vi/groups/ClusteredGroups.h"
#include "vi/groups/ServerCounterGroups.h"
#include "vi/groups/ServerGroups.h"
#include "vi/groups/ResourcePoolGroups.h"
#include "vi/groups/VirtualCpuGroups.h"
#include "vi/groups/VirtualDeviceGroups.h"
#include "vi/groups/VirtualMachineGroups.h"
#include "vi/ServerInventory.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace {

// Groups collected per server. A group's row goes here when its query lands.
const SubnodeDispatchEntry subnodeDispatchTable[] = {
    {"Server", qdnWebServices::query_single_server_metrics, cleanUp_ServerMetrics, 15},
    {"Server_CPU", qdnWebServices::query_single_server_cpu_metrics, cleanUp_ServerCPUMetrics, 3},
    {"Server_Memory", qdnWebServices::query_single_server_memory_metrics, cleanUp_ServerMemMetrics, 8},
    {"Server_Network", qdnWebServices::query_single_server_net_metrics, cleanUp_ServerNetMetrics, 7},
    {"Server_Disk", qdnWebServices::query_single_server_disk_metrics, cleanUp_ServerDiskMetrics, 6},
    {"Server_DataStore", qdnWebServices::query_single_server_datastore_metrics, cleanUp_ServerDSMetrics, 9},
    // The virtual machines of the server.
    {"Virtual_Machines", qdnWebServices::query_vm_metrics_byHost, cleanUp_VMMetrics, 18},
    {"VM_Memory", qdnWebServices::query_vm_mem_metrics_byHost, cleanUp_VMMemMetrics, 11},
    {"VM_CPU", qdnWebServices::query_vm_cpu_metrics_byHost, cleanUp_VMCpuMetrics, 13},
    {"VM_Disk", qdnWebServices::query_vm_disk_metrics_byHost, cleanUp_VMDiskMetrics, 10},
    {"VM_Network", qdnWebServices::query_vm_net_metrics_byHost, cleanUp_VMNetMetrics, 10},
    {"VM_Partition", qdnWebServices::query_vm_partition_metrics_byHost, cleanUp_VMPartitionMetrics, 10},
    // Resource pools: every pool of the compute resource the server belongs to.
    {"Resource_Pool_General", qdnWebServices::query_resPool_metrics_byHost, cleanUp_ResPoolGenMetrics, 9},
    {"Resource_Pool_Memory", qdnWebServices::query_resPool_mem_metrics_byHost, cleanUp_ResPoolMemMetrics, 14},
    {"Resource_Pool_CPU", qdnWebServices::query_resPool_cpu_metrics_byHost, cleanUp_ResPoolCPUMetrics, 14},
    {nullptr, nullptr, nullptr, -1},
};

// Groups collected per data source, from the data source's cluster contents.
const PAQDispatchEntry paqDispatchTable[] = {
    // The cluster groups.
    {"Clusters", qdnWebServices::query_cluster_metrics, cleanUp_ClusterMetrics, 35},
    {"Clustered_Servers", qdnWebServices::query_clusterServer_metrics, cleanUp_ClusteredServersMetrics, 14},
    {"Clustered_Resource_Pools", qdnWebServices::query_clusterRPs_metrics, cleanUp_ClusteredRPsMetrics, 7},
    {"Clustered_Virtual_Machines", qdnWebServices::query_clusterVMs_metrics, cleanUp_ClusteredVMsMetrics, 6},
    {nullptr, nullptr, nullptr, -1},
};

std::atomic<const SubnodeDispatchEntry*> subnodeTableInUse{subnodeDispatchTable};
std::atomic<const PAQDispatchEntry*> paqTableInUse{paqDispatchTable};

template <typename Entry, typename Query>
bool lookUp(const Entry* table, const char* group, Query* query, CleanUpFunction* cleanUp, int* columns) {
    for (const Entry* row = table; group != nullptr && row->group != nullptr; row++) {
        if (strcmp(row->group, group) == 0) {
            if (query != nullptr) *query = row->query;
            if (cleanUp != nullptr) *cleanUp = row->cleanUp;
            if (columns != nullptr) *columns = row->columns;
            return true;
        }
    }
    if (query != nullptr) *query = nullptr;
    if (cleanUp != nullptr) *cleanUp = nullptr;
    if (columns != nullptr) *columns = -1;
    return false;
}

PtrList* rowsOf(MetricRecord* first) {
    PtrList* rows = new PtrList();
    for (MetricRecord* record = first; record != nullptr; record = record->next) rows->add(record->toArray());
    return rows;
}

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

}  // namespace

bool getSubnodeQueryFunction(const char* group, SubnodeQueryFunction* query, CleanUpFunction* cleanUp,
                             int* columns) {
    return lookUp(subnodeTableInUse.load(), group, query, cleanUp, columns);
}

bool getPAQQueryFunction(const char* group, PAQQueryFunction* query, CleanUpFunction* cleanUp, int* columns) {
    return lookUp(paqTableInUse.load(), group, query, cleanUp, columns);
}

PAQData* createPAQData(MetricRecord* first, int columnCount) { return new PAQData(columnCount, rowsOf(first)); }

SubnodeData* createSubnodeData(MetricRecord* first, int columnCount, const char* subnodeKey) {
    PtrList* rows = rowsOf(first);
    return new SubnodeData(subnodeKey != nullptr ? strdup(subnodeKey) : nullptr, columnCount, rows);
}

namespace qdnCollector {

void setDispatchTablesForTesting(const SubnodeDispatchEntry* subnodeTable, const PAQDispatchEntry* paqTable) {
    subnodeTableInUse.store(subnodeTable != nullptr ? subnodeTable : subnodeDispatchTable);
    paqTableInUse.store(paqTable != nullptr ? paqTable : paqDispatchTable);
}

int pruneRequests(DataSourceNode* node, CacheManager* cache) {
    TRC_ENTER("qdnCollector::pruneRequests");
    PtrList* requests = node->requests;
    const int count = requests != nullptr ? requests->size() : 0;
    int* pruned = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(count > 0 ? count : 1)));
    if (pruned == nullptr) {
        TRC_ERROR("Could not allocate space for prunedRequestIndices. Returning");
        TRC_RETURN(0);
    }

    int prunedCount = 0;
    const int timeout = cache->getTimeout();
    for (int i = 0; i < count; i++) {
        CollectionRequest* request = static_cast<CollectionRequest*>(requests->get(i));
        bool prune = request->done != 0;
        if (!prune) {
            PAQData* rows = request->subnodeKey != nullptr
                                ? cache->getCachedSubnodeData(request->subnodeKey, request->attributeGroup)
                                : cache->getCachedPAQData(node->host, request->attributeGroup);
            prune = rows != nullptr && isFreshRowSet(rows, timeout, time(nullptr));
            delete rows;
        }
        if (!prune) continue;
        TRC_DETAIL("Pruning request for DS=%s, SN=%s, AG=%s", node->host, orNull(request->subnodeKey),
                   request->attributeGroup);
        pruned[prunedCount++] = i;
    }

    for (int i = prunedCount - 1; i >= 0; i--) delete static_cast<CollectionRequest*>(requests->removeAt(pruned[i]));
    free(pruned);

    // Data requests may wait for what was pruned.
    if (prunedCount > 0) signalCollectionFinished();
    TRC_DETAIL("Pruned %d requests. Request count after pruning: %d", prunedCount,
               requests != nullptr ? requests->size() : 0);
    TRC_RETURN(prunedCount);
}

}  // namespace qdnCollector

// ---- the collector thread ----

namespace {

// A request the collector cannot serve for a reason of its own (no such server, no such
// group): the request is given up, but the session is fine and stays logged in.
struct RequestRejected {
    const char* reason;
};

// A failure of the data source's session before the query ran.
struct SessionFailure {
    const char* reason;
};

// The data source is held after a call that timed out.
struct DataSourceHeld {};

// A query that said it failed: the rows the cache holds stay. The query has already ended
// the session where its failure called for that.
struct QueryFailed {};

// Asked before each wait for the connection lock: a held data source's lock may be its
// prober's for a whole probe, so the request fails at once, and the cache keeps its rows.
void failIfHeld(DataSourceNode* node) {
    if (qdnWebServices::isHeld(node)) throw DataSourceHeld{};
}

double secondsSince(const struct timespec& start) {
    struct timespec now;
    OSV1_GetTime(&now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1000000000.0;
}

void markDone(DataSourceNode* node, CollectionRequest* request) {
    pthread_mutex_lock(&node->requestsMutex);
    request->done = 1;
    pthread_mutex_unlock(&node->requestsMutex);
}

}  // namespace

namespace qdnCollector {

void serveRequest(const CollectorContext& context, CollectionRequest* request, const struct timespec& start) {
    TRC_ENTER("qdnCollector::serveRequest");
    DataSourceNode* node = context.node;
    const char* subnodeKey = request->subnodeKey;
    const char* group = request->attributeGroup;
    TRC_DETAIL("Attempting to get data for DS=%s, SN=%s, AG=%s", node->host, orNull(subnodeKey), group);
    ConnectionLock lock(context.cache, node->host, false);
    std::unique_ptr<ObjectContent_Array> clusters;
    try {
        ServerEntry* server = nullptr;
        if (subnodeKey != nullptr) {
            failIfHeld(node);
            lock.acquire();
            if (node->serverMap != nullptr) server = static_cast<ServerEntry*>(node->serverMap->get(subnodeKey));
            lock.release();
            // Entries are never removed, so the entry stays valid without the lock; its host
            // reference is read only in the query's own hold of the lock below, since discovery
            // replaces it when the server is added back under a new one.
            if (server == nullptr) throw RequestRejected{"Unknown Subnode"};
        }

        failIfHeld(node);
        lock.acquire();
        if (node->inventorySpec == nullptr) {
            if (!qdnWebServices::connectToDataSource(node)) throw SessionFailure{"Connection Error"};
            node->inventorySpec = qdnWebServices::buildAllPropertySpec(node->serviceContent);
            if (node->inventorySpec == nullptr) throw SessionFailure{"Connection Error"};
        }
        lock.release();

        SubnodeQueryFunction subnodeQuery = nullptr;
        PAQQueryFunction paqQuery = nullptr;
        CleanUpFunction cleanUp = nullptr;
        int columns = -1;
        const bool known = subnodeKey != nullptr ? getSubnodeQueryFunction(group, &subnodeQuery, &cleanUp, &columns)
                                                 : getPAQQueryFunction(group, &paqQuery, &cleanUp, &columns);
        if (!known) {
            TRC_ERROR("Attempt to collect data for unknown attribute group: %s.", group);
            throw RequestRejected{"Unknown Attribute Group"};
        }

        failIfHeld(node);
        lock.acquire();
        // A server that restarted or expired the session answers the first call of the
        // query with NotAuthenticated: the query runs once more on a new login, so the
        // request still gets its rows in this cycle.
        QueryOutcome outcome = QueryOutcome::Failed;
        MetricRecord* records = nullptr;
        qdnWebServices::runWithRelogin(node, group, [&]() -> bool {
            if (subnodeKey != nullptr) {
                TRC_DETAIL("Collector thread for DS=%s triggering data collection for SN=%s, AG=%s", node->host,
                           subnodeKey, group);
                records = subnodeQuery(node, server->hostMoRef, server->hostName, &outcome);
                TRC_DETAIL("Collector thread for DS=%s completed data collection for SN=%s, AG=%s", node->host,
                           subnodeKey, group);
            } else {
                // A failed read of the cluster contents gives null, which the query takes for a failure.
                clusters.reset(qdnWebServices::collectClusterProperties(node, context.clusterSpec));
                TRC_DETAIL("Collector thread for DS=%s triggering data collection for PAQ AG=%s", node->host, group);
                records = paqQuery(clusters.get(), node, 0, &outcome);
                TRC_DETAIL("Collector thread for DS=%s completed data collection for PAQ AG=%s", node->host, group);
            }
            return outcome != QueryOutcome::Failed;
        });
        lock.release();
        if (outcome == QueryOutcome::Failed) {
            cleanUp(records);
            throw QueryFailed{};
        }

        // Nothing is there any more (the machines left the server, the server left the
        // inventory): the group's rows give way to none.
        if (outcome == QueryOutcome::Nothing)
            TRC_DETAIL("No data returned gathering %s's %s metrics. Sending no rows", node->host, group);
        TRC_DETAIL("Collector thread for DS=%s putting collected data into cache", node->host);
        if (subnodeKey != nullptr)
            context.cache->setCachedSubnodeData(subnodeKey, group, createSubnodeData(records, columns, subnodeKey));
        else
            context.cache->setCachedPAQData(node->host, group, createPAQData(records, columns));
        cleanUp(records);
        TRC_DETAIL("Data collection for DS=%s, SN=%s, AG=%s took %0.3f seconds", node->host, orNull(subnodeKey), group,
                   secondsSince(start));
    } catch (const DataSourceHeld&) {
        // Its session is gone already, with the call that timed out.
        TRC_ERROR("No data returned gathering %s's %s metrics: the data source is held. Sending no rows", node->host,
                  group);
        markDone(node, request);
    } catch (const RequestRejected&) {
        lock.release();
        TRC_ERROR("No data returned gathering %s's %s metrics. Sending no rows", node->host, group);
        markDone(node, request);
    } catch (const QueryFailed&) {
        TRC_ERROR("No data returned gathering %s's %s metrics. Sending no rows", node->host, group);
        markDone(node, request);
    } catch (...) {
        // A session or VI failure: the next request logs in afresh.
        TRC_ERROR("No data returned gathering %s's %s metrics. Sending no rows", node->host, group);
        if (!lock.held()) lock.acquire();
        if (node->port != nullptr) qdnWebServices::logoutFromDataSource(node);
        lock.release();
        markDone(node, request);
    }
    TRC_RETURN_VOID;
}

void* dataCollectorThread(void* argument) {
    TRC_ENTER("qdnCollector::dataCollectorThread");
    auto* args = static_cast<CollectorArgs*>(argument);
    DataSourceNode* node = args->node;
    TRC_DETAIL("data collection thread executing for data source: %s", node->host);
    CollectorContext context;
    context.cache = args->cache;
    context.node = node;
    context.instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", nullptr);
    std::unique_ptr<SelectionSpec_Array> clusterSpec(qdnWebServices::buildHostTraversalSpec());
    context.clusterSpec = clusterSpec.get();

    while (!providerShuttingDown.load()) {
        struct timespec start;
        OSV1_GetTime(&start);
        pthread_mutex_lock(&node->requestsMutex);
        pruneRequests(node, context.cache);
        if (node->requests == nullptr || node->requests->size() == 0) {
            TRC_DETAIL("%s's request queue is empty. Going to sleep", node->host);
            // The wake mutex is taken before the request mutex is let go, so a push and its
            // signal cannot fall between the test and the wait.
            pthread_mutex_lock(&node->wakeMutex);
            pthread_mutex_unlock(&node->requestsMutex);
            pthread_cond_wait(&node->wakeCondition, &node->wakeMutex);
            pthread_mutex_unlock(&node->wakeMutex);
            continue;
        }
        auto* request = static_cast<CollectionRequest*>(node->requests->last());
        pthread_mutex_unlock(&node->requestsMutex);
        serveRequest(context, request, start);
    }
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnCollector
