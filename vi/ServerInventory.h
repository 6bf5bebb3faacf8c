// The server inventory of a data source: turns a discovery pass's host summaries into the
// list of {host name, connection state} that the subnode registry takes, records servers
// not seen before in the data source's server map (which the collector's per-server
// queries run from) and the new reference of a server added back, and names the data
// source once for the event thread.
#pragma once

#include "vi/client/ViForward.h"

struct DataSourceNode;

// One server of a discovery report. The caller owns the nodes and their texts.
struct SubnodeListNode {
    char* hostName = nullptr;         // C heap; the summary's config name
    char* connectionState = nullptr;  // C heap; the summary's runtime connection state
    SubnodeListNode* next = nullptr;
};

// Value of DataSourceNode::serverMap: made once per server and kept for the process's life.
struct ServerEntry {
    char* hostName = nullptr;  // C heap; the per-server queries' target server
    // Owned copy; the per-server queries' entity. Discovery replaces it when the server comes
    // back under a new reference, so it is read, and used, only under the connection lock.
    ManagedObjectReference* hostMoRef = nullptr;
};

namespace qdnWebServices {

// The servers of the host contents in their order, or null for none (or a null list).
// Called with the data source's connection lock held: it writes the server map and the
// display name.
SubnodeListNode* query_datasoure_subnodes(ObjectContent_Array* hosts, DataSourceNode* node);

// Frees a list of nodes and their texts.
void freeSubnodeList(SubnodeListNode* first);

}  // namespace qdnWebServices
