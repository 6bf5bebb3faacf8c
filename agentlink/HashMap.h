// String-keyed map of untyped pointers used for every table of the agent link and the
// provider core. Separate chaining in a power-of-two bucket array; the map never copies
// or frees keys and values, and its iteration order (bucket order, newest first within a
// bucket) is part of what callers see, e.g. in the order attribute groups are registered.
#pragma once

// One entry. The hash is kept so that growing the map never reads the keys again.
struct HashMapNode {
    HashMapNode* next;
    int hash;
    char* key;    // the caller's pointer from the put that created the node
    void* value;  // the caller's pointer
};

class HashMap;

// Forward walk over a map: while (it.hasNext()) { it.next(); use it.key(), it.value(); }
// Must not be used across a put that grows the map, a remove of its entry or a clear.
class HashMapIterator {
public:
    explicit HashMapIterator(HashMap* map);
    virtual ~HashMapIterator();

    bool hasNext();
    void next();
    char* key();
    void* value();

    HashMap* map;       // walked, not owned
    int bucket;         // current bucket index; -1 before the first step
    HashMapNode* node;  // current entry; null before the first step
};

class HashMap {
public:
    HashMap();                           // room for 64 buckets
    explicit HashMap(int requestedBuckets);  // 32 doubled while below the request
    virtual ~HashMap();                  // frees the nodes, never the keys or values

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    // Inserts, or replaces the value of an existing key (which keeps its first key pointer).
    // A null key is ignored.
    void put(const char* key, void* value);
    void* get(const char* key);
    // Unlinks the entry and returns its value; removedKey (when given) receives the stored
    // key pointer so that the caller can free it, or null when the key is absent.
    void* remove(const char* key, char** removedKey = nullptr);
    bool containsKey(const char* key);
    void forEach(void (*function)(char* key, void* value, void* userData), void* userData);
    void clear();  // keeps the capacity
    HashMapIterator iterator();

    int count;
    int capacity;   // a power of two, at least 32
    int threshold;  // three quarters of the capacity
    HashMapNode** buckets;

private:
    void init(int requestedBuckets);
    HashMapNode* find(const char* key, int hash);
    void rehash();
};

// Frees whichever of key and value is present; fits HashMap::forEach for maps whose keys
// and values are heap copies.
void freeKeyAndValue(char* key, void* value, void* userData = nullptr);
