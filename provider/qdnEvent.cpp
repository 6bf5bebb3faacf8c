// The event-collector thread of one data source. Once a minute it asks its data source for
// the events since the last one it saw and forwards each new one to the agent as one event
// row. It forwards nothing until discovery has named the data source and until it has learnt
// the key of the latest event, so that events from before its start are never sent. The
// connection lock is held around each query only; rows are sent after it is released.
#include "provider/qdnEvent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>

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
    bool seeded = false;
    int highestEventId = 0;        // key of the event sent (or seeded) last, the highest of its numbering
    struct tm lastEventTime = {};  // UTC: that event's creation time, where the next query begins
    std::optional<std::string> lastMessage;  // that event's message; unknown for the seeded one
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
        state.lastMessage = event->message;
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

// Tells whether the server's event history changed since the last query: it restarted and
// numbers its events afresh (a host keeps its events in memory), or it was restored from a
// backup. Each query begins at the creation time of the last event sent, so in a steady state
// its answer holds that event again, with the same key, creation time and message (times are
// read to the second, and a quick restart can give its key to another event of that second).
// An answer that lacks it, although it reaches past that time, comes from another history:
// the time filter bounds its events to those created since the last query began, and every
// one is new. An answer whose newest key is below the highest sent is one too, whatever it
// holds. A capped answer that never left the begin time's second tells nothing: the last
// event sent may still follow.
bool historyChanged(const EventRow* events, const struct tm& beginTime, const struct tm& newestTime, bool capped,
                    const DataSourceNode* node, const EventState& state) {
    TRC_ENTER("qdnEvent::historyChanged");
    if (events == nullptr) TRC_RETURN(false);
    struct tm begin = beginTime, newestCopy = newestTime;
    if (capped && timegm(&newestCopy) <= timegm(&begin)) TRC_RETURN(false);
    int newest = events->key;
    for (const EventRow* event = events; event != nullptr; event = event->next) newest = std::max(newest, event->key);
    if (newest < state.highestEventId) {
        TRC_ERROR("the event numbering of data source %s started again: its newest event is %d, the highest sent %d; "
                  "every event since the last query is sent",
                  node->host, newest, state.highestEventId);
        TRC_RETURN(true);
    }
    char lastTime[32];
    if (strftime(lastTime, sizeof lastTime, "%Y-%m-%d %H:%M:%S", &begin) == 0) lastTime[0] = '\0';
    for (const EventRow* event = events; event != nullptr; event = event->next)
        if (event->key == state.highestEventId && strcmp(event->time, lastTime) == 0 &&
            (!state.lastMessage || *state.lastMessage == event->message))
            TRC_RETURN(false);
    TRC_ERROR("the event history of data source %s changed: the event sent last (%d, created %s) is not in it any "
              "more; every event since the last query is sent",
              node->host, state.highestEventId, lastTime);
    TRC_RETURN(true);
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
    if (!state.seeded) {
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
        state.lastMessage.reset();
        state.seeded = latest != 0;
        TRC_DETAIL("collected last event for data source: %s, id=%d", node->host, state.highestEventId);
        TRC_RETURN_VOID;
    }
    EventRow* events = nullptr;
    bool capped = false;
    const struct tm beginTime = state.lastEventTime;
    const bool read = readEvents(cache, node, "the event query", [&] {
        events = qdnWebServices::query_datasource_events(node, &state.lastEventTime, &failed, &capped);
        return !failed;
    });
    if (!read) {
        TRC_ERROR("the events of data source %s could not be read; the next cycle asks again from the same time",
                  node->host);
        TRC_RETURN_VOID;
    }
    TRC_DETAIL("collected events.  current highest event for datasource: %d", state.highestEventId);
    // Forwarding goes on from the new history's numbering, whatever it is.
    if (historyChanged(events, beginTime, state.lastEventTime, capped, node, state))
        state.highestEventId = std::numeric_limits<int>::min();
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
