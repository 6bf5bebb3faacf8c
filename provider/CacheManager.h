// The process-wide row-set cache: the rows that the collector threads gather and the main
// thread answers with, per data source (cluster groups) and per subnode (server groups);
// the registry of the subnodes that discovery found, with their state and owning data
// source; and each data source's connection lock, which serialises the use of its VI
// session. Getters hand out deep copies that the caller deletes; setters take ownership
// of what they are given and store or delete it, also on every failure, so no thread ever
// reads rows that another thread may replace.
#pragma once

#include <ctime>

#include <atomic>

#include "zrl/zrl.h"

class HashMap;
class PtrList;

// One discovered server. Takes over the three texts it is given; any may be null.
class SubnodeInfo {
public:
    SubnodeInfo(char* subnodeKey, char* subnodeHostname, char* subnodeState);
    ~SubnodeInfo();
    SubnodeInfo(const SubnodeInfo&) = delete;
    SubnodeInfo& operator=(const SubnodeInfo&) = delete;

    SubnodeInfo* clone() const;  // copies of the three texts

    char* subnodeKey;       // owned
    char* subnodeHostname;  // owned: as discovery first reported it
    char* subnodeState;     // owned: the connection state last reported, or "Unknown"
};

// One row set: rows of columnCount texts each (char** on the C heap, a null text allowed).
class PAQData {
public:
    PAQData(int columnCount, PtrList* rows);  // takes the rows over; may be null
    virtual ~PAQData();                       // frees every text, every row and the list
    PAQData(const PAQData&) = delete;
    PAQData& operator=(const PAQData&) = delete;

    PAQData* clone() const;  // same time stamp and width, every text copied

    time_t timestamp;  // when the row set was stored in the cache; 0 until then
    int columnCount;
    PtrList* rows;  // of char** rows; owned

protected:
    PtrList* cloneRows() const;
};

// The row set of one subnode.
class SubnodeData : public PAQData {
public:
    SubnodeData(char* subnodeKey, int columnCount, PtrList* rows);  // takes both over
    ~SubnodeData() override;

    SubnodeData* clone() const;

    char* subnodeKey;  // owned
};

// A row set is fresh while its age (seconds from its time stamp to now) is at most the
// time-out; an age equal to the time-out is still fresh, a missing row set never is.
bool isFreshRowSet(const PAQData* rows, int timeoutSeconds, time_t now);

// Registry entry of one subnode.
class RLTEntry {
public:
    // The info is taken over; the name is the owning DSTEntry's own, not copied.
    RLTEntry(SubnodeInfo* subnodeInfo, const char* dataSource);
    ~RLTEntry();
    RLTEntry(const RLTEntry&) = delete;
    RLTEntry& operator=(const RLTEntry&) = delete;

    SubnodeInfo* subnodeInfo;  // owned
    // The data source that reported the subnode last: its DSTEntry's name, which lives as
    // long as the cache, so a name handed out stays valid after the entry is replaced.
    const char* dataSource;
};

// A data source's entry for one of its subnodes.
class SNTEntry {
public:
    explicit SNTEntry(const char* subnodeKey);  // key copied; empty table
    ~SNTEntry();
    SNTEntry(const SNTEntry&) = delete;
    SNTEntry& operator=(const SNTEntry&) = delete;

    char* subnodeKey;              // owned copy
    HashMap* attributeGroupTable;  // group name (owned copy) -> SubnodeData (owned)
};

// One configured data source.
class DSTEntry {
public:
    explicit DSTEntry(const char* dataSource);  // name copied; empty tables; locks initialised
    ~DSTEntry();
    DSTEntry(const DSTEntry&) = delete;
    DSTEntry& operator=(const DSTEntry&) = delete;

    char* dataSource;       // owned copy of DataSourceNode::host
    HashMap* paqTable;      // group name (owned copy) -> PAQData (owned)
    HashMap* subnodeTable;  // subnode key (the SNTEntry's copy) -> SNTEntry (owned)
    // Guards paqTable, subnodeTable and everything reached through them. Nothing is taken
    // inside it.
    OSV1_Lock cacheLock;
    // The data source's connection lock: held by every thread while it uses the data
    // source's VI session, server map or inventory specification. No other lock is taken
    // inside it, except the agent link's pending-request lock by a take-action thread.
    OSV1_Lock connectionLock;
};

class CacheManager {
public:
    // Takes the list of data-source names over (the names stay the records'); a repeated
    // name adds one entry only.
    CacheManager(PtrList* dataSourceNames, int timeout);
    virtual ~CacheManager();
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    PtrList* getKnownSubnodes();  // new list of SubnodeInfo copies
    void setKnownSubnodes(const char* dataSource, PtrList* subnodes);  // list taken over

    PAQData* getCachedPAQData(const char* dataSource, const char* attributeGroup);
    SubnodeData* getCachedSubnodeData(const char* subnodeKey, const char* attributeGroup);
    void setCachedPAQData(const char* dataSource, const char* attributeGroup, PAQData* data);
    void setCachedSubnodeData(const char* subnodeKey, const char* attributeGroup, SubnodeData* data);
    void removeCachedPAQData(const char* dataSource, const char* attributeGroup);
    void removeCachedSubnodeData(const char* subnodeKey, const char* attributeGroup);

    // Unknown names do nothing. A thread never takes a connection lock it holds.
    void acquireConnectionLock(const char* dataSource);
    void releaseConnectionLock(const char* dataSource);
    // Takes the connection lock unless it stays held by another thread for the whole wait,
    // looked at every tenth of a second through OSV1_MilliSleep; true when taken (an
    // unknown name counts as taken, as above).
    bool acquireConnectionLockWithin(const char* dataSource, unsigned int milliseconds);

    // Not copies. The data source's name is valid for the life of the cache; the host name
    // points into the registry entry, valid until the subnode moves to another data source.
    const char* getDataSourceForSubnode(const char* subnodeKey);
    const char* getHostnameForSubnode(const char* subnodeKey);

    int getTimeout();
    void setTimeout(int seconds);  // a negative value is stored as 0

    void acquireReverseLookupTableLock();
    void releaseReverseLookupTableLock();

    HashMap* reverseLookupTable;  // subnode key (the SubnodeInfo's) -> RLTEntry (owned)
    // Guards reverseLookupTable and every RLTEntry and SubnodeInfo in it.
    // Never held together with a cache lock.
    OSV1_Lock reverseLookupTableLock;
    HashMap* dataSourceTable;  // name (the DSTEntry's copy) -> DSTEntry; fixed after construction
    std::atomic<int> timeout;

private:
    DSTEntry* findDataSource(const char* dataSource);
};

// Holds a data source's connection lock and knows whether it does, so that a failure
// handler can log the data source out with the lock held exactly once:
//   ConnectionLock lock(cache, node->host);
//   ... lock.release(); ... lock.acquire(); ...
//   catch (...) { if (!lock.held()) lock.acquire(); logout(node); }   // destructor releases
class ConnectionLock {
public:
    ConnectionLock(CacheManager* cache, const char* dataSource, bool take = true);
    ~ConnectionLock();
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

    void acquire();
    void release();
    bool held() const { return held_; }

private:
    CacheManager* cache_;
    const char* dataSource_;
    bool held_ = false;
};
