// The two groups with one row per virtual device of the machines of a server: VM_Network
// (each network adapter, with its traffic counters) and VM_Disk (each virtual disk, floppy
// and CD-ROM drive, with size, removability, connection and custom disk shares). Their
// record classes, column tables and queries on the virtual-machine walk.
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group VM_Network, 10 columns.
class VMNetMetrics : public MetricRecord {
public:
    VMNetMetrics() = default;
    ~VMNetMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;      // owned
    char* nicLabel = nullptr;    // owned: the adapter's deviceInfo label
    char* macAddress = nullptr;  // owned
    int32_t transmitted = 0;     // net.transmitted.average of the adapter
    int32_t received = 0;        // net.received.average
    int32_t packetsRx = 0;       // net.packetsRx.summation
    int32_t packetsTx = 0;       // net.packetsTx.summation
    char* guestHostName = nullptr;  // owned
    int32_t guestOsFamily = 0;

    static const serverGroups::RecordColumn<VMNetMetrics> columns[10];
};

// Group VM_Disk, 10 columns.
class VMDiskMetrics : public MetricRecord {
public:
    VMDiskMetrics() = default;
    ~VMDiskMetrics() override;
    char** toArray() override;

    char* vmName = nullptr;       // owned
    char* deviceLabel = nullptr;  // owned
    char* accessMode = nullptr;   // owned: always "Read/Write"
    int32_t capacityMB = 0;       // a virtual disk's size
    char* removable = nullptr;    // owned: "non-removable" or "removable"
    char* connected = nullptr;    // owned: "Yes" or "No"
    char* guestHostName = nullptr;  // owned
    int32_t guestOsFamily = 0;
    int32_t diskShares = 0;  // -1 unless a disk's shares level is "custom"

    static const serverGroups::RecordColumn<VMDiskMetrics> columns[10];
};

// Free whole lists (null does nothing).
void cleanUp_VMNetMetrics(MetricRecord* first);
void cleanUp_VMDiskMetrics(MetricRecord* first);

namespace qdnWebServices {

// One VMNetMetrics per network adapter of the server's machines, in device order.
MetricRecord* query_vm_net_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome = nullptr);
// One VMDiskMetrics per virtual disk, floppy and CD-ROM drive, in device order.
MetricRecord* query_vm_disk_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                           QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
