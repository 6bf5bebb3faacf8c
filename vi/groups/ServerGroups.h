// The three per-server groups read mostly from the server's own properties: Server
// (identity, state, inventory counts, hardware, CPU and memory use), Server_Memory (memory
// sizes and use) and Server_DataStore (one row per datastore of the server). Their record
// classes, the queries that fill them, and the column tables that turn a record into its
// row; the per-instance counter groups in ServerCounterGroups.h share the column tables.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vi/MetricRecord.h"
#include "vi/PerformanceCounters.h"

namespace serverGroups {

// How one field of a record becomes one column of its row.
enum class ColumnFormat {
    Text,          // a copy of the text, null for null
    Int,           // "%d"
    Long,          // "%ld", a 32-bit value
    UnsignedLong,  // "%lu", a 32-bit value
};

// One column of a record class R: a text field or a 32-bit number field.
template <class R>
struct RecordColumn {
    ColumnFormat format;
    char* R::*text;
    int32_t R::*number;
    uint32_t R::*unsignedNumber;

    static constexpr RecordColumn textOf(char* R::*field) { return {ColumnFormat::Text, field, nullptr, nullptr}; }
    static constexpr RecordColumn intOf(int32_t R::*field) { return {ColumnFormat::Int, nullptr, field, nullptr}; }
    static constexpr RecordColumn longOf(int32_t R::*field) { return {ColumnFormat::Long, nullptr, field, nullptr}; }
    static constexpr RecordColumn unsignedLongOf(uint32_t R::*field) {
        return {ColumnFormat::UnsignedLong, nullptr, nullptr, field};
    }
};

// The row of a record: one column per entry of its table, in table order.
template <class R, size_t N>
char** recordRow(const R& record, const RecordColumn<R> (&columns)[N]) {
    char** row = newAttributeRow(static_cast<int>(N));
    if (row == nullptr) return nullptr;
    for (size_t i = 0; i < N; i++) {
        const RecordColumn<R>& column = columns[i];
        switch (column.format) {
            case ColumnFormat::Text: row[i] = columnText(record.*column.text); break;
            case ColumnFormat::Int: row[i] = columnInt(record.*column.number); break;
            case ColumnFormat::Long: row[i] = columnLong(record.*column.number); break;
            case ColumnFormat::UnsignedLong: row[i] = columnUnsignedLong(record.*column.unsignedNumber); break;
        }
    }
    return row;
}

// Frees the record's owned texts (targetServer is freed by the base).
template <class R, size_t N>
void freeRecordTexts(R& record, const RecordColumn<R> (&columns)[N]) {
    for (size_t i = 0; i < N; i++) {
        if (columns[i].format != ColumnFormat::Text || columns[i].text == &MetricRecord::targetServer) continue;
        free(record.*columns[i].text);
        record.*columns[i].text = nullptr;
    }
}

// value * 100 / divisor in 64 bits, stored as 32 bits; 0 for a zero divisor.
int32_t percentOf(int64_t value, int64_t divisor);
// A value held to the range of a 32-bit column: one beyond it shows as the nearest end,
// never as a wrapped value of the other sign.
int32_t saturated(int64_t value);
// A VI byte count divided (signed, truncating) by the unit, saturated to 32 bits.
int32_t scaledDown(int64_t bytes, int64_t unit);
// A sample as a column stores it: -1 (no value) becomes 0.
inline int32_t sampleOrZero(int32_t sample) { return sample == -1 ? 0 : sample; }

// The query frame of every server group. A server that left the inventory since discovery
// listed it gives its groups no rows (Nothing), with the trace every family writes for a
// gone object, whether the answer reports it missing or a call about it fails with
// ManagedObjectNotFound; the session is kept. Any other failure fails the query as the
// standard frame says, so the collector keeps the last good rows.
MetricRecord* runServerQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                             SubnodeArgumentCheck check, QueryOutcome* outcome, const QueryBody& body);

// The samples of one counter set for one server, fetched once after the sampling rule
// allowed it: the server's metric ids of the set and the QueryPerf reply for them. Frees
// both when it goes, also when the query fails on the way.
class CounterSamples {
public:
    CounterSamples(DataSourceNode* node, ManagedObjectReference* host, int counterSet, const SamplingRule& rule);
    ~CounterSamples();
    CounterSamples(const CounterSamples&) = delete;
    CounterSamples& operator=(const CounterSamples&) = delete;

    // Both the ids and the reply are there.
    bool present() const { return metricIds_ != nullptr && samples_ != nullptr; }
    // The column value of one counter (null instance: any), -1 becoming 0.
    int32_t value(const CounterSpec& counter, const char* instance) const;
    // The sample itself, -1 when there is none.
    int32_t sample(const CounterSpec& counter, const char* instance) const;
    // The instance names that the ids list for the counter, or null; free with freeInstanceNames.
    HashMap* instancesOf(const CounterSpec& counter) const;

private:
    DataSourceNode* node_;
    int sampleCount_;
    PerfMetricId_Array* metricIds_ = nullptr;
    PerfEntityMetricBase_Array* samples_ = nullptr;
};

}  // namespace serverGroups

// Group Server, 15 columns.
class ServerMetrics : public MetricRecord {
public:
    ServerMetrics() = default;
    ~ServerMetrics() override;
    char** toArray() override;

    uint32_t uptime = 0;            // seconds since the last boot (sys.uptime.latest)
    char* connection = nullptr;     // owned: the runtime's connection state
    char* vmProduct = nullptr;      // owned: product name
    char* vmBuildNumber = nullptr;  // owned: product build
    char* vmVersion = nullptr;      // owned: product version
    char* vMotion = nullptr;        // owned: "Yes" or "No"
    char* status = nullptr;         // owned: overall status
    int32_t numVMs = 0;
    int32_t numVMsOn = 0;
    int32_t numCpuCores = 0;
    int32_t numNics = 0;
    int32_t memorySizeMB = 0;
    int32_t cpuUsage = 0;  // cpu.usage.average / 100
    int32_t memUsage = 0;  // mem.usage.average / 100

    static const serverGroups::RecordColumn<ServerMetrics> columns[15];
};

// Group Server_Memory, 8 columns.
class ServerMemMetrics : public MetricRecord {
public:
    ServerMemMetrics() = default;
    char** toArray() override;

    int32_t memPercentUsed = 0;
    int32_t consoleReservedKB = 0;
    int32_t overallMemoryUsage = 0;  // MB, as the data source reports it
    int32_t physicalMemoryMB = 0;
    int32_t active = 0;
    int32_t granted = 0;
    int32_t swapused = 0;

    static const serverGroups::RecordColumn<ServerMemMetrics> columns[8];
};

// Group Server_DataStore, 9 columns; one record per datastore.
class ServerDSMetrics : public MetricRecord {
public:
    ServerDSMetrics() = default;
    ~ServerDSMetrics() override;
    char** toArray() override;

    char* name = nullptr;  // owned; "Unknown" when the datastore did not say
    char* type = nullptr;  // owned; file-system type, "Unknown" when the datastore did not say
    int32_t freeSpace = 0;    // MB
    int32_t usedSpace = 0;    // MB
    int32_t maxFileSize = 0;  // KB
    int32_t capacity = 0;     // MB
    int32_t percentUsed = 0;
    int32_t percentFree = 0;

    static const serverGroups::RecordColumn<ServerDSMetrics> columns[9];
};

// Free whole lists (null does nothing).
void cleanUp_ServerMetrics(MetricRecord* first);
void cleanUp_ServerMemMetrics(MetricRecord* first);
void cleanUp_ServerDSMetrics(MetricRecord* first);

namespace qdnWebServices {

// One ServerMetrics for the server.
MetricRecord* query_single_server_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome = nullptr);
// One ServerMemMetrics for the server.
MetricRecord* query_single_server_memory_metrics(DataSourceNode* node, ManagedObjectReference* host,
                                                 const char* hostName, QueryOutcome* outcome = nullptr);
// One ServerDSMetrics per datastore of the server; null when it has none.
MetricRecord* query_single_server_datastore_metrics(DataSourceNode* node, ManagedObjectReference* host,
                                                    const char* hostName, QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
