// The counter arithmetic, the lookup map and counter sets, and the choice of series that
// gives a column its value.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/ViTypes.h"

namespace {

PerfCounterInfo* makeCounter(int key, const char* group, const char* name, const char* rollup) {
    auto* counter = new PerfCounterInfo();
    counter->key = key;
    counter->groupInfo = new ElementDescription();
    counter->groupInfo->key = strdup(group);
    counter->nameInfo = new ElementDescription();
    counter->nameInfo->key = strdup(name);
    counter->rollupType = strdup(rollup);
    return counter;
}

// A catalogue like a data source's: cpu usage 2, mem usage 24, uptime 100, net received 50.
std::unique_ptr<PerfCounterInfo_Array> makeCatalogue() {
    auto catalogue = std::make_unique<PerfCounterInfo_Array>();
    catalogue->addElement(makeCounter(2, "cpu", "usage", "average"));
    catalogue->addElement(makeCounter(24, "mem", "usage", "average"));
    catalogue->addElement(makeCounter(100, "sys", "uptime", "latest"));
    catalogue->addElement(makeCounter(50, "net", "received", "average"));
    // The fifth counter, cpu ready with key 60, is the only summation counter; the "summation is
    // not divided" sample case uses it.
    catalogue->addElement(makeCounter(60, "cpu", "ready", "summation"));
    return catalogue;
}

PerfMetricId* makeId(int counterId, const char* instance) {
    auto* id = new PerfMetricId();
    id->counterId = counterId;
    id->instance = instance != nullptr ? strdup(instance) : nullptr;
    return id;
}

// One integer series of a reply, matched to a counter by its id and instance.
struct Series {
    int counterId;
    const char* instance;
    std::vector<int64_t> values;  // oldest first
};

// Puts every series in a single PerfEntityMetric, so the reply always has exactly one entity; each
// value is a separately allocated int64_t.
std::unique_ptr<PerfEntityMetricBase_Array> makeReply(const std::vector<Series>& series) {
    auto* metric = new PerfEntityMetric();
    for (const Series& s : series) {
        auto* intSeries = new PerfMetricIntSeries();
        intSeries->id = makeId(s.counterId, s.instance);
        for (int64_t v : s.values) intSeries->value.addElement(new int64_t(v));
        metric->value.addElement(intSeries);
    }
    auto reply = std::make_unique<PerfEntityMetricBase_Array>();
    reply->addElement(metric);
    return reply;
}

// Makes the ids in the same order as the series, so they line up with makeReply's series.
std::unique_ptr<PerfMetricId_Array> idsOf(const std::vector<Series>& series) {
    auto ids = std::make_unique<PerfMetricId_Array>();
    for (const Series& s : series) ids->addElement(makeId(s.counterId, s.instance));
    return ids;
}

// Builds the raw value array that reduceSeries reads.
std::unique_ptr<xsd__long_Array> valuesOf(const std::vector<int64_t>& values) {
    auto array = std::make_unique<xsd__long_Array>();
    for (int64_t v : values) array->addElement(new int64_t(v));
    return array;
}

}  // namespace

// The count is minutes * 60 / refreshRate, truncated and at least 1. A mismatch is reported when
// the division leaves a remainder or the count is raised to 1. For example, 1 min at 7 s gives 60
// / 7 = 8 with 4 left over, so a mismatch; INT_MAX minutes at 1 s overflows int and is held to
// INT_MAX.
TEST(SampleCount, WholeSamplesOfTheIntervalAtLeastOne) {
    struct Case {
        int minutes, refreshRate, count;
        bool mismatch;
    } cases[] = {
        {5, 20, 15, false},
        {1, 300, 1, true},     // fewer than one sample: one
        {1, 7, 8, true},       // 60 / 7 truncates
        {10, 300, 2, false},
        {INT_MAX, 1, INT_MAX, false},  // the product needs 64 bits; the count is held to int
    };
    for (const Case& c : cases) {
        // Starts from the opposite of the expected flag, so each case shows that the function
        // writes it and does not just leave it unchanged.
        bool mismatch = !c.mismatch;
        EXPECT_EQ(qdnWebServices::sampleCountFor(c.minutes, c.refreshRate, &mismatch), c.count)
            << c.minutes << " min at " << c.refreshRate << " s";
        EXPECT_EQ(mismatch, c.mismatch) << c.minutes << " min at " << c.refreshRate << " s";
    }
}

// Traced examples: Average over the last 3 of {100, 10, 20, 30} gives 60 / 3 = 20, and {1, 1, 2}
// gives 4 / 3 = 1. Summation of the last 2 of {5, 6, 7} gives 13. Fewer values than S gives
// nothing. A negative sum gives -1. Latest ignores S and takes the last value. Only the low 32
// bits are summed, so 5 + 3 = 8.
TEST(ReduceSeries, ArithmeticOfEachRollup) {
    struct Case {
        const char* what;
        std::vector<int64_t> values;  // oldest first
        CounterRollup rollup;
        int sampleCount;
        bool gives;
        int32_t result;
    } cases[] = {
        {"average of the last S", {100, 10, 20, 30}, CounterRollup::Average, 3, true, 20},
        {"average truncates", {1, 1, 2}, CounterRollup::Average, 3, true, 1},
        {"summation is not divided", {5, 6, 7}, CounterRollup::Summation, 2, true, 13},
        {"too few samples go on", {5, 6}, CounterRollup::Summation, 3, false, 0},
        {"zero sum is 0, not divided", {0, 0, 0}, CounterRollup::Average, 3, true, 0},
        {"negative sum is -1", {-5, 2}, CounterRollup::Average, 2, true, -1},
        {"latest takes the newest (last) value", {7, 8, 9}, CounterRollup::Latest, 15, true, 9},
        {"latest of a negative value stays signed", {-3}, CounterRollup::Latest, 1, true, -3},
        {"latest without values goes on", {}, CounterRollup::Latest, 1, false, 0},
        {"low 32 bits of each value", {0x100000005LL, 0x200000003LL}, CounterRollup::Summation, 2, true, 8},
        // 2^31 - 1 plus 1 wraps to INT_MIN: negative, so no value.
        {"the sum wraps at 32 bits", {INT_MAX, 1}, CounterRollup::Summation, 2, true, -1},
        // Wrapping twice comes back positive: 3 * (2^31 - 1) wraps to 2^31 - 3.
        {"a twice-wrapped sum is positive", {INT_MAX, INT_MAX, INT_MAX}, CounterRollup::Summation, 3, true,
         INT_MAX - 2},
        {"no sample count", {1, 2}, CounterRollup::Average, 0, false, 0},
    };
    for (const Case& c : cases) {
        auto values = valuesOf(c.values);
        // Preset to a value that no case expects; the result is checked only when a value is
        // given.
        int32_t result = 12345;
        const bool gives = qdnWebServices::reduceSeries(values.get(), c.rollup, c.sampleCount, &result);
        EXPECT_EQ(gives, c.gives) << c.what;
        if (c.gives) {
            EXPECT_EQ(result, c.result) << c.what;
        }
    }
}

// The null element inside the window of 3 counts as zero, so the sum is 4 + 0 + 6 = 10.
TEST(ReduceSeries, AbsentValueInTheWindowCountsAsZero) {
    xsd__long_Array values;
    values.addElement(new int64_t(4));
    values.addElement(nullptr);
    values.addElement(new int64_t(6));
    int32_t result = 0;
    ASSERT_TRUE(qdnWebServices::reduceSeries(&values, CounterRollup::Summation, 3, &result));
    EXPECT_EQ(result, 10);
}

// The duplicate "cpu:usage:average" with key 999 does not replace key 2, so the map holds the five
// distinct keys. Lookup is case-sensitive, a null map finds nothing, and an empty or null
// catalogue gives a null map rather than an empty one.
TEST(CounterLookupMap, KeysAndFirstCounterWins) {
    auto catalogue = makeCatalogue();
    catalogue->addElement(makeCounter(999, "cpu", "usage", "average"));  // a duplicate key
    std::unique_ptr<CounterLookupMap> map(qdnWebServices::buildCounterLookUpMap(catalogue.get()));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 5u);
    ASSERT_NE(map->count("cpu:usage:average"), 0u);
    EXPECT_EQ(map->at("cpu:usage:average")->key, 2);
    EXPECT_EQ(qdnWebServices::findCounter(map.get(), "sys", "uptime", "latest")->key, 100);
    EXPECT_EQ(qdnWebServices::findCounter(map.get(), "CPU", "usage", "average"), nullptr);
    EXPECT_EQ(qdnWebServices::findCounter(nullptr, "cpu", "usage", "average"), nullptr);

    PerfCounterInfo_Array empty;
    EXPECT_EQ(qdnWebServices::buildCounterLookUpMap(&empty), nullptr);
    EXPECT_EQ(qdnWebServices::buildCounterLookUpMap(nullptr), nullptr);
}

// getCounterInfo takes a table and its length and returns copies of the counters found, in table
// order, leaving out absent ones; a table with none present, or a null map, gives null.
TEST(CounterSets, TableOrderAndMissingCountersLeftOut) {
    auto catalogue = makeCatalogue();
    std::unique_ptr<CounterLookupMap> map(qdnWebServices::buildCounterLookUpMap(catalogue.get()));

    // serverCounters: cpu.usage, mem.usage, sys.uptime, all present, in table order.
    std::unique_ptr<PerfCounterInfo_Array> server(qdnWebServices::getCounterInfo(map.get(), serverCounters, 3));
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->size(), 3);
    EXPECT_EQ((*server)[0]->key, 2);
    EXPECT_EQ((*server)[1]->key, 24);
    EXPECT_EQ((*server)[2]->key, 100);
    // The pointer differs from the catalogue's element, so the copy can be freed on its own.
    EXPECT_NE((*server)[0], (*catalogue)[0]);  // copies, not the catalogue's own

    // vmNetCounters: only net.received exists.
    std::unique_ptr<PerfCounterInfo_Array> vmNet(qdnWebServices::getCounterInfo(map.get(), vmNetCounters, 4));
    ASSERT_NE(vmNet, nullptr);
    ASSERT_EQ(vmNet->size(), 1);
    EXPECT_EQ((*vmNet)[0]->key, 50);

    // serverDiskCounters: none exists.
    EXPECT_EQ(qdnWebServices::getCounterInfo(map.get(), serverDiskCounters, 4), nullptr);
    EXPECT_EQ(qdnWebServices::getCounterInfo(nullptr, serverCounters, 3), nullptr);
}

// counterTablesInLoadOrder names each of the DATASOURCE_COUNTER_SETS sets once, starting at set 4
// and wrapping round to 0-3, each with its table's length.
TEST(CounterTables, EverySetIsLoadedOnceInLoginOrder) {
    const int expectedOrder[] = {4, 5, 6, 7, 8, 0, 1, 2, 3};
    const int expectedCounts[] = {3, 1, 4, 3, 5, 4, 2, 3, 4};
    for (int i = 0; i < DATASOURCE_COUNTER_SETS; i++) {
        EXPECT_EQ(counterTablesInLoadOrder[i].counterSet, expectedOrder[i]);
        EXPECT_EQ(counterTablesInLoadOrder[i].count, expectedCounts[i]);
    }
    // Spot checks of two table entries.
    EXPECT_STREQ(serverNetCounters[3].name, "packetsTx");
    EXPECT_STREQ(vmCounters[1].rollupType, "latest");
}

// getPerformanceSample finds the counter's key in the map and picks the series whose id matches
// it. With a null instance it takes the aggregate ("") if present, even when the aggregate is too
// short; otherwise it takes the first instance with enough values. It reduces that series by the
// counter's rollup and returns -1 when there is no value. Example: the last 3 of {900, 100, 200,
// 300} give 600 / 3 = 200.
TEST(PerformanceSample, ChoiceOfSeries) {
    auto catalogue = makeCatalogue();
    std::unique_ptr<CounterLookupMap> map(qdnWebServices::buildCounterLookUpMap(catalogue.get()));
    const CounterSpec cpuUsage{"cpu", "usage", "average"};
    const CounterSpec uptime{"sys", "uptime", "latest"};
    const CounterSpec ready{"cpu", "ready", "summation"};
    const CounterSpec diskRead{"disk", "read", "average"};  // not in the catalogue

    struct Case {
        const char* what;
        std::vector<Series> reply;
        CounterSpec counter;
        const char* instance;
        int sampleCount;
        int32_t expected;
    } cases[] = {
        {"average of the newest S, oldest first", {{2, "", {900, 100, 200, 300}}}, cpuUsage, nullptr, 3, 200},
        {"latest takes the last value", {{100, "", {10, 20, 30}}}, uptime, nullptr, 15, 30},
        {"too few samples", {{2, "", {100, 200}}}, cpuUsage, nullptr, 3, -1},
        {"a counter the data source lacks", {{2, "", {1, 2, 3}}}, diskRead, nullptr, 3, -1},
        {"no series of the counter", {{24, "", {1, 2, 3}}}, cpuUsage, nullptr, 3, -1},
        {"the aggregate wins over an earlier instance", {{2, "0", {9, 9, 9}}, {2, "", {1, 2, 3}}}, cpuUsage, nullptr,
         3, 2},
        {"a short aggregate is no value, not another instance",
         {{2, "0", {9, 9, 9}}, {2, "", {1}}}, cpuUsage, nullptr, 3, -1},
        {"without an aggregate the first usable instance", {{2, "0", {3}}, {2, "1", {4, 4, 4}}}, cpuUsage, nullptr, 3,
         4},
        {"a named instance", {{2, "", {1, 1, 1}}, {2, "vmnic1", {6, 6, 6}}}, cpuUsage, "vmnic1", 3, 6},
        {"series matched by their own ids, in any order", {{24, "", {5, 5, 5}}, {2, "", {7, 7, 7}}}, cpuUsage,
         nullptr, 3, 7},
        {"summation is not divided", {{60, "", {1, 2, 3, 4}}}, ready, nullptr, 2, 7},
        {"zero sample count", {{2, "", {1, 2, 3}}}, cpuUsage, nullptr, 0, -1},
    };
    // The ids are built from the same series list, in the same order as the reply.
    for (const Case& c : cases) {
        auto reply = makeReply(c.reply);
        auto ids = idsOf(c.reply);
        EXPECT_EQ(qdnWebServices::getPerformanceSample(map.get(), ids.get(), reply.get(), c.counter, c.instance,
                                                       c.sampleCount),
                  c.expected)
            << c.what;
    }
}

// A null id list, a null reply, an empty id list or a null map each give -1; the last call shows
// that valid inputs give (1 + 2 + 3) / 3 = 2.
TEST(PerformanceSample, MissingInputsGiveNoValue) {
    auto catalogue = makeCatalogue();
    std::unique_ptr<CounterLookupMap> map(qdnWebServices::buildCounterLookUpMap(catalogue.get()));
    std::vector<Series> series{{2, "", {1, 2, 3}}};
    auto reply = makeReply(series);
    auto ids = idsOf(series);
    PerfMetricId_Array noIds;
    const CounterSpec cpuUsage{"cpu", "usage", "average"};
    EXPECT_EQ(qdnWebServices::getPerformanceSample(map.get(), nullptr, reply.get(), cpuUsage, nullptr, 3), -1);
    EXPECT_EQ(qdnWebServices::getPerformanceSample(map.get(), ids.get(), nullptr, cpuUsage, nullptr, 3), -1);
    EXPECT_EQ(qdnWebServices::getPerformanceSample(map.get(), &noIds, reply.get(), cpuUsage, nullptr, 3), -1);
    EXPECT_EQ(qdnWebServices::getPerformanceSample(nullptr, ids.get(), reply.get(), cpuUsage, nullptr, 3), -1);
    EXPECT_EQ(qdnWebServices::getPerformanceSample(map.get(), ids.get(), reply.get(), cpuUsage, nullptr, 3), 2);
}

TEST(MetricInstanceNames, NamedInstancesOfTheCounterOnce) {
    auto catalogue = makeCatalogue();
    std::unique_ptr<CounterLookupMap> map(qdnWebServices::buildCounterLookUpMap(catalogue.get()));
    PerfMetricId_Array ids;
    ids.addElement(makeId(50, ""));
    ids.addElement(makeId(50, "vmnic0"));
    ids.addElement(makeId(50, "vmnic1"));
    ids.addElement(makeId(50, "vmnic0"));
    ids.addElement(makeId(2, "cpu0"));
    ids.addElement(makeId(50, nullptr));

    HashMap* names = qdnWebServices::getMetricInstanceNames(map.get(), "net", "received", "average", &ids);
    ASSERT_NE(names, nullptr);
    std::set<std::string> found;
    HashMapIterator it = names->iterator();
    while (it.hasNext()) {
        it.next();
        EXPECT_EQ(static_cast<void*>(it.key()), it.value());
        found.insert(it.key());
    }
    EXPECT_EQ(found, (std::set<std::string>{"vmnic0", "vmnic1"}));
    // Released through freeInstanceNames, whether the map is full or empty.
    qdnWebServices::freeInstanceNames(names);

    // A counter missing from the catalogue gives an empty map, not null.
    HashMap* none = qdnWebServices::getMetricInstanceNames(map.get(), "disk", "read", "average", &ids);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    qdnWebServices::freeInstanceNames(none);

    PerfMetricId_Array empty;
    // An empty or null id list gives null instead of an empty map.
    EXPECT_EQ(qdnWebServices::getMetricInstanceNames(map.get(), "net", "received", "average", &empty), nullptr);
    EXPECT_EQ(qdnWebServices::getMetricInstanceNames(map.get(), "net", "received", "average", nullptr), nullptr);
}
