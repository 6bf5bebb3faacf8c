// The performance-counter machinery of the data-source access: the nine static tables that
// name the counters each metric group reads, the per-login counter catalogue with its lookup
// map and counter sets, the sampling rule that sizes a sample request, the two VI calls that
// list an entity's metrics and fetch its samples, and the reduction of a sample series to
// the one integer a row column shows. The reduction and the sample count are pure functions
// so that their arithmetic can be tested without a server.
#pragma once

#include <cstdint>
#include <string>

#include "provider/DataSourceNode.h"
#include "vi/client/Axis_Array.h"

class HashMap;
class PerfMetricId;
class PerfMetricId_Array;
class PerfEntityMetricBase_Array;

// One counter, named as the data source's catalogue names it.
struct CounterSpec {
    const char* group;       // counter group key, e.g. "cpu"
    const char* name;        // counter name key, e.g. "usage"
    const char* rollupType;  // "average", "latest" or "summation"
};

// A query addresses an entry by its position, so the order of each table is part of the
// contract with the group queries.
extern const CounterSpec vmCpuCounters[4];
extern const CounterSpec vmMemCounters[2];
extern const CounterSpec vmCounters[3];
extern const CounterSpec vmNetCounters[4];
extern const CounterSpec serverCounters[3];
extern const CounterSpec serverCpuCounters[1];
extern const CounterSpec serverDiskCounters[4];
extern const CounterSpec serverMemCounters[3];
extern const CounterSpec serverNetCounters[5];

// Index of each table's counter set in DataSourceNode::counterSets.
enum CounterSetIndex {
    VM_CPU_COUNTERS = 0,
    VM_MEM_COUNTERS = 1,
    VM_COUNTERS = 2,
    VM_NET_COUNTERS = 3,
    SERVER_COUNTERS = 4,
    SERVER_CPU_COUNTERS = 5,
    SERVER_DISK_COUNTERS = 6,
    SERVER_MEM_COUNTERS = 7,
    SERVER_NET_COUNTERS = 8,
};

// One counter table and the set it fills at login.
struct CounterTable {
    const CounterSpec* entries;
    int count;
    int counterSet;
};
// The nine tables in the order a login fills their sets.
extern const CounterTable counterTablesInLoadOrder[DATASOURCE_COUNTER_SETS];

// How one counter's samples reduce to a column value.
enum class CounterRollup { Latest, Average, Summation };
CounterRollup counterRollupOf(const char* rollupType);

// The outcome of the sampling rule for one entity: the refresh rate R in seconds and the
// sample count S. Counters are fetched only when both are above 0.
struct SamplingRule {
    int refreshRate = 0;
    int sampleCount = 0;
    bool usable() const { return refreshRate > 0 && sampleCount > 0; }
};

namespace qdnWebServices {

// S for a sample interval in minutes and a refresh rate R > 0: the whole samples of R that
// fit the interval, at least 1; computed in 64 bits and held to the int range. mismatch
// tells whether the interval is not a whole number of samples.
int sampleCountFor(int sampleIntervalMinutes, int refreshRate, bool* mismatch);

// One series' column value. False when the series cannot give one and the search goes on
// with the next series: a Latest series without a last value, or fewer than S values (or
// S <= 0). Otherwise *result is, for Latest, the low 32 bits of the last value; else the
// 32-bit wrapped sum of the last S values (an absent value counts as 0), divided by S for
// Average when positive, and -1 when that sum is negative.
bool reduceSeries(const Axis_Array<int64_t>* values, CounterRollup rollup, int sampleCount, int32_t* result);

// The counter lookup key "group:name:rollup".
std::string counterLookupKey(const char* group, const char* name, const char* rollupType);

// The catalogue of the data source's performance manager (a copy owned by the caller), or
// null. A failed read throws (the read's AxisException, else a std::runtime_error)
// so that the login fails instead of running a session without counters; an empty or absent
// catalogue gives null.
PerfCounterInfo_Array* getAvailableCounters(ViApiStub* port, ManagedObjectReference* propCollector,
                                            ManagedObjectReference* perfManager);
// A new lookup map over the catalogue (first counter of a key wins), or null for none.
CounterLookupMap* buildCounterLookUpMap(PerfCounterInfo_Array* counters);
// The catalogue's counter of that key (borrowed), or null.
PerfCounterInfo* findCounter(CounterLookupMap* map, const char* group, const char* name, const char* rollupType);
// Deep copies of the table's counters that the catalogue holds, in table order; null for none.
PerfCounterInfo_Array* getCounterInfo(CounterLookupMap* map, const CounterSpec* table, int count);
// Loads catalogue, lookup map and the nine counter sets into the logged-in data source.
// Throws what getAvailableCounters throws.
void loadCounterSets(DataSourceNode* node);

// The sampling rule for one entity (QueryPerfProviderSummary). Its SOAP failures propagate
// to the calling query's frame.
SamplingRule getSamplingRule(DataSourceNode* node, ManagedObjectReference* entity);

// The entity's available metric ids of the set's counters (copies), or null when the entity
// has none of them. A failed call is thrown on, so that the query fails instead of showing 0.
PerfMetricId_Array* getCounterMetrics(ViApiStub* port, ManagedObjectReference* perfManager,
                                      ManagedObjectReference* entity, PerfCounterInfo_Array* counterSet);
// The QueryPerf reply for those ids (owned by the caller), or null. A failed call is thrown on.
PerfEntityMetricBase_Array* getPerformanceValues(ViApiStub* port, ManagedObjectReference* perfManager,
                                                 ManagedObjectReference* entity, PerfMetricId_Array* metricIds,
                                                 int maxSample, int intervalId);
// One column value from the reply, -1 for none. A null instance takes the aggregate series
// (the empty instance) when the reply has one for the counter, else the first series of
// the counter whatever its instance.
int32_t getPerformanceSample(CounterLookupMap* map, PerfMetricId_Array* metricIds,
                             PerfEntityMetricBase_Array* samples, const CounterSpec& counter,
                             const char* instance, int sampleCount);
// The set of non-empty instance names of the counter among the ids (keys and values are
// the same C-heap copies; see freeInstanceNames), or null for no ids.
HashMap* getMetricInstanceNames(CounterLookupMap* map, const char* group, const char* name,
                                const char* rollupType, PerfMetricId_Array* metricIds);
void freeInstanceNames(HashMap* instances);

}  // namespace qdnWebServices
