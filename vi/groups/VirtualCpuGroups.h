// Two groups that break a server's virtual machines down further: VM_CPU (one row per
// virtual CPU of a powered-on machine whose counters can be read, with its ready, used,
// system and wait times and the guest and ready shares derived from them) and VM_Partition
// (one row per disk partition the guest reports, with capacity, free and used space).
// Their record classes, column tables and queries on the virtual-machine walk.
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group VM_CPU, 13 columns.
class VMCpuMetrics : public MetricRecord {
public:
    VMCpuMetrics() = default;
    ~VMCpuMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;  // owned
    char* vcpuId = nullptr;  // owned: vmName ":" vcpuIndex
    int32_t wait = 0;        // cpu.wait.summation of the virtual CPU
    int32_t vcpuIndex = 0;
    int32_t used = 0;          // cpu.used.summation
    int32_t ready = 0;         // cpu.ready.summation
    int32_t system = 0;        // cpu.system.summation
    int32_t guestPercent = 0;  // guest share of used + ready + wait
    int32_t readyPercent = 0;  // ready time as a share of the sampled period
    int32_t guest = 0;         // used - system
    char* guestHostName = nullptr;  // owned
    int32_t guestOsFamily = 0;

    static const serverGroups::RecordColumn<VMCpuMetrics> columns[13];
};

// Group VM_Partition, 10 columns.
class VMPartitionMetrics : public MetricRecord {
public:
    VMPartitionMetrics() = default;
    ~VMPartitionMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;    // owned
    char* diskPath = nullptr;  // owned
    int32_t capacityMB = 0;
    int32_t freeSpaceMB = 0;
    int32_t usedMB = 0;
    int32_t usedPercent = 0;
    int32_t freePercent = 0;
    char* guestHostName = nullptr;  // owned
    int32_t guestOsFamily = 0;

    static const serverGroups::RecordColumn<VMPartitionMetrics> columns[10];
};

// Free whole lists (null does nothing).
void cleanUp_VMCpuMetrics(MetricRecord* first);
void cleanUp_VMPartitionMetrics(MetricRecord* first);

namespace vmCpu {

// The four samples of one virtual CPU, -1 where there is none, and what a row shows of
// them: samples without a value show 0, and only a complete set gives the derived figures.
// The shares are worked out in 64 bits; the sampled period is sampleCount x refreshRate
// seconds, in the milliseconds of the summed ready samples.
struct CpuFigures {
    int32_t ready, used, system, wait;
    int32_t guest, guestPercent, readyPercent;
};
CpuFigures cpuFigures(int32_t ready, int32_t used, int32_t system, int32_t wait, int sampleCount, int refreshRate);

}  // namespace vmCpu

namespace qdnWebServices {

// One VMCpuMetrics per virtual CPU of each powered-on machine with counters, else one per machine.
MetricRecord* query_vm_cpu_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome = nullptr);
// One VMPartitionMetrics per guest disk partition of the server's machines.
MetricRecord* query_vm_partition_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host,
                                                const char* hostName, QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
