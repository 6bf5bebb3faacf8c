// The data-collector thread of a data source, the prune of its request stack, the two
// dispatch tables that map an attribute group to its query, clean-up function and row
// width, and the conversion of a query's record list into a cacheable row set.
#pragma once

#include <ctime>

#include "vi/MetricRecord.h"

class CacheManager;
class PAQData;
class SubnodeData;
class CollectionRequest;
struct DataSourceNode;
class SelectionSpec_Array;

// One row of a dispatch table. A table is an array ended by a row whose group is null.
struct SubnodeDispatchEntry {
    const char* group;  // the registered group name
    SubnodeQueryFunction query;
    CleanUpFunction cleanUp;
    int columns;
};
struct PAQDispatchEntry {
    const char* group;
    PAQQueryFunction query;
    CleanUpFunction cleanUp;
    int columns;
};

// Look a group up by name. Not found: null, null, -1 and false.
bool getSubnodeQueryFunction(const char* group, SubnodeQueryFunction* query, CleanUpFunction* cleanUp,
                             int* columns);
bool getPAQQueryFunction(const char* group, PAQQueryFunction* query, CleanUpFunction* cleanUp, int* columns);

// A new row set of the records' rows in list order (time stamp 0); the list stays the
// caller's.
PAQData* createPAQData(MetricRecord* first, int columnCount);
// The same, keyed by the subnode key of the request it answers.
SubnodeData* createSubnodeData(MetricRecord* first, int columnCount, const char* subnodeKey);

namespace qdnCollector {

// Thread routine; the argument is the thread's own CollectorArgs. Returns null (0) when
// providerShuttingDown ends it.
void* dataCollectorThread(void* args);

// Removes the requests of the node's stack that are done or whose row set is fresh, wakes
// the waiters of the kinds removed, and returns how many it removed. The caller holds the
// node's requestsMutex.
int pruneRequests(DataSourceNode* node, CacheManager* cache);

// What one collector thread works with.
struct CollectorContext {
    CacheManager* cache = nullptr;
    DataSourceNode* node = nullptr;
    const char* instanceName = nullptr;       // QDN_INSTANCE_NAME, or null
    SelectionSpec_Array* clusterSpec = nullptr;  // the host traversal of every cluster read
};

// Serves one request of the node's stack (the newest, still on the stack): runs its query
// under the connection lock and caches its rows, none when the query says nothing is there,
// or marks it done when the query says it failed or throws, so that the cache keeps the rows
// it had. A thrown VI or session failure logs the data source out; a failure the query
// reports (it has ended the session itself where that was called for), an unknown server
// or group do not.
// start is when the cycle began, for the trace of its length.
void serveRequest(const CollectorContext& context, CollectionRequest* request, const struct timespec& start);

// Tests replace the dispatch tables with their own (null restores the real ones). Set
// before any collector runs.
void setDispatchTablesForTesting(const SubnodeDispatchEntry* subnodeTable, const PAQDispatchEntry* paqTable);

}  // namespace qdnCollector
