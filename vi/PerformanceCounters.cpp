// The counter tables and the arithmetic that turns a sample series into a column value.
// The sums wrap at 32 bits as the rows have always shown them, but they are computed in
// unsigned arithmetic so that the wrap is defined behaviour.
#include "vi/PerformanceCounters.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "agentlink/HashMap.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

// The position of each entry is fixed: the VM CPU query reads column 0 as ready and column 3 as
// wait, so a new counter goes at the end of its table.
const CounterSpec vmCpuCounters[4] = {
    {"cpu", "ready", "summation"},
    {"cpu", "used", "summation"},
    {"cpu", "system", "summation"},
    {"cpu", "wait", "summation"},
};
const CounterSpec vmMemCounters[2] = {
    {"mem", "swapped", "average"},
    {"mem", "vmmemctl", "average"},
};
const CounterSpec vmCounters[3] = {
    {"sys", "heartbeat", "summation"},
    {"sys", "uptime", "latest"},
    {"cpu", "usage", "average"},
};
const CounterSpec vmNetCounters[4] = {
    {"net", "transmitted", "average"},
    {"net", "received", "average"},
    {"net", "packetsTx", "summation"},
    {"net", "packetsRx", "summation"},
};
const CounterSpec serverCounters[3] = {
    {"cpu", "usage", "average"},
    {"mem", "usage", "average"},
    {"sys", "uptime", "latest"},
};
const CounterSpec serverCpuCounters[1] = {
    {"cpu", "usage", "average"},
};
const CounterSpec serverDiskCounters[4] = {
    {"disk", "read", "average"},
    {"disk", "write", "average"},
    {"disk", "numberRead", "summation"},
    {"disk", "numberWrite", "summation"},
};
const CounterSpec serverMemCounters[3] = {
    {"mem", "active", "average"},
    {"mem", "granted", "average"},
    {"mem", "swapused", "average"},
};
const CounterSpec serverNetCounters[5] = {
    {"net", "transmitted", "average"},
    {"net", "received", "average"},
    {"net", "usage", "average"},
    {"net", "packetsTx", "summation"},
    {"net", "packetsRx", "summation"},
};

// The count is taken from the array's size, so serverNetCounters gives 5 and a table that grows
// needs no second edit here.
#define COUNTER_TABLE(table, set) {table, static_cast<int>(sizeof(table) / sizeof(table[0])), set}
// The load order is server first, then VM, while the enum numbers VM first; each entry's
// counterSet picks the slot, so the first entry here fills slot SERVER_COUNTERS (4).
const CounterTable counterTablesInLoadOrder[DATASOURCE_COUNTER_SETS] = {
    COUNTER_TABLE(serverCounters, SERVER_COUNTERS),
    COUNTER_TABLE(serverCpuCounters, SERVER_CPU_COUNTERS),
    COUNTER_TABLE(serverDiskCounters, SERVER_DISK_COUNTERS),
    COUNTER_TABLE(serverMemCounters, SERVER_MEM_COUNTERS),
    COUNTER_TABLE(serverNetCounters, SERVER_NET_COUNTERS),
    COUNTER_TABLE(vmCpuCounters, VM_CPU_COUNTERS),
    COUNTER_TABLE(vmMemCounters, VM_MEM_COUNTERS),
    COUNTER_TABLE(vmCounters, VM_COUNTERS),
    COUNTER_TABLE(vmNetCounters, VM_NET_COUNTERS),
};
#undef COUNTER_TABLE

// Only the exact texts "latest" and "average" are matched; "summation", null and any unknown
// rollup all fall to Summation, which adds the samples without dividing.
CounterRollup counterRollupOf(const char* rollupType) {
    if (rollupType != nullptr && strcmp(rollupType, "latest") == 0) return CounterRollup::Latest;
    if (rollupType != nullptr && strcmp(rollupType, "average") == 0) return CounterRollup::Average;
    return CounterRollup::Summation;
}

namespace qdnWebServices {

// Example: a 5-minute interval and a refresh rate of 20 s give 300 / 20 = 15 with no mismatch; 1
// minute at 7 s gives 60 / 7 = 8 with remainder 4, so mismatch is set. The rate divides, so it
// must not be 0.
int sampleCountFor(int sampleIntervalMinutes, int refreshRate, bool* mismatch) {
    const int64_t seconds = static_cast<int64_t>(sampleIntervalMinutes) * 60;
    int64_t count = seconds / refreshRate;
    if (mismatch != nullptr) *mismatch = seconds % refreshRate != 0;
    // A refresh rate longer than the interval, such as 1 minute at 120 s, gives 60 / 120 = 0 and
    // is raised to 1, so at least the newest sample is read.
    if (count == 0) count = 1;
    if (count > INT_MAX) count = INT_MAX;
    if (count < INT_MIN) count = INT_MIN;
    return static_cast<int>(count);
}

// A null array counts as empty, so a Latest series gives false and any other rollup fails the n <
// sampleCount test.
bool reduceSeries(const Axis_Array<int64_t>* values, CounterRollup rollup, int sampleCount, int32_t* result) {
    const int n = values != nullptr ? values->size() : 0;
    if (rollup == CounterRollup::Latest) {
        // Only the final element counts for Latest; a value of 2^32 + 1 keeps its low 32 bits and
        // shows as 1.
        const int64_t* last = n > 0 ? values->get(n - 1) : nullptr;
        if (last == nullptr) return false;
        *result = static_cast<int32_t>(static_cast<uint32_t>(*last));
        return true;
    }
    // A series shorter than S gives no value instead of a partial sum, so a counter that has just
    // started reporting stays at -1.
    if (sampleCount <= 0 || n < sampleCount) return false;
    uint32_t sum = 0;
    // Only the newest S samples are summed. Example: values 5, 7, 10, 20, 30 with S = 3 sum 10 +
    // 20 + 30 = 60, which is 60 for Summation and 20 for Average.
    for (int i = n - sampleCount; i < n; i++) {
        const int64_t* value = values->get(i);
        if (value != nullptr) sum += static_cast<uint32_t>(*value);
    }
    // A sum that passes 2^31 - 1 reads as negative here and becomes -1, and a sum of 0 skips the
    // division, so Average of all zeros stays 0.
    int32_t total = static_cast<int32_t>(sum);
    if (total > 0 && rollup == CounterRollup::Average) total /= sampleCount;
    *result = total >= 0 ? total : -1;
    return true;
}

// Example: ("cpu", "usage", "average") gives "cpu:usage:average"; a null part is an empty field,
// so three nulls give "::".
std::string counterLookupKey(const char* group, const char* name, const char* rollupType) {
    std::string key = group != nullptr ? group : "";
    key += ':';
    key += name != nullptr ? name : "";
    key += ':';
    key += rollupType != nullptr ? rollupType : "";
    return key;
}

}  // namespace qdnWebServices

// ---- catalogue, lookup map and counter sets ----

namespace qdnWebServices {

// The map's values point into the given catalogue's elements, so the catalogue must outlive the
// map and be freed only after it.
CounterLookupMap* buildCounterLookUpMap(PerfCounterInfo_Array* counters) {
    TRC_ENTER("qdnWebServices::buildCounterLookUpMap");
    if (counters == nullptr || counters->empty()) TRC_RETURN(static_cast<CounterLookupMap*>(nullptr));
    auto* map = new CounterLookupMap();
    for (PerfCounterInfo* counter : *counters) {
        if (counter == nullptr) continue;
        // A counter without group or name info still gets a key with empty fields, so it is stored
        // but matches no table entry that names both.
        std::string key = counterLookupKey(counter->groupInfo != nullptr ? counter->groupInfo->key : nullptr,
                                           counter->nameInfo != nullptr ? counter->nameInfo->key : nullptr,
                                           counter->rollupType);
        map->emplace(std::move(key), counter);  // the first counter of a key wins
    }
    TRC_RETURN(map);
}

PerfCounterInfo* findCounter(CounterLookupMap* map, const char* group, const char* name, const char* rollupType) {
    if (map == nullptr) return nullptr;
    auto found = map->find(counterLookupKey(group, name, rollupType));
    return found != map->end() ? found->second : nullptr;
}

// A table counter that is missing from the catalogue is skipped, so later counters move up one
// place and a set can be shorter than its table.
PerfCounterInfo_Array* getCounterInfo(CounterLookupMap* map, const CounterSpec* table, int count) {
    TRC_ENTER("qdnWebServices::getCounterInfo");
    if (map == nullptr) {
        TRC_ERROR("pcmap was NULL. Returning NULL");
        TRC_RETURN(static_cast<PerfCounterInfo_Array*>(nullptr));
    }
    auto* set = new PerfCounterInfo_Array();
    for (int i = 0; i < count; i++) {
        PerfCounterInfo* counter = findCounter(map, table[i].group, table[i].name, table[i].rollupType);
        if (counter != nullptr) set->addCopy(counter);
    }
    // An empty set is freed and reported as null, so callers test for null rather than for an
    // empty array.
    if (set->empty()) {
        delete set;
        set = nullptr;
    }
    TRC_RETURN(set);
}

}  // namespace qdnWebServices

// ---- samples ----

namespace {

// A series whose instance is null is taken as the empty instance, so it matches the aggregate
// request "". The wanted text must be non-null.
bool sameInstance(const char* seriesInstance, const char* wanted) {
    return strcmp(seriesInstance != nullptr ? seriesInstance : "", wanted) == 0;
}

// The first series of the counter whose instance matches (any instance when wanted is
// null) and that gives a value; -1 when none does. sawInstance tells whether the reply has
// a series of the counter with the wanted instance at all.
int32_t searchSeries(TRC1_Block* block, int flags, int idCount, PerfEntityMetricBase_Array* samples, int counterKey,
                     CounterRollup rollup, const char* wanted, int sampleCount, bool* sawInstance) {
    // Series that are not integer series, or that have no id, are skipped. A count that differs
    // from the requested ids is only traced, and the search goes on.
    for (PerfEntityMetricBase* element : *samples) {
        auto* metric = element != nullptr ? viCast<PerfEntityMetric>(element) : nullptr;
        if (metric == nullptr) continue;
        if (metric->value.size() != idCount && (flags & TRC1_DETAIL))
            TRC1_Printf(block, __LINE__, "--- * number of data series does not match the number of metrics *");
        for (PerfMetricSeries* base : metric->value) {
            auto* series = base != nullptr ? viCast<PerfMetricIntSeries>(base) : nullptr;
            if (series == nullptr || series->id == nullptr) continue;
            // The instance filter runs before the counter test, but sawInstance is set only after
            // both pass, so it means this counter with this instance.
            if (wanted != nullptr && !sameInstance(series->id->instance, wanted)) continue;
            if (series->id->counterId != counterKey) continue;
            // The flag is set before the reduction, so an aggregate that is too short still counts
            // as present and stops the fallback in getPerformanceSample.
            if (sawInstance != nullptr) *sawInstance = true;
            int32_t result = -1;
            // The first series that reduces wins; a later series with the same counter and
            // instance is not looked at.
            if (qdnWebServices::reduceSeries(&series->value, rollup, sampleCount, &result)) return result;
        }
    }
    return -1;
}

}  // namespace

namespace qdnWebServices {

int32_t getPerformanceSample(CounterLookupMap* map, PerfMetricId_Array* metricIds,
                             PerfEntityMetricBase_Array* samples, const CounterSpec& entry, const char* instance,
                             int sampleCount) {
    TRC_ENTER("qdnWebServices::getPerformanceSample");
    // An empty request, a missing reply or a sample count of 0 or less all give -1 before any
    // lookup.
    if (metricIds == nullptr || samples == nullptr || sampleCount <= 0 || metricIds->empty()) TRC_RETURN(-1);
    PerfCounterInfo* counter = findCounter(map, entry.group, entry.name, entry.rollupType);
    if (counter == nullptr) TRC_RETURN(-1);
    // The rollup comes from the catalogue's counter; the lookup key includes the rollup text, so
    // it agrees with the table entry's rollup.
    const CounterRollup rollup = counterRollupOf(counter->rollupType);
    const int ids = metricIds->size();
    // A named instance gets only its own series, with no fallback to the aggregate or to other
    // instances.
    if (instance != nullptr)
        TRC_RETURN(searchSeries(&trc_block_, trc_flags_, ids, samples, counter->key, rollup, instance, sampleCount,
                                nullptr));
    // Without an instance the aggregate series is the one the column means; another
    // instance stands in only when the data source reports no aggregate for the counter.
    bool hasAggregate = false;
    const int32_t aggregate = searchSeries(&trc_block_, trc_flags_, ids, samples, counter->key, rollup, "",
                                           sampleCount, &hasAggregate);
    // An aggregate that exists but gives no value returns -1 here rather than a per-instance
    // value.
    if (hasAggregate) TRC_RETURN(aggregate);
    // A null wanted instance matches any series, so the first series of the counter that reduces
    // is used, whatever its instance.
    TRC_RETURN(searchSeries(&trc_block_, trc_flags_, ids, samples, counter->key, rollup, nullptr, sampleCount,
                            nullptr));
}

HashMap* getMetricInstanceNames(CounterLookupMap* map, const char* group, const char* name, const char* rollupType,
                                PerfMetricId_Array* metricIds) {
    TRC_ENTER("qdnWebServices::getMetricInstanceNames");
    PerfCounterInfo* counter = findCounter(map, group, name, rollupType);
    // When ids are present but the counter is not in the catalogue, the loop skips every id and
    // the result is an empty map rather than null.
    if (metricIds == nullptr || metricIds->empty()) TRC_RETURN(static_cast<HashMap*>(nullptr));
    auto* instances = new HashMap();
    TRC_DETAIL("metric key instance of counter: %d", counter != nullptr ? counter->key : -1);
    for (PerfMetricId* id : *metricIds) {
        if (counter == nullptr || id == nullptr || id->counterId != counter->key) continue;
        // Each instance name is copied once; the aggregate's empty instance is never listed.
        if (id->instance == nullptr || id->instance[0] == '\0' || instances->containsKey(id->instance)) continue;
        char* copy = strdup(id->instance);
        instances->put(copy, copy);
        TRC_DETAIL("------- instance: %s added, id=%d ", copy, id->counterId);
    }
    TRC_RETURN(instances);
}

void freeInstanceNames(HashMap* instances) {
    if (instances == nullptr) return;
    // The keys are freed before clear() because the map holds the only pointers to the copies; key
    // and value share one allocation, so it is freed once.
    HashMapIterator it = instances->iterator();
    while (it.hasNext()) {
        it.next();
        free(it.key());  // the value is the same text
    }
    instances->clear();
    delete instances;
}

}  // namespace qdnWebServices

// ---- the VI calls ----

namespace qdnWebServices {

SamplingRule getSamplingRule(DataSourceNode* node, ManagedObjectReference* entity) {
    TRC_ENTER("qdnWebServices::getSamplingRule");
    SamplingRule rule;
    // Without a port or performance manager the rule stays 0/0, and usable() is false, so no
    // counters are fetched.
    if (node->port == nullptr || node->perfManager == nullptr) TRC_RETURN(rule);
    std::unique_ptr<PerfProviderSummary> summary(node->port->QueryPerfProviderSummary(node->perfManager, entity));
    // A provider without current statistics, or without a positive refresh rate, also leaves the
    // rule at 0/0; the check for a rate above 0 also keeps sampleCountFor from dividing by zero.
    if (summary != nullptr && summary->currentSupported && summary->refreshRate.has_value() &&
        *summary->refreshRate > 0) {
        bool mismatch = false;
        rule.refreshRate = *summary->refreshRate;
        rule.sampleCount = sampleCountFor(node->sampleInterval, rule.refreshRate, &mismatch);
        if (mismatch)
            TRC_DETAIL("The VMWare performance sample interval does not match the current specifed sample interval.");
    }
    TRC_RETURN(rule);
}

PerfMetricId_Array* getCounterMetrics(ViApiStub* port, ManagedObjectReference* perfManager,
                                      ManagedObjectReference* entity, PerfCounterInfo_Array* counterSet) {
    TRC_ENTER("qdnWebServices::getCounterMetrics");
    if (counterSet == nullptr || counterSet->empty() || port == nullptr || perfManager == nullptr)
        TRC_RETURN(static_cast<PerfMetricId_Array*>(nullptr));
    // The result is held in a unique_ptr until the end, so a thrown call frees the ids gathered so
    // far.
    auto wanted = std::make_unique<PerfMetricId_Array>();
    try {
        // The real-time interval; the available ids do not depend on the refresh rate.
        const int intervalId = 20;
        std::unique_ptr<PerfMetricId_Array> reply(
            port->QueryAvailablePerfMetric(perfManager, entity, nullptr, nullptr, &intervalId));
        if (reply == nullptr || reply->empty())
            TRC_DETAIL("--- no performance samples returned for moRef: %s",
                       entity != nullptr && entity->value != nullptr ? entity->value : "NULL");
        if (reply != nullptr) {
            // Each available id is kept only when its counter key is among the set's counters; ids
            // of other counters are left out.
            for (PerfMetricId* id : *reply) {
                if (id == nullptr) continue;
                for (PerfCounterInfo* counter : *counterSet) {
                    if (counter == nullptr || counter->key != id->counterId) continue;
                    wanted->addCopy(id);
                    TRC_DETAIL("---- filtered target counter is: %s:%s:%d, instance: %s",
                               counter->groupInfo != nullptr && counter->groupInfo->key ? counter->groupInfo->key : "",
                               counter->nameInfo != nullptr && counter->nameInfo->key ? counter->nameInfo->key : "",
                               counter->key, id->instance != nullptr ? id->instance : "NULL");
                }
            }
        }
    } catch (const AxisException& e) {
        // A failed call is not an entity without counters: the query must fail, not show zeros.
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during getCounterMetrics: %s", e.what());
        throw;
    } catch (...) {
        TRC_ALWAYS("Exception at getCounterMetrics");
        throw;
    }
    // An entity with none of the set's counters returns null, the same as an empty or absent
    // reply.
    if (wanted->empty()) TRC_RETURN(static_cast<PerfMetricId_Array*>(nullptr));
    TRC_RETURN(wanted.release());
}

PerfEntityMetricBase_Array* getPerformanceValues(ViApiStub* port, ManagedObjectReference* perfManager,
                                                 ManagedObjectReference* entity, PerfMetricId_Array* metricIds,
                                                 int maxSample, int intervalId) {
    TRC_ENTER("qdnWebServices::getPerformanceValues");
    if (metricIds == nullptr || port == nullptr || perfManager == nullptr)
        TRC_RETURN(static_cast<PerfEntityMetricBase_Array*>(nullptr));
    PerfEntityMetricBase_Array* reply = nullptr;
    try {
        PerfQuerySpec_Array specs;
        auto* spec = new PerfQuerySpec();
        specs.addElement(spec);
        // The entity reference is copied into the spec, so the request does not share the caller's
        // reference.
        spec->entity = entity != nullptr ? new ManagedObjectReference(*entity) : nullptr;
        spec->metricId = *metricIds;
        spec->format = strdup("normal");
        spec->intervalId = intervalId;
        spec->maxSample = maxSample;
        // maxSample and intervalId are passed through unchanged; the reply is returned as the call
        // gave it, null included.
        reply = port->QueryPerf(perfManager, &specs);
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during getPerformanceValues: %s", e.what());
        throw;
    } catch (...) {
        TRC_ALWAYS("Exception at getPerformanceValues");
        throw;
    }
    TRC_RETURN(reply);
}

}  // namespace qdnWebServices

// ---- the catalogue at login ----

namespace qdnWebServices {

PerfCounterInfo_Array* getAvailableCounters(ViApiStub* port, ManagedObjectReference* propCollector,
                                            ManagedObjectReference* perfManager) {
    TRC_ENTER("qdnWebServices::getAvailableCounters");
    const char* const paths[] = {"perfCounter"};
    // Only the first returned object is read, and only its perfCounter property is used.
    std::unique_ptr<ObjectContent_Array> reply(getObjectProperties(port, propCollector, perfManager, paths, 1));
    // A session without counters would show 0 in every counter column until the next
    // login, so a read that failed fails the login instead; the next cycle retries it.
    if (reply == nullptr) throw std::runtime_error("the counter catalogue could not be read");
    PerfCounterInfo_Array* counters = nullptr;
    ObjectContent* content = reply->get(0);
    auto* catalogue = content != nullptr ? viCast<ArrayOfPerfCounterInfo>(getPropertyByName(content, "perfCounter"))
                                         : nullptr;
    if (catalogue != nullptr && !catalogue->empty()) {
        counters = new PerfCounterInfo_Array();
        // Each counter is copied because the reply is freed when this function returns; the result
        // must not point into it.
        for (const PerfCounterInfo* counter : *catalogue) counters->addCopy(counter);
    }
    TRC_RETURN(counters);
}

void loadCounterSets(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::loadCounterSets");
    // The catalogue is stored first, because the lookup map built next points into it; if the read
    // throws, none of these fields are assigned.
    node->perfCounters = getAvailableCounters(node->port, node->propCollector, node->perfManager);
    node->counterLookupMap = buildCounterLookUpMap(node->perfCounters);
    for (const CounterTable& table : counterTablesInLoadOrder)
        node->counterSets[table.counterSet] = getCounterInfo(node->counterLookupMap, table.entries, table.count);
    TRC_RETURN_VOID;
}

}  // namespace qdnWebServices
