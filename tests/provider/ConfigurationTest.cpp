// Configuration from the environment: which data sources are kept, what their records
// hold, and the number rules with their fallbacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/ConfigNumber.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "tests/provider/ProviderTestSupport.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Each test sets variables through env, calls qdnviclient::init_from_environment, and checks what
// comes back: the PtrList of DataSourceNode records, the traces, or the numbers it set. SetUp
// clears the count, the two number variables and the four variables of sources 1 to 4. The
// table-driven test calls SetUp again before every case because one fixture runs many cases. The
// fixture owns list: deleteList frees each record and then the list, and resets the pointer, so it
// can run after each case and again in TearDown without freeing twice.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"QDN_DATASOURCE_COUNT", "QDN_SAMPLE_INTERVAL", "QDN_REPORT_COLLECTION_TIMEOUT"})
            env.unset(name);
        for (int n = 1; n <= 4; n++)
            for (const char* prefix : {"QDN_DATASOURCE_HOST_", "QDN_USE_SSL_", "QDN_DATASOURCE_ADMINID_",
                                       "QDN_DATASOURCE_ADMINID_PWD_"})
                env.unset(prefix + std::to_string(n));
    }
    void TearDown() override { deleteList(); }

    // A complete source n with the host "vc<n>.lab".
    void setSource(int n, const std::string& ssl = "No") {
        env.set("QDN_DATASOURCE_HOST_" + std::to_string(n), "vc" + std::to_string(n) + ".lab");
        // ssl defaults to "No", which the record test shows gives useSSL 0.
        env.set("QDN_USE_SSL_" + std::to_string(n), ssl);
        env.set("QDN_DATASOURCE_ADMINID_" + std::to_string(n), "admin" + std::to_string(n));
        env.set("QDN_DATASOURCE_ADMINID_PWD_" + std::to_string(n), "secret" + std::to_string(n));
    }
    void apply(const Env& vars) {
        for (auto& [name, value] : vars) env.set(name, value);
    }
    // A null list yields an empty vector, so a case expecting no hosts compares equal either way;
    // the case loop separately requires the list itself to be null.
    std::vector<std::string> hosts() {
        std::vector<std::string> result;
        if (list == nullptr) return result;
        for (int i = 0; i < list->size(); i++) result.push_back(node(i)->host);
        return result;
    }
    DataSourceNode* node(int i) { return static_cast<DataSourceNode*>(list->get(i)); }
    // Records are freed one by one before the list because the list holds them only as untyped
    // pointers.
    void deleteList() {
        if (list == nullptr) return;
        for (int i = 0; i < list->size(); i++) delete node(i);
        delete list;
        list = nullptr;
    }

    qdntest::ScopedEnvironment env;
    PtrList* list = nullptr;
};

// Which sources survive, and what is traced on the way.
TEST_F(ConfigurationTest, KeepsTheCompleteSourcesInOrder) {
    struct Case {
        const char* name;
        int sources;             // sources 1..n are set complete first
        Env env;                 // then these are set
        // Removed after the sources and env are applied, to make one source incomplete.
        std::vector<std::string> unset;
        std::vector<std::string> hosts;
        std::vector<std::string> traces;  // each expected exactly once
    };
    const std::string none = "No datasources were found in the environment.  Terminating.";
    // Count 2 with three sources set reads only sources 1 and 2. An incomplete source is skipped
    // with one trace per missing variable, while later complete ones are kept. A count that is
    // unset, zero, negative or not a number gives the none trace and no list, and so does a count
    // whose every source is incomplete.
    const Case cases[] = {
        {"count unset", 2, {}, {}, {}, {none}},
        {"count 0", 2, {{"QDN_DATASOURCE_COUNT", "0"}}, {}, {}, {none}},
        {"count negative", 2, {{"QDN_DATASOURCE_COUNT", "-3"}}, {}, {}, {none}},
        {"count not a number", 2, {{"QDN_DATASOURCE_COUNT", "two"}}, {}, {}, {none}},
        {"count 2", 2, {{"QDN_DATASOURCE_COUNT", "2"}}, {}, {"vc1.lab", "vc2.lab"}, {}},
        {"count below the sources set", 3, {{"QDN_DATASOURCE_COUNT", "2"}}, {}, {"vc1.lab", "vc2.lab"}, {}},
        {"user id of source 2 missing",
         3,
         {{"QDN_DATASOURCE_COUNT", "3"}},
         {"QDN_DATASOURCE_ADMINID_2"},
         {"vc1.lab", "vc3.lab"},
         {"envvar: QDN_DATASOURCE_ADMINID_2 is missing from environment."}},
        {"password of source 1 missing",
         2,
         {{"QDN_DATASOURCE_COUNT", "2"}},
         {"QDN_DATASOURCE_ADMINID_PWD_1"},
         {"vc2.lab"},
         {"envvar: QDN_DATASOURCE_ADMINID_PWD_1 is missing from environment."}},
        {"source 2 with nothing set",
         1,
         {{"QDN_DATASOURCE_COUNT", "2"}},
         {},
         {"vc1.lab"},
         {"envvar: QDN_DATASOURCE_HOST_2 is missing", "envvar: QDN_USE_SSL_2 is missing",
          "envvar: QDN_DATASOURCE_ADMINID_2 is missing", "envvar: QDN_DATASOURCE_ADMINID_PWD_2 is missing"}},
        {"every source incomplete", 0, {{"QDN_DATASOURCE_COUNT", "1"}}, {}, {}, {none}},
        {"every number up to a large count is read",
         0,
         {{"QDN_DATASOURCE_COUNT", "1025"},
          {"QDN_DATASOURCE_HOST_1025", "vc1025.lab"},
          {"QDN_USE_SSL_1025", "No"},
          {"QDN_DATASOURCE_ADMINID_1025", "admin"},
          {"QDN_DATASOURCE_ADMINID_PWD_1025", "secret"}},
         {},
         {"vc1025.lab"},
         {"envvar: QDN_DATASOURCE_HOST_1024 is missing from environment."}},
        {"repeated host dropped",
         3,
         {{"QDN_DATASOURCE_COUNT", "3"}, {"QDN_DATASOURCE_HOST_3", "vc1.lab"}},
         {},
         {"vc1.lab", "vc2.lab"},
         {"datasource 3: host vc1.lab is already configured by an earlier datasource. Dropping it."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs SetUp again so variables left by the previous case do not leak into this one.
        SetUp();
        for (int n = 1; n <= c.sources; n++) setSource(n);
        apply(c.env);
        // The order matters: env can overwrite a variable setSource wrote, e.g. HOST_3 set to
        // vc1.lab to make a duplicate host, and unset then removes what both put in.
        for (const std::string& name : c.unset) env.unset(name);
        // Built right before init, so its counts cover only this case's call.
        qdntest::TraceRecorder trace;
        list = qdnviclient::init_from_environment();
        EXPECT_EQ(hosts(), c.hosts);
        if (c.hosts.empty()) {
            EXPECT_EQ(list, nullptr);
        } else {
            EXPECT_FALSE(trace.contains(none));
        }
        // Exactly once: in the 1025 case only source 1025 is set, and the single message for 1024
        // shows every number below the count is checked.
        for (const std::string& text : c.traces) EXPECT_EQ(trace.count(text), 1) << text;
        // Without expected traces, no missing-variable message may appear at all.
        if (c.traces.empty()) {
            EXPECT_FALSE(trace.contains("is missing from environment"));
        }
        deleteList();
    }
}

TEST_F(ConfigurationTest, RecordHoldsItsSourcesSettings) {
    struct Case {
        const char* ssl;
        unsigned char useSSL;
    };
    // Only the exact text "Yes" sets useSSL; a different case, a trailing space or an empty value
    // all give 0.
    const Case cases[] = {{"Yes", 1}, {"yes", 0}, {"YES", 0}, {"Yes ", 0}, {"No", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ssl);
        env.set("QDN_DATASOURCE_COUNT", "1");
        setSource(1, c.ssl);
        list = qdnviclient::init_from_environment();
        ASSERT_NE(list, nullptr);
        DataSourceNode* n = node(0);
        EXPECT_EQ(n->useSSL, c.useSSL);
        EXPECT_STREQ(n->host, "vc1.lab");
        EXPECT_STREQ(n->userId, "admin1");
        EXPECT_STREQ(n->password, "secret1");
        // Fields not read from the environment start null or zero, and requests is an existing but
        // empty list.
        EXPECT_EQ(n->displayName.load(), nullptr);
        EXPECT_EQ(n->port, nullptr);
        EXPECT_EQ(n->dsType.load(), 0);
        ASSERT_NE(n->requests, nullptr);
        EXPECT_EQ(n->requests->size(), 0);
        deleteList();
    }
}

TEST_F(ConfigurationTest, NumbersAndTheirFallbacks) {
    struct Case {
        const char* variable;
        const char* value;  // null: unset
        int expected;
    };
    // An unset or negative value falls back to the default (20, 5, 180). Zero is kept. Leading
    // digits are read ("12abc" gives 12, " +7" gives 7), and text with no digits gives 0 rather
    // than the default.
    const Case cases[] = {
        {"QDN_REPORT_COLLECTION_TIMEOUT", nullptr, 20}, {"QDN_REPORT_COLLECTION_TIMEOUT", "-5", 20},
        {"QDN_REPORT_COLLECTION_TIMEOUT", "0", 0},      {"QDN_REPORT_COLLECTION_TIMEOUT", "12abc", 12},
        {"QDN_REPORT_COLLECTION_TIMEOUT", "abc", 0},    {"QDN_REPORT_COLLECTION_TIMEOUT", " +7", 7},
        {"QDN_SAMPLE_INTERVAL", nullptr, 5},            {"QDN_SAMPLE_INTERVAL", "0", 0},
        {"QDN_SAMPLE_INTERVAL", "10", 10},              {"QDN_SAMPLE_INTERVAL", "x", 0},
        {"QDN_CACHE_TIMEOUT", nullptr, 180},            {"QDN_CACHE_TIMEOUT", "-5", 180},
        {"QDN_CACHE_TIMEOUT", "0", 0},                  {"QDN_CACHE_TIMEOUT", "30s", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        env.set("QDN_DATASOURCE_COUNT", "1");
        setSource(1);
        // Both cleared each case, so a value set in an earlier row cannot change this row.
        env.unset("QDN_REPORT_COLLECTION_TIMEOUT");
        env.unset("QDN_SAMPLE_INTERVAL");
        env.unset("QDN_CACHE_TIMEOUT");
        if (c.value) env.set(c.variable, c.value);
        list = qdnviclient::init_from_environment();
        ASSERT_NE(list, nullptr);
        const std::string variable = c.variable;
        // reportCollectionTimeout is a global that init sets; the two other variables replace it
        // with where they are stored.
        int actual = reportCollectionTimeout;
        if (variable == "QDN_SAMPLE_INTERVAL") actual = node(0)->sampleInterval;
        if (variable == "QDN_CACHE_TIMEOUT") {
            // The cache timeout is only visible through a cache built from the list; unique_ptr
            // frees it before deleteList frees the records.
            std::unique_ptr<CacheManager> cache(qdnviclient::create_data_cache(list));
            ASSERT_NE(cache, nullptr);
            actual = cache->getTimeout();
        }
        EXPECT_EQ(actual, c.expected);
        deleteList();
    }
}

TEST(ConfigNumberTest, ReadsLikeAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        int expected;
    };
    // Same results as atoi: leading whitespace, tab and newline included, is skipped, a sign must
    // touch the digits, "0x10" stops at x giving 0, and out-of-range values clamp to INT_MAX and
    // INT_MIN instead of overflowing.
    const Case cases[] = {
        {"42", 42},       {"  -17", -17},         {"+3", 3},    {"12abc", 12},
        {"", 0},          {"abc", 0},             {"- 4", 0},   {"0x10", 0},
        {"99999999999999999999", 2147483647},     {"-99999999999999999999", -2147483647 - 1},
        {"\t\n8", 8},
    };
    for (const Case& c : cases) EXPECT_EQ(qdnviclient::parseConfigNumber(c.text), c.expected) << c.text;
}

TEST_F(ConfigurationTest, LookupLeadsFromEveryHostToItsRecord) {
    env.set("QDN_DATASOURCE_COUNT", "3");
    for (int n = 1; n <= 3; n++) setSource(n);
    list = qdnviclient::init_from_environment();
    ASSERT_NE(list, nullptr);
    // lookup is freed at the end of the test body, before TearDown frees the records its values
    // point to.
    std::unique_ptr<HashMap> lookup(qdnviclient::init_DataSource_Lookup(list));
    EXPECT_EQ(lookup->count, 3);
    // Each host maps to the very record in the list, not a copy; a host not configured gives null.
    for (int i = 0; i < list->size(); i++) EXPECT_EQ(lookup->get(node(i)->host), node(i));
    EXPECT_EQ(lookup->get("vc4.lab"), nullptr);
}

}  // namespace
