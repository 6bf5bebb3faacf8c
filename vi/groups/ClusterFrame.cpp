// The cluster frame: the visit of the clusters of a data source inside the query frame, and
// the data-center lookup, done afresh for each cluster so that its name belongs to that
// cluster alone.
#include "vi/groups/ClusterFrame.h"

#include <cstring>
#include <limits>
#include <vector>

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

OwnedText readName(DataSourceNode* node, ManagedObjectReference* object) {
    return OwnedText(qdnWebServices::getObjectSingleProperty(node->port, node->propCollector, object));
}

char* dataCenterName(DataSourceNode* node, ObjectContent* cluster) {
    TRC_ENTER("clusterFrame::dataCenterName");
    ManagedObjectReference* current = propertyOf<ManagedObjectReference>(cluster, "parent");
    // The ancestors read on the way up; the first reference is the contents' own.
    std::vector<std::unique_ptr<ManagedObjectReference>> ancestors;
    while (current != nullptr && (current->type == nullptr || strcmp(current->type, "Datacenter") != 0)) {
        if (static_cast<int>(ancestors.size()) >= MAX_PARENT_DEPTH) {
            TRC_ERROR("no data center within %d parents of cluster; taken as none", MAX_PARENT_DEPTH);
            TRC_RETURN(static_cast<char*>(nullptr));
        }
        ancestors.push_back(
            readProperty<ManagedObjectReference>(node, current, "parent", qdnWebServices::PROPERTY_MOREF));
        current = ancestors.back().get();
    }
    if (current == nullptr) TRC_RETURN(static_cast<char*>(nullptr));
    TRC_RETURN(readName(node, current).release());
}

MetricRecord* runClusterQuery(ObjectContent_Array* clusters, DataSourceNode* node, const ClusterWork& work) {
    TRC_ENTER("clusterFrame::runClusterQuery");
    MetricRecord* head = qdnWebServices::runDataSourceQuery(clusters, node, [&](MetricList& list) {
        const int count = clusters->size();
        if (count <= 0) return;
        TRC_DETAIL("----- found %d clusters", count);
        for (ObjectContent* content : *clusters) {
            if (content == nullptr) continue;
            OwnedText dataCenter(dataCenterName(node, content));
            const Cluster cluster{content, static_cast<const char*>(qdnWebServices::getPropertyByName(content, "name")),
                                  dataCenter.get()};
            work(cluster, list);
        }
    });
    TRC_RETURN(head);
}

}  // namespace clusterFrame
