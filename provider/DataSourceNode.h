// The record of one configured data source (a VirtualCenter server or a single ESX host),
// the request for fresh rows that the main thread hands to the data source's collector
// thread, and the process-wide state of the on-demand collection wait. Every thread
// reaches its data source through these records; they live until the process ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <string>

#include "vi/client/ViForward.h"

class HashMap;
class PtrList;

// Counter lookup key ("group:name:rollup") to a counter of the data source's catalogue;
// the values are borrowed from DataSourceNode::perfCounters.
using CounterLookupMap = std::map<std::string, PerfCounterInfo*>;

// Number of counter sets a logged-in data source keeps (one per counter table).
enum { DATASOURCE_COUNTER_SETS = 9 };

// A pause before a data source is tried again, in seconds of the session clock: none while
// length is 0, else nothing is sent before `until`. Each further failure doubles the length,
// from 30 seconds up to a longest one; what ends the pause sets both back to 0.
struct RetryPause {
    int length = 0;
    long until = 0;
};

// One per kept data source; made at start-up and never freed by the program.
//
// Which lock guards what:
// - host, useSSL, userId, password, sampleInterval, the requests list object and the
//   synchronisation objects never change after start-up and are read without a lock.
// - The session fields (port .. counterSets), serverMap, inventorySpec, sessionExpired and
//   loginPause are touched only with the data source's connection lock held
//   (CacheManager::acquireConnectionLock(host)).
// - hold and the last hold's record are touched only with holdMutex held, so that every
//   thread can see them before it waits for the connection lock; callBegan is atomic.
// - displayName and dsType are read without that lock by the event thread, so they are atomic.
// - requests and the CollectionRequests in it are touched only with requestsMutex held.
struct DataSourceNode {
    DataSourceNode();   // zero-filled, empty of requests; initialises the sync objects
    // Deletes the queued requests and the sync objects: for a record that configuration
    // discards before any thread sees it, and for tests. Kept records are never deleted.
    ~DataSourceNode();
    DataSourceNode(const DataSourceNode&) = delete;
    DataSourceNode& operator=(const DataSourceNode&) = delete;

    const char* host = nullptr;                   // as configured; names the data source everywhere
    std::atomic<char*> displayName{nullptr};      // set once by discovery, never freed
    unsigned char useSSL = 0;                     // 1: https
    const char* userId = nullptr;
    const char* password = nullptr;               // never traced

    // Session fields: set at login, deleted and cleared at logout. Logged in exactly while
    // port, serviceContent and userSession are all set.
    ViApiStub* port = nullptr;
    ServiceContent* serviceContent = nullptr;
    UserSession* userSession = nullptr;

    HashMap* serverMap = nullptr;  // subnode key -> ServerEntry; only grows, kept over logouts

    ManagedObjectReference* propCollector = nullptr;  // session field
    ManagedObjectReference* perfManager = nullptr;    // session field
    PerfCounterInfo_Array* perfCounters = nullptr;    // session field: the counter catalogue
    CounterLookupMap* counterLookupMap = nullptr;     // session field
    // Session fields, in the order vmCpu, vmMem, vm, vmNet, server, serverCpu, serverDisk,
    // serverMem, serverNet counters.
    PerfCounterInfo_Array* counterSets[DATASOURCE_COUNTER_SETS] = {};

    PropertyFilterSpec_Array* inventorySpec = nullptr;  // built once, kept over logouts

    // How the last session ended and when the data source may be called again; kept over
    // logouts. The first two are guarded by the connection lock like the session fields.
    // True when the server refused the last session (it restarted or expired it), so a new
    // login may let the failed work succeed; cleared by the next successful login.
    bool sessionExpired = false;
    // After a refused login no new Login is sent during this pause; a successful login ends it.
    RetryPause loginPause;
    // The hold: after a call that got no answer within the transport time-out the data
    // source is held until a probe made off the callers' path (its own prober thread) is
    // answered; held while length is not 0, and `until` is when the next probe is due.
    // Meanwhile no caller sends it anything or waits for its connection lock: work fails at
    // once, and the other data sources go on. Guarded by holdMutex.
    RetryPause hold;
    // The length of the last hold and when it ended, in seconds of the session clock:
    // until the data source has answered every call for a while after that, a time-out
    // doubles the last length instead of starting again from the first, so that a server
    // that answers the probe but hangs on other work is held ever longer. Guarded by
    // holdMutex.
    int lastHoldLength = 0;
    long holdEndedAt = 0;
    // Guards hold, lastHoldLength and holdEndedAt. Taken with or without the connection lock
    // held; nothing is taken inside it, so a caller that looks at the hold never waits for a
    // thread that is in a call.
    pthread_mutex_t holdMutex;
    // When the call in progress on the session's stub went out, in milliseconds of the
    // session clock; NO_CALL between calls. Written by the thread in the call, read without a
    // lock by routing, which answers a data source whose call has run too long from the cache
    // before the call's time-out starts the hold.
    static constexpr long long NO_CALL = -1;
    std::atomic<long long> callBegan{NO_CALL};
    // Wakes the prober when a hold begins; waited on with holdMutex, on the clock of OSV1_GetTime.
    pthread_cond_t holdCondition;

    int sampleInterval = 0;        // minutes
    std::atomic<int> dsType{0};    // 0 VirtualCenter, 1 ESX host, 2 other; set at each login

    // Stack of CollectionRequest: the main thread pushes, the collector serves the newest
    // and its prune removes finished ones. Guarded by requestsMutex.
    PtrList* requests = nullptr;
    // Guards requests and the requests in it. Inside it a thread may take this record's
    // wakeMutex or one of the cache's locks, one at a time.
    pthread_mutex_t requestsMutex;
    // The mutex of wakeCondition; nothing is taken inside it.
    pthread_mutex_t wakeMutex;
    // Wakes the collector after a push.
    pthread_cond_t wakeCondition;
};

// One request for fresh rows, pushed by the main thread and owned from then on by the
// data source's collector thread, which serves and prunes it.
class CollectionRequest {
public:
    // subnodeKey is copied; null for a data-source (cluster) group.
    CollectionRequest(const char* attributeGroup, const char* subnodeKey);
    ~CollectionRequest();
    CollectionRequest(const CollectionRequest&) = delete;
    CollectionRequest& operator=(const CollectionRequest&) = delete;

    const char* attributeGroup;  // the group's handle (its static name text), not owned
    char* subnodeKey;            // owned copy (C heap), or null
    unsigned char done;          // set by the collector when a collection ended without rows
    // Tells this request from every other one made in the process. A data request that waits
    // for the collection keeps it rather than the address, which a later request may reuse
    // once the prune has deleted this one.
    const unsigned long serial;
};

// Process-wide state of the collection wait, set up by qdnviclient::init_from_environment.
void initCollectionWait();           // makes the collection signal once
extern int reportCollectionTimeout;  // seconds an on-demand request waits for fresh rows
// Tells the main thread that a collector's prune removed requests (their rows are fresh, or
// the collection gave up), so that it looks at the data requests waiting for them. It takes
// no lock and never blocks, so it is given inside the request mutex.
void signalCollectionFinished();
// A descriptor that is readable from a signal until clearCollectionSignal; the main thread
// waits on it beside the agent's socket. -1 before initCollectionWait.
int collectionSignal();
void clearCollectionSignal();

// Set once by the main thread at shutdown; every worker thread tests it at the top of each cycle.
extern std::atomic<bool> providerShuttingDown;
