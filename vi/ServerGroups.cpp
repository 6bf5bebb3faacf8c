// The Server, Server_Memory and Server_DataStore records and their queries. Sizes come
// from the data source in bytes as 64-bit values and are shown in 32-bit columns; the
// percentages are worked out in 64 bits so that a datastore beyond about 20 TiB, whose
// size in MB times 100 no longer fits 32 bits, still shows the right share.
#include "vi/ServerGroups.h"

#include <cstring>

#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ServerMetrics> ServerMetrics::columns[15] = {
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::targetServer),
    RecordColumn<ServerMetrics>::unsignedLongOf(&ServerMetrics::uptime),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::connection),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmProduct),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmBuildNumber),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmVersion),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vMotion),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::status),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numVMs),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numVMsOn),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numCpuCores),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numNics),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::memorySizeMB),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::cpuUsage),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::memUsage),
};

// Column order of the Server_Memory row. It has one text column, targetServer, and seven integer
// columns.
const RecordColumn<ServerMemMetrics> ServerMemMetrics::columns[8] = {
    RecordColumn<ServerMemMetrics>::textOf(&ServerMemMetrics::targetServer),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::physicalMemoryMB),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::overallMemoryUsage),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::consoleReservedKB),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::memPercentUsed),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::active),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::granted),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::swapused),
};

// The sizes here are intOf columns, filled with scaledDown, and the two percentages with
// percentOf. The length 9 must match the number of entries.
const RecordColumn<ServerDSMetrics> ServerDSMetrics::columns[9] = {
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::targetServer),
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::name),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::freeSpace),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::usedSpace),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::maxFileSize),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::capacity),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::percentUsed),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::percentFree),
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::type),
};

// Frees the text fields that columns lists, among them connection, status and the version texts.
ServerMetrics::~ServerMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

char** ServerMemMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerDSMetrics::~ServerDSMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerDSMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Each record's destructor frees its own texts, so one walk serves every class.
void cleanUp_ServerMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
// The shared walk, as for the other two groups.
void cleanUp_ServerMemMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerDSMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

namespace serverGroups {

// A zero divisor gives 0. The product is taken in 64 bits: a datastore of 30 TiB is 31,457,280 MB,
// and times 100 that is 3,145,728,000, which is beyond 2,147,483,647. With half of it used,
// 15,728,640 × 100 / 31,457,280 gives 50.
int32_t percentOf(int64_t value, int64_t divisor) {
    if (divisor == 0) return 0;
    return static_cast<int32_t>(value * 100 / divisor);
}

// Divides in 64 bits and then keeps only the low 32 bits of the quotient. For example, 5 GiB of
// bytes with a unit of 1 MiB gives 5120.
int32_t scaledDown(int64_t bytes, int64_t unit) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(bytes / unit)));
}

}  // namespace serverGroups
