// The attribute-group table, its registration with the agent, and the rows of the two
// groups that the main thread answers itself from the cache's list of known servers.
#include "provider/AttributeGroups.h"

#include <cstring>

#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

namespace qdnviclient {

// Order must match AttributeGroupId, because attributeGroupHandle indexes this table by id. Each
// row gives the name, the number of columns in a row of the group, and the level at which the
// group is requested.
const AttributeGroup attributeGroups[AG_COUNT] = {
    {"Monitored_Servers", 6, AG_LEVEL_DISCOVERY},
    {"Server", 15, AG_LEVEL_SERVER},
    {"Server_CPU", 3, AG_LEVEL_SERVER},
    {"Server_Memory", 8, AG_LEVEL_SERVER},
    {"Server_Network", 7, AG_LEVEL_SERVER},
    {"Server_Disk", 6, AG_LEVEL_SERVER},
    {"Server_DataStore", 9, AG_LEVEL_SERVER},
    {"Resource_Pool_CPU", 14, AG_LEVEL_SERVER},
    {"Resource_Pool_Memory", 14, AG_LEVEL_SERVER},
    {"Resource_Pool_General", 9, AG_LEVEL_SERVER},
    {"Topology", 6, AG_LEVEL_TOPOLOGY},
    {"SubNode_Events", 5, AG_LEVEL_EVENTS},
    {"Events", 5, AG_LEVEL_EVENTS},
    {"Virtual_Machines", 18, AG_LEVEL_SERVER},
    {"VM_Memory", 11, AG_LEVEL_SERVER},
    {"VM_CPU", 13, AG_LEVEL_SERVER},
    {"VM_Disk", 10, AG_LEVEL_SERVER},
    {"VM_Network", 10, AG_LEVEL_SERVER},
    {"VM_Partition", 10, AG_LEVEL_SERVER},
    {"Clusters", 35, AG_LEVEL_DATASOURCE},
    {"Clustered_Servers", 14, AG_LEVEL_DATASOURCE},
    {"Clustered_Resource_Pools", 7, AG_LEVEL_DATASOURCE},
    {"Clustered_Virtual_Machines", 6, AG_LEVEL_DATASOURCE},
};

// Compares addresses, not texts: a handle matches only if it points at a name in this table, so an
// equal name held anywhere else gives null.
const AttributeGroup* findAttributeGroup(const void* handle) {
    for (const AttributeGroup& group : attributeGroups)
        if (static_cast<const void*>(group.name) == handle) return &group;
    return nullptr;
}

// Each group is registered under its name, with the name's address as its handle. A failure is
// only traced and registration goes on. The returned rc is that of the last group alone, so 0
// means the last registration succeeded, not that all did.
int register_attribute_groups() {
    TRC_ENTER("qdnviclient::register_attribute_groups");
    int rc = 0;
    for (const AttributeGroup& group : attributeGroups) {
        rc = cp_RegisterAttrGroup(group.name, 1, group.name);
        if (rc != 0) TRC_ALWAYS("Attribute group %s not registered.  rc=%d", group.name, rc);
    }
    TRC_RETURN(rc);
}

namespace {

// The row width of both groups answered here; the table gives Monitored_Servers and Topology six
// columns each.
const int SERVER_LIST_COLUMNS = 6;

// Takes the list: each SubnodeInfo is deleted, then the list itself.
void deleteKnownSubnodes(PtrList* knownSubnodes) {
    if (knownSubnodes == nullptr) return;
    for (int i = 0; i < knownSubnodes->size(); i++) delete static_cast<SubnodeInfo*>(knownSubnodes->get(i));
    delete knownSubnodes;
}

// Keeps null texts out of the trace formatting.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// One row goes out for each known subnode whose state is exactly "connected"; a null or different
// state is skipped. All rows are set under the request's id and sent with one cp_SendData, which
// runs even when no row was set. The list is consumed, and rc is the result of the last row set,
// or 0 if none was.
int collect_DAG(CPRequest* request, PtrList* knownSubnodes) {
    TRC_ENTER("qdnviclient::collect_DAG");
    const int known = knownSubnodes != nullptr ? knownSubnodes->size() : 0;
    TRC_DETAIL("sending up: %d rows of subnode data for the discovery attribute group for requestID=%s", known,
               orEmpty(request->id));
    int rc = 0;
    for (int i = 0; i < known; i++) {
        SubnodeInfo* info = static_cast<SubnodeInfo*>(knownSubnodes->get(i));
        TRC_DETAIL("Processing %d-th subnode: %s its state is: %s", i, orEmpty(info->subnodeHostname),
                   orEmpty(info->subnodeState));
        if (info->subnodeState == nullptr || strcmp(info->subnodeState, "connected") != 0) continue;
        const char* row[SERVER_LIST_COLUMNS] = {
            "ignored", "0040000000000000000000000000000000000000000", "ESX", info->subnodeHostname, "06.10.02",
            info->subnodeKey,
        };
        rc = cp_SetAttributeValues(row, SERVER_LIST_COLUMNS, request->id);
    }
    cp_SendData(request->id);
    deleteKnownSubnodes(knownSubnodes);
    TRC_RETURN(rc);
}

// Unlike collect_DAG, every known subnode gets a row whatever its state, with the state in the
// fourth column. Rows are sent and the list is deleted the same way.
int collect_Topology(CPRequest* request, PtrList* knownSubnodes) {
    TRC_ENTER("qdnviclient::collect_Topology");
    const int known = knownSubnodes != nullptr ? knownSubnodes->size() : 0;
    TRC_DETAIL("sending up: %d rows of ESX Server data for the topology attribute group for requestID=%s", known,
               orEmpty(request->id));
    int rc = 0;
    for (int i = 0; i < known; i++) {
        SubnodeInfo* info = static_cast<SubnodeInfo*>(knownSubnodes->get(i));
        const char* row[SERVER_LIST_COLUMNS] = {
            info->subnodeHostname, "", "qdn.ESX_Server", info->subnodeState, "", "",
        };
        rc = cp_SetAttributeValues(row, SERVER_LIST_COLUMNS, request->id);
    }
    cp_SendData(request->id);
    deleteKnownSubnodes(knownSubnodes);
    TRC_RETURN(rc);
}

}  // namespace qdnviclient
