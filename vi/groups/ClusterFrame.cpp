// The cluster frame: the visit of the clusters of a data source inside the query frame, and
// the data-center lookup, done afresh for each query and followed chain by chain, so that
// each cluster gets the name of its own data center while a level of all the chains costs
// one call.
#include "vi/groups/ClusterFrame.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vi/ObjectBatch.h"
#include "zrl/zrl.h"

namespace clusterFrame {

char* copyOrUnknown(const char* text) { return copyFieldText(orUnknown(text)); }

int32_t saturated(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t percentOf(int64_t value, int64_t divisor) {
    if (divisor == 0) return 0;
    return saturated(value * 100 / divisor);
}

std::vector<ManagedObjectReference*> referencesOf(const ArrayOfManagedObjectReference& list) {
    return std::vector<ManagedObjectReference*>(list.begin(), list.end());
}

namespace {

bool isDataCenter(const ManagedObjectReference* object) {
    return object->type != nullptr && strcmp(object->type, "Datacenter") == 0;
}

// The names of the data centers above the clusters, in the clusters' order: the parent
// chains are climbed one level at a time for all clusters together, a batched call per
// level and type, and the data centers' names read in one more. A chain ends without a data
// center where an ancestor has no parent, left the inventory meanwhile, or climbs beyond
// MAX_PARENT_DEPTH.
std::vector<OwnedText> dataCenterNames(DataSourceNode* node, const std::vector<ObjectContent*>& clusters) {
    TRC_ENTER("clusterFrame::dataCenterNames");
    static const char* const parentPath[] = {"parent"};
    static const char* const namePath[] = {"name"};
    const size_t count = clusters.size();
    // Where each chain stands; the first reference is the contents' own, later ones are
    // copies kept in `ancestors`.
    std::vector<ManagedObjectReference*> current(count);
    std::vector<int> depth(count, 0);
    std::vector<std::unique_ptr<ManagedObjectReference>> ancestors;
    for (size_t i = 0; i < count; i++) current[i] = propertyOf<ManagedObjectReference>(clusters[i], "parent");

    for (;;) {
        std::vector<ManagedObjectReference*> climbing;
        for (size_t i = 0; i < count; i++) {
            ManagedObjectReference*& at = current[i];
            if (at == nullptr || isDataCenter(at)) continue;
            if (at->type == nullptr || depth[i] >= MAX_PARENT_DEPTH) {
                if (depth[i] >= MAX_PARENT_DEPTH)
                    TRC_ERROR("no data center within %d parents of cluster; taken as none", MAX_PARENT_DEPTH);
                at = nullptr;
                continue;
            }
            climbing.push_back(at);
        }
        if (climbing.empty()) break;
        const qdnWebServices::ObjectBatch batch = qdnWebServices::readObjects(node, climbing, parentPath, 1);
        for (size_t i = 0; i < count; i++) {
            ManagedObjectReference*& at = current[i];
            if (at == nullptr || isDataCenter(at)) continue;
            depth[i]++;
            if (const char* fault = batch.goneFault(at)) {
                traceGoneObject(node->host, "folder", "parentRef", at, fault);
                at = nullptr;
                continue;
            }
            ManagedObjectReference* parent = propertyOf<ManagedObjectReference>(batch.find(at), "parent");
            ancestors.push_back(parent != nullptr ? std::make_unique<ManagedObjectReference>(*parent) : nullptr);
            at = ancestors.back().get();
        }
    }

    std::vector<ManagedObjectReference*> dataCenters;
    for (ManagedObjectReference* at : current)
        if (at != nullptr) dataCenters.push_back(at);
    const qdnWebServices::ObjectBatch names = qdnWebServices::readObjects(node, dataCenters, namePath, 1);
    std::vector<OwnedText> out(count);
    for (size_t i = 0; i < count; i++) {
        if (current[i] == nullptr) continue;
        if (const char* fault = names.goneFault(current[i])) {
            traceGoneObject(node->host, "data center", "dataCenterRef", current[i], fault);
            continue;
        }
        const char* name = nameOf(names.find(current[i]));
        if (name != nullptr) out[i].reset(strdup(name));
    }
    TRC_RETURN(std::move(out));
}

}  // namespace

MetricRecord* runClusterQuery(ObjectContent_Array* clusters, DataSourceNode* node, const ClusterWork& work,
                              QueryOutcome* outcome) {
    TRC_ENTER("clusterFrame::runClusterQuery");
    MetricRecord* head = qdnWebServices::runDataSourceQuery(clusters, node, outcome, [&](MetricList& list) {
        const qdnWebServices::MissingProperties perQuery;
        const int count = clusters->size();
        if (count <= 0) return;
        TRC_DETAIL("----- found %d clusters", count);
        std::vector<ObjectContent*> contents;
        for (ObjectContent* content : *clusters)
            if (content != nullptr) contents.push_back(content);
        const std::vector<OwnedText> dataCenters = dataCenterNames(node, contents);
        for (size_t i = 0; i < contents.size(); i++) {
            ObjectContent* content = contents[i];
            const Cluster cluster{content, static_cast<const char*>(qdnWebServices::getPropertyByName(content, "name")),
                                  dataCenters[i].get()};
            work(cluster, list);
        }
    });
    TRC_RETURN(head);
}

}  // namespace clusterFrame
