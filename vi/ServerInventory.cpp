// The server inventory of a data source, built from the three summary values of each host
// that a discovery pass reads (name, connection state, host reference).
// The server map only grows: a server keeps its entry when a later pass no longer reports
// it. A server reported under another reference than its entry's gets the new reference in
// its entry only when the recorded one is no longer reported (removed from the inventory and
// added again under the same name), so that its groups read the server that is there now;
// while the recorded one is still reported, the other is a second server of the same name,
// and the entry keeps the one it has, rather than following the order of each answer. The old
// reference is freed here, under the connection lock, and the collector reads an entry's
// reference only while it holds that lock.
#include "vi/ServerInventory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agentlink/HashMap.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

char* copyOrNull(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

bool sameText(const char* a, const char* b) { return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0); }

bool sameReference(const ManagedObjectReference* a, const ManagedObjectReference* b) {
    return a != nullptr && b != nullptr && sameText(a->type, b->type) && sameText(a->value, b->value);
}

// Whether any of the contents reports the reference as its host.
bool reported(ObjectContent_Array* hosts, const ManagedObjectReference* reference) {
    return std::any_of(hosts->begin(), hosts->end(), [reference](ObjectContent* content) {
        return content != nullptr &&
               sameReference(viCast<ManagedObjectReference>(getPropertyByName(content, "summary.host")), reference);
    });
}

// The text of a property read by its nested path (a string or an enumeration value).
const char* textProperty(ObjectContent* content, const char* path) {
    auto* value = viCast<xsd__string>(getPropertyByName(content, path));
    return value != nullptr ? value->value : nullptr;
}

}  // namespace

SubnodeListNode* query_datasoure_subnodes(ObjectContent_Array* hosts, DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::query_datasoure_subnodes");
    if (hosts == nullptr) {
        TRC_ERROR("hosts was NULL. Cannot perform query");
        TRC_RETURN(static_cast<SubnodeListNode*>(nullptr));
    }
    TRC_DETAIL("Found %d hosts", hosts->size());
    if (node->serverMap == nullptr) node->serverMap = new HashMap(100);

    SubnodeListNode* head = nullptr;
    SubnodeListNode* tail = nullptr;
    for (ObjectContent* content : *hosts) {
        if (content == nullptr) continue;
        const char* hostName = textProperty(content, "summary.config.name");
        if (hostName == nullptr) {
            // Without a name the server can neither be keyed nor shown.
            TRC_ERROR("host %s has no summary with a name. Skipping",
                      orNull(content->obj != nullptr ? content->obj->value : nullptr));
            continue;
        }
        TRC_DETAIL("Found host: %s", hostName);

        if (node->displayName.load() == nullptr) {
            // The text is complete before the event thread can see the pointer.
            char* name = strdup(node->dsType.load() != 0 ? hostName : node->host);
            node->displayName.store(name);
        }

        const char* state = textProperty(content, "summary.runtime.connectionState");
        TRC_DETAIL("its connection state is: %s", orNull(state));

        auto* listNode = new SubnodeListNode();
        listNode->hostName = strdup(hostName);
        listNode->connectionState = copyOrNull(state);
        if (tail == nullptr)
            head = listNode;
        else
            tail->next = listNode;
        tail = listNode;

        char* key = qdnviclient::createSubnodeKey(hostName, instanceName);
        auto* known = static_cast<ServerEntry*>(node->serverMap->get(key));
        auto* hostMoRef = viCast<ManagedObjectReference>(getPropertyByName(content, "summary.host"));
        if (known != nullptr) {
            if (known->hostName != nullptr && strcmp(known->hostName, hostName) != 0) {
                TRC_ERROR("servers %s and %s of data source %s have the same subnode key %s; only %s is collected",
                          known->hostName, hostName, node->host, key, known->hostName);
            } else if (hostMoRef != nullptr && !sameReference(known->hostMoRef, hostMoRef) &&
                       reported(hosts, known->hostMoRef)) {
                TRC_ERROR("servers moRef Id: %s and moRef Id: %s of data source %s have the same name %s; only moRef "
                          "Id: %s is collected",
                          orNull(known->hostMoRef->value), orNull(hostMoRef->value), node->host, hostName,
                          orNull(known->hostMoRef->value));
            } else if (hostMoRef != nullptr && !sameReference(known->hostMoRef, hostMoRef)) {
                TRC_DETAIL("server: %s, moRef Id: %s replaces moRef Id: %s in data source server list.", hostName,
                           orNull(hostMoRef->value), orNull(known->hostMoRef->value));
                delete known->hostMoRef;
                known->hostMoRef = new ManagedObjectReference(*hostMoRef);
            } else {
                TRC_DETAIL("server NOT added - already present. server: %s", hostName);
            }
            free(key);
            continue;
        }
        if (hostMoRef == nullptr) {
            TRC_ERROR("host %s has no host reference. Not added to the data source server list", hostName);
            free(key);
            continue;
        }
        auto* entry = new ServerEntry();
        entry->hostName = strdup(hostName);
        entry->hostMoRef = new ManagedObjectReference(*hostMoRef);
        node->serverMap->put(key, entry);
        TRC_DETAIL("added server: %s, moRef Id: %s to data source server list.", entry->hostName,
                   orNull(entry->hostMoRef->value));
    }
    TRC_RETURN(head);
}

void freeSubnodeList(SubnodeListNode* first) {
    while (first != nullptr) {
        SubnodeListNode* next = first->next;
        free(first->hostName);
        free(first->connectionState);
        delete first;
        first = next;
    }
}

}  // namespace qdnWebServices
