// The Server_Disk, Server_CPU and Server_Network records and their one shared query
// procedure: sampling rule, the group's metric ids and samples, then one record per
// instance that the ids list for the group's instance counter.
#include "vi/ServerCounterGroups.h"

#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ServerDiskMetrics> ServerDiskMetrics::columns[6] = {
    RecordColumn<ServerDiskMetrics>::textOf(&ServerDiskMetrics::targetServer),
    RecordColumn<ServerDiskMetrics>::textOf(&ServerDiskMetrics::instance),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::read),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::write),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::numberRead),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::numberWrite),
};

// The order of the entries is the column order of the row that toArray builds. The array length
// must match the number of entries.
const RecordColumn<ServerCPUMetrics> ServerCPUMetrics::columns[3] = {
    RecordColumn<ServerCPUMetrics>::textOf(&ServerCPUMetrics::targetServer),
    RecordColumn<ServerCPUMetrics>::textOf(&ServerCPUMetrics::instance),
    RecordColumn<ServerCPUMetrics>::intOf(&ServerCPUMetrics::usage),
};

// The five counters after the two texts are unsignedLongOf columns, unlike the intOf columns of
// the disk and CPU records.
const RecordColumn<ServerNetMetrics> ServerNetMetrics::columns[7] = {
    RecordColumn<ServerNetMetrics>::textOf(&ServerNetMetrics::targetServer),
    RecordColumn<ServerNetMetrics>::textOf(&ServerNetMetrics::instance),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::combinedRate),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::transmitted),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::received),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::packetsRx),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::packetsTx),
};

// The destructor walks the same column table as toArray, so only the text fields listed in columns
// are freed.
ServerDiskMetrics::~ServerDiskMetrics() { serverGroups::freeRecordTexts(*this, columns); }
// The row's values come from the columns in table order: server, instance, and then the four disk
// counters.
char** ServerDiskMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerCPUMetrics::~ServerCPUMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerCPUMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerNetMetrics::~ServerNetMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerNetMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// The three cleanup entry points share one walk of the list, because each record's destructor
// frees its own texts.
void cleanUp_ServerDiskMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerCPUMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerNetMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
