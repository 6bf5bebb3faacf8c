// The two groups with one row per virtual machine of a server: Virtual_Machines (identity,
// power and tools state, guest, pool, configured size, CPU use, uptime, heartbeat and
// custom shares) and VM_Memory (configured memory, limit and reservation, host and guest
// use, swapped and balloon memory). Their record classes, column tables and queries; the
// walk over the machines is VirtualMachineWalk.h.
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group Virtual_Machines, 18 columns.
class VMMetrics : public MetricRecord {
public:
    VMMetrics() = default;
    ~VMMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;            // owned
    char* powerState = nullptr;        // owned
    char* guestFullName = nullptr;     // owned
    char* guestState = nullptr;        // owned
    char* ipAddress = nullptr;         // owned
    char* guestHostName = nullptr;     // owned
    char* resourcePoolName = nullptr;  // owned; "n/a" when none was read
    char* toolsStatus = nullptr;       // owned
    uint32_t uptime = 0;               // sys.uptime.latest
    uint32_t heartbeat = 0;            // sys.heartbeat.summation
    int32_t numCpu = 0;
    int32_t memorySizeMB = 0;
    int32_t maxMemoryUsage = 0;
    int32_t guestOsFamily = 0;
    int32_t cpuUsage = 0;      // cpu.usage.average / 100
    int32_t cpuShares = 0;     // -1 unless the level is "custom"
    int32_t memoryShares = 0;  // -1 unless the level is "custom"

    static const serverGroups::RecordColumn<VMMetrics> columns[18];
};

// Group VM_Memory, 11 columns.
class VMMemMetrics : public MetricRecord {
public:
    VMMemMetrics() = default;
    ~VMMemMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;  // owned
    int32_t memorySizeMB = 0;
    int32_t memoryLimit = 0;        // MB; -1 for unlimited
    int32_t memoryReservation = 0;  // MB
    int32_t hostMemoryUsage = 0;
    int32_t guestMemoryUsage = 0;
    int32_t swapped = 0;   // mem.swapped.average
    int32_t vmmemctl = 0;  // mem.vmmemctl.average (balloon)
    char* guestHostName = nullptr;  // owned
    int32_t guestOsFamily = 0;

    static const serverGroups::RecordColumn<VMMemMetrics> columns[11];
};

// Free whole lists (null does nothing).
void cleanUp_VMMetrics(MetricRecord* first);
void cleanUp_VMMemMetrics(MetricRecord* first);

namespace qdnWebServices {

// One VMMetrics per virtual machine of the server, in the order of its "vm" list.
MetricRecord* query_vm_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                      QueryOutcome* outcome = nullptr);
// One VMMemMetrics per virtual machine whose properties were read.
MetricRecord* query_vm_mem_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
