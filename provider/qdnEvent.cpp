// The event-collector thread of one data source. Once a minute it asks its data source for
// the events since the last one it saw and forwards each new one to the agent as one event
// row. It forwards nothing until discovery has named the data source and until it has learnt
// the key of the latest event, so that events from before its start are never sent. The
// connection lock is held around each query only; rows are sent after it is released.
#include "provider/qdnEvent.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "agentlink/rqli.h"
#include "provider/AttributeGroups.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/EventQueries.h"
#include "zrl/zrl.h"

namespace qdnEvent {

namespace {

const unsigned int CYCLE_MILLISECONDS = 60000;
const int EVENT_COLUMNS = 5;

// The thread's own state; nothing of it is shared.
struct EventState {
    int highestEventId = 0;          // highest key sent or seeded; 0: not seeded yet
    struct tm lastEventTime = {};    // UTC: where the next query begins
};

// Sends one event unless a key at least as high was sent before; frees the row.
void forwardEvent(EventRow* event, DataSourceNode* node, const char* instanceName, EventState& state) {
    TRC_ENTER("qdnEvent::forwardEvent");
    char keyText[16];
    snprintf(keyText, sizeof keyText, "%d", event->key);
    const char* const row[EVENT_COLUMNS] = {event->host, keyText, event->user, event->time, event->message};

    std::unique_ptr<char, decltype(&free)> subnode(nullptr, &free);
    if (event->hostEvent == 1 || node->dsType.load() == 1)
        subnode.reset(qdnviclient::createSubnodeKey(event->host, instanceName));

    if (event->key > state.highestEventId) {
        TRC_DETAIL("kept event: host=%s, userid=%s, event=%s, time=%s, id=%d", event->host, event->user,
                   event->message, event->time, event->key);
        state.highestEventId = event->key;
        if (subnode)
            cp_SendEventData(row, EVENT_COLUMNS, qdnviclient::attributeGroupHandle(qdnviclient::AG_SubNode_Events),
                             subnode.get());
        else
            cp_SendEventData(row, EVENT_COLUMNS, qdnviclient::attributeGroupHandle(qdnviclient::AG_Events));
    } else {
        TRC_DETAIL("event was discarded since it was recorded already: host=%s, userid=%s, event=%s, time=%s, id=%d",
                   event->host, event->user, event->message, event->time, event->key);
    }
    qdnWebServices::freeEventRow(event);
    TRC_RETURN_VOID;
}

// One cycle after the pause: seed, or query and forward.
void runCycle(CacheManager* cache, DataSourceNode* node, const char* instanceName, EventState& state) {
    TRC_ENTER("qdnEvent::runCycle");
    if (node->displayName.load() == nullptr) TRC_RETURN_VOID;
    if (state.highestEventId == 0) {
        ConnectionLock lock(cache, node->host);
        state.highestEventId = qdnWebServices::query_last_datasource_event(node, &state.lastEventTime);
        TRC_DETAIL("collected last event for data source: %s, id=%d", node->host, state.highestEventId);
        TRC_RETURN_VOID;
    }
    EventRow* events = nullptr;
    {
        ConnectionLock lock(cache, node->host);
        events = qdnWebServices::query_datasource_events(node, &state.lastEventTime);
    }
    TRC_DETAIL("collected events.  current highest event for datasource: %d", state.highestEventId);
    while (events != nullptr) {
        EventRow* next = events->next;
        forwardEvent(events, node, instanceName, state);
        events = next;
    }
    TRC_RETURN_VOID;
}

}  // namespace

void* eventCollectorThread(void* argument) {
    TRC_ENTER("qdnEvent::eventCollectorThread");
    auto* args = static_cast<CollectorArgs*>(argument);
    DataSourceNode* node = args->node;
    TRC_DETAIL("event collection thread executing for data source: %s", node->host);
    const char* instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", nullptr);
    EventState state;
    while (!providerShuttingDown.load()) {
        TRC_DETAIL("waiting for events for data source: %s", node->host);
        OSV1_MilliSleep(CYCLE_MILLISECONDS);
        runCycle(args->cache, node, instanceName, state);
    }
    TRC_ALWAYS("event thread ending");
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnEvent
