// One collection pass of every collected group against the VI simulator serving a large
// site: one cluster of 10 hosts and 5,000 machines, dealt out over its root pool and 4 child
// pools and over its hosts. Per group it prints the SOAP calls, the calls per machine and
// the wall time of two readings:
// - the provider's: the real queries, looked up by name in the collector's dispatch tables
//   and run as the collector runs them (a per-server group once for each host, a
//   data-source group once on freshly read cluster contents);
// - the per-object one: the reads the groups made one object at a time (each machine's
//   runtime for the server's power count, every pool's machines read again by every host
//   of the cluster, three reads per clustered machine, ...), replayed here call for call.
// The six virtual-machine groups are shown by their real queries only; bench_VmWalkBench
// replays their per-machine reading.
//
// Usage: bench_GroupsBench [hosts [machines]]   (default: 10 5000)
// The simulator binary is the build's (tools/visim) or the one QDN_VISIM_PATH names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bench/SimulatorBench.h"
#include "provider/AttributeGroups.h"
#include "provider/qdnCollector.h"
#include "vi/PerformanceCounters.h"

namespace {

using qdnWebServices::PROPERTY_HOST_HARDWARE;
using qdnWebServices::PROPERTY_HOST_QUICK_STATS;
using qdnWebServices::PROPERTY_MOREF;
using qdnWebServices::PROPERTY_MOREF_ARRAY;
using qdnWebServices::PROPERTY_RESOURCE_POOL_SUMMARY;
using qdnWebServices::PROPERTY_VM_QUICK_STATS;
using qdnWebServices::PROPERTY_VM_RUNTIME;
using simbench::Figures;
using simbench::Host;
using simbench::measure;

const int CHILD_POOLS = 4;

// ---- the per-object reading, replayed ----
// Every helper here is one SOAP call; what a call returns matters only where the calls
// that follow depend on it, so values are read no further than that.

using MoRef = ManagedObjectReference;
using MoRefs = ArrayOfManagedObjectReference;

template <class T>
std::unique_ptr<T> read(DataSourceNode* n, MoRef* object, const char* path, int kind) {
    std::unique_ptr<anyType> copy(qdnWebServices::getObjectSingleProperty(n->port, n->propCollector, object, path, kind));
    T* typed = copy != nullptr ? viCast<T>(copy.get()) : nullptr;
    if (typed == nullptr) return nullptr;
    copy.release();
    return std::unique_ptr<T>(typed);
}

// A read whose answer nothing depends on.
void fetch(DataSourceNode* n, MoRef* object, const char* path, int kind) {
    std::unique_ptr<anyType>(qdnWebServices::getObjectSingleProperty(n->port, n->propCollector, object, path, kind));
}

void readName(DataSourceNode* n, MoRef* object) {
    free(qdnWebServices::getObjectSingleProperty(n->port, n->propCollector, object));
}

std::unique_ptr<ObjectContent_Array> readPaths(DataSourceNode* n, MoRef* object,
                                               std::initializer_list<const char*> paths) {
    const std::vector<const char*> list(paths);
    return std::unique_ptr<ObjectContent_Array>(qdnWebServices::getObjectProperties(
        n->port, n->propCollector, object, list.data(), static_cast<int>(list.size())));
}

template <class T>
T* propertyOf(const ObjectContent_Array* reply, const char* path) {
    ObjectContent* content = reply != nullptr && !reply->empty() ? (*reply)[0] : nullptr;
    return content != nullptr ? viCast<T>(qdnWebServices::getPropertyByName(content, path)) : nullptr;
}

// The sampling rule, the entity's available metrics and their samples: up to three calls.
void readSamples(DataSourceNode* n, MoRef* entity, int counterSet) {
    const SamplingRule rule = qdnWebServices::getSamplingRule(n, entity);
    if (!rule.usable()) return;
    std::unique_ptr<PerfMetricId_Array> ids(
        qdnWebServices::getCounterMetrics(n->port, n->perfManager, entity, n->counterSets[counterSet]));
    if (ids == nullptr) return;
    delete qdnWebServices::getPerformanceValues(n->port, n->perfManager, entity, ids.get(), rule.sampleCount,
                                                rule.refreshRate);
}

void server(DataSourceNode* n, MoRef* host) {
    auto reply = readPaths(n, host, {"summary", "summary.runtime", "summary.config", "summary.config.product",
                                     "summary.hardware", "vm"});
    // The powered-on count: one runtime read per machine.
    if (auto* vms = propertyOf<MoRefs>(reply.get(), "vm"))
        for (MoRef* vm : *vms)
            if (vm != nullptr) fetch(n, vm, "runtime", PROPERTY_VM_RUNTIME);
    readSamples(n, host, SERVER_COUNTERS);
}

void serverMemory(DataSourceNode* n, MoRef* host) {
    readPaths(n, host, {"summary.hardware", "config.consoleReservation", "summary.quickStats"});
    readSamples(n, host, SERVER_MEM_COUNTERS);
}

void serverDatastores(DataSourceNode* n, MoRef* host) {
    auto reply = readPaths(n, host, {"datastore"});
    if (auto* datastores = propertyOf<MoRefs>(reply.get(), "datastore"))
        for (MoRef* datastore : *datastores) readPaths(n, datastore, {"summary", "info"});
}

void parentName(DataSourceNode* n, MoRef* pool) {
    if (auto parent = read<MoRef>(n, pool, "parent", PROPERTY_MOREF)) readName(n, parent.get());
}

// The general reader counted a pool's children and its machines, and read each machine's
// runtime for the powered-on count.
void generalPool(DataSourceNode* n, MoRef* pool) {
    fetch(n, pool, "resourcePool", PROPERTY_MOREF_ARRAY);
    if (auto vms = read<MoRefs>(n, pool, "vm", PROPERTY_MOREF_ARRAY))
        for (MoRef* vm : *vms) fetch(n, vm, "runtime", PROPERTY_VM_RUNTIME);
    readName(n, pool);
    fetch(n, pool, "summary", PROPERTY_RESOURCE_POOL_SUMMARY);
    parentName(n, pool);
}

void allocationPool(DataSourceNode* n, MoRef* pool) {
    readName(n, pool);
    fetch(n, pool, "summary", PROPERTY_RESOURCE_POOL_SUMMARY);
    parentName(n, pool);
}

void clusteredPool(DataSourceNode* n, MoRef* pool) {
    readName(n, pool);
    fetch(n, pool, "summary", PROPERTY_RESOURCE_POOL_SUMMARY);
}

using PoolRead = void (*)(DataSourceNode*, MoRef*);

// Pre-order, one child-list read per pool walked.
void walkChildren(DataSourceNode* n, MoRef* pool, PoolRead readPool) {
    auto children = read<MoRefs>(n, pool, "resourcePool", PROPERTY_MOREF_ARRAY);
    if (children == nullptr) return;
    for (MoRef* child : *children) {
        if (child == nullptr) continue;
        readPool(n, child);
        walkChildren(n, child, readPool);
    }
}

// Each host read the whole pool tree of its cluster.
void poolTreeOfHost(DataSourceNode* n, MoRef* host, PoolRead readPool) {
    auto parent = read<MoRef>(n, host, "parent", PROPERTY_MOREF);
    if (parent == nullptr) return;
    auto root = read<MoRef>(n, parent.get(), "resourcePool", PROPERTY_MOREF);
    if (root == nullptr) return;
    readPool(n, root.get());
    walkChildren(n, root.get(), readPool);
}

MoRefs* hostsOf(ObjectContent* cluster) { return viCast<MoRefs>(qdnWebServices::getPropertyByName(cluster, "host")); }

void clusterHosts(DataSourceNode* n, ObjectContent* cluster) {
    if (auto* hosts = hostsOf(cluster))
        for (MoRef* host : *hosts) {
            fetch(n, host, "summary.quickStats", PROPERTY_HOST_QUICK_STATS);
            fetch(n, host, "summary.hardware", PROPERTY_HOST_HARDWARE);
        }
}

void clusteredServers(DataSourceNode* n, ObjectContent* cluster) {
    if (auto* hosts = hostsOf(cluster))
        for (MoRef* host : *hosts) {
            fetch(n, host, "summary.quickStats", PROPERTY_HOST_QUICK_STATS);
            fetch(n, host, "summary.hardware", PROPERTY_HOST_HARDWARE);
            readName(n, host);
        }
}

void clusteredPools(DataSourceNode* n, ObjectContent* cluster) {
    auto* root = viCast<MoRef>(qdnWebServices::getPropertyByName(cluster, "resourcePool"));
    if (root == nullptr) return;
    clusteredPool(n, root);
    walkChildren(n, root, clusteredPool);
}

void clusteredMachines(DataSourceNode* n, ObjectContent* cluster) {
    auto* hosts = hostsOf(cluster);
    if (hosts == nullptr) return;
    for (MoRef* host : *hosts) {
        readName(n, host);
        auto vms = read<MoRefs>(n, host, "vm", PROPERTY_MOREF_ARRAY);
        if (vms == nullptr) continue;
        for (MoRef* vm : *vms) {
            readName(n, vm);
            fetch(n, vm, "summary.quickStats", PROPERTY_VM_QUICK_STATS);
            fetch(n, vm, "summary.runtime", PROPERTY_VM_RUNTIME);
        }
    }
}

// The name of a cluster's data center, climbing its parents one read at a time.
void dataCenterOf(DataSourceNode* n, ObjectContent* cluster) {
    std::unique_ptr<MoRef> climbed;
    MoRef* current = viCast<MoRef>(qdnWebServices::getPropertyByName(cluster, "parent"));
    while (current != nullptr && (current->type == nullptr || strcmp(current->type, "Datacenter") != 0)) {
        climbed = read<MoRef>(n, current, "parent", PROPERTY_MOREF);
        current = climbed.get();
    }
    if (current != nullptr) readName(n, current);
}

// A group's per-object reading: per server, or per cluster of the cluster contents.
struct Replay {
    const char* group;
    void (*perHost)(DataSourceNode*, MoRef* host);
    void (*perCluster)(DataSourceNode*, ObjectContent* cluster);
};

const Replay replays[] = {
    {"Server", server, nullptr},
    {"Server_CPU", [](DataSourceNode* n, MoRef* h) { readSamples(n, h, SERVER_CPU_COUNTERS); }, nullptr},
    {"Server_Memory", serverMemory, nullptr},
    {"Server_Network", [](DataSourceNode* n, MoRef* h) { readSamples(n, h, SERVER_NET_COUNTERS); }, nullptr},
    {"Server_Disk", [](DataSourceNode* n, MoRef* h) { readSamples(n, h, SERVER_DISK_COUNTERS); }, nullptr},
    {"Server_DataStore", serverDatastores, nullptr},
    {"Resource_Pool_General", [](DataSourceNode* n, MoRef* h) { poolTreeOfHost(n, h, generalPool); }, nullptr},
    {"Resource_Pool_Memory", [](DataSourceNode* n, MoRef* h) { poolTreeOfHost(n, h, allocationPool); }, nullptr},
    {"Resource_Pool_CPU", [](DataSourceNode* n, MoRef* h) { poolTreeOfHost(n, h, allocationPool); }, nullptr},
    {"Clusters", nullptr, clusterHosts},
    {"Clustered_Servers", nullptr, clusteredServers},
    {"Clustered_Resource_Pools", nullptr, clusteredPools},
    {"Clustered_Virtual_Machines", nullptr, clusteredMachines},
};

const Replay* replayOf(const char* group) {
    for (const Replay& r : replays)
        if (strcmp(r.group, group) == 0) return &r;
    return nullptr;
}

// ---- one pass, as the collector makes it ----

struct Site {
    simbench::Session& session;
    SelectionSpec_Array* clusterSpec;
};

std::unique_ptr<ObjectContent_Array> clusterContents(const Site& site) {
    return std::unique_ptr<ObjectContent_Array>(
        qdnWebServices::collectClusterProperties(&site.session.node, site.clusterSpec));
}

void replayPass(const Site& site, const Replay& replay) {
    DataSourceNode* n = &site.session.node;
    if (replay.perHost != nullptr) {
        for (Host& h : site.session.hosts) replay.perHost(n, &h.ref);
        return;
    }
    auto clusters = clusterContents(site);
    for (ObjectContent* cluster : clusters ? *clusters : ObjectContent_Array()) {
        if (cluster == nullptr) continue;
        dataCenterOf(n, cluster);
        replay.perCluster(n, cluster);
    }
}

size_t rowsOf(MetricRecord* first, CleanUpFunction cleanUp) {
    size_t rows = 0;
    for (MetricRecord* r = first; r != nullptr; r = r->next) rows++;
    if (cleanUp != nullptr) cleanUp(first);
    return rows;
}

// The rows of one pass of the provider's query; -1 when the group is in neither table.
long providerPass(const Site& site, const qdnviclient::AttributeGroup& group) {
    DataSourceNode* n = &site.session.node;
    CleanUpFunction cleanUp = nullptr;
    if (group.level == qdnviclient::AG_LEVEL_SERVER) {
        SubnodeQueryFunction query = nullptr;
        if (!getSubnodeQueryFunction(group.name, &query, &cleanUp, nullptr)) return -1;
        size_t rows = 0;
        for (Host& h : site.session.hosts) rows += rowsOf(query(n, &h.ref, h.name.c_str(), nullptr), cleanUp);
        return static_cast<long>(rows);
    }
    PAQQueryFunction query = nullptr;
    if (!getPAQQueryFunction(group.name, &query, &cleanUp, nullptr)) return -1;
    auto clusters = clusterContents(site);
    return static_cast<long>(rowsOf(query(clusters.get(), n, 0, nullptr), cleanUp));
}

bool collected(const qdnviclient::AttributeGroup& group) {
    return group.level == qdnviclient::AG_LEVEL_SERVER || group.level == qdnviclient::AG_LEVEL_DATASOURCE;
}

int run(int hostCount, int machines) {
    qdntest::ViSimulator::Options options;
    options.clusters = 1;
    options.clusterHosts = hostCount;
    options.standaloneHosts = 0;
    options.vms = machines;
    options.pools = CHILD_POOLS;
    options.extraArgs = {"-spread-vms"};
    options.startTimeoutMs = 180000;  // a large inventory takes a while to build
    qdntest::ViSimulator sim(options);
    std::unique_ptr<simbench::Session> opened = simbench::openSession(sim);
    if (opened == nullptr) return 1;
    simbench::Session& session = *opened;
    std::unique_ptr<SelectionSpec_Array> clusterSpec(qdnWebServices::buildHostTraversalSpec());
    const Site site{session, clusterSpec.get()};

    printf("1 cluster, %zu hosts, %d machines in the root pool and %d child pools\n", session.hosts.size(), machines,
           CHILD_POOLS);
    printf("%-27s | %-30s| %s\n", "", "per-object reading", "provider's reading");
    printf("%-27s | %8s %9s %10s | %8s %9s %10s %7s\n", "group", "calls", "per vm", "seconds", "calls", "per vm",
           "seconds", "rows");
    const double perMachine = machines > 0 ? 1.0 / machines : 0;
    Figures replayTotal, providerTotal;
    int groups = 0;
    std::string overTarget;
    for (const qdnviclient::AttributeGroup& group : qdnviclient::attributeGroups) {
        if (!collected(group)) continue;
        groups++;
        const Replay* replay = replayOf(group.name);
        Figures before;
        if (replay != nullptr) before = measure([&] { replayPass(site, *replay); });
        long rows = 0;
        const Figures after = measure([&] { rows = providerPass(site, group); });
        // Without a replay the group is read as today already: both columns are the same pass.
        if (replay == nullptr) before = after;
        replayTotal += before;
        providerTotal += after;
        if (after.calls * perMachine > 0.05) overTarget += std::string(overTarget.empty() ? "" : ", ") + group.name;
        printf("%-27s | %8ld %9.4f %10.2f%s| %8ld %9.4f %10.2f %7ld\n", group.name, before.calls,
               before.calls * perMachine, before.seconds, replay != nullptr ? " " : "*", after.calls,
               after.calls * perMachine, after.seconds, rows);
        fflush(stdout);
    }
    const std::string all = "one pass, all " + std::to_string(groups);
    printf("%-27s | %8ld %9.4f %10.2f | %8ld %9.4f %10.2f\n", all.c_str(), replayTotal.calls,
           replayTotal.calls * perMachine, replayTotal.seconds, providerTotal.calls, providerTotal.calls * perMachine,
           providerTotal.seconds);
    printf("* already batched: the provider's reading in both columns (bench_VmWalkBench replays the per-machine one)\n");
    printf("provider's groups above 0.05 calls per machine: %s\n", overTarget.empty() ? "none" : overTarget.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!simbench::setUp()) return 1;
    const int hosts = argc > 1 ? atoi(argv[1]) : 10;
    const int machines = argc > 2 ? atoi(argv[2]) : 5000;
    if (hosts <= 0 || machines < 0) {
        fprintf(stderr, "usage: %s [hosts [machines]]\n", argv[0]);
        return 2;
    }
    return run(hosts, machines);
}
