// The event queries of the data-source access: the key and creation time of a data
// source's latest event, and the events created since a begin time, as rows for the event
// collector thread. Both expect the caller to hold the data source's connection lock;
// neither throws.
#pragma once

#include <ctime>

struct DataSourceNode;

// One event as the event thread forwards it; a node of a singly linked list. The row owns
// its four texts (C heap); the caller frees them and the node (freeEventRow).
struct EventRow {
    char* host = nullptr;     // the server the event names, else the data source's display name
    char* user = nullptr;     // the event's user, or "Unknown"
    char* message = nullptr;  // the event's full message, or "Unknown"
    char* time = nullptr;     // the creation time (UTC), "%Y-%m-%d %H:%M:%S"
    int key = 0;
    unsigned char hostEvent = 0;  // 1 when the event names a server
    EventRow* next = nullptr;
};

namespace qdnWebServices {

// Events asked for per page, and pages read per query; a query reads on past that cap only
// while every event it has read was created in its begin time's second, up to the bound.
// A server may answer a page with fewer events than asked: only an empty page ends a
// reading.
enum { EVENT_PAGE_SIZE = 100, EVENT_PAGES_PER_QUERY = 10, EVENT_PAGES_AT_MOST = 200 };

// Both queries set *failed (when given) to tell a failed read (no session, a fault, a lost
// session, a dead transport) from a data source that has no such event: a failed read is
// never a value.

// The key of the data source's latest event, its creation time (UTC) stored in latestTime;
// 0 with latestTime unchanged when there is none or the read failed.
int query_last_datasource_event(DataSourceNode* dataSource, struct tm* latestTime, bool* failed = nullptr);

// The server's own clock (UTC), stored in now; false with now unchanged when the read
// failed.
bool query_datasource_time(DataSourceNode* dataSource, struct tm* now);

// The events created since sinceTime (UTC, inclusive), oldest first up to the cap of pages,
// in ascending key order; sinceTime moves on to the creation time of the newest of them.
// Null when there is none. *capped (when given) is set when the cap or the bound ended the
// reading before an empty page: newer events may follow, and the next query, from the moved
// sinceTime, reads them. A
// query that fails gives no rows and leaves sinceTime as it was, so that asking again from
// the same time loses nothing and half an answer is never taken for the whole.
EventRow* query_datasource_events(DataSourceNode* dataSource, struct tm* sinceTime, bool* failed = nullptr,
                                  bool* capped = nullptr);

// Frees one row's texts and the row itself (not the rows after it).
void freeEventRow(EventRow* row);

}  // namespace qdnWebServices
