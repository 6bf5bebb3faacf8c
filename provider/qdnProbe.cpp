// The prober thread of a data source. A server that leaves a call unanswered is held, and
// while the hold lasts no caller sends it anything or waits for its connection lock: the
// probes run here, off every caller's path, so that a server that stays hung costs nobody a
// wait, and one that comes back is used again as soon as a probe is answered. The thread
// holds the connection lock for the length of a probe only; the answered probe's session is
// left logged in for the work.
#include "provider/qdnProbe.h"

#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnProbe {

void* proberThread(void* argument) {
    TRC_ENTER("qdnProbe::proberThread");
    auto* args = static_cast<CollectorArgs*>(argument);
    DataSourceNode* node = args->node;
    TRC_DETAIL("prober thread executing for data source: %s", node->host);
    for (;;) {
        qdnWebServices::waitUntilProbeIsDue(node);
        if (providerShuttingDown.load()) break;
        ConnectionLock lock(args->cache, node->host);
        qdnWebServices::probeDataSource(node);
    }
    TRC_DETAIL("prober thread of data source %s is ending", node->host);
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnProbe
