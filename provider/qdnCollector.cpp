// The data-collector thread of a data source and what it needs around it: the request
// stack's prune, the dispatch tables (data: one row per attribute group) and the record
// list to row set conversion.
#include "provider/qdnCollector.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

namespace {

// Groups collected per server. A group's row goes here when its query lands.
const SubnodeDispatchEntry subnodeDispatchTable[] = {
    {nullptr, nullptr, nullptr, -1},
};

// Groups collected per data source, from the data source's cluster contents.
const PAQDispatchEntry paqDispatchTable[] = {
    {nullptr, nullptr, nullptr, -1},
};

std::atomic<const SubnodeDispatchEntry*> subnodeTableInUse{subnodeDispatchTable};
std::atomic<const PAQDispatchEntry*> paqTableInUse{paqDispatchTable};

template <typename Entry, typename Query>
bool lookUp(const Entry* table, const char* group, Query* query, CleanUpFunction* cleanUp, int* columns) {
    for (const Entry* row = table; group != nullptr && row->group != nullptr; row++) {
        if (strcmp(row->group, group) == 0) {
            if (query != nullptr) *query = row->query;
            if (cleanUp != nullptr) *cleanUp = row->cleanUp;
            if (columns != nullptr) *columns = row->columns;
            return true;
        }
    }
    if (query != nullptr) *query = nullptr;
    if (cleanUp != nullptr) *cleanUp = nullptr;
    if (columns != nullptr) *columns = -1;
    return false;
}

PtrList* rowsOf(MetricRecord* first) {
    PtrList* rows = new PtrList();
    for (MetricRecord* record = first; record != nullptr; record = record->next) rows->add(record->toArray());
    return rows;
}

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

}  // namespace

bool getSubnodeQueryFunction(const char* group, SubnodeQueryFunction* query, CleanUpFunction* cleanUp,
                             int* columns) {
    return lookUp(subnodeTableInUse.load(), group, query, cleanUp, columns);
}

bool getPAQQueryFunction(const char* group, PAQQueryFunction* query, CleanUpFunction* cleanUp, int* columns) {
    return lookUp(paqTableInUse.load(), group, query, cleanUp, columns);
}

PAQData* createPAQData(MetricRecord* first, int columnCount) { return new PAQData(columnCount, rowsOf(first)); }

SubnodeData* createSubnodeData(MetricRecord* first, int columnCount, const char* subnodeKey) {
    PtrList* rows = rowsOf(first);
    return new SubnodeData(subnodeKey != nullptr ? strdup(subnodeKey) : nullptr, columnCount, rows);
}

namespace qdnCollector {

void setDispatchTablesForTesting(const SubnodeDispatchEntry* subnodeTable, const PAQDispatchEntry* paqTable) {
    subnodeTableInUse.store(subnodeTable != nullptr ? subnodeTable : subnodeDispatchTable);
    paqTableInUse.store(paqTable != nullptr ? paqTable : paqDispatchTable);
}

int pruneRequests(DataSourceNode* node, CacheManager* cache) {
    TRC_ENTER("qdnCollector::pruneRequests");
    PtrList* requests = node->requests;
    const int count = requests != nullptr ? requests->size() : 0;
    int* pruned = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(count > 0 ? count : 1)));
    if (pruned == nullptr) {
        TRC_ERROR("Could not allocate space for prunedRequestIndices. Returning");
        TRC_RETURN(0);
    }

    int prunedCount = 0;
    bool subnodePruned = false;
    bool paqPruned = false;
    const int timeout = cache->getTimeout();
    for (int i = 0; i < count; i++) {
        CollectionRequest* request = static_cast<CollectionRequest*>(requests->get(i));
        bool prune = request->done != 0;
        if (!prune) {
            PAQData* rows = request->subnodeKey != nullptr
                                ? cache->getCachedSubnodeData(request->subnodeKey, request->attributeGroup)
                                : cache->getCachedPAQData(node->host, request->attributeGroup);
            prune = rows != nullptr && isFreshRowSet(rows, timeout, time(nullptr));
            delete rows;
        }
        if (!prune) continue;
        TRC_DETAIL("Pruning request for DS=%s, SN=%s, AG=%s", node->host, orNull(request->subnodeKey),
                   request->attributeGroup);
        pruned[prunedCount++] = i;
        if (request->subnodeKey != nullptr)
            subnodePruned = true;
        else
            paqPruned = true;
    }

    for (int i = prunedCount - 1; i >= 0; i--) delete static_cast<CollectionRequest*>(requests->removeAt(pruned[i]));
    free(pruned);

    // The main thread waits for subnode rows on the wake condition and for data-source rows
    // on the collection condition; both are taken inside the request mutex, as on the push.
    if (subnodePruned) {
        pthread_mutex_lock(&node->wakeMutex);
        pthread_cond_broadcast(&node->wakeCondition);
        pthread_mutex_unlock(&node->wakeMutex);
    }
    if (paqPruned) {
        pthread_mutex_lock(&collectionMutex);
        pthread_cond_broadcast(&collectionCondition);
        pthread_mutex_unlock(&collectionMutex);
    }
    TRC_DETAIL("Pruned %d requests. Request count after pruning: %d", prunedCount,
               requests != nullptr ? requests->size() : 0);
    TRC_RETURN(prunedCount);
}

}  // namespace qdnCollector
