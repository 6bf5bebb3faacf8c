// State shared by the two halves of the agent link (connection and requests in rqli.cpp,
// answers in rqliAnswers.cpp). Not for the provider: it uses rqli.h.
#pragma once

#include <pthread.h>

#include "agentlink/rqli.h"
#include "zrl/zrl.h"

class ClientSocket;
class HashMap;
class StringBuffer;

namespace rqli {

// One registered attribute group, made at registration and freed at close.
struct AttrGroupEntry {
    char* name;              // own copy; also the registry key
    int version;
    const void* handle;      // the caller's
    StringBuffer* response;  // the data answer being composed for the group's current request
};

// What a pending id belongs to. A task has no group, so an answer of the other kind for its
// id finds no group to read.
struct PendingRequest {
    int type;               // DATA_REQUEST or TASK_REQUEST
    AttrGroupEntry* group;  // the data request's group; null for a task
    // Task requests of this id not yet answered: the agent may send a task again while the
    // first one runs, and each one gets its answer.
    int unansweredTasks;
};

// The process-wide link. Every field is guarded by linkLock.
struct Link {
    int state = CLOSED_STATE;
    int port = -1;
    int initialBufferSize = 4096;
    int growthPercent = 100;
    // Handed to each new agent socket: how long one send may make no progress before the
    // connection counts as lost. Tests shorten it.
    int sendStallLimitMs = 60000;
    HashMap* attrGroupRegistry = nullptr;  // name -> AttrGroupEntry
    HashMap* pendingRequests = nullptr;    // own id copy -> PendingRequest
    ClientSocket* socket = nullptr;
    // The main thread is reading from socket without the lock; a close must wake it and wait
    // for it to leave before the socket goes.
    bool receiving = false;
    unsigned long generation = 0;  // counts opens, so a reader can tell its socket was replaced
};

extern Link link;

// Guards every field of link, each whole write to the agent, and cp_CloseConnection. Taken
// inside a data source's connection lock (take-action threads); nothing is taken inside it.
// It lives as long as the process, so no thread can find it destroyed.
extern OSV1_Lock linkLock;
// Signalled, with linkLock held, when the reader leaves the socket (link.receiving false).
extern pthread_cond_t readerLeft;

// Holds linkLock from construction to destruction; release and acquire in between are allowed.
class LinkLock {
public:
    LinkLock() { acquire(); }
    ~LinkLock() {
        if (held_) release();
    }
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;
    void acquire() {
        OSV1_GetLock(&linkLock);
        held_ = true;
    }
    void release() {
        held_ = false;
        OSV1_ReleaseLock(&linkLock);
    }
    bool held() const { return held_; }
    // Waits for readerLeft; the lock is released during the wait and held again after it.
    void waitReaderLeft() { pthread_cond_wait(&readerLeft, &linkLock.mutex); }

private:
    bool held_ = false;
};

// Called with linkLock held.
AttrGroupEntry* findGroupByHandle(const void* handle);
// Appends text escaped; false when the escaped copy could not be made (nothing appended).
bool appendEscaped(StringBuffer* buffer, const char* text);
// Frees a pending table's key and record.
void freePending(char* key, PendingRequest* request);

}  // namespace rqli
