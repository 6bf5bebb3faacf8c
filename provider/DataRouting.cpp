// Routing of the agent's data requests. The main thread answers every data request from
// the row-set cache and never calls a data source itself: rows that are missing or stale
// are asked of the data source's collector thread with a CollectionRequest. Only the first
// data request of an on-demand series waits for them, until a deadline; every other one is
// answered at once with whatever the cache holds, and so is every request while its data
// source is held after a call that timed out, or stalled in a call that has already run
// longer than the wait.
//
// The waits follow the collector's lock order: a waiter tests its predicate under the
// request mutexes that guard it and takes the condition's mutex before releasing them, and
// the collector changes a stack under its request mutex and signals with the condition's
// mutex held, so no change can fall between a test and the wait that follows it.
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/AttributeGroups.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/MutexLock.h"
#include "provider/qdnviclient.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnviclient {

namespace {

void answer(CPRequest* request, const PAQData* rows) {
    if (rows != nullptr && rows->rows != nullptr) {
        for (int i = 0; i < rows->rows->size(); i++)
            cp_SetAttributeValues(static_cast<char**>(rows->rows->get(i)), rows->columnCount, request->id);
    }
}

bool isFresh(CacheManager* cache, const PAQData* rows) {
    return isFreshRowSet(rows, cache->getTimeout(), time(nullptr));
}

// True (after a trace) when the data source is held after a call that timed out, or stalled
// in a call that has run longer than the on-demand wait: its collector could only fail, or
// bring nothing before the wait ran out, so its rows are answered from the cache as they
// are, and nobody waits for fresh ones. Without the second test each request of a stalled
// data source would cost the main thread, and every data source behind it, a whole wait
// until the call's time-out starts the hold.
bool answeredFromCacheWithTrace(DataSourceNode* node) {
    TRC_ENTER("qdnviclient::answeredFromCacheWithTrace");
    if (qdnWebServices::isHeld(node)) {
        TRC_DETAIL("data source %s is held; its rows are answered from the cache", node->host);
        TRC_RETURN(true);
    }
    const long running = qdnWebServices::callRunningFor(node);
    if (running <= reportCollectionTimeout) TRC_RETURN(false);
    TRC_DETAIL("data source %s has been in a call for %ld seconds; its rows are answered from the cache", node->host,
               running);
    TRC_RETURN(true);
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The end of the next timed wait: the deadline, or one second from now when that comes
// first. A waiter looks at its data sources each second, so that a call that passes the
// on-demand wait while somebody waits for it ends that wait too, not only the next ones.
struct timespec nextLook(const struct timespec& deadline) {
    const struct timespec look = zrl::deadlineAfter(1);
    return earlier(look, deadline) ? look : deadline;
}

bool passed(const struct timespec& deadline) {
    struct timespec now;
    OSV1_GetTime(&now);
    return !earlier(now, deadline);
}

// Wakes the collector (and any other waiter on the condition).
void wake(DataSourceNode* node) {
    MutexLock lock(&node->wakeMutex);
    pthread_cond_broadcast(&node->wakeCondition);
}

// True when the newest request on the stack is for the group; the caller holds requestsMutex.
bool newestIsFor(DataSourceNode* node, const char* group) {
    if (node->requests->size() == 0) return false;
    auto* newest = static_cast<CollectionRequest*>(node->requests->last());
    return strcmp(newest->attributeGroup, group) == 0;
}

// Queues a collection of (group, subnode) on the data source's stack and returns the request
// that stands for it; the caller holds requestsMutex. A request for the same rows that is
// queued and not yet finished (not marked done) is moved to the top instead of stacking
// another beside it: the collector serves it next, as it would serve a new one, and the
// stack of a slow data source holds each group and subnode at most once while it waits.
CollectionRequest* queueCollection(DataSourceNode* node, const char* group, const char* subnode) {
    PtrList* stack = node->requests;
    for (int i = stack->size() - 1; i >= 0; i--) {
        auto* queued = static_cast<CollectionRequest*>(stack->get(i));
        const bool sameSubnode = subnode == nullptr
                                     ? queued->subnodeKey == nullptr
                                     : queued->subnodeKey != nullptr && strcmp(queued->subnodeKey, subnode) == 0;
        if (queued->done != 0 || !sameSubnode || strcmp(queued->attributeGroup, group) != 0) continue;
        if (i != stack->size() - 1) stack->add(stack->removeAt(i));
        return queued;
    }
    auto* pushed = new CollectionRequest(group, subnode);
    stack->add(pushed);
    return pushed;
}

// Can any collector fill this group at the level it was asked at? The discovery and
// topology groups are answered before this is asked.
bool collectable(const AttributeGroup* group, bool withSubnode) {
    if (group == nullptr) return false;
    if (group->level == AG_LEVEL_SERVER) return withSubnode;
    if (group->level == AG_LEVEL_DATASOURCE) return !withSubnode;
    return false;
}

}  // namespace

int process_collect_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                 int notDemand) {
    TRC_ENTER("qdnviclient::process_collect_data_request");
    const void* handle = request->handle;
    if (handle == attributeGroupHandle(AG_Monitored_Servers) || handle == attributeGroupHandle(AG_Topology)) {
        const bool discovery = handle == attributeGroupHandle(AG_Monitored_Servers);
        if (discovery)
            TRC_DETAIL("data collection request for discovery attribute group");
        else
            TRC_DETAIL("data collection request for topology attribute group");
        PtrList* known = cache->getKnownSubnodes();
        if (known == nullptr)
            cp_SendData(request->id);
        else if (discovery)
            collect_DAG(request, known);
        else
            collect_Topology(request, known);
        TRC_RETURN(0);
    }

    const bool withSubnode = request->subnode != nullptr;
    const AttributeGroup* group = findAttributeGroup(handle);
    if (!collectable(group, withSubnode)) {
        // Such a request would only make a collector fail and log its data source out.
        TRC_DETAIL("No collection serves attribute group %s %s a subnode. Sending no rows",
                   group != nullptr ? group->name : "(unregistered)", withSubnode ? "with" : "without");
        cp_SendData(request->id);
        TRC_RETURN(0);
    }
    if (withSubnode)
        process_collect_subnode_data_request(request, cache, dataSourceLookup, notDemand);
    else
        process_collect_paq_data_request(request, cache, dataSourceLookup, notDemand);
    TRC_RETURN(0);
}

void process_collect_paq_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                      int notDemand) {
    TRC_ENTER("qdnviclient::process_collect_paq_data_request");
    const char* group = static_cast<const char*>(request->handle);

    HashMap rowSets;  // host -> PAQData copy or null
    HashMap pending;  // host -> DataSourceNode while pending, null once finished
    HashMapIterator sources = dataSourceLookup->iterator();
    while (sources.hasNext()) {
        sources.next();
        const char* host = sources.key();
        auto* node = static_cast<DataSourceNode*>(sources.value());
        PAQData* rows = cache->getCachedPAQData(host, group);
        rowSets.put(host, rows);
        if (isFresh(cache, rows)) continue;
        if (answeredFromCacheWithTrace(node)) continue;
        TRC_DETAIL("Gathering new data for DS=%s, AG=%s", host, group);
        MutexLock requests(&node->requestsMutex);
        queueCollection(node, group, nullptr);
        pending.put(host, node);
        TRC_DETAIL("%s's request count: %d", host, node->requests->size());
    }

    const struct timespec deadline = zrl::deadlineAfter(reportCollectionTimeout);
    for (;;) {
        HashMapIterator woken = pending.iterator();
        while (woken.hasNext()) {
            woken.next();
            if (woken.value() != nullptr) wake(static_cast<DataSourceNode*>(woken.value()));
        }
        if (notDemand == 1 || pending.count == 0) break;

        // The request mutexes of the sources still pending stay held until collectionMutex
        // is, so that no collector's prune and signal can fall between the test and the wait.
        std::vector<DataSourceNode*> stillPending;
        std::vector<const char*> finished;
        HashMapIterator tested = pending.iterator();
        while (tested.hasNext()) {
            tested.next();
            auto* node = static_cast<DataSourceNode*>(tested.value());
            if (node == nullptr) continue;
            pthread_mutex_lock(&node->requestsMutex);
            TRC_DETAIL("%s's request count: %d", tested.key(), node->requests->size());
            if (newestIsFor(node, group)) {
                stillPending.push_back(node);
            } else {
                finished.push_back(tested.key());
                pthread_mutex_unlock(&node->requestsMutex);
            }
        }
        for (const char* host : finished) pending.put(host, nullptr);
        if (stillPending.empty()) break;

        pthread_mutex_lock(&collectionMutex);
        for (DataSourceNode* node : stillPending) pthread_mutex_unlock(&node->requestsMutex);
        const struct timespec look = nextLook(deadline);
        const int rc = pthread_cond_timedwait(&collectionCondition, &collectionMutex, &look);
        pthread_mutex_unlock(&collectionMutex);
        if (rc != 0 && passed(deadline)) {
            TRC_DETAIL("Main thread timed out waiting for data collection request to complete");
            break;
        }
        // A source that stalled or was held meanwhile is answered with the rows it has.
        if (rc != 0) {
            for (DataSourceNode* node : stillPending)
                if (answeredFromCacheWithTrace(node)) pending.put(node->host, nullptr);
        }
    }

    if (notDemand == 0) {
        HashMapIterator again = pending.iterator();
        while (again.hasNext()) {
            again.next();
            delete static_cast<PAQData*>(rowSets.get(again.key()));
            rowSets.put(again.key(), cache->getCachedPAQData(again.key(), group));
        }
    }

    HashMapIterator answered = rowSets.iterator();
    while (answered.hasNext()) {
        answered.next();
        answer(request, static_cast<PAQData*>(answered.value()));
    }
    cp_SendData(request->id);

    HashMapIterator copies = rowSets.iterator();
    while (copies.hasNext()) {
        copies.next();
        delete static_cast<PAQData*>(copies.value());
    }
    TRC_RETURN_VOID;
}

void process_collect_subnode_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                          int notDemand) {
    TRC_ENTER("qdnviclient::process_collect_subnode_data_request");
    const char* group = static_cast<const char*>(request->handle);
    const char* subnode = request->subnode;

    SubnodeData* rows = cache->getCachedSubnodeData(subnode, group);
    if (!isFresh(cache, rows)) {
        TRC_DETAIL("Gathering new data for SN=%s, AG=%s", subnode, group);
        const char* host = cache->getDataSourceForSubnode(subnode);
        auto* node = host != nullptr ? static_cast<DataSourceNode*>(dataSourceLookup->get(host)) : nullptr;
        if (node == nullptr) {
            TRC_ERROR("Cannot process data collection request. Unknown data source %s",
                      host != nullptr ? host : subnode);
            delete rows;
            cp_SendData(request->id);
            TRC_RETURN_VOID;
        }
        if (answeredFromCacheWithTrace(node)) {
            answer(request, rows);
            cp_SendData(request->id);
            delete rows;
            TRC_RETURN_VOID;
        }

        CollectionRequest* pushed;
        {
            MutexLock requests(&node->requestsMutex);
            pushed = queueCollection(node, group, subnode);
            TRC_DETAIL("%s's request count: %d", host, node->requests->size());
        }
        const struct timespec deadline = zrl::deadlineAfter(reportCollectionTimeout);
        wake(node);

        if (notDemand == 0) {
            bool collected = false;
            for (bool first = true;; first = false) {
                MutexLock requests(&node->requestsMutex);
                if (!first)
                    TRC_DETAIL("Main thread was signalled by %s's collection thread. Its request count is %d", host,
                               node->requests->size());
                // Only the request pushed above counts; its address is compared, never read,
                // because the collector's prune may have deleted it.
                if (node->requests->size() == 0 || node->requests->last() != static_cast<void*>(pushed)) {
                    collected = true;
                    break;
                }
                MutexLock wakeLock(&node->wakeMutex);
                requests.release();
                pthread_cond_broadcast(&node->wakeCondition);
                const struct timespec look = nextLook(deadline);
                const int rc = pthread_cond_timedwait(&node->wakeCondition, &node->wakeMutex, &look);
                wakeLock.release();
                if (rc != 0 && passed(deadline)) {
                    TRC_DETAIL("Main thread timed out waiting for data collection request to complete");
                    break;
                }
                // Stalled or held meanwhile: answered with the rows read before the push.
                if (rc != 0 && answeredFromCacheWithTrace(node)) break;
            }
            if (collected) {
                TRC_DETAIL("Data collected for %s in time allotted", host);
                delete rows;
                rows = cache->getCachedSubnodeData(subnode, group);
            }
        }
    }

    answer(request, rows);
    cp_SendData(request->id);
    delete rows;
    TRC_RETURN_VOID;
}

}  // namespace qdnviclient
