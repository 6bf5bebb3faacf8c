// String-keyed map of untyped pointers: the hash (5381, times 33 plus each byte taken as
// signed) and the growth rule fix the iteration order that callers depend on.
#include "agentlink/HashMap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zrl/zrl.h"

namespace {

// Starting bucket count for init, which only ever doubles it, so the mask in bucketOf picks a
// bucket from the low bits of the hash.
const int kMinimumCapacity = 32;
// Doubling stops here: init stops growing the request and rehash returns without growing, so
// chains simply lengthen past this size.
const int kMaximumCapacity = 1 << 30;

// Unsigned arithmetic gives the same 32-bit wrap-around as the classic signed version
// without its undefined overflow.
int hashOf(const char* key) {
    uint32_t hash = 5381;
    for (const char* p = key; *p; ++p)
        hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return static_cast<int>(hash);
}

// Masking with capacity minus one equals a modulo only because the capacity is a power of two:
// hash 0x1234 in 32 buckets gives 0x1234 & 0x1F = 20.
int bucketOf(int hash, int capacity) {
    return static_cast<int>(static_cast<uint32_t>(hash) & static_cast<uint32_t>(capacity - 1));
}

// Truncated toward zero: 32 buckets give 24 and 64 give 48.
int thresholdOf(int capacity) { return static_cast<int>(capacity * 0.75); }

}  // namespace

HashMap::HashMap() { init(64); }

HashMap::HashMap(int requestedBuckets) { init(requestedBuckets); }

// A request of 100 doubles 32 to 64 to 128, giving a threshold of 96; a request of zero or less
// keeps 32.
void HashMap::init(int requestedBuckets) {
    count = 0;
    capacity = kMinimumCapacity;
    while (capacity < requestedBuckets && capacity < kMaximumCapacity) capacity *= 2;
    threshold = thresholdOf(capacity);
    buckets = static_cast<HashMapNode**>(calloc(static_cast<size_t>(capacity), sizeof(HashMapNode*)));
    if (!buckets) capacity = 0;  // an unusable map: every put is dropped, every lookup misses
}

HashMap::~HashMap() {
    clear();
    free(buckets);
}

// Walks only the chain of the hash's bucket and compares whole keys, because different keys can
// share a bucket.
HashMapNode* HashMap::find(const char* key, int hash) {
    if (!buckets) return nullptr;
    for (HashMapNode* n = buckets[bucketOf(hash, capacity)]; n; n = n->next)
        if (strcmp(n->key, key) == 0) return n;
    return nullptr;
}

void HashMap::put(const char* key, void* value) {
    TRC_ENTER("HashMap::put");
    if (!key || !buckets) TRC_RETURN_VOID;
    int hash = hashOf(key);
    int h = bucketOf(hash, capacity);
    TRC_DETAIL("key=%s", key);
    TRC_DETAIL("hash=0x%x capacity=0x%x h=0x%x", static_cast<unsigned>(hash), static_cast<unsigned>(capacity),
               static_cast<unsigned>(h));
    // Checked before linking so that each key appears once; the replaced value is not freed and
    // the new key pointer is not stored.
    if (HashMapNode* existing = find(key, hash)) {
        existing->value = value;
        TRC_RETURN_VOID;
    }
    HashMapNode* node = static_cast<HashMapNode*>(calloc(1, sizeof(HashMapNode)));
    // A failed node allocation drops the entry, leaving count unchanged.
    if (!node) TRC_RETURN_VOID;
    ++count;
    node->hash = hash;
    node->key = const_cast<char*>(key);  // handed back to the caller as its own pointer
    node->value = value;
    node->next = buckets[h];
    buckets[h] = node;
    // Grows after linking: with 32 buckets the 25th distinct key makes count 25, above 24, and
    // doubles the map to 64.
    if (count > threshold) rehash();
    TRC_RETURN_VOID;
}

void HashMap::rehash() {
    if (capacity >= kMaximumCapacity) return;
    int newCapacity = capacity * 2;
    HashMapNode** newBuckets =
        static_cast<HashMapNode**>(calloc(static_cast<size_t>(newCapacity), sizeof(HashMapNode*)));
    if (!newBuckets) return;  // stay at the old size; lookups still work
    for (int i = 0; i < capacity; ++i) {
        HashMapNode* n = buckets[i];
        // Each old chain is walked from its head and each node pushed onto the front of its new
        // chain, so nodes that stay together end up in reversed order; the stored hash spares
        // reading the keys.
        while (n) {
            HashMapNode* next = n->next;
            int h = bucketOf(n->hash, newCapacity);
            n->next = newBuckets[h];
            newBuckets[h] = n;
            n = next;
        }
    }
    free(buckets);
    buckets = newBuckets;
    capacity = newCapacity;
    threshold = thresholdOf(newCapacity);
}

void* HashMap::get(const char* key) {
    TRC_ENTER("HashMap::get");
    if (!key || !buckets) TRC_RETURN(static_cast<void*>(nullptr));
    int hash = hashOf(key);
    TRC_DETAIL("key=%s", key);
    TRC_DETAIL("hash=0x%x capacity=0x%x h=0x%x", static_cast<unsigned>(hash), static_cast<unsigned>(capacity),
               static_cast<unsigned>(bucketOf(hash, capacity)));
    HashMapNode* node = find(key, hash);
    void* value = node ? node->value : nullptr;
    TRC_DETAIL("value=%p", value);
    TRC_RETURN(value);
}

void* HashMap::remove(const char* key, char** removedKey) {
    if (removedKey) *removedKey = nullptr;
    if (!key || !buckets) return nullptr;
    int hash = hashOf(key);
    // Holds the link that points at the current node, so unlinking the first node of a chain and a
    // later one take the same step.
    HashMapNode** link = &buckets[bucketOf(hash, capacity)];
    for (HashMapNode* n = *link; n; link = &n->next, n = n->next) {
        if (strcmp(n->key, key) != 0) continue;
        *link = n->next;
        void* value = n->value;
        if (removedKey) *removedKey = n->key;
        free(n);
        if (count > 0) --count;
        return value;
    }
    return nullptr;
}

bool HashMap::containsKey(const char* key) { return key && find(key, hashOf(key)) != nullptr; }

// The walk uses a HashMapIterator, so the callback must not grow or clear the map or remove the
// current entry.
void HashMap::forEach(void (*function)(char* key, void* value, void* userData), void* userData) {
    HashMapIterator it(this);
    while (it.hasNext()) {
        it.next();
        function(it.key(), it.value(), userData);
    }
}

// Frees only the nodes; for maps of heap copies, forEach with freeKeyAndValue must run before
// this, or the copies can no longer be reached.
void HashMap::clear() {
    for (int i = 0; i < capacity; ++i) {
        HashMapNode* n = buckets[i];
        while (n) {
            HashMapNode* next = n->next;
            free(n);
            n = next;
        }
        buckets[i] = nullptr;
    }
    count = 0;
}

HashMapIterator HashMap::iterator() { return HashMapIterator(this); }

HashMapIterator::HashMapIterator(HashMap* map) : map(map), bucket(-1), node(nullptr) {}

HashMapIterator::~HashMapIterator() = default;

// Answers without moving: true when the current chain has another node or any later bucket is
// non-empty; from bucket -1 the scan covers every bucket.
bool HashMapIterator::hasNext() {
    if (bucket >= map->capacity) return false;
    if (node && node->next) return true;
    for (int i = bucket + 1; i < map->capacity; ++i)
        if (map->buckets[i]) return true;
    return false;
}

void HashMapIterator::next() {
    if (bucket >= map->capacity) return;
    if (node && node->next) {
        node = node->next;
        return;
    }
    node = nullptr;
    // Leaves a chain only at its end and stops at the next non-empty bucket; past the last, bucket
    // equals capacity and node stays null, so key and value return null.
    while (++bucket < map->capacity) {
        if (map->buckets[bucket]) {
            node = map->buckets[bucket];
            return;
        }
    }
}

char* HashMapIterator::key() { return node ? node->key : nullptr; }

void* HashMapIterator::value() { return node ? node->value : nullptr; }

void freeKeyAndValue(char* key, void* value, void* /*userData*/) {
    if (key) free(key);
    if (value) free(value);
}
