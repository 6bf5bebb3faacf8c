// Routing of the agent's data requests. The main thread answers every data request from
// the row-set cache and never calls a data source itself: rows that are missing or stale
// are asked of the data source's collector thread with a CollectionRequest. Only the first
// data request of an on-demand series waits for them, until a deadline, and it waits on its
// own (WaitingRequests): the main thread goes on with the requests behind it. Every other
// request is answered at once with whatever the cache holds, and so is every request while
// its data source is held after a call that timed out, or stalled in a call that has
// already run longer than the wait.
//
// The main thread touches a data source's stack only under its request mutex, one data
// source at a time, and wakes the collector with the wake mutex taken after it; the
// collector tests its stack under the request mutex and takes the wake mutex before
// releasing it, so no push can fall between its test and its sleep.
#include <pthread.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/AttributeGroups.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/MutexLock.h"
#include "provider/WaitingRequests.h"
#include "provider/qdnviclient.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnviclient {

namespace {

bool isFresh(CacheManager* cache, const PAQData* rows) {
    return isFreshRowSet(rows, cache->getTimeout(), time(nullptr));
}

// Wakes the collector.
void wake(DataSourceNode* node) {
    MutexLock lock(&node->wakeMutex);
    pthread_cond_broadcast(&node->wakeCondition);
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

// Queues the collection of the data source's stale rows and wakes its collector; the serial
// of the request that stands for it, for an on-demand answer to wait for, or 0 when it must
// not: a held data source gets no collection, a stalled one only the queued collection.
unsigned long collectStaleRows(DataSourceNode* node, const char* group, const char* subnode, bool onDemand) {
    TRC_ENTER("qdnviclient::collectStaleRows");
    const StaleRows stale = staleRowsOf(node, onDemand);
    if (stale == StaleRows::FROM_CACHE) TRC_RETURN(0UL);
    if (subnode != nullptr)
        TRC_DETAIL("Gathering new data for SN=%s, AG=%s", subnode, group);
    else
        TRC_DETAIL("Gathering new data for DS=%s, AG=%s", node->host, group);
    unsigned long serial;
    {
        MutexLock requests(&node->requestsMutex);
        serial = queueCollection(node, group, subnode)->serial;
        TRC_DETAIL("%s's request count: %d", node->host, node->requests->size());
    }
    wake(node);
    TRC_RETURN(stale == StaleRows::WAIT ? serial : 0UL);
}

// Answers at once, or, for an on-demand request with a collection to wait for, hands the
// answer to the waiting requests with its deadline.
void answerOrKeep(std::unique_ptr<DataAnswer> answer, CacheManager* cache, int notDemand, WaitingRequests* waiting) {
    if (notDemand == 0 && answer->waits()) {
        answer->deadline = zrl::deadlineAfter(reportCollectionTimeout);
        waiting->keep(std::move(answer));
        return;
    }
    answer->send(cache);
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

int process_collect_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup, int notDemand,
                                 WaitingRequests* waiting) {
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
        process_collect_subnode_data_request(request, cache, dataSourceLookup, notDemand, waiting);
    else
        process_collect_paq_data_request(request, cache, dataSourceLookup, notDemand, waiting);
    TRC_RETURN(0);
}

void process_collect_paq_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                      int notDemand, WaitingRequests* waiting) {
    TRC_ENTER("qdnviclient::process_collect_paq_data_request");
    const char* group = static_cast<const char*>(request->handle);
    auto answer = std::make_unique<DataAnswer>(request);
    HashMapIterator sources = dataSourceLookup->iterator();
    while (sources.hasNext()) {
        sources.next();
        auto* node = static_cast<DataSourceNode*>(sources.value());
        PAQData* rows = cache->getCachedPAQData(sources.key(), group);
        const bool fresh = isFresh(cache, rows);
        answer->addSource(node, rows, fresh ? 0UL : collectStaleRows(node, group, nullptr, notDemand == 0));
    }
    answerOrKeep(std::move(answer), cache, notDemand, waiting);
    TRC_RETURN_VOID;
}

void process_collect_subnode_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                          int notDemand, WaitingRequests* waiting) {
    TRC_ENTER("qdnviclient::process_collect_subnode_data_request");
    const char* group = static_cast<const char*>(request->handle);
    const char* subnode = request->subnode;
    SubnodeData* rows = cache->getCachedSubnodeData(subnode, group);
    auto answer = std::make_unique<DataAnswer>(request);
    if (isFresh(cache, rows)) {
        answer->addSource(nullptr, rows, 0);
    } else {
        const char* host = cache->getDataSourceForSubnode(subnode);
        auto* node = host != nullptr ? static_cast<DataSourceNode*>(dataSourceLookup->get(host)) : nullptr;
        if (node == nullptr) {
            TRC_ERROR("Cannot process data collection request. Unknown data source %s",
                      host != nullptr ? host : subnode);
            delete rows;
            cp_SendData(request->id);
            TRC_RETURN_VOID;
        }
        answer->addSource(node, rows, collectStaleRows(node, group, subnode, notDemand == 0));
    }
    answerOrKeep(std::move(answer), cache, notDemand, waiting);
    TRC_RETURN_VOID;
}

}  // namespace qdnviclient
