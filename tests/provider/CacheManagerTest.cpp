// The row-set cache: the merge of discovery reports into the subnode registry, the deep
// copies and ownership of row sets, the freshness rule at its boundary and the connection
// locks. Run under AddressSanitizer, these also catch a row set or key freed twice or lost.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "tests/provider/ProviderTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's __SANITIZE_ADDRESS__ or clang's address_sanitizer feature, so heapInUse can ask
// the sanitizer's allocator, which replaces malloc.
#define QDN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QDN_ASAN 1
#endif
#endif
#ifdef QDN_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// One server as a data source reports it: subnode key, host name and state.
struct Reported {
    const char* key;
    const char* host;
    const char* state;
};

// One discovery pass of one data source; a case applies its reports in order.
struct Report {
    const char* dataSource;
    std::vector<Reported> servers;
};

// key -> {host name, state, owning data source}
using Registry = std::map<std::string, std::tuple<std::string, std::string, std::string>>;

// Copies onto the malloc heap, so the texts can be handed to SubnodeInfo; a null text stays null.
char* dup(const char* text) { return text ? strdup(text) : nullptr; }

// Builds a fresh list of SubnodeInfo with their own string copies. The tests pass it to
// setKnownSubnodes and never free it themselves.
PtrList* makeReport(const std::vector<Reported>& servers) {
    PtrList* list = new PtrList();
    for (const Reported& s : servers) list->add(new SubnodeInfo(dup(s.key), dup(s.host), dup(s.state)));
    return list;
}

// A list of rows of `columns` texts; "~" stands for a missing text.
PtrList* makeRows(int columns, const std::vector<std::vector<const char*>>& rows) {
    // Each row is a calloc'ed array of `columns` pointers, and a row must have at least that many
    // entries. The lists go to setCachedPAQData and setCachedSubnodeData without being freed here.
    PtrList* list = new PtrList();
    for (const auto& row : rows) {
        char** texts = static_cast<char**>(calloc(columns, sizeof(char*)));
        for (int i = 0; i < columns; i++) texts[i] = strcmp(row[i], "~") == 0 ? nullptr : strdup(row[i]);
        list->add(texts);
    }
    return list;
}

// Turns a row set back into strings, writing "~" for a null cell; a null row set, or one with null
// rows, gives an empty vector.
std::vector<std::vector<std::string>> rowsOf(const PAQData* data) {
    std::vector<std::vector<std::string>> result;
    if (data == nullptr || data->rows == nullptr) return result;
    for (int i = 0; i < data->rows->size(); i++) {
        char** row = static_cast<char**>(data->rows->get(i));
        std::vector<std::string> texts;
        for (int c = 0; c < data->columnCount; c++) texts.push_back(row[c] ? row[c] : "~");
        result.push_back(texts);
    }
    return result;
}

class CacheManagerTest : public ::testing::Test {
protected:
    // Two data source names and a 180-second timeout. The names are string literals, cast to fit
    // the list's element type. Calling SetUp again replaces the unique_ptr, deleting the previous
    // cache and its registry.
    void SetUp() override {
        PtrList* names = new PtrList();
        names->add(const_cast<char*>("dsA"));
        names->add(const_cast<char*>("dsB"));
        cache = std::make_unique<CacheManager>(names, 180);
    }

    // Snapshot of the registry as key -> {host, state, owner}. getKnownSubnodes returns a list
    // whose entries and list this function deletes after reading.
    Registry registry() {
        Registry result;
        PtrList* known = cache->getKnownSubnodes();
        for (int i = 0; i < known->size(); i++) {
            SubnodeInfo* info = static_cast<SubnodeInfo*>(known->get(i));
            const char* owner = cache->getDataSourceForSubnode(info->subnodeKey);
            result[info->subnodeKey] = {info->subnodeHostname ? info->subnodeHostname : "~",
                                        info->subnodeState ? info->subnodeState : "~", owner ? owner : "~"};
            delete info;
        }
        delete known;
        return result;
    }

    std::unique_ptr<CacheManager> cache;
};

// A server keeps its first host name while it stays with its data source, but takes the reporter's
// name when it moves to another one (esx1.b). A server missing from its own data source's report
// becomes Unknown and keeps its entry. A re-pointed server is no longer touched by its old owner.
// Within one report the later record of a key wins.
TEST_F(CacheManagerTest, MergesDiscoveryReportsIntoTheRegistry) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        Registry expected;
    };
    const Case cases[] = {
        {"new servers",
         {{"dsA", {{"i-esx1", "esx1", "connected"}, {"i-esx2", "esx2", "disconnected"}}}},
         {{"i-esx1", {"esx1", "connected", "dsA"}}, {"i-esx2", {"esx2", "disconnected", "dsA"}}}},
        {"updated state keeps the first host name",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}}, {"dsA", {{"i-esx1", "esx1.renamed", "notResponding"}}}},
         {{"i-esx1", {"esx1", "notResponding", "dsA"}}}},
        {"missing server becomes Unknown and stays",
         {{"dsA", {{"i-esx1", "esx1", "connected"}, {"i-esx2", "esx2", "connected"}}},
          {"dsA", {{"i-esx2", "esx2", "connected"}}}},
         {{"i-esx1", {"esx1", "Unknown", "dsA"}}, {"i-esx2", {"esx2", "connected", "dsA"}}}},
        {"empty report sets every server of its data source Unknown, no other",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}}, {"dsB", {{"i-esx9", "esx9", "connected"}}}, {"dsA", {}}},
         {{"i-esx1", {"esx1", "Unknown", "dsA"}}, {"i-esx9", {"esx9", "connected", "dsB"}}}},
        {"missing server comes back with its new state",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}}, {"dsA", {}}, {"dsA", {{"i-esx1", "esx1", "maintenance"}}}},
         {{"i-esx1", {"esx1", "maintenance", "dsA"}}}},
        {"server re-pointed to the data source that reported it last",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}}, {"dsB", {{"i-esx1", "esx1.b", "disconnected"}}}},
         {{"i-esx1", {"esx1.b", "disconnected", "dsB"}}}},
        {"re-pointed server is no longer set Unknown by its old data source",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}}, {"dsB", {{"i-esx1", "esx1", "connected"}}}, {"dsA", {}}},
         {{"i-esx1", {"esx1", "connected", "dsB"}}}},
        {"duplicate key within one report: the later record wins",
         {{"dsA", {{"i-esx1", "esx1.a", "connected"}, {"i-esx1", "esx1.b", "disconnected"}}}},
         {{"i-esx1", {"esx1.b", "disconnected", "dsA"}}}},
        {"duplicate key of a known server within one report",
         {{"dsA", {{"i-esx1", "esx1", "connected"}}},
          {"dsA", {{"i-esx1", "esx1", "disconnected"}, {"i-esx1", "esx1", "maintenance"}}}},
         {{"i-esx1", {"esx1", "maintenance", "dsA"}}}},
        {"unknown data source registers nothing", {{"dsZ", {{"i-esx1", "esx1", "connected"}}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache per case, so registries of earlier cases do not carry over.
        SetUp();
        for (const Report& r : c.reports) cache->setKnownSubnodes(r.dataSource, makeReport(r.servers));
        EXPECT_EQ(registry(), c.expected);
    }
}

TEST_F(CacheManagerTest, UnknownDataSourceReportIsTracedAndFreed) {
    // TraceRecorder captures trace messages written while it exists, so the refusal can be seen in
    // the trace.
    qdntest::TraceRecorder trace;
    cache->setKnownSubnodes("dsZ", makeReport({{"i-esx1", "esx1", "connected"}}));
    EXPECT_TRUE(trace.contains("Attempted to set known subnodes for an unknown data source dsZ. Returning"));
}

// getCachedPAQData returns a deep copy the caller owns, here held in a unique_ptr, and
// setCachedPAQData takes ownership of what it is given. Storing stamps the row set with a nonzero
// time.
TEST_F(CacheManagerTest, DataSourceRowSetsAreCopiedOutAndTakenIn) {
    EXPECT_EQ(cache->getCachedPAQData("dsA", "Clusters"), nullptr);
    cache->setCachedPAQData("dsA", "Clusters", new PAQData(2, makeRows(2, {{"c1", "~"}, {"c2", "x"}})));

    std::unique_ptr<PAQData> first(cache->getCachedPAQData("dsA", "Clusters"));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->timestamp, 0);
    EXPECT_EQ(first->columnCount, 2);
    EXPECT_EQ(rowsOf(first.get()), (std::vector<std::vector<std::string>>{{"c1", "~"}, {"c2", "x"}}));

    // The copy is the caller's: changing it leaves the cache alone.
    free(static_cast<char**>(first->rows->get(0))[0]);
    static_cast<char**>(first->rows->get(0))[0] = strdup("changed");
    std::unique_ptr<PAQData> second(cache->getCachedPAQData("dsA", "Clusters"));
    EXPECT_EQ(rowsOf(second.get())[0][0], "c1");

    // A later store replaces the row set; other data sources and groups are apart.
    cache->setCachedPAQData("dsA", "Clusters", new PAQData(2, makeRows(2, {{"c3", "y"}})));
    std::unique_ptr<PAQData> third(cache->getCachedPAQData("dsA", "Clusters"));
    EXPECT_EQ(rowsOf(third.get()), (std::vector<std::vector<std::string>>{{"c3", "y"}}));
    EXPECT_EQ(cache->getCachedPAQData("dsB", "Clusters"), nullptr);
    EXPECT_EQ(cache->getCachedPAQData("dsA", "Clustered_Servers"), nullptr);

    // Rows without a list are kept as such.
    cache->setCachedPAQData("dsB", "Clusters", new PAQData(35, nullptr));
    std::unique_ptr<PAQData> empty(cache->getCachedPAQData("dsB", "Clusters"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->rows, nullptr);

    // Removal makes the next lookup of the same source and group return null.
    cache->removeCachedPAQData("dsA", "Clusters");
    EXPECT_EQ(cache->getCachedPAQData("dsA", "Clusters"), nullptr);
}

// Each store here is refused: an unknown data source, a null group, an unregistered subnode or a
// null key. Under AddressSanitizer, a refused object that was not freed shows up as a leak.
TEST_F(CacheManagerTest, RefusedStoresDeleteWhatTheyWereGiven) {
    qdntest::TraceRecorder trace;
    cache->setCachedPAQData("dsZ", "Clusters", new PAQData(1, makeRows(1, {{"a"}})));
    cache->setCachedPAQData("dsA", nullptr, new PAQData(1, makeRows(1, {{"a"}})));
    cache->setCachedSubnodeData("i-none", "Server", new SubnodeData(strdup("i-none"), 1, makeRows(1, {{"a"}})));
    cache->setCachedSubnodeData(nullptr, "Server", new SubnodeData(strdup("k"), 1, makeRows(1, {{"a"}})));
    EXPECT_TRUE(trace.contains("Attempted to set cached data for an unknown data source dsZ. Returning"));
    // Only the start of this message is matched, since the rest carries the null argument's text.
    EXPECT_TRUE(trace.contains("Attempted to set cache with dataSource="));
    EXPECT_TRUE(trace.contains("Attempted to set cache for unknown subnode i-none. Returning"));
    EXPECT_TRUE(trace.contains("Attempted to set cache with subnode="));
    EXPECT_EQ(cache->getCachedPAQData("dsZ", "Clusters"), nullptr);
}

// Subnode row sets are kept under the data source that owns the subnode. When the subnode is
// re-pointed, rows stored under the old owner are no longer reached. Moving it back gives an empty
// entry there again.
TEST_F(CacheManagerTest, SubnodeRowSetsFollowTheRegistry) {
    qdntest::TraceRecorder trace;
    EXPECT_EQ(cache->getCachedSubnodeData("i-esx1", "Server"), nullptr);
    // Lookups for an unregistered subnode and for a missing group both return null, each with its
    // own trace message.
    EXPECT_TRUE(trace.contains("Cached data requested for unknown subnode i-esx1. Returning NULL"));

    cache->setKnownSubnodes("dsA", makeReport({{"i-esx1", "esx1", "connected"}}));
    EXPECT_EQ(cache->getCachedSubnodeData("i-esx1", "Server"), nullptr);
    EXPECT_TRUE(trace.contains("Subnode i-esx1 has no cached data for attribute group Server. Returning NULL"));

    cache->setCachedSubnodeData("i-esx1", "Server", new SubnodeData(strdup("i-esx1"), 1, makeRows(1, {{"r1"}})));
    std::unique_ptr<SubnodeData> rows(cache->getCachedSubnodeData("i-esx1", "Server"));
    ASSERT_NE(rows, nullptr);
    EXPECT_STREQ(rows->subnodeKey, "i-esx1");
    EXPECT_EQ(rowsOf(rows.get()), (std::vector<std::vector<std::string>>{{"r1"}}));

    // Re-pointed to dsB: dsA's rows are no longer reached, and dsB has none yet.
    cache->setKnownSubnodes("dsB", makeReport({{"i-esx1", "esx1", "connected"}}));
    EXPECT_EQ(cache->getCachedSubnodeData("i-esx1", "Server"), nullptr);
    cache->setCachedSubnodeData("i-esx1", "Server", new SubnodeData(strdup("i-esx1"), 1, makeRows(1, {{"b1"}})));
    // Back to dsA: a new, empty entry there, not the old rows.
    cache->setKnownSubnodes("dsA", makeReport({{"i-esx1", "esx1", "connected"}}));
    EXPECT_EQ(cache->getCachedSubnodeData("i-esx1", "Server"), nullptr);
    EXPECT_STREQ(cache->getDataSourceForSubnode("i-esx1"), "dsA");
    EXPECT_STREQ(cache->getHostnameForSubnode("i-esx1"), "esx1");

    cache->setCachedSubnodeData("i-esx1", "Server", new SubnodeData(strdup("i-esx1"), 1, makeRows(1, {{"a2"}})));
    cache->removeCachedSubnodeData("i-esx1", "Server");
    EXPECT_EQ(cache->getCachedSubnodeData("i-esx1", "Server"), nullptr);
}

// The data source name returned before a re-point must still be readable after it; under
// AddressSanitizer, a freed name makes the STREQ read fail.
TEST_F(CacheManagerTest, NamesHandedOutStayValidAfterARepoint) {
    cache->setKnownSubnodes("dsA", makeReport({{"i-esx1", "esx1", "connected"}}));
    const char* owner = cache->getDataSourceForSubnode("i-esx1");
    cache->setKnownSubnodes("dsB", makeReport({{"i-esx1", "esx1", "connected"}}));
    EXPECT_STREQ(owner, "dsA");  // read after the re-point: still allocated
    EXPECT_STREQ(cache->getDataSourceForSubnode("i-esx1"), "dsB");
    EXPECT_EQ(cache->getDataSourceForSubnode("i-none"), nullptr);
}

// Bytes the process holds on its heap, from whichever allocator serves it.
long long heapInUse() {
#ifdef QDN_ASAN
    // The sanitizer's own count of live bytes, since mallinfo2 does not see the sanitizer's
    // allocator.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    // glibc's count of bytes in use in allocated chunks.
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// A VirtualCenter and one of its hosts both configured report the same server on every
// discovery pass, so it changes owner twice a pass; a day of passes must not add up.
TEST_F(CacheManagerTest, ServerSharedByTwoDataSourcesTakesNoMemoryPerPass) {
    // One pass moves i-esx1 from dsA to dsB and back again on the next pass, so each pass makes
    // two re-points.
    auto pass = [this] {
        cache->setKnownSubnodes("dsA", makeReport({{"i-esx1", "esx1.example.com", "connected"}}));
        cache->setKnownSubnodes("dsB", makeReport({{"i-esx1", "esx1.example.com", "connected"}}));
    };
    // Warm-up passes let tables reach their final size, so later growth comes from the passes
    // only.
    for (int i = 0; i < 10; i++) pass();  // the tables reach their size
    const long long before = heapInUse();
    const int passes = 1000;
    for (int i = 0; i < passes; i++) pass();
    const long long grown = heapInUse() - before;
    // Two replaced entries of several hundred bytes each per pass would be hundreds of KB.
    EXPECT_LT(grown, 16 * 1024) << grown / passes << " bytes per pass";
    EXPECT_STREQ(cache->getDataSourceForSubnode("i-esx1"), "dsB");
    EXPECT_EQ(registry().size(), 1u);
}

// Age is now minus the stored timestamp, and a row set is fresh while age <= timeout: 180 with 180
// is fresh, 181 is not. A timeout of 0 accepts only age 0. A negative age, a time before the
// stamp, counts as fresh. A null row set is never fresh.
TEST(FreshnessTest, AgeEqualToTheTimeoutIsStillFresh) {
    struct Case {
        int timeout;
        long age;
        bool fresh;
    };
    const Case cases[] = {
        {180, 0, true}, {180, 179, true}, {180, 180, true}, {180, 181, false},
        {0, 0, true},   {0, 1, false},    {20, -3, true},
    };
    const time_t stored = 1700000000;
    PAQData rows(1, nullptr);
    rows.timestamp = stored;
    for (const Case& c : cases) {
        EXPECT_EQ(isFreshRowSet(&rows, c.timeout, stored + c.age), c.fresh)
            << "timeout " << c.timeout << " age " << c.age;
    }
    EXPECT_FALSE(isFreshRowSet(nullptr, 180, stored));
}

TEST_F(CacheManagerTest, TimeoutIsNeverNegative) {
    EXPECT_EQ(cache->getTimeout(), 180);
    // Negative timeouts are clamped to 0.
    cache->setTimeout(-5);
    EXPECT_EQ(cache->getTimeout(), 0);
    cache->setTimeout(30);
    EXPECT_EQ(cache->getTimeout(), 30);
}

// Connection locks exist only for configured data source names: acquiring and releasing an unknown
// one does nothing. ConnectionLock acquires in its constructor unless passed false, and reports in
// held() whether it holds the lock. Its destructor releases only a lock it holds, so a lock
// released and acquired again is released once.
TEST_F(CacheManagerTest, ConnectionLocksOfKnownNamesOnly) {
    cache->acquireConnectionLock("dsZ");  // unknown: nothing taken, nothing to release
    cache->releaseConnectionLock("dsZ");
    {
        ConnectionLock lock(cache.get(), "dsA");
        EXPECT_TRUE(lock.held());
        lock.release();
        EXPECT_FALSE(lock.held());
        lock.acquire();
        EXPECT_TRUE(lock.held());
    }  // released once, by the destructor
    ConnectionLock later(cache.get(), "dsA", false);
    EXPECT_FALSE(later.held());
    later.acquire();  // would block had the guard above not released it
    EXPECT_TRUE(later.held());
}

// Duplicate names in the list collapse into one data source entry, 2 instead of 3, and a negative
// timeout is stored as 0. The store into the repeated name dsA still works.
TEST(CacheManagerConstructionTest, RepeatedNamesShareOneEntry) {
    PtrList* names = new PtrList();
    for (const char* name : {"dsA", "dsB", "dsA"}) names->add(const_cast<char*>(name));
    CacheManager cache(names, -1);
    EXPECT_EQ(cache.dataSourceTable->count, 2);
    EXPECT_EQ(cache.getTimeout(), 0);
    cache.setCachedPAQData("dsA", "Clusters", new PAQData(1, makeRows(1, {{"x"}})));
    std::unique_ptr<PAQData> rows(cache.getCachedPAQData("dsA", "Clusters"));
    EXPECT_NE(rows, nullptr);
}

}  // namespace
