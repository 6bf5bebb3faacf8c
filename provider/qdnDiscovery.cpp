// The discovery thread. Each data source is read under its connection lock, but the report
// goes to the cache after the lock is released: the cache's locks are never taken inside a
// connection lock. A failed data source is logged out and its servers shown "Unknown"; the
// next pass tries again. A held data source fails the same way, without a wait, and so does
// one stalled in a call that has run longer than the on-demand wait.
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

// How often a pass that waits for a data source's connection lock looks whether the data
// source has become held or stalled meanwhile.
constexpr unsigned int LOOK_MILLISECONDS = 1000;

struct DataSourceHeld {};
struct DataSourceStalled {
    long seconds;  // how long its call had run
};

// Takes a data source's connection lock. One thread discovers every data source: a held
// one's lock may be its prober's for a whole probe, and a stalled one's is kept by a call
// until its time-out, so such a data source is given up, at once or as soon as it stalls
// while the pass waits, and the pass goes on to the others.
void acquireUnlessHeldOrStalled(DataSourceNode* node, ConnectionLock& lock) {
    for (;;) {
        if (qdnWebServices::isHeld(node)) throw DataSourceHeld{};
        const long long running = qdnWebServices::callRunningForMs(node);
        if (running > reportCollectionTimeout * 1000LL) throw DataSourceStalled{static_cast<long>(running / 1000)};
        if (lock.acquireWithin(LOOK_MILLISECONDS)) return;
    }
}

void discoverDataSource(CacheManager* cache, DataSourceNode* node, const char* instanceName) {
    TRC_ENTER("qdnDiscovery::discoverDataSource");
    TRC_DETAIL("discovering subnodes on data source: %s", node->host);
    ConnectionLock lock(cache, node->host, false);
    try {
        acquireUnlessHeldOrStalled(node, lock);
        if (node->inventorySpec == nullptr) {
            if (!qdnWebServices::connectToDataSource(node)) throw "Connection Error";
            node->inventorySpec = qdnWebServices::buildAllPropertySpec(node->serviceContent);
            if (node->inventorySpec == nullptr) throw "Connection Error";
        }
        lock.release();

        acquireUnlessHeldOrStalled(node, lock);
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
        // Its session is gone already, with the call that timed out.
        cache->setKnownSubnodes(node->host, new PtrList());
        TRC_ERROR("data source %s is held after a call that timed out; its servers are not discovered in this pass",
                  node->host);
    } catch (const DataSourceStalled& stalled) {
        // Its call still runs: the session is its caller's until the call ends or times out.
        cache->setKnownSubnodes(node->host, new PtrList());
        TRC_ERROR("data source %s has been in a call for %ld seconds; its servers are not discovered in this pass",
                  node->host, stalled.seconds);
    } catch (...) {
        if (!lock.held()) lock.acquire();
        if (node->port != nullptr) qdnWebServices::logoutFromDataSource(node);
        lock.release();
        cache->setKnownSubnodes(node->host, new PtrList());
        TRC_ERROR("An error occurred while discovering subnodes on data source: %s. Skipping", node->host);
    }
    TRC_RETURN_VOID;
}

}  // namespace

int discoveryCycleTime() {
    int seconds = atoi(OSV1_GetEnv("QDN_DISCOVERY_CYCLE_TIME", "60"));
    return seconds < 0 ? 60 : seconds;
}

void discoverDataSources(CacheManager* cache, PtrList* dataSources, const char* instanceName) {
    TRC_ENTER("qdnDiscovery::discoverDataSources");
    const int count = dataSources != nullptr ? dataSources->size() : 0;
    TRC_DETAIL("discovery is processing: %d data sources", count);
    for (int i = 0; i < count; i++)
        discoverDataSource(cache, static_cast<DataSourceNode*>(dataSources->get(i)), instanceName);
    TRC_DETAIL("discovery is finished processing: %d data sources", count);
    TRC_RETURN_VOID;
}

void* discoveryThread(void* argument) {
    TRC_ENTER("qdnDiscovery::discoveryThread");
    auto* args = static_cast<CollectorArgs*>(argument);
    TRC_DETAIL("discovery thread started");
    const char* instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", nullptr);
    const int cycleTime = discoveryCycleTime();
    while (!providerShuttingDown.load()) {
        discoverDataSources(args->cache, args->dataSources, instanceName);
        if (cycleTime <= MAX_MILLISLEEP_SECONDS)
            OSV1_MilliSleep(static_cast<unsigned int>(cycleTime) * 1000U);
        else
            OSV1_Sleep(static_cast<unsigned int>(cycleTime));
    }
    TRC_DETAIL("discovery thread is terminating");
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnDiscovery
