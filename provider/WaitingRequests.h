// The data requests that wait for fresh rows. An on-demand request whose rows are being
// collected is kept here, with its deadline, instead of holding up the main thread: the
// main thread goes on reading and answering the requests behind it, and answers a kept one
// when its collections have finished or its deadline has passed. So a slow data source costs
// only the requests for its own rows a wait, never those of another data source.
//
// A kept request asks each data source's stack whether its collection is still queued,
// under that data source's request mutex alone, one after the other; nothing here waits on
// a condition. The collectors' prunes make the collection signal readable, and the main
// thread waits on it beside the agent's socket until the next look (WaitingRequests::nextLook).
// Everything here is the main thread's.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class CacheManager;
class PAQData;
struct CPRequest;
struct DataSourceNode;

// What a data request does about a data source's stale rows: an on-demand one waits for
// their collection; one that is not, or while the data source is stalled in a call that has
// run longer than the on-demand wait, only queues it (the collector serves it once the call
// ends) and answers from the cache; while the data source is held after a call that timed
// out, neither, since its collector could only fail. A hold and a stall are traced.
enum class StaleRows { WAIT, QUEUE_ONLY, FROM_CACHE };
StaleRows staleRowsOf(DataSourceNode* node, bool onDemand);

// The answer to one data request of a metric group: for each data source whose rows it
// holds, the rows that the cache held when the request came, and the collection that it
// waits for, if any. Written whole, one request after the other, so answers never mix.
class DataAnswer {
public:
    // Keeps copies of the request's id, group handle and subnode (none: a data-source group).
    explicit DataAnswer(const CPRequest* request);
    ~DataAnswer();
    DataAnswer(const DataAnswer&) = delete;
    DataAnswer& operator=(const DataAnswer&) = delete;

    // Adds a data source's rows (taken over; null for none); collection is the serial of the
    // queued collection that the answer waits for, 0 for none. A server group's fresh rows
    // need no data source (null).
    void addSource(DataSourceNode* node, PAQData* rows, unsigned long collection);
    // True while a collection is waited for.
    bool waits() const;
    // Looks at the collections still waited for. One that is no longer queued has finished
    // (its rows are fresh, or its collector gave up); with lookAtCalls, a data source that
    // has become held or stalled meanwhile is waited for no longer either. True when nothing
    // is waited for.
    bool collectionsFinished(bool lookAtCalls);
    // Writes the rows and ends the answer. Rows whose collection finished are read again; on
    // the data-source road so are those whose wait ended otherwise, which may have become
    // fresh meanwhile; on the server road those are answered as read when the request came.
    void send(CacheManager* cache);

    struct timespec deadline = {0, 0};  // on the clock of OSV1_GetTime

private:
    struct Source {
        DataSourceNode* node;
        PAQData* rows;             // owned
        unsigned long collection;  // 0 once not, or no longer, waited for
        bool waitedFor;
        bool collected;
    };

    bool stillQueued(const Source& source) const;

    std::string id_;
    const char* group_;
    std::string subnode_;
    bool perServer_;
    std::vector<Source> sources_;
};

class WaitingRequests {
public:
    explicit WaitingRequests(CacheManager* cache) : cache_(cache) {}
    // Requests still kept are dropped unanswered: the agent link is closed by then.
    ~WaitingRequests() = default;
    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    void keep(std::unique_ptr<DataAnswer> answer);
    size_t count() const { return waiting_.size(); }
    // Answers, in the order they came, every kept request whose collections have finished or
    // whose deadline has passed. The collection signal is cleared first, so that a
    // collection that finishes while this looks signals again.
    void answerFinished();
    // At shutdown, before the agent link closes: answers every kept request with the rows
    // the cache holds now, as its deadline would.
    void answerAll();
    // When the main thread must look again: the nearest deadline, or one second from now when
    // that comes first, so that a data source that becomes held or stalled while a request
    // waits for it is seen within a second. False when nothing is kept.
    bool nextLook(struct timespec* when) const;

private:
    CacheManager* cache_;
    std::vector<std::unique_ptr<DataAnswer>> waiting_;
};
