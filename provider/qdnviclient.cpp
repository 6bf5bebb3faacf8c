// Process entry of the provider: start-up in a fixed order (configuration, cache, SOAP
// runtime, discovery, collector and prober threads, agent link and registration, event threads),
// the request loop on the main thread with its table of on-demand request series, and the
// shutdown. Worker threads are never joined; the process ends with _exit so that no static
// destructor runs while they may still use the process's objects.
#include "provider/qdnviclient.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agentlink/ClientRequestXMLHandler.h"
#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/ConfigNumber.h"
#include "provider/WaitingRequests.h"
#include "provider/qdnCollector.h"
#include "provider/qdnDiscovery.h"
#include "provider/qdnEvent.h"
#include "provider/qdnProbe.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnviclient {

namespace {

const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

struct ThreadKind {
    void* (*routine)(void*);
    const char* failure;  // host, error number
    const char* success;  // host, thread id
};

// One thread per data source of the template's list, each with its own copy of the template.
PtrList* startPerSourceThreads(CollectorArgs* args, const ThreadKind& kind) {
    TRC_ENTER("qdnviclient::startPerSourceThreads");
    PtrList* threads = nullptr;
    PtrList* dataSources = args->dataSources;
    for (int i = 0; dataSources != nullptr && i < dataSources->size(); i++) {
        auto* node = static_cast<DataSourceNode*>(dataSources->get(i));
        auto* own = static_cast<CollectorArgs*>(malloc(sizeof(CollectorArgs)));
        auto* cell = static_cast<pthread_t*>(calloc(1, sizeof(pthread_t)));
        if (own == nullptr || cell == nullptr) {
            free(own);
            free(cell);
            TRC_ALWAYS(kind.failure, node->host, ENOMEM);
            continue;
        }
        *own = *args;
        own->node = node;
        TRC_DETAIL("retrieved DataSourceNode for data source: %s", node->host);
        const int rc = pthread_create(cell, nullptr, kind.routine, own);
        if (rc != 0) {
            free(cell);
            free(own);  // the thread never saw it
            TRC_ALWAYS(kind.failure, node->host, rc);
            continue;
        }
        if (threads == nullptr) threads = new PtrList();
        threads->add(cell);
        TRC_DETAIL(kind.success, node->host, static_cast<unsigned long>(*cell));
    }
    TRC_RETURN(threads);
}

void freeThreadList(PtrList* threads) {
    if (threads == nullptr) return;
    for (int i = 0; i < threads->size(); i++) free(threads->get(i));
    delete threads;
}

struct Provider {
    HashMap* demandRequestsTable = nullptr;
    PtrList* dataSources = nullptr;
    HashMap* dataSourceLookup = nullptr;
    const char* instanceName = nullptr;
    CacheManager* cache = nullptr;
    CollectorArgs* argsTemplate = nullptr;
    PtrList* discoveryThreads = nullptr;
    PtrList* collectorThreads = nullptr;
    PtrList* eventThreads = nullptr;
    PtrList* proberThreads = nullptr;
    int registrationRc = 0;
};

// What the request loop serves with; the main thread's alone.
struct RequestLoop {
    CacheManager* cache;
    HashMap* dataSourceLookup;
    const char* instanceName;
    HashMap* demandRequestsTable;
    WaitingRequests* waiting;
};

void serveDataRequest(RequestLoop& loop, CPRequest* request) {
    TRC_ENTER("qdnviclient::serveDataRequest");
    TRC_DETAIL("Client got request type=%d for handle=%p id=%s", request->type, request->handle,
               orNull(request->id));
    // A request without a series id is simply not on demand.
    const char* series = request->requestStartedID;
    const bool onDemand = series != nullptr && loop.demandRequestsTable->containsKey(series);
    TRC_DETAIL("Request started ID %s is%s in the demand requests table", orNull(series), onDemand ? "" : " not");
    process_collect_data_request(request, loop.cache, loop.dataSourceLookup, onDemand ? 0 : 1, loop.waiting);
    if (onDemand) {
        // Removed while the request may still wait: the series' next request is not on demand.
        TRC_DETAIL("Removing ID %s from the demand requests table", series);
        char* storedKey = nullptr;
        loop.demandRequestsTable->remove(series, &storedKey);
        free(storedKey);
    }
    TRC_RETURN_VOID;
}

void serveStartRequest(RequestLoop& loop, CPRequest* request) {
    TRC_ENTER("qdnviclient::serveStartRequest");
    TRC_DETAIL("Client got request type=%d for handle=%p id=%s", request->type, request->handle,
               orNull(request->requestStartedID));
    const char* series = request->requestStartedID;
    for (RequestInfoNode* info = request->requestInfo; info != nullptr; info = info->next) {
        TRC_DETAIL("name=%s value=%s", orNull(info->name), orNull(info->value));
        if (info->name == nullptr || info->value == nullptr) continue;
        if (strcmp(info->name, "_REQ_TYPE") != 0 || strcmp(info->value, "DEMAND") != 0) continue;
        if (series == nullptr) continue;
        TRC_DETAIL("Adding ID %s, type: %s to the demand requests table", series, info->value);
        if (!loop.demandRequestsTable->containsKey(series)) loop.demandRequestsTable->put(strdup(series), nullptr);
    }
    TRC_RETURN_VOID;
}

// The records stay on the data-source list, which other threads may still walk; each
// connection lock is taken and kept, so no thread uses a session during or after its logout.
void shutDown(Provider& p) {
    TRC_ENTER("qdnviclient::shutDown");
    providerShuttingDown.store(true);
    cp_CloseConnection();
    TRC_DETAIL("Shutting down");
    logoutDataSources(p.dataSources, p.cache, shutdownLockWait());
    freeThreadList(p.discoveryThreads);
    p.discoveryThreads = nullptr;
    freeThreadList(p.collectorThreads);
    p.collectorThreads = nullptr;
    freeThreadList(p.eventThreads);
    p.eventThreads = nullptr;
    freeThreadList(p.proberThreads);
    p.proberThreads = nullptr;
    TRC_RETURN_VOID;
}

int run(int argc, char** argv) {
    TRC_ENTER("qdnviclient::run");
    Provider p;
    p.demandRequestsTable = new HashMap();
    for (int i = 0; i < argc; i++) TRC_DETAIL("Input %i = '%s'", i, orNull(argv[i]));

    p.dataSources = init_from_environment();
    if (p.dataSources == nullptr) TRC_RETURN(0);
    p.dataSourceLookup = init_DataSource_Lookup(p.dataSources);
    // Unset is the empty instance name, here as in every other unit that makes keys.
    p.instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", "");
    TRC_DETAIL("retrieved agent instance name=%s", p.instanceName);
    p.cache = create_data_cache(p.dataSources);
    if (p.cache == nullptr) TRC_RETURN(0);
    qdnWebServices::initialize_Axis();

    p.argsTemplate = new CollectorArgs{p.cache, p.dataSources, nullptr};
    // A data source whose discovery thread could not start is left undiscovered, as one
    // without a collector is left uncollected; without any, the provider has nothing to list.
    p.discoveryThreads = create_discovery_threads(p.argsTemplate);
    if (p.discoveryThreads == nullptr) TRC_RETURN(0);
    p.collectorThreads = create_data_collectors(p.argsTemplate);
    if (p.collectorThreads == nullptr || p.collectorThreads->size() == 0) TRC_RETURN(0);
    p.proberThreads = create_data_source_probers(p.argsTemplate);

    TRC_DETAIL("Opening connection to custom provider server...");
    const int openRc = cp_OpenConnection();
    if (openRc != 0) {
        TRC_ERROR("Terminating: Unable to Open Connection, RC=%d", openRc);
        TRC_RETURN(openRc);
    }
    TRC_DETAIL("Registering attribute groups...");
    register_attribute_groups();
    p.registrationRc = cp_RegistrationComplete();
    TRC_DETAIL("cp_RegistrationComplete, rc=%d", p.registrationRc);
    p.eventThreads = create_event_collectors(p.argsTemplate);

    serve_requests(p.cache, p.dataSourceLookup, p.instanceName, p.demandRequestsTable);
    shutDown(p);
    TRC_DETAIL("Exiting...");
    TRC_RETURN(p.registrationRc);
}

}  // namespace

int main(int argc, char** argv) { endProcess(run(argc, argv)); }

void serve_requests(CacheManager* cache, HashMap* dataSourceLookup, const char* instanceName,
                    HashMap* demandRequestsTable) {
    TRC_ENTER("qdnviclient::serve_requests");
    WaitingRequests waiting(cache);
    RequestLoop loop{cache, dataSourceLookup, instanceName, demandRequestsTable, &waiting};
    for (;;) {
        waiting.answerFinished();
        // While requests wait, the wait for the next request ends at the next look, or when a
        // collector's prune signals that a collection finished.
        struct timespec look;
        const bool anyWaiting = waiting.nextLook(&look);
        TRC_DETAIL("cp_WaitForRequest");
        CPRequest* request = nullptr;
        if (cp_WaitForRequestUntil(&request, anyWaiting ? &look : nullptr, anyWaiting ? collectionSignal() : -1) ==
            CP_NO_REQUEST)
            continue;
        const int type = request != nullptr ? request->type : SHUTDOWN_REQUEST;
        switch (type) {
            case DATA_REQUEST:
                serveDataRequest(loop, request);
                break;
            case START_REQUEST:
                serveStartRequest(loop, request);
                break;
            case STOP_REQUEST:
                TRC_DETAIL("Request %s is stopped", orNull(request->requestStartedID));
                break;
            case TASK_REQUEST:
                TRC_DETAIL("Received task request: %s", orNull(request->command));
                process_take_action(request, instanceName, dataSourceLookup, cache);
                break;
            default:
                break;
        }
        cp_FreeRequest(request);
        if (type == SHUTDOWN_REQUEST) break;
    }
    // Answered while the link is still open; after a lost connection the writes fail at once.
    waiting.answerAll();
    TRC_RETURN_VOID;
}

void endProcess(int code) {
    zrl::flushTrace();
    _exit(code);
}

void providerReset() {
    cp_CloseConnection();
    endProcess(2222);
}

void logoutDataSources(PtrList* dataSources, CacheManager* cache, unsigned int lockWaitMilliseconds) {
    TRC_ENTER("qdnviclient::logoutDataSources");
    for (int i = dataSources->size() - 1; i >= 0; i--) {
        auto* node = static_cast<DataSourceNode*>(dataSources->get(i));
        if (!cache->acquireConnectionLockWithin(node->host, lockWaitMilliseconds)) {
            TRC_ERROR("the connection lock of data source %s stayed held for %u ms; ending without its logout",
                      node->host, lockWaitMilliseconds);
            continue;
        }
        TRC_ALWAYS("logging out of datasource %s", node->host);
        qdnWebServices::logoutFromDataSource(node);
    }
    TRC_RETURN_VOID;
}

unsigned int shutdownLockWait() {
    const unsigned int longest = 10000;
    const char* text = OSV1_GetEnv("QDN_TEST_SHUTDOWN_LOCK_WAIT", nullptr);
    if (text == nullptr) return longest;
    char* end = nullptr;
    errno = 0;
    const long seconds = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || seconds <= 0 || seconds > 10) return longest;
    return static_cast<unsigned int>(seconds) * 1000U;
}

CacheManager* create_data_cache(PtrList* dataSources) {
    TRC_ENTER("qdnviclient::create_data_cache");
    PtrList* names = nullptr;
    for (int i = 0; dataSources != nullptr && i < dataSources->size(); i++) {
        if (names == nullptr) names = new PtrList();
        names->add(const_cast<char*>(static_cast<DataSourceNode*>(dataSources->get(i))->host));
    }
    TRC_DETAIL("there are %d items in the List for the CacheManager constructor", names != nullptr ? names->size() : 0);
    int timeout = parseConfigNumber(OSV1_GetEnv("QDN_CACHE_TIMEOUT", "180"));
    if (timeout < 0) timeout = 180;
    CacheManager* cache = nullptr;
    if (names != nullptr) {
        cache = new CacheManager(names, timeout);
        TRC_DETAIL("created data CacheManager");
    }
    TRC_RETURN(cache);
}

PtrList* create_discovery_threads(CollectorArgs* args) {
    return startPerSourceThreads(
        args, {qdnDiscovery::discoveryThread,
               "error - unable to spawn discovery thread for data source: %s, pthread error=%d",
               "spawned discovery thread for data source: %s, id=%lu"});
}

PtrList* create_data_collectors(CollectorArgs* args) {
    return startPerSourceThreads(
        args, {qdnCollector::dataCollectorThread,
               "error - unable to spawn data collector thread for data source: %s, pthread error=%d",
               "spawned data collector thread for data source: %s, id=%lu"});
}

PtrList* create_event_collectors(CollectorArgs* args) {
    return startPerSourceThreads(
        args, {qdnEvent::eventCollectorThread,
               "error - unable to spawn event collector thread for data source: %s, pthread error=%d",
               "spawned event collector thread for data source: %s, id=%lu"});
}

PtrList* create_data_source_probers(CollectorArgs* args) {
    return startPerSourceThreads(
        args, {qdnProbe::proberThread, "error - unable to spawn prober thread for data source: %s, pthread error=%d",
               "spawned prober thread for data source: %s, id=%lu"});
}

}  // namespace qdnviclient
