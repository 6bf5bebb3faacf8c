// The row-set cache, its value classes and the subnode registry. Locks are held only for
// look-ups, copies and replacements: rows leave the cache as deep copies, so the main
// thread writes its answers without any cache lock while collectors replace row sets.
#include "provider/CacheManager.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"

namespace {

// Used only to format texts for traces.
const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

// A null text stays null instead of going to strdup.
char* copyText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// A row is a malloc'd array of columnCount malloc'd texts, so the caller must pass the column
// count the row was built with.
void freeRow(char** row, int columnCount) {
    if (row == nullptr) return;
    for (int i = 0; i < columnCount; i++) free(row[i]);
    free(row);
}

// At least one slot is allocated, so a zero-column row still copies to a non-null array; null
// comes back only for a null row or a failed allocation. Null columns stay null.
char** copyRow(char** row, int columnCount) {
    if (row == nullptr) return nullptr;
    char** copy = static_cast<char**>(calloc(columnCount > 0 ? columnCount : 1, sizeof(char*)));
    if (copy == nullptr) return nullptr;
    for (int i = 0; i < columnCount; i++) copy[i] = copyText(row[i]);
    return copy;
}

// Deletes every value of a map whose keys are heap copies, frees the keys, then the map.
template <typename Value>
void deleteOwningMap(HashMap* map) {
    // Only for maps whose keys were strdup'd on put, as replaceInOwningMap does; freeing the key
    // of any other map would free memory it does not own.
    if (map == nullptr) return;
    HashMapIterator it = map->iterator();
    while (it.hasNext()) {
        it.next();
        delete static_cast<Value*>(it.value());
        free(it.key());
    }
    delete map;
}

// Puts value under a new copy of key, deleting and freeing whatever the key held before.
template <typename Value>
void replaceInOwningMap(HashMap* map, const char* key, Value* value) {
    // The map keeps the key pointer of the first put, so the old stored key is taken out with the
    // old value and freed, and the new value goes in under a fresh copy. For example, a second set
    // of "Server" frees the first "Server" copy and stores a new one. The map must not be null.
    char* storedKey = nullptr;
    delete static_cast<Value*>(map->remove(key, &storedKey));
    free(storedKey);
    map->put(strdup(key), value);
}

}  // namespace

// ---- value classes ----

SubnodeInfo::SubnodeInfo(char* subnodeKey, char* subnodeHostname, char* subnodeState)
    : subnodeKey(subnodeKey), subnodeHostname(subnodeHostname), subnodeState(subnodeState) {
    // Takes ownership of all three texts, which are later released with free, so each must come
    // from malloc or strdup. A null is accepted and only traced.
    TRC_ENTER("SubnodeInfo::SubnodeInfo");
    if (subnodeKey == nullptr || subnodeHostname == nullptr || subnodeState == nullptr)
        TRC_ERROR("New SubnodeInfo object created with subnodeKey=\"%s\", subnodeHostname=\"%s\", "
                  "subnodeState=\"%s\"",
                  orNull(subnodeKey), orNull(subnodeHostname), orNull(subnodeState));
    TRC_RETURN_VOID;
}

SubnodeInfo::~SubnodeInfo() {
    TRC_ENTER("SubnodeInfo::~SubnodeInfo");
    if (subnodeKey == nullptr) TRC_ERROR("subnodeKey is NULL. Not freeing");
    if (subnodeHostname == nullptr) TRC_ERROR("subnodeHostname is NULL. Not freeing");
    if (subnodeState == nullptr) TRC_ERROR("subnodeState is NULL. Not freeing");
    free(subnodeKey);
    free(subnodeHostname);
    free(subnodeState);
    TRC_RETURN_VOID;
}

// A deep copy: each text is duplicated, so the copy can outlive the cache entry it came from.
SubnodeInfo* SubnodeInfo::clone() const {
    return new SubnodeInfo(copyText(subnodeKey), copyText(subnodeHostname), copyText(subnodeState));
}

// The timestamp starts at 0; only the cache's setters stamp it, so a row set that was never stored
// is never fresh. The rows are taken over and freed by the destructor.
PAQData::PAQData(int columnCount, PtrList* rows) : timestamp(0), columnCount(columnCount), rows(rows) {
    TRC_ENTER("PAQData::PAQData");
    if (rows == nullptr)
        TRC_DETAIL("New PAQData instance created with columnCount=%d, rows=%p", columnCount,
                   static_cast<void*>(rows));
    TRC_RETURN_VOID;
}

// Each row is freed with this object's columnCount, so every row in the list must have exactly
// that many columns.
PAQData::~PAQData() {
    TRC_ENTER("PAQData::~PAQData");
    if (rows == nullptr) {
        TRC_DETAIL("rows is NULL. Not freeing");
        TRC_RETURN_VOID;
    }
    for (int i = 0; i < rows->size(); i++) freeRow(static_cast<char**>(rows->get(i)), columnCount);
    delete rows;
    TRC_RETURN_VOID;
}

// Copies each row and each text, so the copy shares no memory with the cache.
PtrList* PAQData::cloneRows() const {
    if (rows == nullptr) return nullptr;
    PtrList* copy = new PtrList();
    for (int i = 0; i < rows->size(); i++) copy->add(copyRow(static_cast<char**>(rows->get(i)), columnCount));
    return copy;
}

// The timestamp is copied too, so a copy reports the same freshness as the stored set.
PAQData* PAQData::clone() const {
    PAQData* copy = new PAQData(columnCount, cloneRows());
    copy->timestamp = timestamp;
    return copy;
}

// Takes ownership of the key (freed with free) as well as the rows, which the base class frees.
SubnodeData::SubnodeData(char* subnodeKey, int columnCount, PtrList* rows)
    : PAQData(columnCount, rows), subnodeKey(subnodeKey) {
    TRC_ENTER("SubnodeData::SubnodeData");
    if (subnodeKey == nullptr)
        TRC_DETAIL("New SubnodeData instance created with subnodeKey=\"%s\", columnCount=%d, rows=%p",
                   orNull(subnodeKey), columnCount, static_cast<void*>(rows));
    TRC_RETURN_VOID;
}

SubnodeData::~SubnodeData() {
    TRC_ENTER("SubnodeData::~SubnodeData");
    if (subnodeKey == nullptr) TRC_DETAIL("subnodeKey is NULL. Not freeing");
    free(subnodeKey);
    TRC_RETURN_VOID;
}

// Same deep copy as PAQData::clone, plus a copy of the key.
SubnodeData* SubnodeData::clone() const {
    SubnodeData* copy = new SubnodeData(copyText(subnodeKey), columnCount, cloneRows());
    copy->timestamp = timestamp;
    return copy;
}

// Fresh means stored and no older than the timeout. With a timestamp of 100 and a timeout of 30, a
// now of 130 gives 30 <= 30 and is fresh, while 131 is stale; a null set is never fresh.
bool isFreshRowSet(const PAQData* rows, int timeoutSeconds, time_t now) {
    return rows != nullptr && difftime(now, rows->timestamp) <= timeoutSeconds;
}

// ---- table entries ----

RLTEntry::RLTEntry(SubnodeInfo* subnodeInfo, const char* dataSource)
    : subnodeInfo(subnodeInfo), dataSource(dataSource) {
    // Owns the SubnodeInfo. The data-source name is borrowed from the owning DSTEntry and is not
    // freed here.
    TRC_ENTER("RLTEntry::RLTEntry");
    if (dataSource == nullptr) TRC_DETAIL("New RLTEntry object created with NULL data source");
    TRC_RETURN_VOID;
}

// Only subnodeInfo is deleted; the data-source name belongs to the DSTEntry.
RLTEntry::~RLTEntry() {
    TRC_ENTER("RLTEntry::~RLTEntry");
    if (dataSource == nullptr) TRC_DETAIL("dataSource if NULL. Not freeing");
    delete subnodeInfo;
    TRC_RETURN_VOID;
}

// Keeps its own copy of the key; the owning subnode table uses that copy as its map key, so it is
// freed with this entry.
SNTEntry::SNTEntry(const char* subnodeKey) : subnodeKey(copyText(subnodeKey)), attributeGroupTable(new HashMap()) {
    TRC_ENTER("SNTEntry::SNTEntry");
    if (subnodeKey == nullptr) TRC_DETAIL("New SNTEntry object created with NULL subnode key");
    TRC_RETURN_VOID;
}

// The group table's keys are strdup'd by replaceInOwningMap, so deleteOwningMap frees them along
// with the row sets.
SNTEntry::~SNTEntry() {
    TRC_ENTER("SNTEntry::~SNTEntry");
    if (subnodeKey == nullptr) TRC_DETAIL("subnodeKey is NULL. Not freeing");
    if (attributeGroupTable == nullptr) TRC_DETAIL("attributeGroupTable was NULL. Not freeing");
    free(subnodeKey);
    deleteOwningMap<SubnodeData>(attributeGroupTable);
    TRC_RETURN_VOID;
}

// cacheLock guards paqTable and subnodeTable; connectionLock is taken and released through the
// CacheManager's connection-lock calls.
DSTEntry::DSTEntry(const char* dataSource)
    : dataSource(copyText(dataSource)), paqTable(new HashMap()), subnodeTable(new HashMap()) {
    TRC_ENTER("DSTEntry::DSTEntry");
    if (dataSource == nullptr) TRC_DETAIL("New DSTEntry object created with NULL data source");
    OSV1_InitializeLock(&cacheLock);
    OSV1_InitializeLock(&connectionLock);
    TRC_RETURN_VOID;
}

// paqTable's keys are copies made by replaceInOwningMap and are freed with its values.
DSTEntry::~DSTEntry() {
    TRC_ENTER("DSTEntry::~DSTEntry");
    if (dataSource == nullptr) TRC_DETAIL("dataSource is NULL. Not freeing");
    if (paqTable == nullptr) TRC_DETAIL("paqTable is NULL. Not freeing");
    if (subnodeTable == nullptr) TRC_DETAIL("subnodeTable is NULL. Not freeing");
    free(dataSource);
    deleteOwningMap<PAQData>(paqTable);
    // The subnode table's keys are the entries' own copies, freed with the entries.
    if (subnodeTable != nullptr) {
        HashMapIterator it = subnodeTable->iterator();
        while (it.hasNext()) {
            it.next();
            delete static_cast<SNTEntry*>(it.value());
        }
        delete subnodeTable;
    }
    TRC_RETURN_VOID;
}

// ---- the cache ----

CacheManager::CacheManager(PtrList* dataSourceNames, int timeout)
    : reverseLookupTable(new HashMap()), dataSourceTable(new HashMap()), timeout(0) {
    // Takes the list of names: it is deleted here, and each entry keeps its own copy of its name,
    // which also serves as its map key. Null names and repeated names are skipped, so each name
    // gets one entry.
    TRC_ENTER("CacheManager::CacheManager");
    OSV1_InitializeLock(&reverseLookupTableLock);
    if (dataSourceNames != nullptr) {
        for (int i = dataSourceNames->size() - 1; i >= 0; i--) {
            const char* name = static_cast<const char*>(dataSourceNames->get(i));
            if (name == nullptr || dataSourceTable->containsKey(name)) continue;
            DSTEntry* entry = new DSTEntry(name);
            dataSourceTable->put(entry->dataSource, entry);
        }
        delete dataSourceNames;
    }
    // Goes through setTimeout so a negative value is stored as 0.
    setTimeout(timeout);
    TRC_RETURN_VOID;
}

// Takes no lock, so no other thread may be using the cache while it runs. Deleting each RLTEntry
// also deletes its SubnodeInfo, which owns that table's key.
CacheManager::~CacheManager() {
    TRC_ENTER("CacheManager::~CacheManager");
    HashMapIterator rlt = reverseLookupTable->iterator();
    while (rlt.hasNext()) {
        rlt.next();
        delete static_cast<RLTEntry*>(rlt.value());
    }
    delete reverseLookupTable;
    HashMapIterator dst = dataSourceTable->iterator();
    while (dst.hasNext()) {
        dst.next();
        delete static_cast<DSTEntry*>(dst.value());
    }
    delete dataSourceTable;
    TRC_RETURN_VOID;
}

// The data-source table is only filled in the constructor and read afterwards, so it is read here
// without a lock.
DSTEntry* CacheManager::findDataSource(const char* dataSource) {
    if (dataSource == nullptr) return nullptr;
    return static_cast<DSTEntry*>(dataSourceTable->get(dataSource));
}

// Atomic, so it can be read and changed from any thread without a cache lock.
int CacheManager::getTimeout() { return timeout.load(); }

void CacheManager::setTimeout(int seconds) { timeout.store(seconds < 0 ? 0 : seconds); }

void CacheManager::acquireReverseLookupTableLock() {
    TRC_ENTER("CacheManager::acquireReverseLookupTableLock");
    TRC_DETAIL("Attempting to acquire reverse lookup table lock");
    OSV1_GetLock(&reverseLookupTableLock);
    TRC_DETAIL("Successfully acquired reverse lookup table lock");
    TRC_RETURN_VOID;
}

void CacheManager::releaseReverseLookupTableLock() {
    TRC_ENTER("CacheManager::releaseReverseLookupTableLock");
    TRC_DETAIL("Attempting to release reverse lookup table lock");
    OSV1_ReleaseLock(&reverseLookupTableLock);
    TRC_DETAIL("Successfully released reverse lookup table lock");
    TRC_RETURN_VOID;
}

// For a name that is not a known data source, nothing is locked and the call just returns.
void CacheManager::acquireConnectionLock(const char* dataSource) {
    TRC_ENTER("CacheManager::acquireConnectionLock");
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_DETAIL("%s is not a known data source. Returning", orNull(dataSource));
        TRC_RETURN_VOID;
    }
    TRC_DETAIL("Attempting to acquire data source connection lock for %s", dataSource);
    OSV1_GetLock(&entry->connectionLock);
    TRC_DETAIL("Successfully acquired data source connection lock for %s", dataSource);
    TRC_RETURN_VOID;
}

// Returns true both when the lock was taken and when the data source is unknown, in which case
// nothing is held. With 250 ms, it tries, then sleeps 100, 100 and 50, and gives up when a try
// fails after 250 ms of waiting. With 0 ms it tries once.
bool CacheManager::acquireConnectionLockWithin(const char* dataSource, unsigned int milliseconds) {
    TRC_ENTER("CacheManager::acquireConnectionLockWithin");
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_DETAIL("%s is not a known data source. Returning", orNull(dataSource));
        TRC_RETURN(true);
    }
    // Polled rather than timed out on the system clock, so that tests can run the wait
    // through a replaced sleep without waiting at all.
    const unsigned int step = 100;
    unsigned int waited = 0;
    while (pthread_mutex_trylock(&entry->connectionLock.mutex) != 0) {
        if (waited >= milliseconds) {
            TRC_DETAIL("data source connection lock for %s still held after %u ms", dataSource, waited);
            TRC_RETURN(false);
        }
        // The last pause is cut short so the total wait never passes the limit.
        const unsigned int pause = std::min(step, milliseconds - waited);
        OSV1_MilliSleep(pause);
        waited += pause;
    }
    TRC_DETAIL("Successfully acquired data source connection lock for %s", dataSource);
    TRC_RETURN(true);
}

// Like acquireConnectionLock, an unknown name is a no-op, so a caller that passed an unknown name
// through ConnectionLock releases nothing.
void CacheManager::releaseConnectionLock(const char* dataSource) {
    TRC_ENTER("CacheManager::releaseConnectionLock");
    if (dataSource == nullptr || !dataSourceTable->containsKey(dataSource)) {
        TRC_DETAIL("%s is not a known data source. Returning", orNull(dataSource));
        TRC_RETURN_VOID;
    }
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_ERROR("Received a NULL DSTEntry for data source %s. Returning", dataSource);
        TRC_RETURN_VOID;
    }
    TRC_DETAIL("Attempting to release data source connection lock for %s", dataSource);
    OSV1_ReleaseLock(&entry->connectionLock);
    TRC_DETAIL("Successfully released data source connection lock for %s", dataSource);
    TRC_RETURN_VOID;
}

// The returned name is the DSTEntry's own text, which lives as long as the cache, so it can be
// used after the lock is released.
const char* CacheManager::getDataSourceForSubnode(const char* subnodeKey) {
    TRC_ENTER("CacheManager::getDataSourceForSubnode");
    if (subnodeKey == nullptr) TRC_RETURN(static_cast<const char*>(nullptr));
    acquireReverseLookupTableLock();
    RLTEntry* entry = static_cast<RLTEntry*>(reverseLookupTable->get(subnodeKey));
    const char* dataSource = entry != nullptr ? entry->dataSource : nullptr;
    releaseReverseLookupTableLock();
    TRC_RETURN(dataSource);
}

const char* CacheManager::getHostnameForSubnode(const char* subnodeKey) {
    TRC_ENTER("CacheManager::getHostnameForSubnode");
    TRC_DETAIL("Looking for hostname of %s", orNull(subnodeKey));
    if (subnodeKey == nullptr) TRC_RETURN(static_cast<const char*>(nullptr));
    acquireReverseLookupTableLock();
    RLTEntry* entry = static_cast<RLTEntry*>(reverseLookupTable->get(subnodeKey));
    const char* hostname =
        entry != nullptr && entry->subnodeInfo != nullptr ? entry->subnodeInfo->subnodeHostname : nullptr;
    releaseReverseLookupTableLock();
    TRC_RETURN(hostname);
}

// Returns deep copies in a new list that the caller owns and must delete; collect_DAG and
// collect_Topology do this through deleteKnownSubnodes.
PtrList* CacheManager::getKnownSubnodes() {
    TRC_ENTER("CacheManager::getKnownSubnodes");
    PtrList* known = new PtrList();
    acquireReverseLookupTableLock();
    HashMapIterator it = reverseLookupTable->iterator();
    while (it.hasNext()) {
        it.next();
        RLTEntry* entry = static_cast<RLTEntry*>(it.value());
        if (entry->subnodeInfo != nullptr) known->add(entry->subnodeInfo->clone());
    }
    releaseReverseLookupTableLock();
    TRC_RETURN(known);
}

// Takes ownership of the report and its records in every case: records are either kept in new
// table entries or deleted. Subnodes already known for this data source keep their entry and only
// get the reported state; known ones that are missing from the report get the state "Unknown";
// keys not yet known for it get a new entry here and a fresh SNTEntry in the data source's table.
void CacheManager::setKnownSubnodes(const char* dataSource, PtrList* subnodes) {
    TRC_ENTER("CacheManager::setKnownSubnodes");
    // Used when the data source is unknown, so that the report is still freed.
    auto deleteReport = [subnodes]() {
        if (subnodes == nullptr) return;
        for (int i = 0; i < subnodes->size(); i++) delete static_cast<SubnodeInfo*>(subnodes->get(i));
        delete subnodes;
    };
    DSTEntry* owner = findDataSource(dataSource);
    if (owner == nullptr) {
        deleteReport();
        TRC_ERROR("Attempted to set known subnodes for an unknown data source %s. Returning", orNull(dataSource));
        TRC_RETURN_VOID;
    }

    // The report by key; within one report the later record of a key wins. The map keeps
    // the key pointer of its first put, so a repeated key is taken out (with its stored
    // key) before the earlier record, which owns that key, is deleted.
    HashMap reported;
    // reported borrows each record's own key as its map key, so it frees no keys when it goes out
    // of scope.
    if (subnodes != nullptr) {
        for (int i = 0; i < subnodes->size(); i++) {
            SubnodeInfo* info = static_cast<SubnodeInfo*>(subnodes->get(i));
            if (info == nullptr) continue;
            if (info->subnodeKey == nullptr) {
                TRC_ERROR("Reported subnode without a key from data source %s. Ignoring it", dataSource);
                delete info;
                continue;
            }
            delete static_cast<SubnodeInfo*>(reported.remove(info->subnodeKey));
            reported.put(info->subnodeKey, info);
        }
        delete subnodes;
    }

    // Keys are copied into strings because the reverse lookup table is unlocked before the cache
    // lock is taken, after which the records that own the key texts could be replaced.
    std::vector<std::string> newKeys;
    acquireReverseLookupTableLock();
    HashMapIterator it = reverseLookupTable->iterator();
    while (it.hasNext()) {
        it.next();
        RLTEntry* entry = static_cast<RLTEntry*>(it.value());
        // Only entries that belong to this data source are updated; an entry under another data
        // source is left alone, so its key stays in reported and moves to this data source below.
        if (entry->dataSource == nullptr || strcmp(entry->dataSource, dataSource) != 0) continue;
        SubnodeInfo* known = entry->subnodeInfo;
        // Removing the matched record leaves only unmatched keys in reported for the loop that
        // follows.
        SubnodeInfo* report = static_cast<SubnodeInfo*>(reported.remove(it.key()));
        // The state text is swapped in place; the entry, its key and its hostname stay as they
        // were.
        free(known->subnodeState);
        if (report != nullptr) {
            known->subnodeState = copyText(report->subnodeState);
            delete report;
        } else {
            known->subnodeState = strdup("Unknown");
        }
    }
    // What remains in reported is either new or moving here from another data source; each
    // RLTEntry takes over its record, whose key becomes the table key.
    HashMapIterator fresh = reported.iterator();
    while (fresh.hasNext()) {
        fresh.next();
        SubnodeInfo* info = static_cast<SubnodeInfo*>(fresh.value());
        // A subnode that another data source reported before now belongs to this one. Its old
        // entry goes at once (the names handed out are the data sources' own, not the
        // entry's), so two data sources that report the same server take no memory per pass.
        // The map keeps the key pointer of its first put, which the old entry owns: the key
        // is taken out with the entry before the entry is deleted.
        RLTEntry* previous = static_cast<RLTEntry*>(reverseLookupTable->remove(info->subnodeKey));
        delete previous;
        reverseLookupTable->put(info->subnodeKey, new RLTEntry(info, owner->dataSource));
        newKeys.emplace_back(info->subnodeKey);
    }
    releaseReverseLookupTableLock();

    // The two locks are never held at once: the reverse lookup lock is released before the cache
    // lock is taken.
    OSV1_GetLock(&owner->cacheLock);
    for (const std::string& key : newKeys) {
        // An entry left from a time when the subnode belonged to this data source before.
        delete static_cast<SNTEntry*>(owner->subnodeTable->remove(key.c_str()));
        // The SNTEntry's own copy of the key is used as the map key, which its destructor frees.
        SNTEntry* entry = new SNTEntry(key.c_str());
        owner->subnodeTable->put(entry->subnodeKey, entry);
    }
    OSV1_ReleaseLock(&owner->cacheLock);
    TRC_RETURN_VOID;
}

// Returns a deep copy that the caller owns and must delete, or null if the data source is unknown,
// the group is null or nothing is stored, so the caller can use the rows without holding
// cacheLock.
PAQData* CacheManager::getCachedPAQData(const char* dataSource, const char* attributeGroup) {
    TRC_ENTER("CacheManager::getCachedPAQData");
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_ERROR("Received a NULL DSTEntry for data source %s. Returning NULL", orNull(dataSource));
        TRC_RETURN(static_cast<PAQData*>(nullptr));
    }
    PAQData* copy = nullptr;
    OSV1_GetLock(&entry->cacheLock);
    if (attributeGroup != nullptr) {
        PAQData* stored = static_cast<PAQData*>(entry->paqTable->get(attributeGroup));
        if (stored != nullptr) copy = stored->clone();
    }
    OSV1_ReleaseLock(&entry->cacheLock);
    if (copy == nullptr)
        TRC_DETAIL("Data source %s has no cached data for attribute group %s. Returning NULL", dataSource,
                   orNull(attributeGroup));
    TRC_RETURN(copy);
}

// Finds the owning data source through the reverse lookup table, then copies the group's rows
// under that data source's cache lock. The caller owns the result; every miss gives null.
SubnodeData* CacheManager::getCachedSubnodeData(const char* subnodeKey, const char* attributeGroup) {
    TRC_ENTER("CacheManager::getCachedSubnodeData");
    if (subnodeKey == nullptr || attributeGroup == nullptr) {
        TRC_ERROR("Cached data requested for unknown subnode %s. Returning NULL", orNull(subnodeKey));
        TRC_RETURN(static_cast<SubnodeData*>(nullptr));
    }
    acquireReverseLookupTableLock();
    RLTEntry* known = static_cast<RLTEntry*>(reverseLookupTable->get(subnodeKey));
    if (known == nullptr) {
        releaseReverseLookupTableLock();
        TRC_ERROR("Cached data requested for unknown subnode %s. Returning NULL", subnodeKey);
        TRC_RETURN(static_cast<SubnodeData*>(nullptr));
    }
    // The name is copied while the lock is held, because setKnownSubnodes may delete this entry as
    // soon as the lock is released.
    std::string owner = orNull(known->dataSource);
    releaseReverseLookupTableLock();

    DSTEntry* entry = findDataSource(owner.c_str());
    if (entry == nullptr) {
        TRC_ERROR("Received a NULL DSTEntry for data source %s for subnode %s. Returning NULL", owner.c_str(),
                  subnodeKey);
        TRC_RETURN(static_cast<SubnodeData*>(nullptr));
    }
    OSV1_GetLock(&entry->cacheLock);
    SNTEntry* subnode = static_cast<SNTEntry*>(entry->subnodeTable->get(subnodeKey));
    if (subnode == nullptr) {
        OSV1_ReleaseLock(&entry->cacheLock);
        TRC_ERROR("Received a NULL SNTEntry for subnode %s. Returning NULL", subnodeKey);
        TRC_RETURN(static_cast<SubnodeData*>(nullptr));
    }
    SubnodeData* stored = static_cast<SubnodeData*>(subnode->attributeGroupTable->get(attributeGroup));
    SubnodeData* copy = stored != nullptr ? stored->clone() : nullptr;
    OSV1_ReleaseLock(&entry->cacheLock);
    if (copy == nullptr)
        TRC_DETAIL("Subnode %s has no cached data for attribute group %s. Returning NULL", subnodeKey,
                   attributeGroup);
    TRC_RETURN(copy);
}

// Takes ownership of data in every case: on bad arguments or an unknown data source it is deleted,
// otherwise it replaces and deletes whatever the group held before.
void CacheManager::setCachedPAQData(const char* dataSource, const char* attributeGroup, PAQData* data) {
    TRC_ENTER("CacheManager::setCachedPAQData");
    if (dataSource == nullptr || attributeGroup == nullptr || data == nullptr) {
        TRC_ERROR("Attempted to set cache with dataSource=%p, attributeGroup=%p, data=%p. Returning",
                  static_cast<const void*>(dataSource), static_cast<const void*>(attributeGroup),
                  static_cast<void*>(data));
        delete data;
        TRC_RETURN_VOID;
    }
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_ERROR("Attempted to set cached data for an unknown data source %s. Returning", dataSource);
        delete data;
        TRC_RETURN_VOID;
    }
    OSV1_GetLock(&entry->cacheLock);
    if (entry->paqTable->containsKey(attributeGroup))
        TRC_DETAIL("Updating data source %s's cached data for attribute group %s", dataSource, attributeGroup);
    else
        TRC_DETAIL("Data source %s has no cached data for attribute group %s. Creating cache", dataSource,
                   attributeGroup);
    // Stamped under the lock at the moment of storing; isFreshRowSet compares against this value.
    data->timestamp = time(nullptr);
    TRC_DETAIL("Updating cache for %s's %s at %ld", dataSource, attributeGroup, static_cast<long>(data->timestamp));
    replaceInOwningMap(entry->paqTable, attributeGroup, data);
    OSV1_ReleaseLock(&entry->cacheLock);
    TRC_RETURN_VOID;
}

// Same ownership rules as setCachedPAQData. A subnode the reverse lookup table knows but whose
// data source has no SNTEntry for it drops the data.
void CacheManager::setCachedSubnodeData(const char* subnodeKey, const char* attributeGroup, SubnodeData* data) {
    TRC_ENTER("CacheManager::setCachedSubnodeData");
    if (subnodeKey == nullptr || attributeGroup == nullptr || data == nullptr) {
        TRC_ERROR("Attempted to set cache with subnode=%p, attributeGroup=%p, data=%p. Returning",
                  static_cast<const void*>(subnodeKey), static_cast<const void*>(attributeGroup),
                  static_cast<void*>(data));
        delete data;
        TRC_RETURN_VOID;
    }
    acquireReverseLookupTableLock();
    RLTEntry* known = static_cast<RLTEntry*>(reverseLookupTable->get(subnodeKey));
    if (known == nullptr) {
        releaseReverseLookupTableLock();
        TRC_ERROR("Attempted to set cache for unknown subnode %s. Returning", subnodeKey);
        delete data;
        TRC_RETURN_VOID;
    }
    // Copied for the same reason as in getCachedSubnodeData: the entry may be replaced once the
    // lock is released.
    std::string owner = orNull(known->dataSource);
    releaseReverseLookupTableLock();

    DSTEntry* entry = findDataSource(owner.c_str());
    if (entry == nullptr) {
        TRC_ERROR("Attempted to set cache for a subnode with an unknown data source %s. Returning", owner.c_str());
        delete data;
        TRC_RETURN_VOID;
    }
    OSV1_GetLock(&entry->cacheLock);
    SNTEntry* subnode = static_cast<SNTEntry*>(entry->subnodeTable->get(subnodeKey));
    if (subnode == nullptr) {
        OSV1_ReleaseLock(&entry->cacheLock);
        TRC_DETAIL("Received a NULL SNTEntry for subnode %s. Returning", subnodeKey);
        delete data;
        TRC_RETURN_VOID;
    }
    if (subnode->attributeGroupTable->containsKey(attributeGroup))
        TRC_DETAIL("Updating subnode %s's cached data for attribute group %s", subnodeKey, attributeGroup);
    else
        TRC_DETAIL("Subnode %s has no cached data for attribute group %s. Creating cache", subnodeKey,
                   attributeGroup);
    data->timestamp = time(nullptr);
    replaceInOwningMap(subnode->attributeGroupTable, attributeGroup, data);
    OSV1_ReleaseLock(&entry->cacheLock);
    TRC_RETURN_VOID;
}

// Deletes the stored set and frees the key the map held; a group with nothing stored is a no-op.
void CacheManager::removeCachedPAQData(const char* dataSource, const char* attributeGroup) {
    TRC_ENTER("CacheManager::removeCachedPAQData");
    DSTEntry* entry = findDataSource(dataSource);
    if (entry == nullptr) {
        TRC_ERROR("Received a NULL DSTEntry for data source %s. Returning NULL", orNull(dataSource));
        TRC_RETURN_VOID;
    }
    if (attributeGroup == nullptr) TRC_RETURN_VOID;
    OSV1_GetLock(&entry->cacheLock);
    char* storedKey = nullptr;
    delete static_cast<PAQData*>(entry->paqTable->remove(attributeGroup, &storedKey));
    free(storedKey);
    OSV1_ReleaseLock(&entry->cacheLock);
    TRC_RETURN_VOID;
}

// Looks up the owner the same way as getCachedSubnodeData, then removes and frees the group's set
// and its stored key under the cache lock.
void CacheManager::removeCachedSubnodeData(const char* subnodeKey, const char* attributeGroup) {
    TRC_ENTER("CacheManager::removeCachedSubnodeData");
    if (subnodeKey == nullptr || attributeGroup == nullptr) {
        TRC_ERROR("Attempted to remove cache for subnode=%p, attributeGroup=%p. Returning",
                  static_cast<const void*>(subnodeKey), static_cast<const void*>(attributeGroup));
        TRC_RETURN_VOID;
    }
    acquireReverseLookupTableLock();
    RLTEntry* known = static_cast<RLTEntry*>(reverseLookupTable->get(subnodeKey));
    if (known == nullptr) {
        releaseReverseLookupTableLock();
        TRC_ERROR("Attempted to remove cache for unknown subnode %s. Returning", subnodeKey);
        TRC_RETURN_VOID;
    }
    std::string owner = orNull(known->dataSource);
    releaseReverseLookupTableLock();

    DSTEntry* entry = findDataSource(owner.c_str());
    if (entry == nullptr) {
        TRC_ERROR("Attempted to remove cache for a subnode with an unknown data source %s. Returning",
                  owner.c_str());
        TRC_RETURN_VOID;
    }
    OSV1_GetLock(&entry->cacheLock);
    SNTEntry* subnode = static_cast<SNTEntry*>(entry->subnodeTable->get(subnodeKey));
    if (subnode == nullptr) {
        OSV1_ReleaseLock(&entry->cacheLock);
        TRC_DETAIL("Received a NULL SNTEntry for subnode %s. Returning", subnodeKey);
        TRC_RETURN_VOID;
    }
    char* storedKey = nullptr;
    delete static_cast<SubnodeData*>(subnode->attributeGroupTable->remove(attributeGroup, &storedKey));
    free(storedKey);
    OSV1_ReleaseLock(&entry->cacheLock);
    TRC_RETURN_VOID;
}

// ---- connection lock guard ----

ConnectionLock::ConnectionLock(CacheManager* cache, const char* dataSource, bool take)
    : cache_(cache), dataSource_(dataSource) {
    // With take false the guard starts unheld, and acquire can be called later.
    if (take) acquire();
}

// Releases only if still held, so an explicit release before scope exit is not repeated.
ConnectionLock::~ConnectionLock() {
    if (held_) release();
}

// Repeated calls do nothing while held. held_ becomes true even for an unknown data source, whose
// release is then a no-op.
void ConnectionLock::acquire() {
    if (held_) return;
    cache_->acquireConnectionLock(dataSource_);
    held_ = true;
}

void ConnectionLock::release() {
    if (!held_) return;
    cache_->releaseConnectionLock(dataSource_);
    held_ = false;
}
