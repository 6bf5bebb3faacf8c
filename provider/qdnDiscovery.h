// The discovery thread: in passes, it reads the ESX servers of every data source, keeps
// each data source's server map and display name up to date, and hands the servers with
// their connection states to the cache's subnode registry.
#pragma once

class CacheManager;
class PtrList;

namespace qdnDiscovery {

// Thread routine; the argument is the CollectorArgs template (cache and data-source list).
// Returns null (0) when providerShuttingDown ends it.
void* discoveryThread(void* args);

// One pass over every data source of the list: what the thread repeats.
void discoverDataSources(CacheManager* cache, PtrList* dataSources, const char* instanceName);

// The pause between passes in seconds: QDN_DISCOVERY_CYCLE_TIME, 60 when unset or negative.
int discoveryCycleTime();

}  // namespace qdnDiscovery
