// The data requests that wait for fresh rows, and the answer of a data request from the
// cache. See WaitingRequests.h for why a waiting request never holds up the main thread.
#include "provider/WaitingRequests.h"

#include <algorithm>

#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/MutexLock.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace {

// Orders two times by seconds first and nanoseconds only on a tie, so {5, 900} comes before {6,
// 0}.
bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A deadline equal to the current time already counts as passed.
bool passed(const struct timespec& deadline) {
    struct timespec now;
    OSV1_GetTime(&now);
    return !earlier(now, deadline);
}

}  // namespace

// A hold is checked before onDemand, so a held data source is answered from the cache even for a
// request that is not on demand.
StaleRows staleRowsOf(DataSourceNode* node, bool onDemand) {
    TRC_ENTER("qdnviclient::staleRowsOf");
    if (qdnWebServices::isHeld(node)) {
        TRC_DETAIL("data source %s is held; its rows are answered from the cache", node->host);
        TRC_RETURN(StaleRows::FROM_CACHE);
    }
    if (!onDemand) TRC_RETURN(StaleRows::QUEUE_ONLY);
    const long long running = qdnWebServices::callRunningForMs(node);
    // The timeout is scaled by 1000 to compare it in milliseconds: with 10 a call running 10000 ms
    // still gives WAIT, and one running 10001 ms gives QUEUE_ONLY.
    if (running <= reportCollectionTimeout * 1000LL) TRC_RETURN(StaleRows::WAIT);
    TRC_DETAIL("data source %s has been in a call for %lld ms; its rows are answered from the cache", node->host,
               running);
    TRC_RETURN(StaleRows::QUEUE_ONLY);
}

DataAnswer::DataAnswer(const CPRequest* request)
    : id_(request->id != nullptr ? request->id : ""),
      group_(static_cast<const char*>(request->handle)),
      subnode_(request->subnode != nullptr ? request->subnode : ""),
      perServer_(request->subnode != nullptr) {}

DataAnswer::~DataAnswer() {
    for (Source& source : sources_) delete source.rows;
}

void DataAnswer::addSource(DataSourceNode* node, PAQData* rows, unsigned long collection) {
    // waitedFor records whether the source was ever waited for, since collection is later reset to
    // 0 when the wait ends.
    sources_.push_back({node, rows, collection, collection != 0, false});
}

bool DataAnswer::waits() const {
    return std::any_of(sources_.begin(), sources_.end(), [](const Source& s) { return s.collection != 0; });
}

// A serial that is no longer on the stack was pruned by the collector, so its collection counts as
// over; one still present is over only once done is set.
bool DataAnswer::stillQueued(const Source& source) const {
    MutexLock requests(&source.node->requestsMutex);
    PtrList* stack = source.node->requests;
    for (int i = 0; i < stack->size(); i++) {
        auto* queued = static_cast<CollectionRequest*>(stack->get(i));
        if (queued->serial == source.collection) return queued->done == 0;
    }
    return false;
}

bool DataAnswer::collectionsFinished(bool lookAtCalls) {
    TRC_ENTER("qdnviclient::DataAnswer::collectionsFinished");
    for (Source& source : sources_) {
        if (source.collection == 0) continue;
        if (!stillQueued(source)) {
            TRC_DETAIL("Data collected for %s in time allotted", source.node->host);
            source.collection = 0;
            source.collected = true;
        } else if (lookAtCalls && staleRowsOf(source.node, true) != StaleRows::WAIT) {
            source.collection = 0;
        }
    }
    TRC_RETURN(!waits());
}

void DataAnswer::send(CacheManager* cache) {
    TRC_ENTER("qdnviclient::DataAnswer::send");
    for (Source& source : sources_) {
        // The cache lookup replaces the owned rows, so the old ones are deleted first.
        if (source.collected || (source.waitedFor && !perServer_)) {
            delete source.rows;
            source.rows = perServer_ ? cache->getCachedSubnodeData(subnode_.c_str(), group_)
                                     : cache->getCachedPAQData(source.node->host, group_);
        }
        const PAQData* rows = source.rows;
        if (rows == nullptr || rows->rows == nullptr) continue;
        for (int i = 0; i < rows->rows->size(); i++)
            cp_SetAttributeValues(static_cast<char**>(rows->rows->get(i)), rows->columnCount, id_.c_str());
    }
    // The answer is ended even when no source had rows, so every kept request gets a reply.
    cp_SendData(id_.c_str());
    TRC_RETURN_VOID;
}

void WaitingRequests::keep(std::unique_ptr<DataAnswer> answer) { waiting_.push_back(std::move(answer)); }

void WaitingRequests::answerFinished() {
    TRC_ENTER("qdnviclient::WaitingRequests::answerFinished");
    // Clearing comes before the scan, so a prune that lands during the scan leaves the signal set
    // for the next look.
    clearCollectionSignal();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        DataAnswer& answer = **it;
        // Past the deadline a call in progress makes no difference any more.
        const bool due = passed(answer.deadline);
        // Once the deadline has passed, calls are not looked at, and any source still queued
        // simply stops being waited for.
        const bool finished = answer.collectionsFinished(!due);
        if (!finished && !due) {
            ++it;
            continue;
        }
        if (!finished) TRC_DETAIL("Main thread timed out waiting for data collection request to complete");
        answer.send(cache_);
        // erase returns the next element, which keeps the remaining requests in the order they
        // came.
        it = waiting_.erase(it);
    }
    TRC_RETURN_VOID;
}

void WaitingRequests::answerAll() {
    TRC_ENTER("qdnviclient::WaitingRequests::answerAll");
    if (!waiting_.empty())
        TRC_DETAIL("%d requests waiting for fresh rows are answered from the cache before the shutdown",
                   static_cast<int>(waiting_.size()));
    for (auto& answer : waiting_) {
        // Passing false still marks collections that left the stack as collected, so send rereads
        // their fresh rows.
        answer->collectionsFinished(false);
        answer->send(cache_);
    }
    waiting_.clear();
    TRC_RETURN_VOID;
}

bool WaitingRequests::nextLook(struct timespec* when) const {
    if (waiting_.empty()) return false;
    *when = zrl::deadlineAfter(1);
    for (const auto& answer : waiting_)
        if (earlier(answer->deadline, *when)) *when = answer->deadline;
    return true;
}
