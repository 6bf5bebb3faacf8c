// The bounded pre-order walk over a resource-pool tree, read a level at a time (see
// ResourcePoolWalk.h).
#include "vi/groups/ResourcePoolWalk.h"

#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

std::string poolKey(const ManagedObjectReference& pool) {
    return std::string(orNull(pool.type)) + ":" + orNull(pool.value);
}

// A pool's direct children as its answer lists them, or null when it has no child list.
ArrayOfManagedObjectReference* childrenOf(ObjectContent* content) {
    return propertyOf<ArrayOfManagedObjectReference>(content, "resourcePool");
}

class Walker {
public:
    explicit Walker(const PoolWalk& walk) : walk_(walk) {
        paths_ = walk.paths;
        bool listed = false;
        for (const char* path : paths_) listed = listed || strcmp(path, "resourcePool") == 0;
        if (!listed) paths_.push_back("resourcePool");
    }

    void run(ManagedObjectReference* top, bool withTop, MetricList& list) {
        readTree(top);
        std::vector<WalkedPool> order;
        walked_.insert(poolKey(*top));
        if (const char* fault = tree_.goneFault(top)) {
            traceGone(top, fault);
            return;
        }
        if (withTop) order.push_back({top, tree_.find(top)});
        below(top, 0, order);
        if (walk_.treeRead) walk_.treeRead(order);
        for (const WalkedPool& pool : order) list.append(walk_.readPool(pool));
    }

private:
    // Every pool down to POOL_WALK_MAX_DEPTH levels below the top, a level to a run of
    // batched calls; each pool is asked about once, however often it is listed.
    void readTree(ManagedObjectReference* top) {
        TRC_ENTER("qdnWebServices::walkPoolChildren");
        std::set<std::string> asked = {poolKey(*top)};
        std::vector<ManagedObjectReference*> level = {top};
        for (int depth = 0; !level.empty(); depth++) {
            TRC_DETAIL("--- requesting %zu resource pools %d levels below %s", level.size(), depth, orNull(top->value));
            tree_.merge(
                readObjects(walk_.port, walk_.propCollector, level, paths_.data(), static_cast<int>(paths_.size())));
            if (depth == POOL_WALK_MAX_DEPTH) break;
            std::vector<ManagedObjectReference*> next;
            for (ManagedObjectReference* pool : level)
                if (ArrayOfManagedObjectReference* children = childrenOf(tree_.find(pool)))
                    for (ManagedObjectReference* child : *children)
                        if (child != nullptr && asked.insert(poolKey(*child)).second) next.push_back(child);
            level.swap(next);
        }
        TRC_RETURN_VOID;
    }

    // The pool and the pools below it get no record.
    void traceGone(const ManagedObjectReference* pool, const char* fault) const {
        traceGoneObject(walk_.dataSource, "resource pool", "poolRef", pool, fault);
    }

    // Puts the pools below a pool that lies `depth` levels below the top in walk order.
    void below(ManagedObjectReference* pool, int depth, std::vector<WalkedPool>& order) {
        TRC_ENTER("qdnWebServices::walkPoolChildren");
        ArrayOfManagedObjectReference* children = childrenOf(tree_.find(pool));
        if (children == nullptr) TRC_RETURN_VOID;
        if (walk_.foundChildren) walk_.foundChildren(children->size());
        if (depth >= POOL_WALK_MAX_DEPTH && !children->empty()) {
            TRC_ERROR("resource pool tree deeper than %d levels: the %d pools below %s are left out",
                      POOL_WALK_MAX_DEPTH, children->size(), orNull(pool->value));
            TRC_RETURN_VOID;
        }
        for (ManagedObjectReference* child : *children) {
            if (child == nullptr) continue;
            if (!walked_.insert(poolKey(*child)).second) {
                TRC_ERROR("resource pool %s is met a second time in one tree; it is not walked again",
                          orNull(child->value));
                continue;
            }
            if (const char* fault = tree_.goneFault(child)) {
                traceGone(child, fault);
                continue;
            }
            order.push_back({child, tree_.find(child)});
            below(child, depth + 1, order);
        }
        TRC_RETURN_VOID;
    }

    const PoolWalk& walk_;
    std::vector<const char*> paths_;  // the group's paths and the child list
    ObjectBatch tree_;                // every pool read, by reference value
    std::set<std::string> walked_;    // every pool of this walk so far, the top included
};

void runWalk(const PoolWalk& walk, ManagedObjectReference* top, bool withTop, MetricList& list) {
    if (walk.port == nullptr || walk.propCollector == nullptr || !walk.readPool || top == nullptr) return;
    Walker(walk).run(top, withTop, list);
}

}  // namespace

void walkPoolChildren(const PoolWalk& walk, ManagedObjectReference* top, MetricList& list) {
    runWalk(walk, top, false, list);
}

void walkPoolTree(const PoolWalk& walk, ManagedObjectReference* root, MetricList& list) {
    runWalk(walk, root, true, list);
}

uint32_t unsignedFigure(int64_t value) {
    if (value < 0) return 0;
    if (value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

uint32_t megabytesFigure(int64_t bytes) { return unsignedFigure(bytes / 1048576); }

}  // namespace qdnWebServices
