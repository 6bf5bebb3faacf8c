// The bounded pre-order walk over a resource-pool tree (see ResourcePoolWalk.h).
#include "vi/groups/ResourcePoolWalk.h"

#include <memory>
#include <set>
#include <string>

#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

std::string poolKey(const ManagedObjectReference& pool) {
    return std::string(orNull(pool.type)) + ":" + orNull(pool.value);
}

class Walker {
public:
    Walker(const PoolWalk& walk, MetricList& list) : walk_(walk), list_(list) {}

    void start(ManagedObjectReference* top) {
        walked_.insert(poolKey(*top));
        below(top, 0);
    }

private:
    // Walks the children of a pool that lies `depth` levels below the top.
    void below(ManagedObjectReference* pool, int depth) {
        TRC_ENTER("qdnWebServices::walkPoolChildren");
        std::unique_ptr<anyType> copy(
            getObjectSingleProperty(walk_.port, walk_.propCollector, pool, "resourcePool", PROPERTY_MOREF_ARRAY));
        auto* children = copy != nullptr ? viCast<ArrayOfManagedObjectReference>(copy.get()) : nullptr;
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
            list_.append(walk_.readPool(child));
            below(child, depth + 1);
        }
        TRC_RETURN_VOID;
    }

    const PoolWalk& walk_;
    MetricList& list_;
    std::set<std::string> walked_;  // every pool of this walk so far, the top included
};

}  // namespace

void walkPoolChildren(const PoolWalk& walk, ManagedObjectReference* top, MetricList& list) {
    if (walk.port == nullptr || walk.propCollector == nullptr || !walk.readPool || top == nullptr) return;
    Walker(walk, list).start(top);
}

}  // namespace qdnWebServices
