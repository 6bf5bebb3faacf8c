// The walk that the four cluster groups share: the query frame around the cluster contents
// of a data source, the visit of each cluster in the server's order, and the lookup of the
// data center a cluster lives in. A cluster group's query is written as its per-cluster
// work alone:
//
//   return clusterFrame::runClusterQuery(clusters, node, [&](const clusterFrame::Cluster& c, MetricList& list) {
//       ...reads of the cluster's hosts; a failed read throws and fails the query...
//       list.append(record);
//   }, outcome);
//
// The reads beyond the cluster contents go in batched calls (vi/ObjectBatch.h). Their
// outcomes stay apart: a value, absent (null: the row's default), an object that left the
// inventory (traced and passed over alone), or failed (an exception that the query frame
// turns into a failed query, so the cache keeps its last good rows).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/MetricRecord.h"
#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace clusterFrame {

// What the per-cluster work sees of one cluster; valid for the one visit.
struct Cluster {
    ObjectContent* content;  // the cluster's properties, borrowed from the cluster contents
    const char* name;        // its "name", or null
    const char* dataCenter;  // the name of its data center, or null
};

using ClusterWork = std::function<void(const Cluster& cluster, MetricList& list)>;

// The frame of a cluster query: the query frame (null contents: traced, null; connection;
// exceptions), the cluster count ("----- found %d clusters"), the data centers of all the
// clusters, then, for each cluster in array order, its name, its data center and the
// query's work.
MetricRecord* runClusterQuery(ObjectContent_Array* clusters, DataSourceNode* node, const ClusterWork& work,
                              QueryOutcome* outcome);

// The farthest the data-center lookup climbs: folders nest a few levels deep, so a longer
// chain is a loop in the server's answers, not an inventory.
constexpr int MAX_PARENT_DEPTH = 64;

// The cluster contents and the objects of batched reads are read alike.
using qdnWebServices::nameOf;
using qdnWebServices::propertyOf;

// A C-heap text that frees itself.
struct FreeText {
    void operator()(char* text) const { free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// The references of a list, for a batched read of the objects they name.
std::vector<ManagedObjectReference*> referencesOf(const ArrayOfManagedObjectReference& list);

// An object of a cluster that left the inventory while the cluster was read is traced as
// every family traces it, and the walk passes over it alone.
using qdnWebServices::traceGoneObject;

// A C-heap copy of the text, or of "unknown" when it is null: what the records hold.
char* copyOrUnknown(const char* text);
inline const char* orUnknown(const char* text) { return text != nullptr ? text : "unknown"; }

// value * 100 / divisor worked out in 64 bits; 0 for a zero divisor; a result beyond the
// 32-bit range saturates instead of wrapping.
int32_t percentOf(int64_t value, int64_t divisor);
// A 64-bit value in a 32-bit column, saturated at the range's ends.
int32_t saturated(int64_t value);

}  // namespace clusterFrame
