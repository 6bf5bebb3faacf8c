// The discovery thread of one data source. Each data source has its own, as it has its own
// collector and event thread, so that a slow or hung server delays only its own discovery:
// a pass waits for its data source's connection lock and calls as long as they take, and
// the servers keep the state last reported meanwhile. Only a hold (the data source left a
// call unanswered until its time-out) or a failed read shows them "Unknown". The data
// source is read under its connection lock, but the report goes to the cache after the
// lock is released: the cache's locks are never taken inside a connection lock.
#include "provider/qdnDiscovery.h"

#include <cstdlib>
#include <memory>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/ServerInventory.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnDiscovery {

namespace {

// The longest pause that OSV1_MilliSleep can take in one call, in seconds.
constexpr int MAX_MILLISLEEP_SECONDS = 4294967;

struct DataSourceHeld {};

// Takes the data source's connection lock, unless the data source is held: its session is
// gone with the call that timed out, and its lock may be its prober's for a whole probe. A
// call in progress is waited for however long it runs; a hold that it begins by timing out
// is seen once the lock is taken.
void acquireUnlessHeld(DataSourceNode* node, ConnectionLock& lock) {
    if (qdnWebServices::isHeld(node)) throw DataSourceHeld{};
    lock.acquire();
    if (qdnWebServices::isHeld(node)) throw DataSourceHeld{};
}

long millisecondsSince(const struct timespec& began) {
    struct timespec now;
    OSV1_GetTime(&now);
    return (now.tv_sec - began.tv_sec) * 1000L + (now.tv_nsec - began.tv_nsec) / 1000000L;
}

// An operator who sees a server's state lag behind can tell a slow server from a stopped
// discovery: the on-demand wait is what the provider otherwise calls a long wait.
void traceLongPass(const DataSourceNode* node, const struct timespec& began) {
    TRC_ENTER("qdnDiscovery::traceLongPass");
    const long waited = millisecondsSince(began);
    if (waited > reportCollectionTimeout * 1000L)
        TRC_ERROR("discovery of data source %s waited %ld.%03ld seconds for its connection lock and its calls, "
                  "longer than the on-demand wait of %d seconds",
                  node->host, waited / 1000, waited % 1000, reportCollectionTimeout);
    TRC_RETURN_VOID;
}

}  // namespace

void discoverDataSource(CacheManager* cache, DataSourceNode* node, const char* instanceName) {
    TRC_ENTER("qdnDiscovery::discoverDataSource");
    TRC_DETAIL("discovering subnodes on data source: %s", node->host);
    struct timespec began;
    OSV1_GetTime(&began);
    ConnectionLock lock(cache, node->host, false);
    try {
        acquireUnlessHeld(node, lock);
        if (node->inventorySpec == nullptr) {
            if (!qdnWebServices::connectToDataSource(node)) throw "Connection Error";
            node->inventorySpec = qdnWebServices::buildAllPropertySpec(node->serviceContent);
            if (node->inventorySpec == nullptr) throw "Connection Error";
        }
        lock.release();

        acquireUnlessHeld(node, lock);
        // A session that the server restarted or expired is replaced at once: otherwise every
        // server of the data source would show "Unknown" until the next pass.
        std::unique_ptr<ObjectContent_Array> hosts(qdnWebServices::runWithRelogin(
            node, "discovery", [&] { return qdnWebServices::collectHostProperties(node, node->inventorySpec); }));
        SubnodeListNode* servers = qdnWebServices::query_datasoure_subnodes(hosts.get(), node);
        lock.release();

        PtrList* report = new PtrList();
        while (servers != nullptr) {
            SubnodeListNode* next = servers->next;
            char* key = qdnviclient::createSubnodeKey(servers->hostName, instanceName);
            report->add(new SubnodeInfo(key, servers->hostName, servers->connectionState));  // texts taken over
            delete servers;
            servers = next;
        }
        TRC_DETAIL("%d subnodes returned from datasource->hostname=%s", report->size(), node->host);
        hosts.reset();
        cache->setKnownSubnodes(node->host, report);
        TRC_DETAIL("completed discovering subnodes on data source: %s", node->host);
    } catch (const DataSourceHeld&) {
        lock.release();
        cache->setKnownSubnodes(node->host, new PtrList());
        TRC_ERROR("data source %s is held after a call that timed out; its servers are not discovered in this pass",
                  node->host);
    } catch (...) {
        if (!lock.held()) lock.acquire();
        if (node->port != nullptr) qdnWebServices::logoutFromDataSource(node);
        lock.release();
        cache->setKnownSubnodes(node->host, new PtrList());
        TRC_ERROR("An error occurred while discovering subnodes on data source: %s. Skipping", node->host);
    }
    traceLongPass(node, began);
    TRC_RETURN_VOID;
}

int discoveryCycleTime() {
    int seconds = atoi(OSV1_GetEnv("QDN_DISCOVERY_CYCLE_TIME", "60"));
    return seconds < 0 ? 60 : seconds;
}

void* discoveryThread(void* argument) {
    TRC_ENTER("qdnDiscovery::discoveryThread");
    auto* args = static_cast<CollectorArgs*>(argument);
    DataSourceNode* node = args->node;
    TRC_DETAIL("discovery thread started for data source: %s", node->host);
    const char* instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", nullptr);
    const int cycleTime = discoveryCycleTime();
    while (!providerShuttingDown.load()) {
        discoverDataSource(args->cache, node, instanceName);
        if (cycleTime <= MAX_MILLISLEEP_SECONDS)
            OSV1_MilliSleep(static_cast<unsigned int>(cycleTime) * 1000U);
        else
            OSV1_Sleep(static_cast<unsigned int>(cycleTime));
    }
    TRC_DETAIL("discovery thread for data source %s is terminating", node->host);
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnDiscovery
