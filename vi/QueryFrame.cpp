// The query frame that wraps the body of every metric query: the argument check, the
// connection step and the exception handling, written once so that the queries fail alike
// (what is freed, when the data source is logged out, what the collector sees).
#include <memory>

#include "provider/DataSourceNode.h"
#include "vi/MetricRecord.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

MetricRecord* runBody(DataSourceNode* node, const QueryBody& body, const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runQueryFrame");
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        throw "ConnectionError";
    }
    MetricList list;
    try {
        body(list);
    } catch (const AxisException& e) {
        if (isObjectGone(e)) {
            // The entity left the inventory; the session is sound, so it is kept.
            TRC_ERROR("Caught Axis exception %s when getting data for %s", e.what(), node->host);
            list.clear();
            TRC_RETURN(static_cast<MetricRecord*>(nullptr));
        }
        if (options.traceAxisException)
            options.traceAxisException(e);
        else
            TRC_ERROR("Caught Axis exception %s when getting data for %s", e.what(), node->host);
        list.clear();
        logoutFromDataSource(node);
        if (options.rethrowAxisException) throw AxisException(e);  // a copy, without its fault class
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    } catch (...) {
        if (options.traceUnknownException)
            options.traceUnknownException();
        else
            TRC_ERROR("Caught an unknown exception when getting data for %s", node->host);
        list.clear();
        logoutFromDataSource(node);
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_RETURN(list.release());
}

}  // namespace

MetricRecord* runSubnodeQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              SubnodeArgumentCheck check, const QueryBody& body, const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runSubnodeQuery");
    if (host == nullptr || (check == CHECK_SERVER_REFERENCE_AND_NAME && hostName == nullptr)) {
        if (check == CHECK_REFERENCE)
            TRC_ERROR("managed object reference was NULL. Cannot perform query");
        else
            TRC_ERROR("server managed object reference was NULL. Cannot perform query");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_RETURN(runBody(node, body, options));
}

MetricRecord* runDataSourceQuery(ObjectContent_Array* clusters, DataSourceNode* node, const QueryBody& body,
                                 const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runDataSourceQuery");
    if (clusters == nullptr) {
        TRC_ERROR("clusters was NULL. Cannot perform query");
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_RETURN(runBody(node, body, options));
}

}  // namespace qdnWebServices
