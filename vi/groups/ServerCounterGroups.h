// The three per-server groups made of performance counters only, one row per counter
// instance of the server: Server_Disk (per disk), Server_CPU (per CPU) and Server_Network
// (per network interface). One procedure serves all three; what differs (counter set,
// the counter whose instances make the rows, how the samples fill a record) is a table.
#pragma once

#include <cstdint>

#include "vi/groups/ServerGroups.h"

// Group Server_Disk, 6 columns.
class ServerDiskMetrics : public MetricRecord {
public:
    ServerDiskMetrics() = default;
    ~ServerDiskMetrics() override;
    char** toArray() override;

    char* instance = nullptr;  // owned: the disk instance
    int32_t read = 0;          // disk.read.average
    int32_t write = 0;         // disk.write.average
    int32_t numberRead = 0;    // disk.numberRead.summation
    int32_t numberWrite = 0;   // disk.numberWrite.summation

    static const serverGroups::RecordColumn<ServerDiskMetrics> columns[6];
};

// Group Server_CPU, 3 columns.
class ServerCPUMetrics : public MetricRecord {
public:
    ServerCPUMetrics() = default;
    ~ServerCPUMetrics() override;
    char** toArray() override;

    char* instance = nullptr;  // owned: the CPU instance
    int32_t usage = 0;         // cpu.usage.average / 100

    static const serverGroups::RecordColumn<ServerCPUMetrics> columns[3];
};

// Group Server_Network, 7 columns.
class ServerNetMetrics : public MetricRecord {
public:
    ServerNetMetrics() = default;
    ~ServerNetMetrics() override;
    char** toArray() override;

    char* instance = nullptr;   // owned: the network instance
    uint32_t combinedRate = 0;  // transmitted + received, wrapping at 32 bits
    uint32_t transmitted = 0;   // net.transmitted.average
    uint32_t received = 0;      // net.received.average
    uint32_t packetsRx = 0;     // net.packetsRx.summation
    uint32_t packetsTx = 0;     // net.packetsTx.summation

    static const serverGroups::RecordColumn<ServerNetMetrics> columns[7];
};

// Free whole lists (null does nothing).
void cleanUp_ServerDiskMetrics(MetricRecord* first);
void cleanUp_ServerCPUMetrics(MetricRecord* first);
void cleanUp_ServerNetMetrics(MetricRecord* first);

namespace qdnWebServices {

// One record per instance of the server's counter, in the instance set's order; null for none.
MetricRecord* query_single_server_disk_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                               QueryOutcome* outcome = nullptr);
MetricRecord* query_single_server_cpu_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                              QueryOutcome* outcome = nullptr);
MetricRecord* query_single_server_net_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                              QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
