// The query frame that wraps the body of every metric query: the argument check, the
// connection step and the exception handling, written once so that the queries fail alike
// (what is freed, when the data source is logged out, what the collector sees).
#include <map>
#include <memory>
#include <string>

#include "provider/DataSourceNode.h"
#include "vi/MetricRecord.h"
#include "vi/ObjectBatch.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

void tell(QueryOutcome* outcome, QueryOutcome value) {
    if (outcome != nullptr) *outcome = value;
}

MetricRecord* runBody(DataSourceNode* node, QueryOutcome* outcome, const QueryBody& body,
                      const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runQueryFrame");
    tell(outcome, QueryOutcome::Failed);  // what a throw leaves
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        throw "ConnectionError";
    }
    MetricList list;
    try {
        body(list);
    } catch (const IncompleteAnswer& e) {
        TRC_ERROR("No complete answer when getting data for %s: %s", node->host, e.what());
        list.clear();
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    } catch (const AxisException& e) {
        if (isObjectGone(e)) {
            // An object of the query that left the inventory and that the body could not pass
            // over: the query fails, but the session is sound, so it is kept.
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
    tell(outcome, list.head() != nullptr ? QueryOutcome::Rows : QueryOutcome::Nothing);
    TRC_RETURN(list.release());
}

}  // namespace

MetricRecord* runSubnodeQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              SubnodeArgumentCheck check, QueryOutcome* outcome, const QueryBody& body,
                              const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runSubnodeQuery");
    if (host == nullptr || (check == CHECK_SERVER_REFERENCE_AND_NAME && hostName == nullptr)) {
        if (check == CHECK_REFERENCE)
            TRC_ERROR("managed object reference was NULL. Cannot perform query");
        else
            TRC_ERROR("server managed object reference was NULL. Cannot perform query");
        tell(outcome, QueryOutcome::Failed);
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    // A call about the server that fails because the server left the inventory since
    // discovery listed it: nothing is there any more. A gone fault about any other object
    // (a member that the body could not pass over) is left to the frame, as a failure.
    const QueryBody aboutTheServer = [&](MetricList& list) {
        try {
            body(list);
        } catch (const AxisException& e) {
            if (!isObjectGone(e)) throw;
            const std::map<std::string, std::string> gone = goneAmong(node, e, {host});
            if (gone.empty()) throw;
            traceGoneObject(node->host, "server", "hostRef", host, gone.begin()->second.c_str());
            list.clear();
        }
    };
    TRC_RETURN(runBody(node, outcome, aboutTheServer, options));
}

MetricRecord* runDataSourceQuery(ObjectContent_Array* clusters, DataSourceNode* node, QueryOutcome* outcome,
                                 const QueryBody& body, const QueryFrameOptions& options) {
    TRC_ENTER("qdnWebServices::runDataSourceQuery");
    if (clusters == nullptr) {
        // The collector hands a null list only when the cluster read failed.
        TRC_ERROR("clusters was NULL. Cannot perform query");
        tell(outcome, QueryOutcome::Failed);
        TRC_RETURN(static_cast<MetricRecord*>(nullptr));
    }
    TRC_RETURN(runBody(node, outcome, body, options));
}

}  // namespace qdnWebServices
