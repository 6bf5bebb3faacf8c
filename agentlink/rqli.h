// The agent link: the C-style client API of the agent's custom-provider interface. The
// provider connects, registers its attribute groups, sends one registration message, then
// reads the agent's requests one line at a time and answers them. All state is process-wide;
// every call returns 0 or a negative code.
#pragma once

#include <ctime>

struct RequestInfoNode;

// Link states.
enum { OPEN_SOCKET_STATE = 1, REG_COMPLETE_STATE = 2, CLOSED_STATE = 3 };

// Request types of CPRequest::type.
enum { SHUTDOWN_REQUEST = 0, DATA_REQUEST = 1, TASK_REQUEST = 2, START_REQUEST = 3, STOP_REQUEST = 4 };

// Return codes of the whole API.
enum {
    CP_OK = 0,
    CP_NO_PORT = -1,          // CP_PORT is not in the environment
    CP_NO_CONNECTION = -2,    // no connection to the agent was made
    CP_WRONG_STATE = -4,      // wrong state, or the registration record was not obtained
    CP_WRITE_FAILED = -5,     // writing to the agent failed
    CP_UNKNOWN_HANDLE = -8,   // no registered group has the handle
    CP_NOT_PENDING = -9,      // the id is not a pending request of the answer's kind
    CP_NO_MEMORY = -10,       // out of memory while composing a message
    CP_NO_REQUEST = -11       // a bounded wait for a request ended without one
};

// One request handed out by cp_WaitForRequest and freed by cp_FreeRequest; every text and
// node is the record's own heap copy. Fields that do not apply to the type are null.
struct CPRequest {
    const void* handle;            // the group's registration handle (data, start, stop)
    int type;                      // one of the request types
    char* id;                      // data or task request id; the key under which it is pending
    char* requestStartedID;        // the request series (data, start, stop)
    RequestInfoNode* requestInfo;  // name/value pairs of a start request, in the line's order
    char* command;                 // the command of a task request
    bool shuttingDown;             // stop request: the agent is shutting down
    char* subnode;                 // the subnode of the line that yielded the request
};

int cp_OpenConnection();
void cp_setPort(int port);
int cp_RegisterAttrGroup(const char* name, int version, const void* handle);
int cp_RegistrationComplete();
// Always hands out a record in *request, also on failure; its type then says SHUTDOWN_REQUEST.
int cp_WaitForRequest(CPRequest** request);
// The same wait, bounded for a caller that has other work: by the deadline (on the clock of
// OSV1_GetTime; null: none), and by wakeFd (-1: none), a descriptor that the caller's other
// threads make readable when that work is due. When either comes before a request, the
// result is CP_NO_REQUEST and *request is null; what was read of a line is kept for the next
// wait, and lines already read are handed out without a wait.
int cp_WaitForRequestUntil(CPRequest** request, const struct timespec* deadline, int wakeFd);
void cp_FreeRequest(CPRequest* request);
// Closes the connection and frees the tables; a later cp_OpenConnection starts afresh.
int cp_CloseConnection();

// Answers. A data answer is any number of cp_SetAttributeValues for its id, then cp_SendData.
int cp_SetAttributeValues(const char* const* row, int count, const char* id);
int cp_SendData(const char* id);
int cp_SendError(int rc, const char* id);
int cp_SendEventData(const char* const* row, int count, const void* handle, const char* subnode);
int cp_SendEventData(const char* const* row, int count, const void* handle);
int cp_SendEventError(int rc, const void* handle, const char* subnode);
int cp_SendEventError(int rc, const void* handle);
int cp_SendTaskRC(int rc, const char* id);

class StringBuffer;

// The registered name whose group holds the handle, or null; valid until the link is closed.
const char* getAttrGroup(const void* handle);
// Appends one row, every present value escaped; false (the buffer holding part of the row)
// when an escaped copy could not be allocated.
bool writeAttributeValues(StringBuffer* buffer, const char* const* row, int count);
// *escaped receives a new escaped copy of text (freed by the caller), or null when the text
// needs no escaping. False when the copy could not be allocated: the text must not be written.
bool substituteEntries(const char* text, char** escaped);
