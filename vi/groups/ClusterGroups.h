// The Clusters group: one row per cluster of a data source with its data center, its DRS
// and HA switches, its server, core, memory and CPU capacity, its vMotion count and
// status, the summed CPU and memory use of its servers, and two histograms that count its
// servers in ten bands of CPU and of memory use. The record class, its query and the
// scaled figures it shows (a capacity in GB or GHz times 1000).
#pragma once

#include <cstdint>

#include "vi/MetricRecord.h"
#include "vi/groups/ServerGroups.h"

// Group Clusters, 35 columns.
class ClusterMetrics : public MetricRecord {
public:
    static constexpr int HISTOGRAM_BINS = 10;

    ClusterMetrics() = default;
    ~ClusterMetrics() override;
    char** toArray() override;

    char* dataCenter = nullptr;     // owned; "unknown" when none was found
    char* clusterName = nullptr;    // owned; "unknown" when absent
    int32_t drsEnabled = 0;
    int32_t haEnabled = 0;
    int32_t numberServers = 0;
    int32_t effectiveServers = 0;
    int32_t numberCPUs = 0;
    int32_t totalMemory = 0;        // GB x 1000
    int32_t effectiveMemory = 0;    // GB x 1000
    int32_t totalCPU = 0;           // GHz x 1000
    int32_t effectiveCPU = 0;       // GHz x 1000
    int32_t numVmotions = 0;
    char* overallStatus = nullptr;  // owned; "unknown" when absent
    int32_t cpuUtilization = 0;     // percent of the effective CPU, x 1000
    int32_t memoryUtilization = 0;  // percent of the effective memory, x 1000
    int32_t cpuHistogram[HISTOGRAM_BINS] = {};  // servers per ten-percent band of CPU use
    int32_t memHistogram[HISTOGRAM_BINS] = {};  // the same for memory use

    // Columns 0 to 14; the two histograms follow as columns 15 to 34.
    static const serverGroups::RecordColumn<ClusterMetrics> columns[15];
};

// Frees a whole list (null does nothing).
void cleanUp_ClusterMetrics(MetricRecord* first);

namespace clusterGroups {

// A figure scaled as the rows show it: value / divisor, then three times 10, each step
// rounded to double as written, truncated toward zero to 32 bits. Out of the 32-bit
// range it saturates. 1001 / 1000.0 gives 1000, not 1001: the order is part of the result.
int32_t scaledFigure(double value, double divisor);
// value / divisor x 100.0, then three times 10, in the same way.
int32_t scaledPercent(double value, double divisor);
// The double in 32 bits: truncated toward zero, saturated outside the range, 0 for NaN.
int32_t truncatedToInt32(double value);
// The histogram band of a percentage: p / 10, a percentage at or above 100 in the top
// band and one below 0 in the bottom band.
int histogramBin(int64_t percent);

}  // namespace clusterGroups

namespace qdnWebServices {

// One ClusterMetrics per cluster, in the contents' order; null for none.
MetricRecord* query_cluster_metrics(ObjectContent_Array* clusters, DataSourceNode* node, int unused,
                                    QueryOutcome* outcome = nullptr);

}  // namespace qdnWebServices
