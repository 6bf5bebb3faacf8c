// Collects one request of the agent from one parsed line: which request elements the line
// holds and copies of the attributes the agent link needs. This header is also the
// catalogue of what the agent sends: dataRequest, taskRequest, attrGroup, task,
// startRequestInfo, stopRequestInfo, requestInfo and shutdown, and a subnode attribute on
// any element.
#pragma once

#include "agentlink/XMLParser.h"

// One name/value pair of a start request; texts and nodes are C-heap allocations.
struct RequestInfoNode {
    char* name;   // owned; null when the element had no name
    char* value;  // owned; null when the element had no value
    RequestInfoNode* next;
};

class ClientRequestXMLHandler : public XMLDocumentHandler {
public:
    ClientRequestXMLHandler();
    ~ClientRequestXMLHandler() override;

    ClientRequestXMLHandler(const ClientRequestXMLHandler&) = delete;
    ClientRequestXMLHandler& operator=(const ClientRequestXMLHandler&) = delete;

    void startElement(const char* name, HashMap* attributes) override;
    void endElement(const char* name) override;
    void fatalError(const char* message) override;

    // The texts and the list stay the handler's; callers copy what they keep.
    char* getAttrGroup();
    char* getId() { return id; }
    char* getRequestStartedID() { return requestStartedID; }
    char* getSubnode() { return subnode; }
    char* getCommand() { return command; }
    RequestInfoNode* getRequestInfo() { return requestInfo; }
    bool isDataRequest() { return isData; }
    bool isTaskRequest() { return isTask; }
    bool isStartRequest() { return isStart; }
    bool isStopRequest() { return isStop; }
    bool isShutdownRequest() { return isShutdown; }
    bool isShuttingDown() { return shuttingDown; }

    char* attrGroup;         // name of attrGroup, or ag of startRequestInfo / stopRequestInfo
    char* command;           // command of task
    char* id;                // id of dataRequest / taskRequest
    char* requestStartedID;  // of dataRequest, startRequestInfo, stopRequestInfo
    char* subnode;           // subnode attribute of any element
    RequestInfoNode* requestInfo;  // one node per requestInfo element, in line order
    bool isData;
    bool isTask;
    bool isStart;
    bool isStop;
    bool shuttingDown;  // from stopRequestInfo, or set by shutdown
    bool isShutdown;

private:
    RequestInfoNode** requestInfoTail;  // where the next node is linked; keeps appends constant-time
};
