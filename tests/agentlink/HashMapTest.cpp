// HashMap: the hash and bucket of a key, growth at the threshold, the iteration order that
// the registration message inherits, key ownership on replace and remove, and the traces
// of put and get.
#include "agentlink/HashMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TraceRecorder.h"
#include "zrl/zrl.h"

namespace {

// Turns a number into a distinct pointer that is only compared, never dereferenced.
void* val(long n) { return reinterpret_cast<void*>(n); }

// The node that holds a key, found by walking every bucket (independent of the hash).
HashMapNode* nodeOf(HashMap& map, const char* key, int* bucket = nullptr) {
    // Because the search ignores the hash, the tests can check which bucket a key really sits in.
    for (int i = 0; i < map.capacity; ++i)
        for (HashMapNode* n = map.buckets[i]; n; n = n->next)
            if (strcmp(n->key, key) == 0) {
                if (bucket) *bucket = i;
                return n;
            }
    return nullptr;
}

// next must be called before key, because the iterator starts before the first entry.
std::vector<std::string> iterationOrder(HashMap& map) {
    std::vector<std::string> keys;
    HashMapIterator it = map.iterator();
    while (it.hasNext()) {
        it.next();
        keys.push_back(it.key());
    }
    return keys;
}

// The caller must keep the returned strings alive as long as a map uses them, since put stores the
// key pointer.
std::vector<std::string> numberedKeys(int n, const char* prefix = "key") {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
}

// The hash starts at 5381 and, for each byte, becomes hash * 33 + c, with c signed. For example,
// "a" gives 5381 * 33 + 97 = 177670. The bucket is the hash masked by capacity - 1: 177670 & 63 =
// 6. A negative hash masks the same way, so -1510436897 lands in 31 of 64 and 95 of 128.
TEST(HashMapTest, HashAndBucketOfKeys) {
    struct Case {
        std::string key;
        int hash;
        int bucket64;
        int bucket128;
    };
    const Case cases[] = {
        {"a", 177670, 6, 6},
        {"", 5381, 5, 5},
        {"\xE9", 177550, 14, 14},  // the byte counts as -23, not 233
        {"hello", 261238937, 25, 25},
        {"Monitored_Servers", -1510436897, 31, 95},  // wraps past 32 bits
        {"\xFF\xFE\x80", 193375714, 34, 98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        for (int capacity : {64, 128}) {
            HashMap map(capacity);
            map.put(c.key.c_str(), val(1));
            int bucket = -1;
            HashMapNode* node = nodeOf(map, c.key.c_str(), &bucket);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->hash, c.hash);
            EXPECT_EQ(bucket, capacity == 64 ? c.bucket64 : c.bucket128);
            EXPECT_EQ(map.get(c.key.c_str()), val(1));
        }
    }
}

// The capacity is the smallest power of two that is at least the request, with 32 as the floor,
// and the threshold is three quarters of it. So 100 gives 128 and 96, while 0 and negative
// requests give 32 and 24.
TEST(HashMapTest, CapacityFromRequestedBuckets) {
    struct Case {
        int requested;
        int capacity;
        int threshold;
    };
    const Case cases[] = {{0, 32, 24}, {-5, 32, 24}, {20, 32, 24}, {32, 32, 24},
                          {33, 64, 48}, {64, 64, 48}, {100, 128, 96}, {129, 256, 192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        HashMap map(c.requested);
        EXPECT_EQ(map.capacity, c.capacity);
        EXPECT_EQ(map.threshold, c.threshold);
        EXPECT_EQ(map.count, 0);
    }
    HashMap defaults;
    EXPECT_EQ(defaults.capacity, 64);
    EXPECT_EQ(defaults.threshold, 48);
}

// With 48 keys the count only equals the threshold 48, so the map does not grow. The 49th key
// exceeds it, doubling the map to 128/96, and the 97th doubles it to 256. All values survive each
// rehash.
TEST(HashMapTest, GrowsOnlyWhenCountExceedsThreshold) {
    std::vector<std::string> keys = numberedKeys(97);
    HashMap map;
    for (int i = 0; i < 48; ++i) map.put(keys[i].c_str(), val(i + 1));
    EXPECT_EQ(map.capacity, 64);
    map.put(keys[0].c_str(), val(100));  // a replace never grows
    EXPECT_EQ(map.capacity, 64);
    map.put(keys[48].c_str(), val(49));
    EXPECT_EQ(map.capacity, 128);
    EXPECT_EQ(map.threshold, 96);
    for (int i = 49; i < 97; ++i) map.put(keys[i].c_str(), val(i + 1));
    EXPECT_EQ(map.capacity, 256);
    EXPECT_EQ(map.count, 97);
    for (int i = 1; i < 97; ++i) EXPECT_EQ(map.get(keys[i].c_str()), val(i + 1)) << keys[i];
    EXPECT_EQ(map.get(keys[0].c_str()), val(100));
}

TEST(HashMapTest, ClearKeepsCapacityAndThreshold) {
    std::vector<std::string> keys = numberedKeys(100);
    HashMap map;
    for (int i = 0; i < 49; ++i) map.put(keys[i].c_str(), val(1));
    ASSERT_EQ(map.capacity, 128);
    // clear keeps capacity 128 and threshold 96. The refill of 96 keys therefore stays put, and
    // the 97th key grows the map.
    map.clear();
    EXPECT_EQ(map.count, 0);
    EXPECT_EQ(map.capacity, 128);
    EXPECT_FALSE(map.iterator().hasNext());
    EXPECT_EQ(map.get(keys[0].c_str()), nullptr);
    for (int i = 0; i < 96; ++i) map.put(keys[i].c_str(), val(1));
    EXPECT_EQ(map.capacity, 128);
    map.put(keys[96].c_str(), val(1));
    EXPECT_EQ(map.capacity, 256);
}

// One-character keys hash to 177573 + c: "!", "a" and "A" share bucket 6 of 32; with 64
// buckets "!" and "a" stay in bucket 6 while "A" moves to 38.
TEST(HashMapTest, IterationOrderFollowsBucketsAndRehash) {
    struct Case {
        const char* name;
        int requested;
        std::vector<std::string> inserted;
        std::vector<std::string> expected;
    };
    // The filler keys are longer than one character, so the filter below drops them. They only
    // push the count to 25, which triggers growth.
    std::vector<std::string> filler = numberedKeys(22, "filler");
    std::vector<std::string> beforeGrowth = {"!", "a", "A"};
    std::vector<std::string> grown = beforeGrowth;
    grown.insert(grown.end(), filler.begin(), filler.end());  // 25 keys: exceeds 24
    // With 64 buckets, "" (bucket 5) comes before bucket 6, which lists "!" (newest) before "a",
    // and "A" in bucket 38 comes last. With 32 buckets, all three share bucket 6, newest first.
    // After growth, "A" moves away and "!" and "a" come out reversed.
    const Case cases[] = {
        {"bucket order, newest first in a bucket", 64, {"a", "", "A", "!"}, {"", "!", "a", "A"}},
        {"one bucket of 32", 32, beforeGrowth, {"A", "a", "!"}},
        {"rehash reverses nodes that stay together", 32, grown, {"!", "a", "A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashMap map(c.requested);
        for (const std::string& k : c.inserted) map.put(k.c_str(), val(1));
        std::vector<std::string> order;
        for (const std::string& k : iterationOrder(map))
            if (k.size() <= 1) order.push_back(k);
        EXPECT_EQ(order, c.expected);
        // Every key is visited exactly once.
        EXPECT_EQ(static_cast<int>(iterationOrder(map).size()), map.count);
    }
}

TEST(HashMapTest, ForEachWalksInIteratorOrderWithUserData) {
    std::vector<std::string> keys = numberedKeys(60);  // the map keeps pointers into these
    HashMap map;
    for (const std::string& k : keys) map.put(k.c_str(), val(7));
    std::vector<std::string> seen;
    // forEach passes the key, the value and the user pointer for each entry.
    map.forEach(
        [](char* key, void* value, void* user) {
            EXPECT_EQ(value, val(7));
            static_cast<std::vector<std::string>*>(user)->push_back(key);
        },
        &seen);
    EXPECT_EQ(seen, iterationOrder(map));
}

TEST(HashMapTest, EmptyMapIteratesNothing) {
    HashMap map;
    HashMapIterator it = map.iterator();
    EXPECT_FALSE(it.hasNext());
    // Calling next at the end leaves the iterator there, and key then returns null.
    it.next();  // past the end: stays there
    EXPECT_FALSE(it.hasNext());
    EXPECT_EQ(it.key(), nullptr);
    int calls = 0;
    map.forEach([](char*, void*, void* user) { ++*static_cast<int*>(user); }, &calls);
    EXPECT_EQ(calls, 0);
}

TEST(HashMapTest, ReplaceKeepsFirstKeyPointerAndRemoveHandsItBack) {
    char* first = strdup("series-1");
    char* second = strdup("series-1");
    HashMap map;
    map.put(first, val(1));
    // Putting an equal key replaces only the value. remove later hands back the key pointer stored
    // by the first put, so the caller can free the right string.
    map.put(second, val(2));
    EXPECT_EQ(map.count, 1);
    EXPECT_EQ(map.get("series-1"), val(2));
    EXPECT_TRUE(map.containsKey("series-1"));
    char* stored = nullptr;
    EXPECT_EQ(map.remove("series-1", &stored), val(2));
    EXPECT_EQ(stored, first);
    EXPECT_EQ(map.count, 0);
    EXPECT_FALSE(map.containsKey("series-1"));
    free(first);
    free(second);
}

TEST(HashMapTest, AbsentAndNullKeys) {
    HashMap map;
    map.put("present", val(1));
    map.put(nullptr, val(2));
    EXPECT_EQ(map.count, 1);

    // Presetting stored to a non-null address proves that remove writes null when nothing is
    // found.
    char* stored = reinterpret_cast<char*>(&map);  // must be overwritten
    EXPECT_EQ(map.remove("absent", &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    stored = reinterpret_cast<char*>(&map);
    EXPECT_EQ(map.remove(nullptr, &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(map.remove("absent"), nullptr);
    EXPECT_EQ(map.get(nullptr), nullptr);
    EXPECT_FALSE(map.containsKey(nullptr));
    // A prefix of a stored key does not match.
    EXPECT_EQ(map.get("presen"), nullptr);
    EXPECT_EQ(map.count, 1);
}

TEST(HashMapTest, RemoveUnlinksWithinAChain) {
    // "!", "a" and "A" share bucket 6 of 32: remove the middle, the head and the tail.
    HashMap map(32);
    map.put("!", val(1));
    map.put("a", val(2));
    map.put("A", val(3));
    EXPECT_EQ(map.remove("a"), val(2));
    EXPECT_EQ(iterationOrder(map), (std::vector<std::string>{"A", "!"}));
    EXPECT_EQ(map.remove("A"), val(3));
    EXPECT_EQ(map.remove("!"), val(1));
    EXPECT_EQ(map.count, 0);
    // Removing an absent key returns null and never takes the count below zero.
    EXPECT_EQ(map.remove("!"), nullptr);
    EXPECT_EQ(map.count, 0);
}

TEST(HashMapTest, FreeKeyAndValueReleasesHeapCopies) {
    HashMap map;
    for (const std::string& k : numberedKeys(30)) map.put(strdup(k.c_str()), strdup("value"));
    map.put(strdup("no value"), nullptr);
    // freeKeyAndValue frees both pointers of each entry, including the entry whose value is null.
    map.forEach(freeKeyAndValue, nullptr);  // the leak checker of the sanitizer build watches
    map.clear();
    EXPECT_EQ(map.count, 0);
}

class HashMapTraceTest : public ::testing::Test {
protected:
    // The recorder listens at detail, flow and error levels, so put and get traces are captured.
    qdntest::TraceRecorder trace_{TRC1_DETAIL | TRC1_FLOW | TRC1_ERROR};
};

TEST_F(HashMapTraceTest, PutAndGetTraceKeyHashAndValue) {
    HashMap map;
    static int target;
    map.put("a", &target);
    EXPECT_TRUE(trace_.contains("HashMap::put: key=a"));
    // In hex, 0x2b606 is 177670, the hash of "a"; 0x40 is the capacity 64; and h=0x6 is the
    // bucket.
    EXPECT_TRUE(trace_.contains("hash=0x2b606 capacity=0x40 h=0x6"));
    trace_.clear();
    EXPECT_EQ(map.get("a"), &target);
    EXPECT_TRUE(trace_.contains("HashMap::get: key=a"));
    char found[64];
    snprintf(found, sizeof found, "value=%p", static_cast<void*>(&target));
    EXPECT_TRUE(trace_.contains(found));
    EXPECT_TRUE(trace_.contains("HashMap::get: entry"));
    trace_.clear();
    map.remove("a");
    map.containsKey("a");
    // At these levels, remove and containsKey write no trace lines.
    EXPECT_TRUE(trace_.lines().empty());
}

TEST_F(HashMapTraceTest, KeyWithLineBreakStaysOnOneTraceLine) {
    HashMap map;
    map.put("evil\nkey", val(1));
    for (const std::string& line : trace_.lines()) {
        // The only newline in each trace line is its last character, because the key's line break
        // is written as "\n".
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_TRUE(trace_.contains("key=evil\\nkey"));
}

}  // namespace
