// The event queries (see EventQueries.h). The events since a begin time are read through
// an event history collector made for the one call, oldest first, a capped number of
// pages a query, so that a busy minute or a backlog after skipped cycles loses nothing. A
// server caps the collectors of a session, so the collector is destroyed on every path,
// failures included, unless the session itself is gone. Times stay in UTC from the answer
// to the next filter, so that no change of the local zone skips or repeats an event.
#include "vi/EventQueries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/ObjectBatch.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViApiStub.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

const char* const LATEST_EVENT_PATH = "latestEvent";
const char* const SERVER_CONFIG_PATH = "summary.config";

char* copyText(const char* text) { return strdup(text); }

// The one-object request: one path of one object.
std::unique_ptr<PropertyFilterSpec_Array> singleObjectRequest(const ManagedObjectReference& object, const char* path) {
    auto* property = new PropertySpec;
    property->type = object.type ? copyText(object.type) : nullptr;
    property->all = false;
    property->pathSet.addElement(copyText(path));
    auto* objectSpec = new ObjectSpec;
    objectSpec->obj = new ManagedObjectReference(object);
    objectSpec->skip = false;
    auto* filter = new PropertyFilterSpec;
    filter->propSet.addElement(property);
    filter->objectSet.addElement(objectSpec);
    auto specs = std::make_unique<PropertyFilterSpec_Array>();
    specs->addElement(filter);
    return specs;
}

// The value of the first property of the first object of an answer, or null.
const anyType* firstValue(const ObjectContent_Array* contents) {
    if (!contents || contents->empty() || !(*contents)[0]) return nullptr;
    const ObjectContent* content = (*contents)[0];
    if (content->propSet.empty() || !content->propSet[0] || content->propSet[0]->isNameProperty()) return nullptr;
    return static_cast<const anyType*>(content->propSet[0]->val);
}

// The answers that the gathered events point into, and the events in ascending key order,
// each key once (a page may be unordered, and pages may overlap).
struct GatheredEvents {
    std::vector<std::unique_ptr<Event_Array>> pages;
    std::vector<const Event*> events;
    bool capped = false;  // the reading ended before an empty page: newer events may follow
};

// Reads the collector forward from its oldest event, so that a backlog larger than the cap
// loses its newest events to the next query, never its oldest ones for good. Only an empty
// page is the end: a server may hand out fewer events than asked while more follow. The
// next query begins at the newest event read; were every event read created in the begin
// time's own second, it would begin at the same time and read the same pages again, so the
// reading goes on past the cap until it leaves that second (up to a bound for a server that
// never does).
void readPages(DataSourceNode* node, ManagedObjectReference* collector, const struct tm& beginTime,
               GatheredEvents& gathered) {
    TRC_ENTER("qdnWebServices::readPages");
    struct tm begin = beginTime;
    const time_t beginSeconds = timegm(&begin);
    time_t newestSeconds = beginSeconds;
    TRC_DETAIL("--- requesting events from data source: %s", node->host);
    node->port->RewindCollector(collector);
    bool more = true;
    int pages = 0;
    for (; more && pages < EVENT_PAGES_AT_MOST && (pages < EVENT_PAGES_PER_QUERY || newestSeconds <= beginSeconds);
         pages++) {
        std::unique_ptr<Event_Array> page(node->port->ReadNextEvents(collector, EVENT_PAGE_SIZE));
        more = page && !page->empty();
        if (!more) break;
        for (const Event* event : *page) {
            if (!event) continue;
            gathered.events.push_back(event);
            struct tm created = event->createdTime;
            newestSeconds = std::max(newestSeconds, timegm(&created));
        }
        gathered.pages.push_back(std::move(page));
    }
    TRC_DETAIL("--- received events from data source: %s", node->host);
    gathered.capped = more;
    if (more)
        TRC_DETAIL("more events of data source %s since the last query than %d pages; the newer ones are read by the next",
                   node->host, pages);

    std::stable_sort(gathered.events.begin(), gathered.events.end(),
                     [](const Event* a, const Event* b) { return a->key < b->key; });
    gathered.events.erase(std::unique(gathered.events.begin(), gathered.events.end(),
                                      [](const Event* a, const Event* b) { return a->key == b->key; }),
                          gathered.events.end());
    TRC_RETURN_VOID;
}

// The name of the server an event names: a C-heap copy, or null when the server left the
// inventory (traced) or has no name to read. Any other failed read is thrown on: the query
// fails, and the next one reads the same events again.
char* serverName(DataSourceNode* node, ManagedObjectReference* server) {
    TRC_ENTER("qdnWebServices::serverName");
    ObjectBatch answer;
    ObjectContent* content = readObject(node, server, &SERVER_CONFIG_PATH, 1, "server", "hostRef", answer);
    const auto* config = propertyOf<HostConfigSummary>(content, SERVER_CONFIG_PATH);
    TRC_RETURN(config && config->name ? copyText(config->name) : nullptr);
}

// The current names of the servers that one query's events name, each read once: a backlog
// of a thousand events about a few servers costs a few reads, not a thousand.
using ServerNames = std::map<std::string, std::optional<std::string>>;

const char* serverNameOnce(DataSourceNode* node, ManagedObjectReference* server, ServerNames& names) {
    const std::string key = server != nullptr && server->value != nullptr ? server->value : "";
    auto found = names.find(key);
    if (found == names.end()) {
        std::unique_ptr<char, decltype(&free)> name(serverName(node, server), &free);
        found = names.emplace(key, name ? std::optional<std::string>(name.get()) : std::nullopt).first;
    }
    return found->second ? found->second->c_str() : nullptr;
}

// One row of an event. Throws when the server name read fails.
EventRow* makeRow(DataSourceNode* node, const Event& event, ServerNames& serverNames) {
    char timeText[100];
    struct tm created = event.createdTime;
    if (strftime(timeText, sizeof timeText, "%Y-%m-%d %H:%M:%S", &created) == 0) timeText[0] = '\0';

    const char* host = nullptr;
    unsigned char hostEvent = 0;
    if (event.host) {
        hostEvent = 1;
        const char* current = serverNameOnce(node, event.host->host, serverNames);
        // The event carries the server's name as it was when the event happened.
        host = current ? current : event.host->name;
    } else {
        host = node->displayName.load();
    }

    auto* row = new EventRow;
    row->host = copyText(host ? host : "unknown");
    row->user = copyText(event.userName ? event.userName : "Unknown");
    row->message = copyText(event.fullFormattedMessage ? event.fullFormattedMessage : "Unknown");
    row->time = copyText(timeText);
    row->key = event.key;
    row->hostEvent = hostEvent;
    return row;
}

// After a failure: the rows made so far are dropped, the collector is destroyed while the
// session still stands (a broken transport is not called again), and the data source is
// logged out.
void endFailedQuery(DataSourceNode* node, std::unique_ptr<ManagedObjectReference>& collector, EventRow*& rows) {
    TRC_ENTER("qdnWebServices::endFailedQuery");
    if (collector && node->port && !node->port->sessionLost()) {
        try {
            node->port->DestroyCollector(collector.get());
        } catch (const std::exception& e) {
            TRC_ERROR("the event collector of data source %s could not be destroyed: %s", node->host, e.what());
        } catch (...) {
            TRC_ERROR("the event collector of data source %s could not be destroyed", node->host);
        }
    }
    collector.reset();
    while (rows != nullptr) {
        EventRow* next = rows->next;
        freeEventRow(rows);
        rows = next;
    }
    logoutFromDataSource(node);
    TRC_RETURN_VOID;
}

// Traces the exception being handled, whatever the trace settings: a query's failures are
// never only detail.
void traceQueryFailure(const char* function) {
    TRC_ENTER("qdnWebServices::traceQueryFailure");
    try {
        throw;
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during %s: %s", function, e.what());
    } catch (...) {
        TRC_ALWAYS("Exception at %s", function);
    }
    TRC_RETURN_VOID;
}

}  // namespace

void freeEventRow(EventRow* row) {
    if (!row) return;
    free(row->host);
    free(row->user);
    free(row->message);
    free(row->time);
    delete row;
}

int query_last_datasource_event(DataSourceNode* node, struct tm* latestTime, bool* failed) {
    TRC_ENTER("qdnWebServices::query_last_datasource_event");
    if (failed) *failed = true;
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        TRC_RETURN(0);
    }
    const ManagedObjectReference* eventManager = node->serviceContent->eventManager;
    if (!eventManager) {
        TRC_ERROR("data source %s has no event manager", node->host);
        if (failed) *failed = false;
        TRC_RETURN(0);
    }
    int key = 0;
    try {
        std::unique_ptr<PropertyFilterSpec_Array> request = singleObjectRequest(*eventManager, LATEST_EVENT_PATH);
        TRC_DETAIL("retrieving latest event from datasource: %s", node->host);
        std::unique_ptr<ObjectContent_Array> contents(node->port->RetrieveProperties(node->propCollector, request.get()));
        if (contents) {
            TRC_DETAIL("retrieved latest event from datasource: %s", node->host);
            if (const auto* event = viCast<Event>(firstValue(contents.get()))) {
                *latestTime = event->createdTime;
                key = event->key;
            }
        }
        if (failed) *failed = false;
    } catch (...) {
        traceQueryFailure("query_last_datasource_events");
        logoutFromDataSource(node);
    }
    TRC_RETURN(key);
}

bool query_datasource_time(DataSourceNode* node, struct tm* now) {
    TRC_ENTER("qdnWebServices::query_datasource_time");
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        TRC_RETURN(false);
    }
    try {
        ManagedObjectReference root("ServiceInstance", "ServiceInstance");
        std::unique_ptr<xsd__dateTime> time(node->port->CurrentTime(&root));
        if (!time) throw AxisException(CLIENT_UNREADABLE_ANSWER, "CurrentTime gave no time");
        *now = *time;
        TRC_DETAIL("the clock of data source %s reads %04d-%02d-%02d %02d:%02d:%02d", node->host, now->tm_year + 1900,
                   now->tm_mon + 1, now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec);
        TRC_RETURN(true);
    } catch (...) {
        traceQueryFailure("query_datasource_time");
        logoutFromDataSource(node);
    }
    TRC_RETURN(false);
}

EventRow* query_datasource_events(DataSourceNode* node, struct tm* sinceTime, bool* failed, bool* capped) {
    TRC_ENTER("qdnWebServices::query_datasource_events");
    if (failed) *failed = true;
    if (capped) *capped = false;
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        TRC_RETURN(static_cast<EventRow*>(nullptr));
    }
    ManagedObjectReference* eventManager = node->serviceContent->eventManager;
    if (!eventManager) {
        TRC_ERROR("data source %s has no event manager", node->host);
        if (failed) *failed = false;
        TRC_RETURN(static_cast<EventRow*>(nullptr));
    }
    EventRow* head = nullptr;
    EventRow** tail = &head;
    std::unique_ptr<ManagedObjectReference> collector;
    try {
        const struct tm beginTime = *sinceTime;
        {
            EventFilterSpec filter;
            filter.time = new EventFilterSpecByTime;
            filter.time->beginTime = beginTime;
            filter.disableFullMessage = false;
            collector.reset(node->port->CreateCollectorForEvents(eventManager, &filter));
        }
        if (!collector) throw AxisException(CLIENT_UNREADABLE_ANSWER, "CreateCollectorForEvents gave no collector");

        GatheredEvents gathered;
        readPages(node, collector.get(), beginTime, gathered);
        // Released before the call, so that a failed destroy is not tried a second time.
        std::unique_ptr<ManagedObjectReference> done = std::move(collector);
        node->port->DestroyCollector(done.get());

        if (!gathered.events.empty())
            TRC_DETAIL("retrieved %d events from datasource: %s", static_cast<int>(gathered.events.size()), node->host);
        struct tm newest = beginTime;
        ServerNames serverNames;
        for (const Event* event : gathered.events) {
            newest = event->createdTime;
            EventRow* row = makeRow(node, *event, serverNames);
            *tail = row;
            tail = &row->next;
            TRC_DETAIL("added a row of event data to list. event key=%d, txt=%s", row->key, row->message);
        }
        *sinceTime = newest;
        if (failed) *failed = false;
        if (capped) *capped = gathered.capped;
    } catch (...) {
        traceQueryFailure("query_datasource_events");
        endFailedQuery(node, collector, head);
    }
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
