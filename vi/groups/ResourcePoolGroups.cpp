// The Resource_Pool_General, Resource_Pool_Memory and Resource_Pool_CPU records and their
// queries. The three groups walk the same tree and differ in what they take of one pool, so
// the query, the child walk, the single-pool reader and the whole-data-source variant are
// written once over a family table; the memory and CPU records are one maker over a table
// of which half of the pool's settings and usage it takes.
//
// A pool's record is made from the batched answers of the walk (ResourcePoolWalk.h), never
// from a call of its own. What it needs beyond its own properties is read for the whole
// tree at once before the first record: the names of the pools' parents that lie outside
// the tree (the compute resource), and for the general group the power state of every
// machine of every pool, in batches; so a query costs a few calls whatever the number of
// machines. A single-pool reader reads its one pool the same way.
//
// The server's figures are 64-bit; a figure that does not fit its 32-bit column is shown
// as the nearest value the column holds rather than as its low 32 bits, so that a large
// usage never shows as a small one.
#include "vi/groups/ResourcePoolGroups.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ResourcePoolWalk.h"
#include "vi/groups/VirtualMachineWalk.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ResPoolGenMetrics> ResPoolGenMetrics::columns[9] = {
    RecordColumn<ResPoolGenMetrics>::textOf(&ResPoolGenMetrics::targetServer),
    RecordColumn<ResPoolGenMetrics>::textOf(&ResPoolGenMetrics::parentName),
    RecordColumn<ResPoolGenMetrics>::textOf(&ResPoolGenMetrics::poolName),
    RecordColumn<ResPoolGenMetrics>::intOf(&ResPoolGenMetrics::numVMs),
    RecordColumn<ResPoolGenMetrics>::intOf(&ResPoolGenMetrics::numVMsOn),
    RecordColumn<ResPoolGenMetrics>::intOf(&ResPoolGenMetrics::numChildPools),
    RecordColumn<ResPoolGenMetrics>::unsignedLongOf(&ResPoolGenMetrics::cpuOverallUsage),
    RecordColumn<ResPoolGenMetrics>::unsignedLongOf(&ResPoolGenMetrics::memOverallUsage),
    RecordColumn<ResPoolGenMetrics>::textOf(&ResPoolGenMetrics::overallStatus),
};

const RecordColumn<ResPoolMemMetrics> ResPoolMemMetrics::columns[14] = {
    RecordColumn<ResPoolMemMetrics>::textOf(&ResPoolMemMetrics::targetServer),
    RecordColumn<ResPoolMemMetrics>::textOf(&ResPoolMemMetrics::parentName),
    RecordColumn<ResPoolMemMetrics>::textOf(&ResPoolMemMetrics::poolName),
    RecordColumn<ResPoolMemMetrics>::intOf(&ResPoolMemMetrics::memExpandableReservation),
    RecordColumn<ResPoolMemMetrics>::longOf(&ResPoolMemMetrics::memLimit),
    RecordColumn<ResPoolMemMetrics>::longOf(&ResPoolMemMetrics::memReservation),
    RecordColumn<ResPoolMemMetrics>::textOf(&ResPoolMemMetrics::memShareLevel),
    RecordColumn<ResPoolMemMetrics>::intOf(&ResPoolMemMetrics::memShares),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memMaxUsage),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memOverallUsage),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memReservationUsed),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memReservationUsedForVm),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memUnreservedForPool),
    RecordColumn<ResPoolMemMetrics>::unsignedLongOf(&ResPoolMemMetrics::memUnreservedForVM),
};

const RecordColumn<ResPoolCPUMetrics> ResPoolCPUMetrics::columns[14] = {
    RecordColumn<ResPoolCPUMetrics>::textOf(&ResPoolCPUMetrics::targetServer),
    RecordColumn<ResPoolCPUMetrics>::textOf(&ResPoolCPUMetrics::parentName),
    RecordColumn<ResPoolCPUMetrics>::textOf(&ResPoolCPUMetrics::poolName),
    RecordColumn<ResPoolCPUMetrics>::intOf(&ResPoolCPUMetrics::cpuExpandableReservation),
    RecordColumn<ResPoolCPUMetrics>::longOf(&ResPoolCPUMetrics::cpuLimit),
    RecordColumn<ResPoolCPUMetrics>::longOf(&ResPoolCPUMetrics::cpuReservation),
    RecordColumn<ResPoolCPUMetrics>::textOf(&ResPoolCPUMetrics::cpuShareLevel),
    RecordColumn<ResPoolCPUMetrics>::intOf(&ResPoolCPUMetrics::cpuShares),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuMaxUsage),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuOverallUsage),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuReservationUsed),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuReservationUsedForVm),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuUnreservedForPool),
    RecordColumn<ResPoolCPUMetrics>::unsignedLongOf(&ResPoolCPUMetrics::cpuUnreservedForVM),
};

ResPoolGenMetrics::~ResPoolGenMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ResPoolGenMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ResPoolMemMetrics::~ResPoolMemMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ResPoolMemMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ResPoolCPUMetrics::~ResPoolCPUMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ResPoolCPUMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Each record's destructor frees its own texts, so one walk serves every class.
void cleanUp_ResPoolGenMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ResPoolMemMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ResPoolCPUMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

namespace {

using namespace qdnWebServices;

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

const char* orUnknown(const char* text) { return text != nullptr ? text : "unknown"; }
const char* orNullText(const char* text) { return text != nullptr ? text : "(null)"; }

// One reference property of an object, read as every object is read; null when absent, and
// when the object left the inventory (traced as `kind`, `label`).
std::unique_ptr<ManagedObjectReference> referenceProperty(DataSourceNode* node, ManagedObjectReference* object,
                                                          const char* path, const char* kind, const char* label) {
    ObjectBatch answer;
    auto* reference = propertyOf<ManagedObjectReference>(readObject(node, object, &path, 1, kind, label, answer), path);
    return reference != nullptr ? std::make_unique<ManagedObjectReference>(*reference) : nullptr;
}


// The argument check of a reader or a child walk: one error per missing argument, in
// this order; poolMissing names the pool argument.
bool argumentsGiven(TRC1_Block* block, int flags, ViApiStub* port, ManagedObjectReference* propCollector,
                    const char* serverName, ManagedObjectReference* pool, const char* poolMissing) {
    const struct {
        bool missing;
        const char* text;
    } checks[] = {
        {port == nullptr, "port was NULL. Cannot perform query"},
        {propCollector == nullptr, "property collector was NULL. Cannot perform query"},
        {serverName == nullptr, "serverName was NULL. Cannot perform query"},
        {pool == nullptr, poolMissing},
    };
    bool given = true;
    for (const auto& check : checks) {
        if (!check.missing) continue;
        if (flags & TRC1_ERROR) TRC1_Printf(block, __LINE__, "%s", check.text);
        given = false;
    }
    return given;
}

// Appends a whole list at the tail.
void appendAll(MetricList& list, MetricRecord* first) {
    while (first != nullptr) {
        MetricRecord* next = first->next;
        list.append(first);
        first = next;
    }
}

// ---- what the readers take beyond a pool's own answer, read for the whole tree ----

struct TreeFacts {
    std::map<std::string, std::string> names;  // the pools' parents, by reference value
    std::map<std::string, int> poweredOn;      // machines powered on, by pool reference value
};

// The name of the pool's parent, or "unknown".
const char* parentNameOf(const WalkedPool& pool, const TreeFacts& facts) {
    auto* parent = propertyOf<ManagedObjectReference>(pool.content, "parent");
    auto name = parent != nullptr ? facts.names.find(objectKey(parent)) : facts.names.end();
    return name != facts.names.end() ? name->second.c_str() : "unknown";
}

// The names of the pools' parents. A parent within the tree is named by its own answer;
// the others (the compute resource above a root pool) are read together, in batched calls.
void readParentNames(ViApiStub* port, ManagedObjectReference* propCollector, const char* dataSource,
                     const std::vector<WalkedPool>& pools, TreeFacts& facts) {
    TRC_ENTER("qdnWebServices::readParentNames");
    std::map<std::string, ObjectContent*> inTree;
    for (const WalkedPool& pool : pools) inTree.emplace(objectKey(pool.ref), pool.content);
    std::vector<ManagedObjectReference*> outside;
    for (const WalkedPool& pool : pools) {
        ManagedObjectReference* parent = propertyOf<ManagedObjectReference>(pool.content, "parent");
        if (parent == nullptr) continue;
        auto known = inTree.find(objectKey(parent));
        if (known == inTree.end())
            outside.push_back(parent);
        else if (const char* name = nameOf(known->second))
            facts.names.emplace(known->first, name);
    }
    if (outside.empty()) TRC_RETURN_VOID;
    const char* const namePath[] = {"name"};
    const ObjectBatch answer = readObjects(port, propCollector, outside, namePath, 1);
    for (const auto& object : answer.contents)
        if (const char* name = nameOf(object.second)) facts.names.emplace(object.first, name);
    // A parent that left the inventory meanwhile is named "unknown"; traced once.
    std::set<std::string> traced;
    for (ManagedObjectReference* parent : outside) {
        const char* fault = answer.goneFault(parent);
        if (fault != nullptr && traced.insert(objectKey(parent)).second)
            traceGoneObject(dataSource, "pool parent", "parentRef", parent, fault);
    }
    TRC_RETURN_VOID;
}

// How many machines of each pool are powered on: every machine of the tree in batched
// calls. A machine that left the inventory since its pool listed it is not on.
void countPoweredOn(ViApiStub* port, ManagedObjectReference* propCollector, const char* dataSource,
                    const std::vector<WalkedPool>& pools, TreeFacts& facts) {
    TRC_ENTER("qdnWebServices::countPoweredOnMachines");
    std::vector<ManagedObjectReference*> machines;
    for (const WalkedPool& pool : pools)
        if (auto* vms = propertyOf<ArrayOfManagedObjectReference>(pool.content, "vm"))
            for (ManagedObjectReference* vm : *vms) machines.push_back(vm);
    if (machines.empty()) TRC_RETURN_VOID;
    const char* const runtimePath[] = {"runtime"};
    const ObjectBatch answer = readObjects(port, propCollector, machines, runtimePath, 1);
    for (const WalkedPool& pool : pools) {
        auto* vms = propertyOf<ArrayOfManagedObjectReference>(pool.content, "vm");
        if (vms == nullptr) continue;
        facts.poweredOn[objectKey(pool.ref)] =
            vmWalk::poweredOnAmong(answer, *vms, [&](const ManagedObjectReference* vm, const char* fault) {
                traceGoneObject(dataSource, "VM", "vmRef", vm, fault);
            });
    }
    TRC_RETURN_VOID;
}

// ---- the three families ----

// A family's record for one pool, from the pool's answer and the facts of its tree.
using RecordMaker = MetricRecord* (*)(const WalkedPool& pool, const TreeFacts& facts, const char* serverName);

using PoolReader = MetricRecord* (*)(ViApiStub* port, ManagedObjectReference* propCollector, const char* serverName,
                                     ManagedObjectReference* pool);

// What tells the three groups' queries apart. One family per record class, so that each
// instantiation of the templates below owns the trace block of its family's function.
template <class R>
struct PoolFamily {
    const char* queryName;
    const char* childWalkName;
    const char* wholeSourceName;
    const char* readerName;
    const char* const* paths;  // what the record maker takes of each pool
    int pathCount;
    bool countsMachines;
    RecordMaker makeRecord;
    PoolReader readPool;   // the family's single-pool reader
    PoolReader childWalk;  // the family's child walk
};

template <class R>
TreeFacts factsOf(const PoolFamily<R>& family, ViApiStub* port, ManagedObjectReference* propCollector,
                  const char* dataSource, const std::vector<WalkedPool>& pools) {
    TreeFacts facts;
    readParentNames(port, propCollector, dataSource, pools, facts);
    if (family.countsMachines) countPoweredOn(port, propCollector, dataSource, pools, facts);
    return facts;
}

// The walk of a family's tree; the facts live as long as the walk.
template <class R>
PoolWalk familyWalk(const PoolFamily<R>& family, ViApiStub* port, ManagedObjectReference* propCollector,
                    const char* dataSource, const char* serverName, TreeFacts& facts) {
    PoolWalk walk;
    walk.port = port;
    walk.propCollector = propCollector;
    walk.dataSource = dataSource;
    walk.paths.assign(family.paths, family.paths + family.pathCount);
    walk.treeRead = [&family, port, propCollector, dataSource, &facts](const std::vector<WalkedPool>& pools) {
        facts = factsOf(family, port, propCollector, dataSource, pools);
    };
    walk.readPool = [&family, &facts, serverName](const WalkedPool& pool) {
        return family.makeRecord(pool, facts, serverName);
    };
    return walk;
}

// The single-pool reader of a family: the pool's paths in one call, then what its record
// needs beyond them.
template <class R>
MetricRecord* readOnePool(const PoolFamily<R>& family, ViApiStub* port, ManagedObjectReference* propCollector,
                          const char* serverName, ManagedObjectReference* pool) {
    TRC_ENTER(family.readerName);
    if (!argumentsGiven(&trc_block_, trc_flags_, port, propCollector, serverName, pool,
                        "resourcePool was NULL. Cannot perform query"))
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    // Given no data source, the traces of what is gone cannot name it.
    const ObjectBatch answer = readObjects(port, propCollector, {pool}, family.paths, family.pathCount);
    if (const char* fault = answer.goneFault(pool)) {
        traceGoneObject(nullptr, "resource pool", "poolRef", pool, fault);
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    const std::vector<WalkedPool> pools = {{pool, answer.find(pool)}};
    const TreeFacts facts = factsOf(family, port, propCollector, nullptr, pools);
    TRC_RETURN(family.makeRecord(pools[0], facts, serverName));
}

// The child walk of a family: every pool below the top, in pre-order.
template <class R>
MetricRecord* poolChildren(const PoolFamily<R>& family, ViApiStub* port, ManagedObjectReference* propCollector,
                           const char* serverName, ManagedObjectReference* top) {
    TRC_ENTER(family.childWalkName);
    if (!argumentsGiven(&trc_block_, trc_flags_, port, propCollector, serverName, top,
                        "topResourcePool was NULL. Cannot perform query"))
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    TreeFacts facts;
    PoolWalk walk = familyWalk(family, port, propCollector, nullptr, serverName, facts);
    walk.foundChildren = [&](int count) { TRC_DETAIL("Found %d resource pools", count); };
    MetricList list;
    walkPoolChildren(walk, top, list);
    TRC_RETURN(list.release());
}

// The root pool's record and the records of the pools below it, for the compute resource
// that holds the server: one walk over the whole tree.
template <class R>
void appendPoolTree(const PoolFamily<R>& family, DataSourceNode* node, ManagedObjectReference* computeResource,
                    const char* serverName, MetricList& list) {
    TRC_ENTER(family.childWalkName);
    std::unique_ptr<ManagedObjectReference> root =
        referenceProperty(node, computeResource, "resourcePool", "compute resource", "computeResourceRef");
    if (root == nullptr || serverName == nullptr) {
        // Nothing to walk: the reader and the child walk say what is missing.
        list.append(family.readPool(node->port, node->propCollector, serverName, root.get()));
        appendAll(list, family.childWalk(node->port, node->propCollector, serverName, root.get()));
        TRC_RETURN_VOID;
    }
    TreeFacts facts;
    PoolWalk walk = familyWalk(family, node->port, node->propCollector, node->host, serverName, facts);
    walk.foundChildren = [&](int count) { TRC_DETAIL("Found %d resource pools", count); };
    walkPoolTree(walk, root.get(), list);
    TRC_RETURN_VOID;
}

template <class R>
MetricRecord* poolTreeOfHost(const PoolFamily<R>& family, DataSourceNode* node, ManagedObjectReference* host,
                             const char* hostName, QueryOutcome* outcome) {
    TRC_ENTER(family.queryName);
    MetricRecord* head = runSubnodeQuery(node, host, hostName, CHECK_REFERENCE, outcome, [&](MetricList& list) {
        const MissingProperties perQuery;
        // A clustered host's parent is its cluster, a standalone host's its own compute resource.
        std::unique_ptr<ManagedObjectReference> parent = referenceProperty(node, host, "parent", "server", "hostRef");
        if (parent == nullptr) return;
        appendPoolTree(family, node, parent.get(), hostName, list);
    });
    TRC_RETURN(head);
}

template <class R>
MetricRecord* poolTreesOfHosts(const PoolFamily<R>& family, ObjectContent_Array* hosts, DataSourceNode* node,
                               const char* targetHost, bool everyHost) {
    TRC_ENTER(family.wholeSourceName);
    if (hosts == nullptr) {
        TRC_ERROR("hosts was NULL. Cannot perform query");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    // The frame's own argument check sees the host contents, already known to be there.
    MetricRecord* head = runDataSourceQuery(hosts, node, nullptr, [&](MetricList& list) {
        const MissingProperties perQuery;
        TRC_DETAIL("Found %d hosts", hosts->size());
        for (ObjectContent* content : *hosts) {
            if (content == nullptr) continue;
            auto* config = viCast<HostConfigSummary>(static_cast<anyType*>(getPropertyByName(content, "summary.config")));
            if (config == nullptr || config->name == nullptr) continue;
            const char* hostName = config->name;
            TRC_DETAIL("server: %s  target: %s type: %s", hostName, orNullText(targetHost),
                       everyHost ? "SITUATION" : "DEMAND");
            if (!everyHost && (targetHost == nullptr || strcasecmp(hostName, targetHost) != 0)) continue;
            auto* parent = viCast<ManagedObjectReference>(static_cast<anyType*>(getPropertyByName(content, "parent")));
            if (parent == nullptr) continue;
            appendPoolTree(family, node, parent, hostName, list);
        }
    });
    TRC_RETURN(head);
}

// ---- the general family ----

const char* const generalPaths[] = {"resourcePool", "vm", "name", "summary", "parent"};

MetricRecord* makeGeneralRecord(const WalkedPool& pool, const TreeFacts& facts, const char* serverName) {
    TRC_ENTER("qdnWebServices::query_single_pool_metrics");
    auto* children = propertyOf<ArrayOfManagedObjectReference>(pool.content, "resourcePool");
    auto* vms = propertyOf<ArrayOfManagedObjectReference>(pool.content, "vm");
    auto on = facts.poweredOn.find(objectKey(pool.ref));
    auto* summary = propertyOf<ResourcePoolSummary>(pool.content, "summary");

    uint32_t cpuUsage = 0, memUsage = 0;
    const char* status = nullptr;
    if (summary != nullptr && summary->runtime != nullptr) {
        if (summary->runtime->cpu != nullptr) cpuUsage = unsignedFigure(summary->runtime->cpu->overallUsage);
        if (summary->runtime->memory != nullptr) memUsage = megabytesFigure(summary->runtime->memory->overallUsage);
        status = summary->runtime->overallStatus;
    }

    auto* record = new (std::nothrow) ResPoolGenMetrics();
    if (record == nullptr) {
        TRC_ERROR("ERROR: unable to allocate memory for resource pool metrics");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_DETAIL("----- ** adding a general resource pool record ** ------");
    record->numChildPools = children != nullptr ? children->size() : 0;
    record->numVMs = vms != nullptr ? vms->size() : 0;
    record->numVMsOn = on != facts.poweredOn.end() ? on->second : 0;
    record->cpuOverallUsage = cpuUsage;
    record->memOverallUsage = memUsage;
    record->targetServer = copyFieldText(serverName);
    record->parentName = copyFieldText(parentNameOf(pool, facts));
    record->poolName = copyFieldText(orUnknown(nameOf(pool.content)));
    record->overallStatus = copyFieldText(orUnknown(status));

    TRC_DETAIL("----- resPool hostname: %s", serverName);
    TRC_DETAIL("----- parent name: %s", record->parentName);
    TRC_DETAIL("----- pool name: %s", record->poolName);
    TRC_DETAIL("----- overall status of pool: %s", record->overallStatus);
    TRC_DETAIL("----- num. child pools: %d", record->numChildPools);
    TRC_DETAIL("----- num. VMs: %d", record->numVMs);
    TRC_DETAIL("----- num. VMs On: %d", record->numVMsOn);
    TRC_DETAIL("----- overall CPU usage: %lu", static_cast<unsigned long>(record->cpuOverallUsage));
    TRC_DETAIL("----- overall memory usage: %lu", static_cast<unsigned long>(record->memOverallUsage));
    TRC_RETURN(static_cast<MetricRecord*>(record));
}

// ---- the memory and CPU reader ----

// One runtime usage figure: where it comes from, where it goes, its trace label.
template <class R>
struct UsageFigure {
    int64_t ResourcePoolResourceUsage::*source;
    uint32_t R::*field;
    const char* label;
};

// Which half of a pool's settings and usage a family takes, how it shows them, and the
// words of its traces.
template <class R>
struct AllocationFamily {
    const char* readerName;
    ResourceAllocationInfo* ResourceConfigSpec::*allocation;
    ResourcePoolResourceUsage* ResourcePoolRuntimeInfo::*usage;
    bool usageInBytes;              // shown as MB
    const char* missingShareLevel;  // the level shown without shares or level
    const char* recordTrace;
    int32_t R::*expandableReservation;
    int32_t R::*limit;
    int32_t R::*reservation;
    char* R::*shareLevel;
    int32_t R::*shares;
    const char* expandableLabel;
    const char* limitLabel;
    const char* reservationLabel;
    const char* sharesLabel;
    UsageFigure<R> figures[6];  // in column order
};

const AllocationFamily<ResPoolMemMetrics> memoryFamily = {
    "qdnWebServices::query_single_pool_memory",
    &ResourceConfigSpec::memoryAllocation,
    &ResourcePoolRuntimeInfo::memory,
    true,
    nullptr,
    "----- ** adding a resource pool memory record ** ------",
    &ResPoolMemMetrics::memExpandableReservation,
    &ResPoolMemMetrics::memLimit,
    &ResPoolMemMetrics::memReservation,
    &ResPoolMemMetrics::memShareLevel,
    &ResPoolMemMetrics::memShares,
    "expandable memory reservation",
    "memLimit",
    "memReservation",
    "memShares",
    {
        {&ResourcePoolResourceUsage::maxUsage, &ResPoolMemMetrics::memMaxUsage, "memMaxUsage"},
        {&ResourcePoolResourceUsage::overallUsage, &ResPoolMemMetrics::memOverallUsage, "overall memory usage"},
        {&ResourcePoolResourceUsage::reservationUsed, &ResPoolMemMetrics::memReservationUsed, "memReservationUsed"},
        {&ResourcePoolResourceUsage::reservationUsedForVm, &ResPoolMemMetrics::memReservationUsedForVm,
         "memReservationUsedForVm"},
        {&ResourcePoolResourceUsage::unreservedForPool, &ResPoolMemMetrics::memUnreservedForPool,
         "memUnreservedForPool"},
        {&ResourcePoolResourceUsage::unreservedForVm, &ResPoolMemMetrics::memUnreservedForVM, "memUnreservedForVM"},
    },
};

// The CPU record's trace keeps the wording ("cpuory") that readers of the trace log match.
const AllocationFamily<ResPoolCPUMetrics> cpuFamily = {
    "qdnWebServices::query_single_pool_cpu",
    &ResourceConfigSpec::cpuAllocation,
    &ResourcePoolRuntimeInfo::cpu,
    false,
    "unknown",
    "----- ** adding a resource pool cpuory record ** ------",
    &ResPoolCPUMetrics::cpuExpandableReservation,
    &ResPoolCPUMetrics::cpuLimit,
    &ResPoolCPUMetrics::cpuReservation,
    &ResPoolCPUMetrics::cpuShareLevel,
    &ResPoolCPUMetrics::cpuShares,
    "expandable cpu reservation",
    "cpuLimit",
    "cpuReservation",
    "cpuShares",
    {
        {&ResourcePoolResourceUsage::maxUsage, &ResPoolCPUMetrics::cpuMaxUsage, "cpuMaxUsage"},
        {&ResourcePoolResourceUsage::overallUsage, &ResPoolCPUMetrics::cpuOverallUsage, "overall cpu usage"},
        {&ResourcePoolResourceUsage::reservationUsed, &ResPoolCPUMetrics::cpuReservationUsed, "cpuReservationUsed"},
        {&ResourcePoolResourceUsage::reservationUsedForVm, &ResPoolCPUMetrics::cpuReservationUsedForVm,
         "cpuReservationUsedForVm"},
        {&ResourcePoolResourceUsage::unreservedForPool, &ResPoolCPUMetrics::cpuUnreservedForPool,
         "cpuUnreservedForPool"},
        {&ResourcePoolResourceUsage::unreservedForVm, &ResPoolCPUMetrics::cpuUnreservedForVM, "cpuUnreservedForVM"},
    },
};

template <class R>
MetricRecord* makeAllocationRecord(const AllocationFamily<R>& family, const WalkedPool& pool, const TreeFacts& facts,
                                   const char* serverName) {
    TRC_ENTER(family.readerName);
    auto* summary = propertyOf<ResourcePoolSummary>(pool.content, "summary");

    uint32_t usage[6] = {0, 0, 0, 0, 0, 0};
    int32_t expandable = 0, limit = 0, reservation = 0, shares = -1;
    OwnedText level;
    if (summary != nullptr && summary->runtime != nullptr) {
        if (const ResourcePoolResourceUsage* figures = summary->runtime->*family.usage) {
            for (int i = 0; i < 6; i++) {
                const int64_t value = figures->*family.figures[i].source;
                usage[i] = family.usageInBytes ? megabytesFigure(value) : unsignedFigure(value);
            }
        }
    }
    if (summary != nullptr && summary->config != nullptr) {
        if (const ResourceAllocationInfo* allocation = summary->config->*family.allocation) {
            expandable = allocation->expandableReservation.value_or(false) ? 1 : 0;
            if (allocation->limit) limit = serverGroups::saturated(*allocation->limit);
            if (allocation->reservation) reservation = serverGroups::saturated(*allocation->reservation);
            if (allocation->shares != nullptr) {
                level.reset(copyFieldText(allocation->shares->level));
                // Matched ignoring case here, unlike the virtual machines' groups.
                if (level != nullptr && strcasecmp(level.get(), "custom") == 0) shares = allocation->shares->shares;
            }
        }
    }
    auto* record = new (std::nothrow) R();
    if (record == nullptr) {
        TRC_ERROR("ERROR: unable to allocate memory for resource pool metrics");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_DETAIL("%s", family.recordTrace);
    record->*family.expandableReservation = expandable;
    record->*family.limit = limit;
    record->*family.reservation = reservation;
    record->*family.shares = shares;
    for (int i = 0; i < 6; i++) record->*family.figures[i].field = usage[i];
    record->targetServer = copyFieldText(serverName);
    record->parentName = copyFieldText(parentNameOf(pool, facts));
    record->poolName = copyFieldText(orUnknown(nameOf(pool.content)));
    record->*family.shareLevel = level != nullptr ? level.release() : copyFieldText(family.missingShareLevel);

    TRC_DETAIL("----- resPool hostname: %s", serverName);
    TRC_DETAIL("----- parent name: %s", record->parentName);
    TRC_DETAIL("----- pool name: %s", record->poolName);
    TRC_DETAIL("----- %s: %d", family.expandableLabel, expandable);
    TRC_DETAIL("----- %s: %ld", family.limitLabel, static_cast<long>(limit));
    TRC_DETAIL("----- %s: %ld", family.reservationLabel, static_cast<long>(reservation));
    TRC_DETAIL("----- share level: %s", orNullText(record->*family.shareLevel));
    TRC_DETAIL("----- %s: %d", family.sharesLabel, shares);
    for (int i = 0; i < 6; i++)
        TRC_DETAIL("----- %s: %lu", family.figures[i].label, static_cast<unsigned long>(usage[i]));
    TRC_RETURN(static_cast<MetricRecord*>(record));
}

MetricRecord* makeMemoryRecord(const WalkedPool& pool, const TreeFacts& facts, const char* serverName) {
    return makeAllocationRecord(memoryFamily, pool, facts, serverName);
}
MetricRecord* makeCpuRecord(const WalkedPool& pool, const TreeFacts& facts, const char* serverName) {
    return makeAllocationRecord(cpuFamily, pool, facts, serverName);
}

const char* const allocationPaths[] = {"name", "summary", "parent"};

// ---- the family tables ----

const PoolFamily<ResPoolGenMetrics> generalPools = {
    "qdnWebServices::query_resPool_metrics_byHost",
    "qdnWebServices::query_resource_pool_children",
    "qdnWebServices::query_resPool_metrics",
    "qdnWebServices::query_single_pool_metrics",
    generalPaths,
    static_cast<int>(std::size(generalPaths)),
    true,
    makeGeneralRecord,
    query_single_pool_metrics,
    query_resource_pool_children,
};
const PoolFamily<ResPoolMemMetrics> memoryPools = {
    "qdnWebServices::query_resPool_mem_metrics_byHost",
    "qdnWebServices::query_resource_pool_children_memory",
    "qdnWebServices::query_resPool_mem_metrics",
    "qdnWebServices::query_single_pool_memory",
    allocationPaths,
    static_cast<int>(std::size(allocationPaths)),
    false,
    makeMemoryRecord,
    query_single_pool_memory,
    query_resource_pool_children_memory,
};
const PoolFamily<ResPoolCPUMetrics> cpuPools = {
    "qdnWebServices::query_resPool_cpu_metrics_byHost",
    "qdnWebServices::query_resource_pool_children_cpu",
    "qdnWebServices::query_resPool_cpu_metrics",
    "qdnWebServices::query_single_pool_cpu",
    allocationPaths,
    static_cast<int>(std::size(allocationPaths)),
    false,
    makeCpuRecord,
    query_single_pool_cpu,
    query_resource_pool_children_cpu,
};

}  // namespace

// ---- the named functions of the three groups ----

namespace qdnWebServices {

MetricRecord* query_resPool_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                           const char* hostName, QueryOutcome* outcome) {
    return poolTreeOfHost(generalPools, node, hostMoRef, hostName, outcome);
}
MetricRecord* query_resPool_mem_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                               const char* hostName, QueryOutcome* outcome) {
    return poolTreeOfHost(memoryPools, node, hostMoRef, hostName, outcome);
}
MetricRecord* query_resPool_cpu_metrics_byHost(DataSourceNode* node, ManagedObjectReference* hostMoRef,
                                               const char* hostName, QueryOutcome* outcome) {
    return poolTreeOfHost(cpuPools, node, hostMoRef, hostName, outcome);
}

MetricRecord* query_resource_pool_children(ViApiStub* port, ManagedObjectReference* propCollector,
                                           const char* serverName, ManagedObjectReference* topResourcePool) {
    return poolChildren(generalPools, port, propCollector, serverName, topResourcePool);
}
MetricRecord* query_resource_pool_children_memory(ViApiStub* port, ManagedObjectReference* propCollector,
                                                  const char* serverName, ManagedObjectReference* topResourcePool) {
    return poolChildren(memoryPools, port, propCollector, serverName, topResourcePool);
}
MetricRecord* query_resource_pool_children_cpu(ViApiStub* port, ManagedObjectReference* propCollector,
                                               const char* serverName, ManagedObjectReference* topResourcePool) {
    return poolChildren(cpuPools, port, propCollector, serverName, topResourcePool);
}

MetricRecord* query_single_pool_metrics(ViApiStub* port, ManagedObjectReference* propCollector,
                                        const char* serverName, ManagedObjectReference* resourcePool) {
    return readOnePool(generalPools, port, propCollector, serverName, resourcePool);
}
MetricRecord* query_single_pool_memory(ViApiStub* port, ManagedObjectReference* propCollector,
                                       const char* serverName, ManagedObjectReference* resourcePool) {
    return readOnePool(memoryPools, port, propCollector, serverName, resourcePool);
}
MetricRecord* query_single_pool_cpu(ViApiStub* port, ManagedObjectReference* propCollector, const char* serverName,
                                    ManagedObjectReference* resourcePool) {
    return readOnePool(cpuPools, port, propCollector, serverName, resourcePool);
}

MetricRecord* query_resPool_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                    bool everyHost) {
    return poolTreesOfHosts(generalPools, hosts, node, targetHost, everyHost);
}
MetricRecord* query_resPool_mem_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                        bool everyHost) {
    return poolTreesOfHosts(memoryPools, hosts, node, targetHost, everyHost);
}
MetricRecord* query_resPool_cpu_metrics(ObjectContent_Array* hosts, DataSourceNode* node, const char* targetHost,
                                        bool everyHost) {
    return poolTreesOfHosts(cpuPools, hosts, node, targetHost, everyHost);
}

}  // namespace qdnWebServices
