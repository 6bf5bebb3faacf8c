// The 23 attribute groups that the provider offers the agent: their names, registration
// order, row widths and the level at which each is requested. A group's handle is the
// address of its name text in this table; the agent link hands it back in every request of
// the group, and the main thread tells groups apart by comparing handles as pointers.
#pragma once

namespace qdnviclient {

enum AttributeGroupLevel {
    AG_LEVEL_DISCOVERY,   // Monitored_Servers, answered by the main thread
    AG_LEVEL_TOPOLOGY,    // Topology, answered by the main thread
    AG_LEVEL_SERVER,      // requested per subnode, collected per ESX server
    AG_LEVEL_EVENTS,      // only sent as events by the event threads
    AG_LEVEL_DATASOURCE,  // requested without a subnode, rows of every data source
};

// In registration order.
enum AttributeGroupId {
    AG_Monitored_Servers,
    AG_Server,
    AG_Server_CPU,
    AG_Server_Memory,
    AG_Server_Network,
    AG_Server_Disk,
    AG_Server_DataStore,
    AG_Resource_Pool_CPU,
    AG_Resource_Pool_Memory,
    AG_Resource_Pool_General,
    AG_Topology,
    AG_SubNode_Events,
    AG_Events,
    AG_Virtual_Machines,
    AG_VM_Memory,
    AG_VM_CPU,
    AG_VM_Disk,
    AG_VM_Network,
    AG_VM_Partition,
    AG_Clusters,
    AG_Clustered_Servers,
    AG_Clustered_Resource_Pools,
    AG_Clustered_Virtual_Machines,
    AG_COUNT
};

struct AttributeGroup {
    char name[28];  // the registered name; its address is the group's handle
    int columns;
    AttributeGroupLevel level;
};

extern const AttributeGroup attributeGroups[AG_COUNT];

inline const char* attributeGroupHandle(AttributeGroupId id) { return attributeGroups[id].name; }

// The group whose handle this is (pointer comparison), or null.
const AttributeGroup* findAttributeGroup(const void* handle);

}  // namespace qdnviclient
