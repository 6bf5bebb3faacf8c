// Records the request of one agent line as the parser reports its elements. Element names
// are compared exactly, in a fixed order, and an element is recorded wherever it stands in
// the line: the line's outer structure is the agent's business. A later element replaces
// what an earlier one recorded in the same field.
#include "agentlink/ClientRequestXMLHandler.h"

#include <cstdlib>
#include <cstring>

#include "agentlink/StringBuffer.h"
#include "zrl/zrl.h"

namespace {

// Replaces an owned text by a copy of an attribute value (null when absent).
void setCopy(char*& field, const char* value) {
    char* copy = value ? strdup(value) : nullptr;
    free(field);
    field = copy;
}

const char* attribute(HashMap* attributes, const char* name) {
    return attributes ? static_cast<const char*>(attributes->get(name)) : nullptr;
}

// "true" in any mix of cases.
bool isTrue(const char* value) {
    if (!value) return false;
    StringBuffer upper(value);
    if (!upper.data) return false;
    upper.toUpper();
    return strcmp(upper.data, "TRUE") == 0;
}

}  // namespace

ClientRequestXMLHandler::ClientRequestXMLHandler()
    : attrGroup(nullptr),
      command(nullptr),
      id(nullptr),
      requestStartedID(nullptr),
      subnode(nullptr),
      requestInfo(nullptr),
      isData(false),
      isTask(false),
      isStart(false),
      isStop(false),
      shuttingDown(false),
      isShutdown(false),
      requestInfoTail(&requestInfo) {
    TRC_ENTER_UNIT("vlt", "ClientRequestXMLHandler::ClientRequestXMLHandler");
    TRC_RETURN_VOID;
}

ClientRequestXMLHandler::~ClientRequestXMLHandler() {
    TRC_ENTER_UNIT("vlt", "ClientRequestXMLHandler::~ClientRequestXMLHandler");
    free(attrGroup);
    free(command);
    free(id);
    free(requestStartedID);
    free(subnode);
    while (requestInfo) {
        RequestInfoNode* next = requestInfo->next;
        free(requestInfo->name);
        free(requestInfo->value);
        free(requestInfo);
        requestInfo = next;
    }
    TRC_RETURN_VOID;
}

void ClientRequestXMLHandler::startElement(const char* name, HashMap* attributes) {
    TRC_ENTER_UNIT("vlt", "ClientRequestXMLHandler::startElement");
    if (const char* value = attribute(attributes, "subnode")) setCopy(subnode, value);

    if (strcmp(name, "dataRequest") == 0) {
        isData = true;
        setCopy(id, attribute(attributes, "id"));
        setCopy(requestStartedID, attribute(attributes, "requestStartedID"));
    } else if (strcmp(name, "taskRequest") == 0) {
        isTask = true;
        setCopy(id, attribute(attributes, "id"));
    } else if (strcmp(name, "attrGroup") == 0) {
        setCopy(attrGroup, attribute(attributes, "name"));
    } else if (strcmp(name, "task") == 0) {
        setCopy(command, attribute(attributes, "command"));
    } else if (strcmp(name, "startRequestInfo") == 0) {
        isStart = true;
        setCopy(requestStartedID, attribute(attributes, "requestStartedID"));
        setCopy(attrGroup, attribute(attributes, "ag"));
    } else if (strcmp(name, "stopRequestInfo") == 0) {
        isStop = true;
        setCopy(requestStartedID, attribute(attributes, "requestStartedID"));
        setCopy(attrGroup, attribute(attributes, "ag"));
        shuttingDown = isTrue(attribute(attributes, "shuttingDown"));
    } else if (strcmp(name, "requestInfo") == 0) {
        auto* node = static_cast<RequestInfoNode*>(calloc(1, sizeof(RequestInfoNode)));
        if (node) {
            setCopy(node->name, attribute(attributes, "name"));
            setCopy(node->value, attribute(attributes, "value"));
            *requestInfoTail = node;
            requestInfoTail = &node->next;
        }
    } else if (strcmp(name, "shutdown") == 0) {
        isShutdown = true;
        shuttingDown = true;
    } else {
        TRC_DETAIL("unknown element:<%s>", name);
    }
    TRC_RETURN_VOID;
}

void ClientRequestXMLHandler::endElement(const char* /*name*/) {
    TRC_ENTER_UNIT("vlt", "ClientRequestXMLHandler::endElement");
    TRC_RETURN_VOID;
}

void ClientRequestXMLHandler::fatalError(const char* message) {
    // Written whatever the flags; no entry or exit event.
    static TRC1_Block trc_block_{__FILE__, "vlt", "ClientRequestXMLHandler::fatalError", __LINE__};
    TRC_ALWAYS("Client request parse error found: %s\n", message);
}

char* ClientRequestXMLHandler::getAttrGroup() {
    TRC_ENTER_UNIT("vlt", "ClientRequestXMLHandler::getAttrGroup");
    if (trc_flags_ & TRC1_FLOW) TRC_ALWAYS("exit attrGroup=%s", attrGroup ? attrGroup : "(null)");
    return attrGroup;
}
