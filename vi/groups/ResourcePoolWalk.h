// The walk over a resource-pool tree that every pool group shares: the per-server pool
// groups (general, memory, CPU) and the clustered pool group differ only in what they
// read for one pool and in the words of their traces, so the tree itself is walked here,
// once. A pool's direct children are its "resourcePool" property; the walk visits them in
// pre-order: each pool before its children, children in the order the server gives them,
// each child's subtree before its next sibling.
//
// The walk is bounded, so that a malformed inventory cannot hold the collector (and the
// data source's connection lock) for ever: it goes at most POOL_WALK_MAX_DEPTH levels
// below the pool it starts from, and a pool met a second time in one walk (a cycle, or a
// pool listed twice) is not walked again. Both are traced as errors.
//
// The walk catches nothing. A failed read (a fault, a lost session, a dead transport) is
// thrown by the property read and ends the walk at once; the query frame around it frees
// the records made so far.
#pragma once

#include <functional>

#include "vi/MetricRecord.h"
#include "vi/client/ViForward.h"

namespace qdnWebServices {

// The deepest level below its starting pool that a walk reads.
constexpr int POOL_WALK_MAX_DEPTH = 64;

// What one walk does at each pool.
struct PoolWalk {
    ViApiStub* port = nullptr;
    ManagedObjectReference* propCollector = nullptr;
    // The record of one pool, or null: the pool then adds no record, and the pools below it
    // are still walked. Never given null. May throw; the walk lets it through.
    std::function<MetricRecord*(ManagedObjectReference* pool)> readPool;
    // Told the number of a pool's direct children when the pool has a child list, before
    // they are walked: for the caller's own detail trace. May be left empty.
    std::function<void(int children)> foundChildren;
};

// Appends to the list the records that readPool makes for every pool below top, in
// pre-order; top itself is not read. One "resourcePool" read (PROPERTY_MOREF_ARRAY) per
// pool walked. The port, the property collector, readPool and top must not be null.
void walkPoolChildren(const PoolWalk& walk, ManagedObjectReference* top, MetricList& list);

}  // namespace qdnWebServices
