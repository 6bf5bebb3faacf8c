// The event-collector thread of one data source. Once a minute it asks its data source for
// the events since the last one it saw and forwards each new one to the agent as one event
// row. It forwards nothing until discovery has named the data source and until it has learnt
// the key of the latest event, so that events from before its start are never sent. The
// connection lock is held around each query only; rows are sent after it is released.
#include "provider/qdnEvent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "agentlink/rqli.h"
#include "provider/AttributeGroups.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/EventQueries.h"
#include "vi/qdnWebServices.h"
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

// One read of the data source under its connection lock. A session that the server refused
// (it expired or restarted) is logged in to again and the read run once more, so that a
// session that never outlives the minute between cycles still gets its events read. True
// when the read succeeded.
template <class Read>
bool readEvents(CacheManager* cache, DataSourceNode* node, const char* what, Read read) {
    ConnectionLock lock(cache, node->host);
    return qdnWebServices::runWithRelogin(node, what, read);
}

// The key above which an event of this answer is new. A server's event numbering can start
// again: a host keeps its events in memory and numbers them afresh after a restart, and a
// server restored from a backup goes back. The answer holds the event last seen (it begins
// at that event's creation time), so an answer whose newest key is below the highest key
// sent comes from a new numbering: every event of it was created since the last query began
// and is new.
int newAbove(const EventRow* events, const DataSourceNode* node, const EventState& state) {
    TRC_ENTER("qdnEvent::newAbove");
    if (events == nullptr) TRC_RETURN(state.highestEventId);
    int newest = events->key;
    for (const EventRow* event = events; event != nullptr; event = event->next) newest = std::max(newest, event->key);
    if (newest >= state.highestEventId) TRC_RETURN(state.highestEventId);
    TRC_ERROR("the event numbering of data source %s started again: its newest event is %d, the highest sent %d; "
              "every event since the last query is sent",
              node->host, newest, state.highestEventId);
    TRC_RETURN(std::numeric_limits<int>::min());
}

// One cycle after the pause: seed, or query and forward. A failed read changes nothing: an
// unseeded thread seeds again next cycle, and a seeded one asks again from the same time.
void runCycle(CacheManager* cache, DataSourceNode* node, const char* instanceName, EventState& state) {
    TRC_ENTER("qdnEvent::runCycle");
    if (node->displayName.load() == nullptr) TRC_RETURN_VOID;
    if (qdnWebServices::isHeld(node)) {
        TRC_ERROR("data source %s is held; its events are asked for from the same time next cycle", node->host);
        TRC_RETURN_VOID;
    }
    bool failed = false;
    if (state.highestEventId == 0) {
        int latest = 0;
        const bool read = readEvents(cache, node, "the latest event query", [&] {
            latest = qdnWebServices::query_last_datasource_event(node, &state.lastEventTime, &failed);
            return !failed;
        });
        if (!read) {
            TRC_ERROR("the latest event of data source %s could not be read; the next cycle tries again", node->host);
            TRC_RETURN_VOID;
        }
        state.highestEventId = latest;
        TRC_DETAIL("collected last event for data source: %s, id=%d", node->host, state.highestEventId);
        TRC_RETURN_VOID;
    }
    EventRow* events = nullptr;
    const bool read = readEvents(cache, node, "the event query", [&] {
        events = qdnWebServices::query_datasource_events(node, &state.lastEventTime, &failed);
        return !failed;
    });
    if (!read) {
        TRC_ERROR("the events of data source %s could not be read; the next cycle asks again from the same time",
                  node->host);
        TRC_RETURN_VOID;
    }
    TRC_DETAIL("collected events.  current highest event for datasource: %d", state.highestEventId);
    state.highestEventId = newAbove(events, node, state);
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
