// The agent link's connection, registration, the wait for the next request and the request
// record. One lock (linkLock) covers the state, the tables and every write, so that a close
// from one thread never pulls the socket or a table from under another; the main thread
// reads request lines without it, and a close wakes that read and waits for it to end.
#include "agentlink/rqli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agentlink/ClientRequestXMLHandler.h"
#include "agentlink/ClientSocket.h"
#include "agentlink/HashMap.h"
#include "agentlink/StringBuffer.h"
#include "agentlink/XMLParser.h"
#include "agentlink/rqliLink.h"

namespace rqli {

Link link;
OSV1_Lock linkLock = {PTHREAD_MUTEX_INITIALIZER};
pthread_cond_t readerLeft = PTHREAD_COND_INITIALIZER;

void freePending(char* key, PendingRequest* request) {
    free(key);
    free(request);
}

}  // namespace rqli

using namespace rqli;

namespace {

const char agentAddress[] = "127.0.0.1";
const int minimumBufferSize = 256;
// An answer buffer that large is already far beyond any answer; a larger setting is a typo
// that would make every registered group allocate it.
const int maximumBufferSize = 64 * 1024 * 1024;
const long long firstPort = 1;
const long long lastPort = 65535;
const int lineBufferSize = 256;
const int registrationBufferSize = 256;

// Handed out when no record can be allocated, so that the caller still reads a shutdown;
// cp_FreeRequest leaves it alone.
CPRequest outOfMemoryRequest = {nullptr, SHUTDOWN_REQUEST, nullptr, nullptr, nullptr, nullptr, false, nullptr};

char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

// A number read as atoi reads it (white space, a sign, the leading digits; 0 without any),
// but saturated instead of overflowing.
long long parseNumber(const char* text) {
    char* end = nullptr;
    return strtoll(text, &end, 10);
}

const char* shown(const char* text) { return text ? text : "(null)"; }

void freeRequestInfo(RequestInfoNode* node) {
    while (node) {
        RequestInfoNode* next = node->next;
        free(node->name);
        free(node->value);
        free(node);
        node = next;
    }
}

RequestInfoNode* copyRequestInfo(const RequestInfoNode* node) {
    RequestInfoNode* head = nullptr;
    RequestInfoNode** tail = &head;
    for (; node; node = node->next) {
        auto* copy = static_cast<RequestInfoNode*>(calloc(1, sizeof(RequestInfoNode)));
        if (!copy) break;
        copy->name = copyText(node->name);
        copy->value = copyText(node->value);
        *tail = copy;
        tail = &copy->next;
    }
    return head;
}

void freeGroupEntry(AttrGroupEntry* entry) {
    free(entry->name);
    delete entry->response;
    free(entry);
}

// Records id as pending for a request of the given type. An id that is already pending
// stays one entry and takes the new request's kind and group; a task of an id whose task
// is still unanswered counts once more, so that both are answered.
bool addPending(const char* id, int type, AttrGroupEntry* group) {
    auto* pending = static_cast<PendingRequest*>(link.pendingRequests->get(id));
    if (pending) {
        const bool taskAgain = type == TASK_REQUEST && pending->type == TASK_REQUEST;
        pending->unansweredTasks = taskAgain ? pending->unansweredTasks + 1 : 1;
        pending->type = type;
        pending->group = group;
        return true;
    }
    char* key = strdup(id);
    pending = static_cast<PendingRequest*>(malloc(sizeof(PendingRequest)));
    if (!key || !pending) {
        free(key);
        free(pending);
        return false;
    }
    pending->type = type;
    pending->group = group;
    pending->unansweredTasks = 1;
    link.pendingRequests->put(key, pending);
    return true;
}

// Acts on one parsed line with linkLock held; true when the line yields the request.
bool takeRequest(ClientRequestXMLHandler& handler, CPRequest* request) {
    TRC_ENTER_UNIT("vlt", "takeRequest");
    if (handler.isDataRequest()) {
        const char* group = handler.getAttrGroup();
        TRC_DETAIL("Got data request for attribute group %s", shown(group));
        auto* entry = group ? static_cast<AttrGroupEntry*>(link.attrGroupRegistry->get(group)) : nullptr;
        if (!entry) {
            TRC_ERROR("Requested attribute group was not registered for!!!");
            TRC_RETURN(false);
        }
        if (!handler.getId()) {
            TRC_ERROR("Request without id ignored");
            TRC_RETURN(false);
        }
        if (!addPending(handler.getId(), DATA_REQUEST, entry)) {
            TRC_ERROR("malloc failed");
            TRC_RETURN(false);
        }
        request->handle = entry->handle;
        request->type = DATA_REQUEST;
        request->id = copyText(handler.getId());
        request->requestStartedID = copyText(handler.getRequestStartedID());
    } else if (handler.isTaskRequest()) {
        if (!handler.getId()) {
            TRC_ERROR("Request without id ignored");
            TRC_RETURN(false);
        }
        if (!addPending(handler.getId(), TASK_REQUEST, nullptr)) {
            TRC_ERROR("malloc failed");
            TRC_RETURN(false);
        }
        request->command = copyText(handler.getCommand());
        request->type = TASK_REQUEST;
        request->id = copyText(handler.getId());
    } else if (handler.isStartRequest() || handler.isStopRequest()) {
        bool start = handler.isStartRequest();
        const char* group = handler.getAttrGroup();
        if (start)
            TRC_DETAIL("Got request start for attribute group %s", shown(group));
        else
            TRC_DETAIL("Got request stop for attribute group %s", shown(group));
        auto* entry = group ? static_cast<AttrGroupEntry*>(link.attrGroupRegistry->get(group)) : nullptr;
        if (!entry) {
            TRC_ERROR("Requested attribute group was not registered for!!!");
            TRC_RETURN(false);
        }
        request->handle = entry->handle;
        request->requestStartedID = copyText(handler.getRequestStartedID());
        if (start) {
            request->type = START_REQUEST;
            request->requestInfo = copyRequestInfo(handler.getRequestInfo());
        } else {
            request->type = STOP_REQUEST;
            request->shuttingDown = handler.isShuttingDown();
            if (request->shuttingDown)
                TRC_DETAIL("Agent is in the process of shutting down.");
            else
                TRC_DETAIL("Agent is not in the process of shutting down.");
        }
    } else if (handler.isShutdownRequest()) {
        request->type = SHUTDOWN_REQUEST;
    } else {
        TRC_ERROR("Unrecognized request type");
        TRC_RETURN(false);
    }
    request->subnode = copyText(handler.getSubnode());
    TRC_RETURN(true);
}

}  // namespace

int cp_OpenConnection() {
    TRC_ENTER_UNIT("vlt", "cp_OpenConnection");
    int port;
    {
        LinkLock lock;
        port = link.port;
    }
    if (port == -1) {
        const char* text = getenv("CP_PORT");
        if (!text) {
            TRC_ALWAYS("CP_PORT not found in the environment");
            TRC_RETURN(CP_NO_PORT);
        }
        // A port outside the TCP range would be wrapped into some other port: it counts as none.
        long long value = parseNumber(text);
        if (value < firstPort || value > lastPort) {
            TRC_ERROR("CP_PORT %s is not a TCP port", text);
            TRC_ALWAYS("CP_PORT not found in the environment");
            TRC_RETURN(CP_NO_PORT);
        }
        port = static_cast<int>(value);
        LinkLock lock;
        link.port = port;
    }
    bool leftOver;
    {
        LinkLock lock;
        leftOver = link.state != CLOSED_STATE || link.socket || link.attrGroupRegistry || link.pendingRequests;
    }
    if (leftOver) cp_CloseConnection();

    // The connect schedule sleeps up to 30 seconds: it runs without the lock, on a socket
    // that no other thread can see yet.
    auto* socket = new (std::nothrow) ClientSocket(port, agentAddress);
    if (socket) {
        LinkLock lock;
        socket->sendStallLimitMs = link.sendStallLimitMs;
    }
    bool connected = socket && socket->open();

    int rc;
    {
        LinkLock lock;
        if (connected) {
            link.attrGroupRegistry = new HashMap();
            link.pendingRequests = new HashMap();
            link.socket = socket;
            link.state = OPEN_SOCKET_STATE;
            ++link.generation;
            rc = CP_OK;
        } else {
            delete socket;
            rc = CP_NO_CONNECTION;
        }
        const char* size = OSV1_GetEnv("DVQ_RQLI_INITIAL_SIZE", nullptr);
        if (size) {
            long long value = parseNumber(size);
            if (value > maximumBufferSize) value = maximumBufferSize;
            if (value < minimumBufferSize) value = minimumBufferSize;
            link.initialBufferSize = static_cast<int>(value);
        }
        if (link.initialBufferSize < minimumBufferSize) link.initialBufferSize = minimumBufferSize;
    }
    TRC_RETURN(rc);
}

void cp_setPort(int port) {
    TRC_ENTER_UNIT("vlt", "cp_setPort");
    LinkLock lock;
    link.port = port;
    TRC_RETURN_VOID;
}

int cp_RegisterAttrGroup(const char* name, int version, const void* handle) {
    TRC_ENTER_UNIT("vlt", "cp_RegisterAttrGroup");
    LinkLock lock;
    if (link.state != OPEN_SOCKET_STATE) {
        TRC_ERROR("Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.", OPEN_SOCKET_STATE,
                  link.state);
        TRC_RETURN(CP_WRONG_STATE);
    }
    auto* entry = static_cast<AttrGroupEntry*>(calloc(1, sizeof(AttrGroupEntry)));
    if (!entry) {
        TRC_ERROR("malloc failed for creating AGPTR.");
        TRC_RETURN(CP_WRONG_STATE);
    }
    entry->name = name ? strdup(name) : nullptr;
    if (!entry->name) {
        TRC_ERROR("strdup failed for agPtr->name.");
        free(entry);
        TRC_RETURN(CP_WRONG_STATE);
    }
    entry->version = version;
    entry->handle = handle;
    entry->response = new (std::nothrow) StringBuffer(link.initialBufferSize);
    if (entry->response) entry->response->setGrowthPercent(link.growthPercent);
    // A name registered again keeps its place in the registry (and its key text) and takes
    // the new entry.
    auto* earlier = static_cast<AttrGroupEntry*>(link.attrGroupRegistry->get(name));
    if (earlier) {
        free(entry->name);
        entry->name = earlier->name;
        earlier->name = nullptr;
        freeGroupEntry(earlier);
    }
    link.attrGroupRegistry->put(entry->name, entry);
    TRC_RETURN(CP_OK);
}

int cp_RegistrationComplete() {
    TRC_ENTER_UNIT("vlt", "cp_RegistrationComplete");
    LinkLock lock;
    if (link.state != OPEN_SOCKET_STATE) {
        TRC_ERROR("Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.", OPEN_SOCKET_STATE,
                  link.state);
        TRC_RETURN(CP_WRONG_STATE);
    }
    StringBuffer message(registrationBufferSize);
    message.append("<rqliRegister ver=\"3\"><attrGroupList>");
    bool composed = true;
    HashMapIterator it = link.attrGroupRegistry->iterator();
    while (composed && it.hasNext()) {
        it.next();
        auto* entry = static_cast<AttrGroupEntry*>(it.value());
        message.append("<attrGroup name=\"");
        composed = appendEscaped(&message, entry->name);
        message.append("\" ver=\"");
        message.append(std::to_string(entry->version).c_str());
        message.append("\"/>");
    }
    message.append("</attrGroupList></rqliRegister>\n");
    int rc = CP_OK;
    if (!composed || !message.data)
        rc = CP_NO_MEMORY;
    else if (!link.socket->write(&message))
        rc = CP_WRITE_FAILED;
    // Requests are awaited even when the registration did not go out.
    link.state = REG_COMPLETE_STATE;
    TRC_RETURN(rc);
}

namespace {

// The wait of cp_WaitForRequest and cp_WaitForRequestUntil; a record is handed out in every
// case but CP_NO_REQUEST.
int waitForRequest(CPRequest** out, const struct timespec* deadline, int wakeFd) {
    TRC_ENTER_UNIT("vlt", "cp_WaitForRequest");
    auto* request = static_cast<CPRequest*>(calloc(1, sizeof(CPRequest)));
    if (!request) {
        TRC_ERROR("malloc failed");
        request = &outOfMemoryRequest;
    }
    request->type = SHUTDOWN_REQUEST;
    *out = request;
    if (request == &outOfMemoryRequest) TRC_RETURN(CP_NO_MEMORY);

    LinkLock lock;
    if (link.state != REG_COMPLETE_STATE || link.receiving) TRC_RETURN(CP_WRONG_STATE);
    ClientSocket* socket = link.socket;
    unsigned long generation = link.generation;
    link.receiving = true;
    bool nothing = false;
    for (;;) {
        lock.release();
        StringBuffer line(lineBufferSize);
        const ClientSocket::Received received = socket->receiveUntil(&line, deadline, wakeFd);
        ClientRequestXMLHandler handler;
        if (received == ClientSocket::Received::LINE && line.data) {
            XMLParser parser(&handler);
            parser.parse(line.data);  // what was recorded before a parse error still counts
        }
        lock.acquire();
        // A close while the line was read leaves the record a shutdown.
        bool closed = link.state != REG_COMPLETE_STATE || link.generation != generation;
        nothing = received == ClientSocket::Received::NOTHING && !closed;
        if (received != ClientSocket::Received::LINE || closed || takeRequest(handler, request)) break;
    }
    link.receiving = false;
    pthread_cond_broadcast(&readerLeft);
    if (nothing) {
        lock.release();
        cp_FreeRequest(request);
        *out = nullptr;
        TRC_RETURN(CP_NO_REQUEST);
    }
    TRC_RETURN(CP_OK);
}

}  // namespace

int cp_WaitForRequest(CPRequest** out) { return waitForRequest(out, nullptr, -1); }

int cp_WaitForRequestUntil(CPRequest** out, const struct timespec* deadline, int wakeFd) {
    return waitForRequest(out, deadline, wakeFd);
}

void cp_FreeRequest(CPRequest* request) {
    TRC_ENTER_UNIT("vlt", "cp_FreeRequest");
    if (!request || request == &outOfMemoryRequest) TRC_RETURN_VOID;
    free(request->id);
    free(request->requestStartedID);
    freeRequestInfo(request->requestInfo);
    free(request->command);
    free(request->subnode);
    free(request);
    TRC_RETURN_VOID;
}

int cp_CloseConnection() {
    TRC_ENTER_UNIT("vlt", "cp_CloseConnection");
    LinkLock lock;
    link.state = CLOSED_STATE;
    if (link.socket) {
        // A reader blocked in the socket is woken and left to go before the socket goes.
        if (link.receiving) link.socket->interrupt();
        while (link.receiving) lock.waitReaderLeft();
        link.socket->close();
        delete link.socket;
        link.socket = nullptr;
    }
    if (link.pendingRequests) {
        HashMapIterator it = link.pendingRequests->iterator();
        while (it.hasNext()) {
            it.next();
            freePending(it.key(), static_cast<PendingRequest*>(it.value()));
        }
        delete link.pendingRequests;
        link.pendingRequests = nullptr;
    }
    if (link.attrGroupRegistry) {
        HashMapIterator it = link.attrGroupRegistry->iterator();
        while (it.hasNext()) {
            it.next();
            freeGroupEntry(static_cast<AttrGroupEntry*>(it.value()));
        }
        delete link.attrGroupRegistry;
        link.attrGroupRegistry = nullptr;
    }
    TRC_RETURN(CP_OK);
}
