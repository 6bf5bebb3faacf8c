// What the 19 metric queries share: the record base class that each row class derives
// from, the helpers that turn fields into the texts of an attribute row, the list that a
// query builds its records in, the function types of the collector's dispatch tables, and
// the query frame (argument check, connection, exception handling) that wraps the body of
// every query, so that a group's query is written as its body alone:
//
//   MetricRecord* query_single_server_metrics(DataSourceNode* node, ManagedObjectReference* host,
//                                             const char* hostName, QueryOutcome* outcome) {
//       return runSubnodeQuery(node, host, hostName, CHECK_SERVER_REFERENCE, outcome, [&](MetricList& list) {
//           ...reads; throw on a failed read...
//           list.append(record);
//       });
//   }
#pragma once

#include <cstdint>
#include <functional>

#include "vi/client/ViForward.h"

struct DataSourceNode;
class AxisException;

// One row of a metric group. The record owns its texts (C heap); the destructor of each
// class frees them, so a list can be freed through the base class.
class MetricRecord {
public:
    MetricRecord() = default;
    virtual ~MetricRecord();
    MetricRecord(const MetricRecord&) = delete;
    MetricRecord& operator=(const MetricRecord&) = delete;

    // A new row of the class's column count (C heap, zero-filled); every element is its
    // own C-heap text or null. Does not change the record.
    virtual char** toArray() = 0;

    char* targetServer = nullptr;  // owned: the ESX server the row belongs to, or null
    MetricRecord* next = nullptr;
};

// What a query found. Each query says it beside its records, so that the collector never
// guesses it from the session: only Nothing replaces the cached rows with none.
enum class QueryOutcome {
    Rows,     // the records it returned
    Nothing,  // it read what it had to and nothing is there (no machines; the server itself gone)
    Failed,   // a read failed: no records, and the rows the cache holds stay
};

// Query function of a per-server group: (data source, the server's host reference, the
// server's host name, where its outcome goes or null) -> first record or null. A query that
// throws has failed.
typedef MetricRecord* (*SubnodeQueryFunction)(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                              QueryOutcome* outcome);
// Query function of a data-source group: (the cluster contents, data source, 0, outcome).
typedef MetricRecord* (*PAQQueryFunction)(ObjectContent_Array* clusters, DataSourceNode* node, int unused,
                                          QueryOutcome* outcome);
// Frees a whole list from its first record; null does nothing.
typedef void (*CleanUpFunction)(MetricRecord* first);

// Frees a list of records of any class (each record's own destructor frees its texts).
void cleanUpMetricRecords(MetricRecord* first);

// Builders of row columns, each a new C-heap text. Numbers go into a zero-filled buffer of
// 35 bytes. The "long" formats are 32-bit values, as on the platform the rows were defined
// on: -1 under "%lu" is 4294967295.
char** newAttributeRow(int columnCount);
char* columnText(const char* text);       // a copy, or null for null
char* columnInt(int32_t value);           // "%d"
char* columnLong(int32_t value);          // "%ld"
char* columnUnsignedLong(uint32_t value);  // "%lu"
char* copyFieldText(const char* text);     // a C-heap copy of a field, or null

// The records a query builds, in creation order. Frees what it still holds when it goes out
// of scope, so that a failing body leaves nothing behind.
class MetricList {
public:
    MetricList() = default;
    ~MetricList() { clear(); }
    MetricList(const MetricList&) = delete;
    MetricList& operator=(const MetricList&) = delete;

    void append(MetricRecord* record);  // taken over; appended at the tail
    MetricRecord* head() const { return head_; }
    int size() const { return size_; }
    MetricRecord* release();  // hands the list over
    void clear();

private:
    MetricRecord* head_ = nullptr;
    MetricRecord* tail_ = nullptr;
    int size_ = 0;
};

// Thrown by a query body when a read of its entity failed (a transport failure or a fault,
// not an absent property): the query then fails as a whole instead of storing a row of
// defaults, and the collector keeps the last good rows.
class ReadFailure {
public:
    explicit ReadFailure(const char* what) : what_(what) {}
    const char* what() const { return what_; }

private:
    const char* what_;
};

// A read failure that leaves the session sound (the session holds no counter catalogue):
// the query fails and the collector keeps the last good rows, but the session stays
// logged in.
class IncompleteAnswer : public ReadFailure {
public:
    using ReadFailure::ReadFailure;
};

// The argument check of a per-server query.
enum SubnodeArgumentCheck {
    CHECK_REFERENCE,                  // "managed object reference was NULL. Cannot perform query"
    CHECK_SERVER_REFERENCE,           // "server managed object reference was NULL. Cannot perform query"
    CHECK_SERVER_REFERENCE_AND_NAME,  // the same text; a null host name also stops the query
};

using QueryBody = std::function<void(MetricList& list)>;

// The few groups whose catch traces or outcome differ from the standard frame set these.
struct QueryFrameOptions {
    // Writes the trace of a caught AxisException instead of the standard one.
    std::function<void(const AxisException& e)> traceAxisException;
    // Writes the trace of any other caught exception instead of the standard one.
    std::function<void()> traceUnknownException;
    // False: a caught AxisException gives null instead of being thrown on.
    bool rethrowAxisException = true;
};

namespace qdnWebServices {

// The frame of every metric query; `outcome` (null: not wanted) is set on every return, and
// says Failed when the frame throws:
// 1. the argument check (null: traced, null returned, no connection; Failed);
// 2. connectToDataSource; when it fails "Failed to connect to data source. Returning NULL"
//    is traced and the text "ConnectionError" thrown;
// 3. the body, with an empty list;
// 4. an AxisException that says the query's own server left the inventory (the fault names
//    it, or names nothing and a read of the server finds it gone; per-server queries only):
//    the gone trace, the list freed, null, Nothing, and the session kept;
//    one about another object that left it, or an IncompleteAnswer: traced, the list freed,
//    null, Failed, and the session kept;
//    any other AxisException: traced, the list freed, the data source logged out (without a
//    Logout call when the session or its connection is lost), a copy thrown on as an
//    AxisException;
// 5. anything else (a ReadFailure included): traced, the list freed, logged out, null, Failed;
// 6. otherwise the list's head: Rows, or null and Nothing when the body made no record.
MetricRecord* runSubnodeQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              SubnodeArgumentCheck check, QueryOutcome* outcome, const QueryBody& body,
                              const QueryFrameOptions& options = QueryFrameOptions());
MetricRecord* runDataSourceQuery(ObjectContent_Array* clusters, DataSourceNode* node, QueryOutcome* outcome,
                                 const QueryBody& body, const QueryFrameOptions& options = QueryFrameOptions());

}  // namespace qdnWebServices
