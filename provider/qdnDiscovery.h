// The discovery threads, one per data source: in passes, each reads the ESX servers of its
// data source, keeps the data source's server map and display name up to date, and hands
// the servers with their connection states to the cache's subnode registry.
#pragma once

class CacheManager;
struct DataSourceNode;

namespace qdnDiscovery {

// Thread routine; the argument is the thread's own CollectorArgs (node set). Returns null
// (0) when providerShuttingDown ends it.
void* discoveryThread(void* args);

// One pass over the data source: what its thread repeats.
void discoverDataSource(CacheManager* cache, DataSourceNode* node, const char* instanceName);

// The pause between passes in seconds: QDN_DISCOVERY_CYCLE_TIME, 60 when unset or negative.
int discoveryCycleTime();

}  // namespace qdnDiscovery
