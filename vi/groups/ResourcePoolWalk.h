// The walk over a resource-pool tree that every pool group shares: the per-server pool
// groups (general, memory, CPU) and the clustered pool group differ only in what they
// take from one pool and in the words of their traces, so the tree itself is walked here,
// once. A pool's direct children are its "resourcePool" property; records come in
// pre-order: each pool before its children, children in the order the server gives them,
// each child's subtree before its next sibling.
//
// A site's tree has a handful of pools over thousands of machines, and every host of a
// cluster reports the same tree, so the tree is read a level at a time: one batched
// property call (OBJECTS_PER_CALL pools to a call) asks for every path the group needs of
// all the pools of a level, together with their child lists. The records are made only
// once the whole tree is read, from those answers; a group that needs more of the tree
// (the machines of every pool) reads it in batches of its own before the first record.
//
// The walk is bounded, so that a malformed inventory cannot hold the collector (and the
// data source's connection lock) for ever: it goes at most POOL_WALK_MAX_DEPTH levels
// below the pool it starts from, and a pool met a second time in one walk (a cycle, or a
// pool listed twice) is not walked again. Both are traced as errors.
//
// What a failed read does:
// - a pool that left the inventory since its parent listed it (the answer reports it
//   missing or leaves it out, or the call fails because of it): that pool and the pools
//   below it are left out, with the trace of every gone object, and the walk goes on;
// - any other failure (a fault, a lost session, a dead transport) is thrown by the read
//   and ends the walk at once, before any record is made; the query frame around it
//   fails the query.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vi/MetricRecord.h"
#include "vi/client/ViForward.h"

namespace qdnWebServices {

// The deepest level below its starting pool that a walk reads.
constexpr int POOL_WALK_MAX_DEPTH = 64;

// One pool of a walk as the reads gave it; valid while the walk runs.
struct WalkedPool {
    ManagedObjectReference* ref;
    ObjectContent* content;  // the walk's paths of the pool; null when the answer had nothing of it
};

// What one walk reads and does at each pool.
struct PoolWalk {
    ViApiStub* port = nullptr;
    ManagedObjectReference* propCollector = nullptr;
    const char* dataSource = nullptr;  // the data source's host, for the trace of a gone pool
    // The paths that the group takes of each pool; the walk adds "resourcePool".
    std::vector<const char*> paths;
    // Given every pool that gets a record, in walk order, once the tree is read and before
    // the first record is made: for the group's own batched reads over the tree. May be
    // left empty. May throw; the walk lets it through.
    std::function<void(const std::vector<WalkedPool>& pools)> treeRead;
    // The record of one pool, or null: the pool then adds no record, and the pools below it
    // are still walked. May throw; the walk lets it through.
    std::function<MetricRecord*(const WalkedPool& pool)> readPool;
    // Told the number of a pool's direct children when the pool has a child list: for the
    // group's own detail trace. May be left empty.
    std::function<void(int children)> foundChildren;
};

// Appends to the list the records that readPool makes for every pool below top, in
// pre-order; top itself gets no record. The port, the property collector, readPool and top
// must not be null.
void walkPoolChildren(const PoolWalk& walk, ManagedObjectReference* top, MetricList& list);

// The same with root's own record first: a whole tree.
void walkPoolTree(const PoolWalk& walk, ManagedObjectReference* root, MetricList& list);

// The figures that every pool group shows come as 64-bit values; one that does not fit its
// unsigned 32-bit column is shown as the nearest value the column holds rather than as its
// low 32 bits, so that a large usage never shows as a small one.
uint32_t unsignedFigure(int64_t value);
// Bytes as whole megabytes (the division drops the fraction), held to the same column.
uint32_t megabytesFigure(int64_t bytes);

}  // namespace qdnWebServices
