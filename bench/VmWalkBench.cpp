// One collection of the six virtual-machine groups against the VI simulator, with the SOAP
// calls and the wall time of each group: as the provider reads them now (batched property
// and QueryPerf calls per host), and as the one-call-per-machine reading did (its call
// pattern replayed here: each machine's properties, its pool's name, and for each
// powered-on machine the provider summary, the available series and the samples, once per
// network adapter for VM_Network). The models: 1 host with 500 machines, and 10 hosts with
// 500 each.
//
// Usage: bench_VmWalkBench [hosts ...]   (default: 1 10)
// The simulator binary is the build's (tools/visim) or the one QDN_VISIM_PATH names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/SimulatorBench.h"
#include "vi/PerformanceCounters.h"
#include "vi/groups/VirtualCpuGroups.h"
#include "vi/groups/VirtualDeviceGroups.h"
#include "vi/groups/VirtualMachineGroups.h"

namespace {

using simbench::Figures;
using simbench::Host;
using simbench::measure;

using Query = SubnodeQueryFunction;

// A group: its query, its clean-up, and what the per-machine reading asked for it.
struct Group {
    const char* name;
    Query query;
    void (*cleanUp)(MetricRecord*);
    std::vector<const char*> paths;
    int counterSet;    // -1: none
    bool poolName;     // the machine's pool name was read per machine
    bool perAdapter;   // the counters were asked once per network adapter
};

const Group groups[] = {
    {"Virtual_Machines", qdnWebServices::query_vm_metrics_byHost, cleanUp_VMMetrics,
     {"summary.config", "runtime", "guest", "config.cpuAllocation.shares", "config.memoryAllocation.shares",
      "resourcePool"},
     VM_COUNTERS, true, false},
    {"VM_Memory", qdnWebServices::query_vm_mem_metrics_byHost, cleanUp_VMMemMetrics,
     {"summary.config", "summary.quickStats", "summary.runtime", "guest", "config.memoryAllocation"}, VM_MEM_COUNTERS,
     false, false},
    {"VM_Network", qdnWebServices::query_vm_net_metrics_byHost, cleanUp_VMNetMetrics,
     {"summary.config", "guest", "runtime", "config.hardware"}, VM_NET_COUNTERS, false, true},
    {"VM_Disk", qdnWebServices::query_vm_disk_metrics_byHost, cleanUp_VMDiskMetrics,
     {"summary.config", "guest", "config.hardware"}, -1, false, false},
    {"VM_CPU", qdnWebServices::query_vm_cpu_metrics_byHost, cleanUp_VMCpuMetrics,
     {"summary.config", "runtime", "guest"}, VM_CPU_COUNTERS, false, false},
    {"VM_Partition", qdnWebServices::query_vm_partition_metrics_byHost, cleanUp_VMPartitionMetrics,
     {"summary.config", "guest", "guest.disk"}, -1, false, false},
};

bool poweredOn(ObjectContent* content) {
    for (DynamicProperty* p : content->propSet) {
        if (p == nullptr || p->name == nullptr) continue;
        if (strcmp(p->name, "runtime") != 0 && strcmp(p->name, "summary.runtime") != 0) continue;
        auto* runtime = viCast<VirtualMachineRuntimeInfo>(p->val);
        if (runtime != nullptr && runtime->powerState != nullptr && strcmp(runtime->powerState, "poweredOn") == 0)
            return true;
    }
    return false;
}

int adapters(ObjectContent* content) {
    auto* hardware = viCast<VirtualHardware>(qdnWebServices::getPropertyByName(content, "config.hardware"));
    int n = 0;
    if (hardware != nullptr)
        for (VirtualDevice* d : hardware->device)
            if (d != nullptr && d->typeInfo().derivesFrom(viTypeOf<VirtualEthernetCard>())) n++;
    return n;
}

// The calls of the one-call-per-machine reading of one group on one host; the rows it
// built from them cost nothing beside the round trips and are left out.
size_t perMachineReading(DataSourceNode* node, Host& host, const Group& g) {
    std::unique_ptr<anyType> copy(qdnWebServices::getObjectSingleProperty(
        node->port, node->propCollector, &host.ref, "vm", qdnWebServices::PROPERTY_MOREF_ARRAY));
    auto* list = copy != nullptr ? viCast<ArrayOfManagedObjectReference>(copy.get()) : nullptr;
    if (list == nullptr) return 0;
    size_t machines = 0;
    for (ManagedObjectReference* vm : *list) {
        if (vm == nullptr) continue;
        machines++;
        std::unique_ptr<ObjectContent_Array> reply(qdnWebServices::getObjectProperties(
            node->port, node->propCollector, vm, g.paths.data(), static_cast<int>(g.paths.size())));
        ObjectContent* content = reply != nullptr && !reply->empty() ? (*reply)[0] : nullptr;
        if (content == nullptr) continue;
        if (g.poolName) {
            auto* pool = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, "resourcePool"));
            if (pool != nullptr) free(qdnWebServices::getObjectSingleProperty(node->port, node->propCollector, pool));
        }
        if (g.counterSet < 0 || !poweredOn(content)) continue;
        const int times = g.perAdapter ? adapters(content) : 1;
        for (int t = 0; t < times; t++) {
            const SamplingRule rule = qdnWebServices::getSamplingRule(node, vm);
            if (!rule.usable()) continue;
            std::unique_ptr<PerfMetricId_Array> ids(qdnWebServices::getCounterMetrics(
                node->port, node->perfManager, vm, node->counterSets[g.counterSet]));
            if (ids == nullptr) continue;
            delete qdnWebServices::getPerformanceValues(node->port, node->perfManager, vm, ids.get(),
                                                        rule.sampleCount, rule.refreshRate);
        }
    }
    return machines;
}

size_t batchedReading(DataSourceNode* node, Host& host, const Group& g) {
    size_t rows = 0;
    MetricRecord* first = g.query(node, &host.ref, host.name.c_str(), nullptr);
    for (MetricRecord* r = first; r != nullptr; r = r->next) rows++;
    g.cleanUp(first);
    return rows;
}

int runModel(int hostCount, int machinesPerHost) {
    qdntest::ViSimulator::Options options;
    options.clusters = 0;
    options.clusterHosts = 0;
    options.standaloneHosts = hostCount;
    options.vms = machinesPerHost;
    qdntest::ViSimulator sim(options);
    std::unique_ptr<simbench::Session> opened = simbench::openSession(sim);
    if (opened == nullptr) return 1;
    simbench::Session& session = *opened;
    DataSourceNode& node = session.node;
    std::vector<Host>& hosts = session.hosts;
    const long machines = static_cast<long>(hosts.size()) * machinesPerHost;
    printf("\n%zu host(s), %d machines each (%ld machines)\n", hosts.size(), machinesPerHost, machines);
    printf("%-17s %10s %9s %9s | %10s %9s %9s | %7s\n", "group", "calls/old", "per vm", "s/old", "calls/new", "per vm",
           "s/new", "rows");
    Figures oldTotal, newTotal;
    for (const Group& g : groups) {
        size_t rows = 0;
        const Figures before = measure([&] {
            for (Host& h : hosts) perMachineReading(&node, h, g);
        });
        const Figures after = measure([&] {
            for (Host& h : hosts) rows += batchedReading(&node, h, g);
        });
        oldTotal += before;
        newTotal += after;
        printf("%-17s %10ld %9.3f %9.2f | %10ld %9.4f %9.2f | %7zu\n", g.name, before.calls,
               static_cast<double>(before.calls) / machines, before.seconds, after.calls,
               static_cast<double>(after.calls) / machines, after.seconds, rows);
    }
    printf("%-17s %10ld %9.3f %9.2f | %10ld %9.4f %9.2f |\n", "all six", oldTotal.calls,
           static_cast<double>(oldTotal.calls) / machines, oldTotal.seconds, newTotal.calls,
           static_cast<double>(newTotal.calls) / machines, newTotal.seconds);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!simbench::setUp()) return 1;
    std::vector<int> models;
    for (int i = 1; i < argc; i++) models.push_back(atoi(argv[i]));
    if (models.empty()) models = {1, 10};
    for (int hosts : models)
        if (hosts > 0 && runModel(hosts, 500) != 0) return 1;
    return 0;
}
