// The Clusters record and its query. The scaled figures are part of the row's text, down to
// the last digit, so they are worked out one double operation at a time in a fixed order:
// this file is compiled without contraction into fused multiply-adds (see CMakeLists.txt),
// which would round differently. The server figures that the percentages add up are
// summed and divided in 64 bits, so a large cluster cannot wrap them.
#include "vi/groups/ClusterGroups.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "provider/DataSourceNode.h"
#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ClusterFrame.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- record ----

const RecordColumn<ClusterMetrics> ClusterMetrics::columns[15] = {
    RecordColumn<ClusterMetrics>::textOf(&ClusterMetrics::dataCenter),
    RecordColumn<ClusterMetrics>::textOf(&ClusterMetrics::clusterName),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::drsEnabled),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::haEnabled),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::numberServers),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::effectiveServers),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::numberCPUs),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::totalMemory),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::effectiveMemory),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::totalCPU),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::effectiveCPU),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::numVmotions),
    RecordColumn<ClusterMetrics>::textOf(&ClusterMetrics::overallStatus),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::cpuUtilization),
    RecordColumn<ClusterMetrics>::intOf(&ClusterMetrics::memoryUtilization),
};

namespace {

// Fifteen matches the column table above; the row adds two histograms of ten bands each, so 15 + 2
// × 10 = 35 columns in all.
constexpr int SCALAR_COLUMNS = 15;
constexpr int CLUSTER_COLUMNS = SCALAR_COLUMNS + 2 * ClusterMetrics::HISTOGRAM_BINS;

}  // namespace

// Frees the texts that the column table names (dataCenter, clusterName, overallStatus); the
// histograms and numbers hold nothing to free.
ClusterMetrics::~ClusterMetrics() { serverGroups::freeRecordTexts(*this, columns); }

// Builds the 15 scalar texts from the column table, then moves them into a 35-slot row. If the
// wide row cannot be had, the scalar texts and their array are freed here so nothing leaks, and
// null is returned as when the scalar row fails.
char** ClusterMetrics::toArray() {
    char** scalars = serverGroups::recordRow(*this, columns);
    if (scalars == nullptr) return nullptr;
    char** row = newAttributeRow(CLUSTER_COLUMNS);
    if (row == nullptr) {
        for (int i = 0; i < SCALAR_COLUMNS; i++) free(scalars[i]);
        free(scalars);
        return nullptr;
    }
    // The texts change owner: row now holds each pointer, so the scalar array must not free them
    // again.
    for (int i = 0; i < SCALAR_COLUMNS; i++) row[i] = scalars[i];
    // Only the pointer array is freed here; the texts it pointed to now live in row.
    free(scalars);
    for (int k = 0; k < HISTOGRAM_BINS; k++) {
        // CPU band k goes to column 15 + k and memory band k to column 25 + k, so columns 15 to 24
        // are the CPU histogram and 25 to 34 the memory one.
        row[SCALAR_COLUMNS + k] = columnInt(cpuHistogram[k]);
        row[SCALAR_COLUMNS + HISTOGRAM_BINS + k] = columnInt(memHistogram[k]);
    }
    return row;
}

// The records' destructors free their own texts, so the shared list walk serves this class.
void cleanUp_ClusterMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

// ---- scaled figures ----

namespace clusterGroups {

// NaN has no integer value and maps to 0. Inside the bounds the cast truncates toward zero:
// 2147483647.9 gives 2147483647 and -7.9 gives -7.
int32_t truncatedToInt32(double value) {
    if (std::isnan(value)) return 0;
    // Both bounds are exact in double; anything between them truncates into range.
    if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Each multiplication is its own statement, so each product is rounded to double before the next.
// With effectiveCpu 2500 MHz and divisor 1000: 2.5, then 25, 250, 2500, shown as 2.5 GHz × 1000.
int32_t scaledFigure(double value, double divisor) {
    double figure = value / divisor;
    figure = figure * 10;
    figure = figure * 10;
    figure = figure * 10;
    return truncatedToInt32(figure);
}

// The percent step comes first, then the same three multiplications by 10, so the column is
// percent × 1000. A cpuSum of 12000 MHz over 48000 effective MHz gives 0.25, then 25, 250, 2500,
// 25000.
int32_t scaledPercent(double value, double divisor) {
    double figure = value / divisor;
    figure = figure * 100.0;
    figure = figure * 10;
    figure = figure * 10;
    figure = figure * 10;
    return truncatedToInt32(figure);
}

// Integer division picks the band: 0 to 9 fall in band 0, 45 in band 4, 99 in band 9. A server
// past its own capacity, say 250, still lands in the top band 9, and -5 in band 0.
int histogramBin(int64_t percent) {
    if (percent < 0) return 0;
    if (percent >= 100) return ClusterMetrics::HISTOGRAM_BINS - 1;
    return static_cast<int>(percent / 10);
}

}  // namespace clusterGroups

// ---- query ----

namespace {

using clusterFrame::orUnknown;

// The summary's total memory is divided by 2^30 and its effective memory by 1024, so the two
// divisors set total memory in bytes and effective memory in MB apart; both become GB × 1000 in
// the row.
const double BYTES_PER_GB = 1073741824.0;
const double MB_PER_GB = 1024.0;
const double MHZ_PER_GHZ = 1000.0;
// An integer for the 64-bit division of a server's memory size in bytes into MB; 68719476736 bytes
// gives 65536 MB.
const int64_t BYTES_PER_MB = 1048576;

// An enabled flag the server left out counts as off, the same as false.
bool switchedOn(const std::optional<bool>& enabled) { return enabled.has_value() && *enabled; }

// The use of one server and its share of the server's capacity, in percent (64 bits: no
// wrap however large the figures).
struct ServerUse {
    // Zero unless the server's quickStats say otherwise, so a server with no answer adds nothing
    // to the sums.
    int64_t cpu = 0;        // MHz
    int64_t memory = 0;     // MB
    int64_t cpuPercent = 0;
    int64_t memPercent = 0;
};

// The server's use from its properties of the batched read (null: the server said nothing).
ServerUse serverUse(ObjectContent* host) {
    ServerUse use;
    if (auto* stats = clusterFrame::propertyOf<HostListSummaryQuickStats>(host, "summary.quickStats")) {
        use.cpu = stats->overallCpuUsage.value_or(0);
        use.memory = stats->overallMemoryUsage.value_or(0);
    }
    if (auto* hardware = clusterFrame::propertyOf<HostHardwareSummary>(host, "summary.hardware")) {
        // The cast comes before the product so that clock times cores is multiplied in 64 bits.
        const int64_t capacity = static_cast<int64_t>(hardware->cpuMhz) * hardware->numCpuCores;
        const int64_t memoryMB = hardware->memorySize / BYTES_PER_MB;
        use.cpuPercent = capacity != 0 ? use.cpu * 100 / capacity : 0;
        use.memPercent = memoryMB != 0 ? use.memory * 100 / memoryMB : 0;
    }
    return use;
}

}  // namespace

namespace qdnWebServices {

// Each cluster becomes one row. Its per-cluster work reads the summary and the DRS and HA
// settings, then reads all its servers in one batch for the sums and the histograms.
MetricRecord* query_cluster_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int /*unused*/,
                                    QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_cluster_metrics");
    using clusterGroups::scaledFigure;
    using clusterGroups::scaledPercent;
    MetricRecord* head = clusterFrame::runClusterQuery(clusters, node, [&](const clusterFrame::Cluster& cluster,
                                                                           MetricList& list) {
        // Held in a unique_ptr until appended, so a read that throws part way through frees the
        // half-built record.
        auto record = std::make_unique<ClusterMetrics>();
        ClusterMetrics& r = *record;

        // Without a summary the status becomes "unknown", and the effective divisors stay 0, so
        // both utilizations stay 0.
        const char* status = nullptr;
        int64_t effectiveCpuMHz = 0, effectiveMemoryMB = 0;
        if (auto* summary = clusterFrame::propertyOf<ClusterComputeResourceSummary>(cluster.content, "summary")) {
            r.numberServers = summary->numHosts;
            r.effectiveServers = summary->numEffectiveHosts;
            r.numberCPUs = summary->numCpuCores;
            r.numVmotions = summary->numVmotions;
            status = summary->overallStatus;
            r.totalMemory = scaledFigure(static_cast<double>(summary->totalMemory), BYTES_PER_GB);
            r.effectiveMemory = scaledFigure(static_cast<double>(summary->effectiveMemory), MB_PER_GB);
            r.totalCPU = scaledFigure(summary->totalCpu, MHZ_PER_GHZ);
            r.effectiveCPU = scaledFigure(summary->effectiveCpu, MHZ_PER_GHZ);
            // The raw MHz and MB figures are kept as divisors for the utilizations, since the
            // row's effective columns hold the scaled GHz and GB figures.
            effectiveCpuMHz = summary->effectiveCpu;
            effectiveMemoryMB = summary->effectiveMemory;
        }
        // Without a dasConfig haEnabled keeps its default 0; the DRS switch below works the same
        // way.
        if (auto* das = clusterFrame::propertyOf<ClusterDasConfigInfo>(cluster.content, "configuration.dasConfig"))
            r.haEnabled = switchedOn(das->enabled) ? 1 : 0;
        if (auto* drs = clusterFrame::propertyOf<ClusterDrsConfigInfo>(cluster.content, "configuration.drsConfig"))
            r.drsEnabled = switchedOn(drs->enabled) ? 1 : 0;

        // The use of every counted server is summed in 64 bits; these sums are the numerators of
        // the two utilization columns.
        int64_t cpuSum = 0, memSum = 0;
        // Without a host list the sums stay 0 and every histogram band stays empty.
        if (auto* hosts = clusterFrame::propertyOf<ArrayOfManagedObjectReference>(cluster.content, "host")) {
            TRC_DETAIL("----- found %d hosts on cluster: %s", hosts->size(), orUnknown(cluster.name));
            // The servers' figures in batched calls; a server that left the inventory meanwhile
            // counts nowhere, any other failed read fails the query.
            static const char* const paths[] = {"summary.quickStats", "summary.hardware"};
            // One batched read for all the cluster's servers rather than one call per server; a
            // failed read throws out of the work and fails the whole query.
            const qdnWebServices::ObjectBatch servers =
                qdnWebServices::readObjects(node, clusterFrame::referencesOf(*hosts), paths, 2);
            // A null reference is skipped. A server that left the inventory is traced and then
            // left out of the sums and the histograms alike, so the band counts can total less
            // than the host list.
            for (ManagedObjectReference* host : *hosts) {
                if (host == nullptr) continue;
                if (const char* fault = servers.goneFault(host)) {
                    clusterFrame::traceGoneObject(node->host, "server", "hostRef", host, fault);
                    continue;
                }
                // Each server that is counted adds one to a CPU band and one to a memory band, so
                // the two histograms always hold the same total.
                const ServerUse use = serverUse(servers.find(host));
                cpuSum += use.cpu;
                memSum += use.memory;
                r.cpuHistogram[clusterGroups::histogramBin(use.cpuPercent)]++;
                r.memHistogram[clusterGroups::histogramBin(use.memPercent)]++;
            }
        }
        // The scaled effectiveCPU is 0 whenever effectiveCpuMHz is 0, so this check keeps the
        // division from a zero divisor. Summed use of 12000 MHz over 48000 effective MHz shows as
        // 25000.
        if (r.effectiveCPU != 0)
            r.cpuUtilization = scaledPercent(static_cast<double>(cpuSum), static_cast<double>(effectiveCpuMHz));
        if (effectiveMemoryMB != 0)
            r.memoryUtilization = scaledPercent(static_cast<double>(memSum), static_cast<double>(effectiveMemoryMB));

        // The texts are copied last, with "unknown" for any null name, data center or status; the
        // record's destructor frees them.
        r.dataCenter = clusterFrame::copyOrUnknown(cluster.dataCenter);
        r.clusterName = clusterFrame::copyOrUnknown(cluster.name);
        r.overallStatus = clusterFrame::copyOrUnknown(status);
        TRC_DETAIL("----- dataCenter: %s", r.dataCenter);
        TRC_DETAIL("----- clusterName: %s", r.clusterName);
        TRC_DETAIL("----- drsEnabled: %d", r.drsEnabled);
        TRC_DETAIL("----- haEnabled: %d", r.haEnabled);
        TRC_DETAIL("----- effectiveServers: %d", r.effectiveServers);
        TRC_DETAIL("----- numberCPUs: %d", r.numberCPUs);
        TRC_DETAIL("----- totalMemory: %d", r.totalMemory);
        TRC_DETAIL("----- effectiveMemory: %d", r.effectiveMemory);
        TRC_DETAIL("----- totalCPU: %d", r.totalCPU);
        TRC_DETAIL("----- effectiveCPU: %d", r.effectiveCPU);
        TRC_DETAIL("----- overallStatus: %s", r.overallStatus);
        TRC_DETAIL("----- cpuUtilization: %d", r.cpuUtilization);
        TRC_DETAIL("----- memoryUtilization: %d", r.memoryUtilization);
        // The list takes ownership of the record from here on.
        list.append(record.release());
    }, outcome);
    // The list head from the cluster frame, null when no cluster gave a row or the query failed.
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
