// The Clustered_Servers, Clustered_Resource_Pools and Clustered_Virtual_Machines records
// and their queries. Each server and each machine starts from nothing, so one that the
// server says little about never shows the values of the one before. Percentages are
// worked out in 64 bits and saturate in their 32-bit columns.
#include "vi/groups/ClusteredGroups.h"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ClusterFrame.h"
#include "vi/groups/ResourcePoolWalk.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ClusteredServersMetrics> ClusteredServersMetrics::columns[14] = {
    RecordColumn<ClusteredServersMetrics>::textOf(&ClusteredServersMetrics::dataCenter),
    RecordColumn<ClusteredServersMetrics>::textOf(&ClusteredServersMetrics::clusterName),
    RecordColumn<ClusteredServersMetrics>::textOf(&ClusteredServersMetrics::targetServer),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::cpuUtilization),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::memoryUtilization),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::cpuEffContribution),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::cpuTotContribution),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::cpuEffUtilization),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::cpuTotUtilization),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::memEffContribution),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::memTotContribution),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::memEffUtilization),
    RecordColumn<ClusteredServersMetrics>::intOf(&ClusteredServersMetrics::memTotUtilization),
    RecordColumn<ClusteredServersMetrics>::textOf(&ClusteredServersMetrics::msnName),
};

// The four usage figures go out as unsigned long columns, unlike the int columns of the other two
// records.
const RecordColumn<ClusteredRPsMetrics> ClusteredRPsMetrics::columns[7] = {
    RecordColumn<ClusteredRPsMetrics>::textOf(&ClusteredRPsMetrics::dataCenter),
    RecordColumn<ClusteredRPsMetrics>::textOf(&ClusteredRPsMetrics::clusterName),
    RecordColumn<ClusteredRPsMetrics>::textOf(&ClusteredRPsMetrics::poolName),
    RecordColumn<ClusteredRPsMetrics>::unsignedLongOf(&ClusteredRPsMetrics::cpuMaxUsage),
    RecordColumn<ClusteredRPsMetrics>::unsignedLongOf(&ClusteredRPsMetrics::cpuOverallUsage),
    RecordColumn<ClusteredRPsMetrics>::unsignedLongOf(&ClusteredRPsMetrics::memMaxUsage),
    RecordColumn<ClusteredRPsMetrics>::unsignedLongOf(&ClusteredRPsMetrics::memOverallUsage),
};

// The percentages are int columns, and msnName is the subnode key of the server that runs the
// machine.
const RecordColumn<ClusteredVMsMetrics> ClusteredVMsMetrics::columns[6] = {
    RecordColumn<ClusteredVMsMetrics>::textOf(&ClusteredVMsMetrics::dataCenter),
    RecordColumn<ClusteredVMsMetrics>::textOf(&ClusteredVMsMetrics::clusterName),
    RecordColumn<ClusteredVMsMetrics>::textOf(&ClusteredVMsMetrics::vmName),
    RecordColumn<ClusteredVMsMetrics>::intOf(&ClusteredVMsMetrics::cpuUtilization),
    RecordColumn<ClusteredVMsMetrics>::intOf(&ClusteredVMsMetrics::memoryUtilization),
    RecordColumn<ClusteredVMsMetrics>::textOf(&ClusteredVMsMetrics::msnName),
};

// Each class frees and writes its row by its own column table alone; none of them adds columns as
// the Clusters record does.
ClusteredServersMetrics::~ClusteredServersMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ClusteredServersMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ClusteredRPsMetrics::~ClusteredRPsMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ClusteredRPsMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ClusteredVMsMetrics::~ClusteredVMsMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ClusteredVMsMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Each record's destructor frees its own texts, so one walk serves every class.
void cleanUp_ClusteredServersMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ClusteredRPsMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ClusteredVMsMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

// ---- queries ----

namespace {

using clusterFrame::OwnedText;
using qdnWebServices::ObjectBatch;
using qdnWebServices::readObjects;
using clusterFrame::orUnknown;
using clusterFrame::percentOf;

// An integer so that memory sizes in bytes become MB by 64-bit integer division.
const int64_t BYTES_PER_MB = 1048576;

// The subnode key of a server, or null for a server without a name.
OwnedText subnodeKeyOf(const char* hostName) {
    // A server without a name gets no key, and its rows show "unknown" as msnName.
    if (hostName == nullptr) return nullptr;
    // A missing instance name goes to the key builder as an empty text.
    const char* instance = qdnWebServices::instanceName != nullptr ? qdnWebServices::instanceName : "";
    // OwnedText takes the built key and frees it with free() once the caller's rows have copied
    // it.
    return OwnedText(qdnviclient::createSubnodeKey(hostName, instance));
}

// The cluster's capacity figures that the servers' shares divide by; 0 without a summary.
struct ClusterCapacity {
    // MHz; with the other three fields, the divisors of the servers' contribution and utilization
    // shares.
    int64_t totalCpu = 0;        // MHz
    int64_t effectiveCpu = 0;    // MHz
    int64_t totalMemoryMB = 0;
    int64_t effectiveMemoryMB = 0;
};

// Total memory comes in bytes and is brought to MB by integer division (68719476736 becomes
// 65536), while effective memory is taken as MB already. Without a summary every divisor is 0, and
// percentOf then makes every share 0.
ClusterCapacity capacityOf(ObjectContent* cluster) {
    ClusterCapacity capacity;
    if (auto* summary = clusterFrame::propertyOf<ClusterComputeResourceSummary>(cluster, "summary")) {
        capacity.totalCpu = summary->totalCpu;
        capacity.effectiveCpu = summary->effectiveCpu;
        capacity.totalMemoryMB = summary->totalMemory / BYTES_PER_MB;
        capacity.effectiveMemoryMB = summary->effectiveMemory;
    }
    return capacity;
}

// The server's shares from its properties of the batched read (null: the server said nothing).
void fillServerShares(ClusteredServersMetrics& r, ObjectContent* host, const ClusterCapacity& cluster) {
    // A server that sent no quickStats counts as using nothing, yet its contribution shares are
    // still worked out from its hardware.
    int64_t cpuUse = 0, memUse = 0;
    if (auto* stats = clusterFrame::propertyOf<HostListSummaryQuickStats>(host, "summary.quickStats")) {
        cpuUse = stats->overallCpuUsage.value_or(0);
        memUse = stats->overallMemoryUsage.value_or(0);
    }
    auto* hardware = clusterFrame::propertyOf<HostHardwareSummary>(host, "summary.hardware");
    // In that case all ten percentages keep the record's zero defaults.
    if (hardware == nullptr) return;  // without its capacity no share of the server means anything
    // Cast before the product so clock times cores is multiplied in 64 bits.
    const int64_t capacity = static_cast<int64_t>(hardware->cpuMhz) * hardware->numCpuCores;
    const int64_t memoryMB = hardware->memorySize / BYTES_PER_MB;
    // The server's use of its own capacity: 9600 MHz used of 16 × 2400 = 38400 MHz gives 25.
    r.cpuUtilization = percentOf(cpuUse, capacity);
    r.memoryUtilization = percentOf(memUse, memoryMB);
    // The contribution columns give the server's capacity as a share of the cluster's, one against
    // the effective figure and one against the total: 38400 MHz of a 153600 MHz cluster gives 25.
    r.cpuEffContribution = percentOf(capacity, cluster.effectiveCpu);
    r.cpuTotContribution = percentOf(capacity, cluster.totalCpu);
    // The utilization columns give the server's use as a share of the whole cluster's capacity,
    // not of its own.
    r.cpuEffUtilization = percentOf(cpuUse, cluster.effectiveCpu);
    r.cpuTotUtilization = percentOf(cpuUse, cluster.totalCpu);
    r.memEffContribution = percentOf(memoryMB, cluster.effectiveMemoryMB);
    r.memTotContribution = percentOf(memoryMB, cluster.totalMemoryMB);
    r.memEffUtilization = percentOf(memUse, cluster.effectiveMemoryMB);
    r.memTotUtilization = percentOf(memUse, cluster.totalMemoryMB);
}

// Appends a whole list, record by record, keeping its order.
void appendAll(MetricList& list, MetricRecord* first) {
    // next is read before the record goes to the list, so the walk does not depend on what append
    // does to the record's link. A null list appends nothing.
    while (first != nullptr) {
        MetricRecord* next = first->next;
        list.append(first);
        first = next;
    }
}

// ---- Clustered_Resource_Pools ----

// What a pool's record takes of it; the walk adds its child list.
const char* const clusterPoolPaths[] = {"name", "summary"};

// A pool's record from its answer (null: the pool said nothing).
MetricRecord* clusterPoolRecord(ObjectContent* content, const char* dataCenterName, const char* clusterName) {
    TRC_ENTER("qdnWebServices::query_clusterSingle_pool_metrics");
    // A pool with no name shows as "unknown"; nameOf and propertyOf read the same answer.
    const char* name = clusterFrame::nameOf(content);
    auto* summary = clusterFrame::propertyOf<ResourcePoolSummary>(content, "summary");
    auto record = std::make_unique<ClusteredRPsMetrics>();
    ClusteredRPsMetrics& r = *record;
    // Both the summary and its runtime must be there. Then the CPU and memory halves are filled
    // each on its own, so a pool that reports only one half keeps zeros in the other.
    if (summary != nullptr && summary->runtime != nullptr) {
        if (const ResourcePoolResourceUsage* cpu = summary->runtime->cpu) {
            // CPU figures pass through unsignedFigure and memory figures through megabytesFigure
            // before they reach the unsigned long columns.
            r.cpuOverallUsage = qdnWebServices::unsignedFigure(cpu->overallUsage);
            r.cpuMaxUsage = qdnWebServices::unsignedFigure(cpu->maxUsage);
        }
        if (const ResourcePoolResourceUsage* memory = summary->runtime->memory) {
            r.memOverallUsage = qdnWebServices::megabytesFigure(memory->overallUsage);
            r.memMaxUsage = qdnWebServices::megabytesFigure(memory->maxUsage);
        }
    }
    TRC_DETAIL("----- ** adding a cluster resource pool record ** ------");
    // The texts are copied only after the figures are read, with "unknown" standing in for any
    // null.
    r.dataCenter = clusterFrame::copyOrUnknown(dataCenterName);
    r.clusterName = clusterFrame::copyOrUnknown(clusterName);
    r.poolName = clusterFrame::copyOrUnknown(name);
    TRC_DETAIL("----- data center name: %s", r.dataCenter);
    TRC_DETAIL("----- cluster name: %s", r.clusterName);
    TRC_DETAIL("----- pool name: %s", r.poolName);
    TRC_DETAIL("----- overall CPU usage: %lu", static_cast<unsigned long>(r.cpuOverallUsage));
    TRC_DETAIL("----- overall memory usage: %lu", static_cast<unsigned long>(r.memOverallUsage));
    TRC_DETAIL("----- max CPU usage: %lu", static_cast<unsigned long>(r.cpuMaxUsage));
    TRC_DETAIL("----- max memory usage: %lu", static_cast<unsigned long>(r.memMaxUsage));
    // The caller takes ownership of the record.
    TRC_RETURN(static_cast<MetricRecord*>(record.release()));
}

// The walk of a cluster's pools; the names must outlive it.
qdnWebServices::PoolWalk clusterPoolWalk(ViApiStub* port, ManagedObjectReference* propCollector,
                                         const char* dataSource, const char* dataCenterName,
                                         const char* clusterName) {
    // A plain walk filled field by field; the two public pool functions and the RPs query each
    // build theirs here.
    qdnWebServices::PoolWalk walk;
    walk.port = port;
    walk.propCollector = propCollector;
    walk.dataSource = dataSource;
    // The pool paths are copied into the walk, which adds the child list it needs to go on.
    walk.paths.assign(std::begin(clusterPoolPaths), std::end(clusterPoolPaths));
    // The lambda copies the two pointers, not the texts; each record it makes copies them at once,
    // so the texts only need to last the walk.
    walk.readPool = [dataCenterName, clusterName](const qdnWebServices::WalkedPool& pool) {
        return clusterPoolRecord(pool.content, dataCenterName, clusterName);
    };
    return walk;
}

}  // namespace

namespace qdnWebServices {

// Gives one row per counted server of each cluster, with its shares of its own capacity and of the
// cluster's.
MetricRecord* query_clusterServer_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int /*unused*/,
                                          QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_clusterServer_metrics");
    MetricRecord* head = clusterFrame::runClusterQuery(clusters, node, [&](const clusterFrame::Cluster& cluster,
                                                                           MetricList& list) {
        // Read once per cluster, then shared by every server's shares.
        const ClusterCapacity capacity = capacityOf(cluster.content);
        auto* hosts = clusterFrame::propertyOf<ArrayOfManagedObjectReference>(cluster.content, "host");
        // A cluster with no host list gives no rows.
        if (hosts == nullptr) return;
        TRC_DETAIL("----- found %d hosts on cluster: %s", hosts->size(), orUnknown(cluster.name));
        // The servers' properties in batched calls; a server that left the inventory meanwhile
        // is passed over, any other failed read fails the query.
        static const char* const paths[] = {"summary.quickStats", "summary.hardware", "name"};
        // One batch for all the cluster's servers, with the name for the row and the subnode key
        // taken in the same call.
        const ObjectBatch servers = readObjects(node, clusterFrame::referencesOf(*hosts), paths, 3);
        // A null reference is skipped, and a gone server is traced and gets no row; any other
        // server gets a row even when its answer is empty.
        for (ManagedObjectReference* host : *hosts) {
            if (host == nullptr) continue;
            if (const char* fault = servers.goneFault(host)) {
                clusterFrame::traceGoneObject(node->host, "server", "hostRef", host, fault);
                continue;
            }
            // A fresh record for each server, so a server that says little shows zeros, never the
            // figures of the one before.
            ObjectContent* content = servers.find(host);
            auto record = std::make_unique<ClusteredServersMetrics>();
            ClusteredServersMetrics& r = *record;
            fillServerShares(r, content, capacity);
            const char* hostName = clusterFrame::nameOf(content);
            // The key lives until the end of this loop pass, after msnName has copied it.
            const OwnedText key = subnodeKeyOf(hostName);

            r.dataCenter = clusterFrame::copyOrUnknown(cluster.dataCenter);
            r.clusterName = clusterFrame::copyOrUnknown(cluster.name);
            r.targetServer = clusterFrame::copyOrUnknown(hostName);
            r.msnName = clusterFrame::copyOrUnknown(key.get());
            TRC_DETAIL("----- dataCenter: %s", r.dataCenter);
            TRC_DETAIL("----- clusterName: %s", r.clusterName);
            TRC_DETAIL("----- hostName: %s", r.targetServer);
            TRC_DETAIL("----- cpuUtilization: %d", r.cpuUtilization);
            TRC_DETAIL("----- memoryUtilization: %d", r.memoryUtilization);
            TRC_DETAIL("----- cpuEffContribution: %d", r.cpuEffContribution);
            TRC_DETAIL("----- cpuTotContribution: %d", r.cpuTotContribution);
            TRC_DETAIL("----- cpuEffUtilization: %d", r.cpuEffUtilization);
            TRC_DETAIL("----- cpuTotUtilization: %d", r.cpuTotUtilization);
            TRC_DETAIL("----- memEffContribution: %d", r.memEffContribution);
            TRC_DETAIL("----- memTotContribution: %d", r.memTotContribution);
            TRC_DETAIL("----- memEffUtilization: %d", r.memEffUtilization);
            TRC_DETAIL("----- memTotUtilization: %d", r.memTotUtilization);
            // The list takes ownership of the server's record.
            list.append(record.release());
        }
    }, outcome);
    TRC_RETURN(head);
}

// Reads one pool by its reference and makes its record, or null when the reference is null or the
// pool left the inventory.
MetricRecord* query_clusterSingle_pool_metrics(ViApiStub* port, ManagedObjectReference* propCollector,
                                               const char* dataCenterName, const char* clusterName,
                                               ManagedObjectReference* pool) {
    TRC_ENTER("qdnWebServices::query_clusterSingle_pool_metrics");
    if (pool == nullptr) {
        TRC_ERROR("resource pool managed object reference was NULL. Cannot perform query");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    // Given no data source, the trace of a gone pool cannot name it.
    const ObjectBatch answer =
        readObjects(port, propCollector, {pool}, clusterPoolPaths, static_cast<int>(std::size(clusterPoolPaths)));
    if (const char* fault = answer.goneFault(pool)) {
        traceGoneObject(nullptr, "resource pool", "poolRef", pool, fault);
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    // The record is built from the pool's answer even when it holds no figures; its usage figures
    // then stay 0.
    TRC_RETURN(clusterPoolRecord(answer.find(pool), dataCenterName, clusterName));
}

// Gives the records of the pools below the given pool but not of the pool itself, in walk order,
// or null when there are none or the reference is null.
MetricRecord* query_clusterResource_pool_children(ViApiStub* port, ManagedObjectReference* propCollector,
                                                  const char* dataCenterName, const char* clusterName,
                                                  ManagedObjectReference* pool) {
    TRC_ENTER("qdnWebServices::query_clusterResource_pool_children");
    if (pool == nullptr) {
        TRC_ERROR("resource pool managed object reference was NULL. Cannot perform query");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    // No data source is passed, so the traces of this walk cannot name one.
    PoolWalk walk = clusterPoolWalk(port, propCollector, nullptr, dataCenterName, clusterName);
    // The walk reports the number of children it finds, and this traces it.
    walk.foundChildren = [&](int children) { TRC_DETAIL("----- found %d resource pools", children); };
    MetricList list;
    walkPoolChildren(walk, pool, list);
    // The caller owns the list from its head; null when the walk appended nothing.
    TRC_RETURN(list.release());
}

// Gives one row for each cluster's root pool and for every pool below it.
MetricRecord* query_clusterRPs_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int /*unused*/,
                                       QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_clusterRPs_metrics");
    MetricRecord* head = clusterFrame::runClusterQuery(clusters, node, [&](const clusterFrame::Cluster& cluster,
                                                                           MetricList& list) {
        // The cluster's root resource pool, from which the whole tree below is reached.
        auto* root = clusterFrame::propertyOf<ManagedObjectReference>(cluster.content, "resourcePool");
        if (root == nullptr) {
            // Nothing to walk: both pool functions say so.
            list.append(query_clusterSingle_pool_metrics(node->port, node->propCollector, cluster.dataCenter,
                                                         cluster.name, root));
            // Both calls return null for a null reference, and appendAll adds nothing for null.
            appendAll(list, query_clusterResource_pool_children(node->port, node->propCollector, cluster.dataCenter,
                                                                cluster.name, root));
            return;
        }
        // The root and every pool below it in one walk, a level of the tree to a call.
        PoolWalk walk = clusterPoolWalk(node->port, node->propCollector, node->host, cluster.dataCenter, cluster.name);
        walk.foundChildren = [&](int children) { TRC_DETAIL("----- found %d resource pools", children); };
        walkPoolTree(walk, root, list);
    }, outcome);
    TRC_RETURN(head);
}

// Gives one row per virtual machine of each server in each cluster, keyed to the server that runs
// it.
MetricRecord* query_clusterVMs_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int /*unused*/,
                                       QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_clusterVMs_metrics");
    MetricRecord* head = clusterFrame::runClusterQuery(clusters, node, [&](const clusterFrame::Cluster& cluster,
                                                                           MetricList& list) {
        // A cluster with no host list gives no rows.
        auto* hosts = clusterFrame::propertyOf<ArrayOfManagedObjectReference>(cluster.content, "host");
        if (hosts == nullptr) return;
        TRC_DETAIL("----- found %d hosts on cluster: %s", hosts->size(), orUnknown(cluster.name));
        // The servers' names and machine lists, then all their machines, in batched calls. An
        // object that left the inventory meanwhile is passed over alone; any other failed read
        // fails the query.
        static const char* const hostPaths[] = {"name", "vm"};
        // The first batch gives each server's name and machine list; the machines themselves are
        // read after it.
        const ObjectBatch servers = readObjects(node, clusterFrame::referencesOf(*hosts), hostPaths, 2);
        std::vector<ManagedObjectReference*> allMachines;
        // The machine lists of all the answered servers are gathered into one list, so that every
        // machine of the cluster is read in a single batch and not one call per server.
        for (ManagedObjectReference* host : *hosts) {
            auto* vms = clusterFrame::propertyOf<ArrayOfManagedObjectReference>(servers.find(host), "vm");
            if (vms != nullptr) allMachines.insert(allMachines.end(), vms->begin(), vms->end());
        }
        static const char* const vmPaths[] = {"name", "summary.quickStats", "summary.runtime"};
        // The second batch: each machine's name, quick stats and runtime.
        const ObjectBatch machines = readObjects(node, allMachines, vmPaths, 3);

        // A null reference is skipped, and a gone server is traced and gives no rows for its
        // machines.
        for (ManagedObjectReference* host : *hosts) {
            if (host == nullptr) continue;
            if (const char* fault = servers.goneFault(host)) {
                clusterFrame::traceGoneObject(node->host, "server", "hostRef", host, fault);
                continue;
            }
            ObjectContent* server = servers.find(host);
            const char* hostName = clusterFrame::nameOf(server);
            // One key per server, shared by the rows of all its machines and freed at the end of
            // this pass.
            const OwnedText key = subnodeKeyOf(hostName);
            auto* vms = clusterFrame::propertyOf<ArrayOfManagedObjectReference>(server, "vm");
            // A server without a machine list gives no rows.
            if (vms == nullptr) continue;
            TRC_DETAIL("----- found %d VMs on host: %s", vms->size(), orUnknown(hostName));
            // A null reference is skipped, and a machine that left the inventory is traced and
            // gets no row; its server's other machines go on.
            for (ManagedObjectReference* vm : *vms) {
                if (vm == nullptr) continue;
                if (const char* fault = machines.goneFault(vm)) {
                    clusterFrame::traceGoneObject(node->host, "VM", "vmRef", vm, fault);
                    continue;
                }
                ObjectContent* machine = machines.find(vm);
                const char* vmName = clusterFrame::nameOf(machine);
                auto* stats = clusterFrame::propertyOf<VirtualMachineQuickStats>(machine, "summary.quickStats");
                auto* runtime = clusterFrame::propertyOf<VirtualMachineRuntimeInfo>(machine, "summary.runtime");
                auto record = std::make_unique<ClusteredVMsMetrics>();
                ClusteredVMsMetrics& r = *record;
                // Both parts are needed. Otherwise the record keeps zero percentages, and any
                // figure left out counts as 0, which percentOf turns into a 0 share.
                if (stats != nullptr && runtime != nullptr) {
                    const int32_t cpuUse = stats->overallCpuUsage.value_or(0);
                    const int32_t hostMemory = stats->hostMemoryUsage.value_or(0);
                    const int32_t maxCpu = runtime->maxCpuUsage.value_or(0);
                    const int32_t maxMemory = runtime->maxMemoryUsage.value_or(0);
                    TRC_DETAIL("----- cpuUsage: %d", cpuUse);
                    TRC_DETAIL("----- hostMemoryUsage: %d", hostMemory);
                    TRC_DETAIL("----- maxCpuUsage: %d", maxCpu);
                    TRC_DETAIL("----- maxMemUsage: %d", maxMemory);
                    // 500 MHz used of a 2000 MHz maximum gives 25, and 1024 MB of host memory of a
                    // 4096 MB maximum also gives 25.
                    r.cpuUtilization = percentOf(cpuUse, maxCpu);
                    r.memoryUtilization = percentOf(hostMemory, maxMemory);
                }
                // A fresh record for each machine, with "unknown" for any null name or key.
                r.dataCenter = clusterFrame::copyOrUnknown(cluster.dataCenter);
                r.clusterName = clusterFrame::copyOrUnknown(cluster.name);
                r.vmName = clusterFrame::copyOrUnknown(vmName);
                r.msnName = clusterFrame::copyOrUnknown(key.get());
                TRC_DETAIL("----- dataCenter: %s", r.dataCenter);
                TRC_DETAIL("----- clusterName: %s", r.clusterName);
                TRC_DETAIL("----- vmName: %s", r.vmName);
                TRC_DETAIL("----- msnName: %s", r.msnName);
                TRC_DETAIL("----- cpuUtilization: %d", r.cpuUtilization);
                TRC_DETAIL("----- memoryUtilization: %d", r.memoryUtilization);
                // The list takes ownership of the machine's record.
                list.append(record.release());
            }
        }
    }, outcome);
    // Null when no cluster gave a row or the query failed.
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
