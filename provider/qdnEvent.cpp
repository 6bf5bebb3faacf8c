// The event-collector thread of one data source. Once a minute it asks its data source for
// the events since the last one it saw and forwards each new one to the agent as one event
// row. Its starting point is the server's latest event and its clock when the thread first
// reaches the server: at its start; for a data source held then, as soon as the hold ends;
// for one that could not be reached, at the first cycle that reaches it. Every event after
// that latest one is forwarded, and none up to it. Forwarding waits for discovery to name
// the data source.
// The connection lock is held around each query only; rows are sent after it is released.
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
// How often a thread that its data source's hold keeps from starting looks whether it ended.
const unsigned int HOLD_LOOK_MILLISECONDS = 1000;
const int EVENT_COLUMNS = 5;

// The thread's own state; nothing of it is shared.
struct EventState {
    bool started = false;          // the starting point was read
    int highestEventId = 0;        // key of the event sent last, the highest of its numbering; at the
                                   // start, of the server's latest event then (0: none)
    struct tm lastEventTime = {};  // UTC: that event's creation time, where the next query begins; at
                                   // the start, the server's clock then
    std::optional<std::string> lastMessage;  // that event's message; none before the first is sent
    std::optional<time_t> stuckSecond;       // a begin second the reading could not leave, told once
};

// A creation time as the event rows give it.
std::string timeText(const struct tm& time) {
    char text[32];
    return strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time) != 0 ? text : "";
}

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
// one is new. An answer whose newest key is below the highest known is one too, whatever it
// holds. Until the first event is sent, the queries begin at the starting point, which no
// sent event marks. An answer that never left the begin time's second up to the bound tells
// nothing: the last event sent may still follow.
bool historyChanged(const EventRow* events, const struct tm& beginTime, bool stuck, const DataSourceNode* node,
                    const EventState& state) {
    TRC_ENTER("qdnEvent::historyChanged");
    if (events == nullptr || stuck) TRC_RETURN(false);
    int newest = events->key;
    for (const EventRow* event = events; event != nullptr; event = event->next) newest = std::max(newest, event->key);
    if (newest < state.highestEventId) {
        TRC_ERROR("the event numbering of data source %s started again: its newest event is %d, the highest sent %d; "
                  "every event since the last query is sent",
                  node->host, newest, state.highestEventId);
        TRC_RETURN(true);
    }
    if (!state.lastMessage) TRC_RETURN(false);
    const std::string lastTime = timeText(beginTime);
    for (const EventRow* event = events; event != nullptr; event = event->next)
        if (event->key == state.highestEventId && lastTime == event->time &&
            *state.lastMessage == event->message)
            TRC_RETURN(false);
    TRC_ERROR("the event history of data source %s changed: the event sent last (%d, created %s) is not in it any "
              "more; every event since the last query is sent",
              node->host, state.highestEventId, lastTime.c_str());
    TRC_RETURN(true);
}

// The starting point: the key of the server's latest event and the server's clock, read
// together. Events after that key are the ones created since. The first query begins at the
// earlier of that event's creation time and the clock: the two reads are two calls, and an
// event created between them (a slow clock read during a burst) has a key above the latest
// one but a time before the clock. The key filter drops what the earlier begin reads again.
// A failed read leaves the thread unstarted; it tries again next cycle.
void startEvents(CacheManager* cache, DataSourceNode* node, EventState& state) {
    TRC_ENTER("qdnEvent::startEvents");
    if (qdnWebServices::isHeld(node)) {
        TRC_ERROR("data source %s is held; its events start when it answers again", node->host);
        TRC_RETURN_VOID;
    }
    int latest = 0;
    struct tm latestTime = {}, now = {};
    const bool read = readEvents(cache, node, "the latest event query", [&] {
        bool failed = false;
        latest = qdnWebServices::query_last_datasource_event(node, &latestTime, &failed);
        return !failed && qdnWebServices::query_datasource_time(node, &now);
    });
    if (!read) {
        TRC_ERROR("the latest event and the clock of data source %s could not be read; the next cycle tries again",
                  node->host);
        TRC_RETURN_VOID;
    }
    struct tm latestCopy = latestTime, nowCopy = now;  // timegm normalises its argument
    const bool latestFirst = latest != 0 && timegm(&latestCopy) < timegm(&nowCopy);
    state.started = true;
    state.highestEventId = latest;
    state.lastEventTime = latestFirst ? latestTime : now;
    state.lastMessage.reset();
    TRC_DETAIL("collected last event for data source: %s, id=%d", node->host, state.highestEventId);
    TRC_DETAIL("events of data source %s are forwarded from %s (%s) on", node->host,
               timeText(state.lastEventTime).c_str(), latestFirst ? "its latest event" : "its clock");
    TRC_RETURN_VOID;
}

// One cycle after the pause: start, or query and forward. A failed read changes nothing: an
// unstarted thread tries to start again next cycle, and a started one asks again from the
// same time.
void runCycle(CacheManager* cache, DataSourceNode* node, const char* instanceName, EventState& state) {
    TRC_ENTER("qdnEvent::runCycle");
    if (!state.started) {
        startEvents(cache, node, state);
        TRC_RETURN_VOID;
    }
    if (node->displayName.load() == nullptr) TRC_RETURN_VOID;
    if (qdnWebServices::isHeld(node)) {
        TRC_ERROR("data source %s is held; its events are asked for from the same time next cycle", node->host);
        TRC_RETURN_VOID;
    }
    EventRow* events = nullptr;
    bool failed = false;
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
    struct tm begin = beginTime, newest = state.lastEventTime;
    const time_t beginSecond = timegm(&begin);
    // The bound ended a reading that never left its begin second: the next one begins there
    // again, and newer events wait until the server holds fewer of that second.
    const bool stuck = capped && timegm(&newest) <= beginSecond;
    if (stuck && state.stuckSecond != beginSecond)
        TRC_ERROR("every one of the %d pages of events read from data source %s was created in the second %s UTC; "
                  "newer events are not read while it holds that many",
                  static_cast<int>(qdnWebServices::EVENT_PAGES_AT_MOST), node->host, timeText(beginTime).c_str());
    state.stuckSecond = stuck ? std::optional<time_t>(beginSecond) : std::nullopt;
    // Forwarding goes on from the new history's numbering, whatever it is.
    if (historyChanged(events, beginTime, stuck, node, state)) state.highestEventId = std::numeric_limits<int>::min();
    while (events != nullptr) {
        EventRow* next = events->next;
        forwardEvent(events, node, instanceName, state);
        events = next;
    }
    TRC_RETURN_VOID;
}

// The minute between cycles. A thread that its data source's hold kept from starting starts
// as soon as the hold ends instead: its starting point is the server's clock when it reaches
// the server, so every minute it waited longer would be a minute of events never forwarded.
void pauseBeforeCycle(DataSourceNode* node, const EventState& state) {
    TRC_ENTER("qdnEvent::pauseBeforeCycle");
    TRC_DETAIL("waiting for events for data source: %s", node->host);
    if (state.started || !qdnWebServices::isHeld(node)) {
        OSV1_MilliSleep(CYCLE_MILLISECONDS);
        TRC_RETURN_VOID;
    }
    for (unsigned int slept = 0; slept < CYCLE_MILLISECONDS && !providerShuttingDown.load();
         slept += HOLD_LOOK_MILLISECONDS) {
        OSV1_MilliSleep(HOLD_LOOK_MILLISECONDS);
        if (!qdnWebServices::isHeld(node)) break;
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
    startEvents(args->cache, node, state);
    while (!providerShuttingDown.load()) {
        pauseBeforeCycle(node, state);
        runCycle(args->cache, node, instanceName, state);
    }
    TRC_ALWAYS("event thread ending");
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnEvent
