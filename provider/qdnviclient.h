// The provider core's entry points: process entry and start-up, configuration, the subnode
// key rule, the attribute groups the provider registers, and the routing of the agent's
// data requests to the row-set cache.
#pragma once

#include <pthread.h>

#include "provider/DataSourceNode.h"

class CacheManager;
class HashMap;
class PtrList;
class WaitingRequests;
struct CPRequest;

// Start record of the discovery, collector, event and prober threads: each gets its own copy
// of a template whose node is not set, with node set.
struct CollectorArgs {
    CacheManager* cache;
    PtrList* dataSources;  // the data-source list
    DataSourceNode* node;  // the data source the thread serves
};

namespace qdnviclient {

// Process entry. Ends the process itself (trace flushed, no static destructors run while
// worker threads still use the process's objects); the result is the process exit code.
int main(int argc, char** argv);

// Flushes the trace and ends the process with the code, without running static destructors.
[[noreturn]] void endProcess(int code);

// Closes the agent link and ends the process with exit code 2222.
[[noreturn]] void providerReset();

// Reads the configuration; returns the data-source list (PtrList of DataSourceNode, in
// configuration order) or null when no data source was kept.
PtrList* init_from_environment();
// dataSourceLookup: DataSourceNode::host (the record's own text) -> DataSourceNode.
HashMap* init_DataSource_Lookup(PtrList* dataSources);

// The subnode key of a server: a new text on the C heap that the caller frees.
char* createSubnodeKey(const char* name, const char* instance);

CacheManager* create_data_cache(PtrList* dataSources);
// Lists of pthread_t cells on the C heap; null when no thread was started.
PtrList* create_discovery_threads(CollectorArgs* args);
PtrList* create_data_collectors(CollectorArgs* args);
PtrList* create_event_collectors(CollectorArgs* args);
PtrList* create_data_source_probers(CollectorArgs* args);

// The shutdown's logouts: every data source, last first, under its connection lock, which is
// then kept. A lock that stays held for the whole wait (a thread stuck on a hung server)
// costs that data source's logout, with an error trace, rather than the process's end.
void logoutDataSources(PtrList* dataSources, CacheManager* cache, unsigned int lockWaitMilliseconds);
// Ten seconds, or the test setting QDN_TEST_SHUTDOWN_LOCK_WAIT (positive seconds, at most
// ten), which only tests of hung servers set.
unsigned int shutdownLockWait();

// Registers the 23 attribute groups; the result of the last registration.
int register_attribute_groups();
// Answer the discovery and topology groups from the known servers (SubnodeInfo copies,
// taken over and freed); the result of the last row write, 0 when none was written.
int collect_DAG(CPRequest* request, PtrList* knownSubnodes);
int collect_Topology(CPRequest* request, PtrList* knownSubnodes);

// Answers one data request from the cache, asking the collectors for missing or stale
// rows. An on-demand request (notDemand 0) that must wait for them is kept in `waiting`,
// which answers it once they are collected or at its deadline; every other request is
// answered before the call returns. Returns 0.
int process_collect_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup, int notDemand,
                                 WaitingRequests* waiting);
void process_collect_paq_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                      int notDemand, WaitingRequests* waiting);
void process_collect_subnode_data_request(CPRequest* request, CacheManager* cache, HashMap* dataSourceLookup,
                                          int notDemand, WaitingRequests* waiting);

// The request loop of the main thread, until a shutdown request or the end of the agent
// link; the shutdown itself is the caller's. A data request that waits for fresh rows waits
// on its own, so the requests behind it are read and answered meanwhile; the requests still
// waiting when the loop ends are answered from the cache first. demandRequestsTable holds
// the on-demand series (own key copies).
void serve_requests(CacheManager* cache, HashMap* dataSourceLookup, const char* instanceName,
                    HashMap* demandRequestsTable);

// Parses and starts a take-action task; 0 started (or its start failed), 3 unknown server,
// 4 server or virtual-machine name missing, 5 no task word.
int process_take_action(CPRequest* request, const char* instanceName, HashMap* dataSourceLookup,
                        CacheManager* cache);

}  // namespace qdnviclient
