// The agent link's answers: data rows and the end of a data answer, data errors, events,
// event errors and task results. Each message is composed and written with linkLock held,
// so it reaches the agent whole and never beside a close. Every attribute value written is
// escaped, ids, group names and subnodes included, because all of them come from outside.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "agentlink/ClientSocket.h"
#include "agentlink/HashMap.h"
#include "agentlink/StringBuffer.h"
#include "agentlink/rqli.h"
#include "agentlink/rqliLink.h"

using namespace rqli;

namespace {

const int messageBufferSize = 256;
// Room reserved before a row beyond the values' own lengths: fixed, then per present value.
const long long rowRoom = 640;
const long long valueRoom = 18;

const char dataResponseStart[] = "<dataResponse";

// The agent link writes these notices on standard output, outside the trace.
void notice(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void noticeBytes(const char* function, const char* suffix, long long bytes) {
    std::string text = std::string("RwN ") + function + " Out of Memory attempting to obtain " +
                       std::to_string(bytes) + " bytes" + suffix + "\n";
    notice(text.c_str());
}

bool checkState(TRC1_Block* trcBlock, int trcFlags) {
    if (link.state == REG_COMPLETE_STATE) return true;
    if (trcFlags & TRC1_ERROR)
        TRC1_Printf(trcBlock, __LINE__, "Called with illegal state.  Expected %d (REG_COMPLETE_STATE), got %d.",
                    REG_COMPLETE_STATE, link.state);
    return false;
}

// The pending record of id when it is of the given type; traces the miss.
PendingRequest* findPending(TRC1_Block* trcBlock, int trcFlags, const char* id, int type) {
    auto* pending = id ? static_cast<PendingRequest*>(link.pendingRequests->get(id)) : nullptr;
    if (pending && pending->type == type) return pending;
    if (trcFlags & TRC1_ERROR) TRC1_Printf(trcBlock, __LINE__, "Did not find id %s", id ? id : "(null)");
    return nullptr;
}

void removePending(const char* id) {
    char* key = nullptr;
    auto* pending = static_cast<PendingRequest*>(link.pendingRequests->remove(id, &key));
    freePending(key, pending);
}

// <dataResponse id="{id}"><attrGroup name="{group}">
bool appendDataHead(StringBuffer* buffer, const char* id, const char* group) {
    buffer->append("<dataResponse id=\"");
    if (!appendEscaped(buffer, id)) return false;
    buffer->append("\"><attrGroup name=\"");
    if (!appendEscaped(buffer, group)) return false;
    buffer->append("\">");
    return buffer->data != nullptr;
}

// <pureEvent[ subnode="{subnode}"]><attrGroup name="{group}">
bool appendEventHead(StringBuffer* buffer, const char* subnode, const char* group) {
    buffer->append("<pureEvent");
    if (subnode) {
        buffer->append(" subnode=\"");
        if (!appendEscaped(buffer, subnode)) return false;
        buffer->append("\"");
    }
    buffer->append("><attrGroup name=\"");
    if (!appendEscaped(buffer, group)) return false;
    buffer->append("\">");
    return buffer->data != nullptr;
}

void appendNumber(StringBuffer* buffer, int value) { buffer->append(std::to_string(value).c_str()); }

// The room a row needs in a buffer: what it holds, plus the fixed room, plus each present
// value's length and its own room.
long long roomForRow(const StringBuffer* buffer, const char* const* row, int count) {
    long long room = buffer->length + rowRoom;
    for (int i = 0; i < count; ++i)
        if (row && row[i]) room += static_cast<long long>(strlen(row[i])) + valueRoom;
    return room;
}

}  // namespace

namespace rqli {

AttrGroupEntry* findGroupByHandle(const void* handle) {
    if (!link.attrGroupRegistry) return nullptr;
    HashMapIterator it = link.attrGroupRegistry->iterator();
    while (it.hasNext()) {
        it.next();
        auto* entry = static_cast<AttrGroupEntry*>(it.value());
        if (entry->handle == handle) return entry;
    }
    return nullptr;
}

bool appendEscaped(StringBuffer* buffer, const char* text) {
    char* escaped = nullptr;
    if (!substituteEntries(text, &escaped)) return false;
    buffer->append(escaped ? escaped : text);
    free(escaped);
    return true;
}

}  // namespace rqli

const char* getAttrGroup(const void* handle) {
    TRC_ENTER_UNIT("vlt", "getAttrGroup");
    LinkLock lock;
    AttrGroupEntry* entry = findGroupByHandle(handle);
    TRC_RETURN(static_cast<const char*>(entry ? entry->name : nullptr));
}

namespace {

// True for a byte that a value cannot carry as it is.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '&' || c == '\'' || c == '"' || c == '<' || c == '>';
}

}  // namespace

bool substituteEntries(const char* text, char** escaped) {
    TRC_ENTER_UNIT("vlt", "substituteEntries");
    *escaped = nullptr;
    if (!text) TRC_RETURN(true);
    const char* p = text;
    while (*p && !needsEscape(static_cast<unsigned char>(*p))) ++p;
    if (!*p) TRC_RETURN(true);
    size_t length = strlen(text);
    // Room for every character to take the longest replacement.
    char* copy = static_cast<char*>(malloc(length * 6 + 1));
    if (!copy) {
        TRC_ERROR("malloc failed");
        TRC_RETURN(false);
    }
    // Tab, line feed and carriage return are XML characters and travel as references (a raw
    // one would be turned into a blank by the agent's parser, and a line feed would split the
    // message). No other control character may appear in an XML document at all, not even
    // as a reference: one in a server's name or an event text would make the agent refuse
    // the whole message, so it is written as U+FFFD, the replacement character.
    char* out = copy;
    for (p = text; *p; ++p) {
        const char* replacement;
        switch (*p) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '"': replacement = "&quot;"; break;
        case '\'': replacement = "&apos;"; break;
        case '\t': replacement = "&#9;"; break;
        case '\n': replacement = "&#10;"; break;
        case '\r': replacement = "&#13;"; break;
        default:
            if (static_cast<unsigned char>(*p) < 0x20) {
                replacement = "\xEF\xBF\xBD";
                break;
            }
            *out++ = *p;
            continue;
        }
        size_t n = strlen(replacement);
        memcpy(out, replacement, n);
        out += n;
    }
    *out = '\0';
    *escaped = copy;
    TRC_RETURN(true);
}

bool writeAttributeValues(StringBuffer* buffer, const char* const* row, int count) {
    TRC_ENTER_UNIT("vlt", "writeAttributeValues");
    buffer->append("<in><al>");
    for (int i = 0; i < count; ++i) {
        buffer->append("<a v=\"");
        if (row && row[i] && !appendEscaped(buffer, row[i])) TRC_RETURN(false);
        buffer->append("\"/>");
    }
    buffer->append("</al></in>");
    TRC_RETURN(true);
}

int cp_SetAttributeValues(const char* const* row, int count, const char* id) {
    TRC_ENTER_UNIT("vlt", "cp_SetAttributeValues");
    LinkLock lock;
    if (!checkState(&trc_block_, trc_flags_)) TRC_RETURN(CP_WRONG_STATE);
    PendingRequest* pending = findPending(&trc_block_, trc_flags_, id, DATA_REQUEST);
    if (!pending) TRC_RETURN(CP_NOT_PENDING);
    StringBuffer* buffer = pending->group->response;
    if (!buffer || !buffer->data) {
        notice("RwN cp_SetAttributeValues no memory in string buffer1\n");
        TRC_RETURN(CP_NO_MEMORY);
    }
    int before = buffer->length;
    if (buffer->find(dataResponseStart) < 0 && !appendDataHead(buffer, id, pending->group->name)) {
        if (buffer->data) buffer->setLength(before);
        TRC_RETURN(CP_NO_MEMORY);
    }
    long long room = roomForRow(buffer, row, count);
    if (room <= INT_MAX) buffer->reserve(static_cast<int>(room));
    if (room > INT_MAX || !buffer->data) {
        noticeBytes("cp_SetAttributeValues", "1", room);
        TRC_RETURN(CP_NO_MEMORY);
    }
    int rowStart = buffer->length;
    if (!writeAttributeValues(buffer, row, count)) {
        // A row that cannot be written escaped is not written at all.
        if (buffer->data) buffer->setLength(rowStart);
        TRC_RETURN(CP_NO_MEMORY);
    }
    TRC_RETURN(CP_OK);
}

int cp_SendData(const char* id) {
    TRC_ENTER_UNIT("vlt", "cp_SendData");
    LinkLock lock;
    if (!checkState(&trc_block_, trc_flags_)) TRC_RETURN(CP_WRONG_STATE);
    PendingRequest* pending = findPending(&trc_block_, trc_flags_, id, DATA_REQUEST);
    if (!pending) TRC_RETURN(CP_NOT_PENDING);
    StringBuffer* buffer = pending->group->response;
    if (!buffer || !buffer->data) {
        notice("RwN cp_SendData no memory in string buffer\n");
        TRC_RETURN(CP_NO_MEMORY);
    }
    if (buffer->find(dataResponseStart) < 0 && !appendDataHead(buffer, id, pending->group->name)) {
        if (buffer->data) buffer->setLength(0);
        TRC_RETURN(CP_NO_MEMORY);
    }
    buffer->append("</attrGroup></dataResponse>\n");
    if (!buffer->data) {
        notice("RwN cp_SendData no memory in string buffer\n");
        TRC_RETURN(CP_NO_MEMORY);
    }
    bool written = link.socket->write(buffer);
    buffer->setLength(0);
    removePending(id);
    TRC_RETURN(written ? CP_OK : CP_WRITE_FAILED);
}

int cp_SendError(int rc, const char* id) {
    TRC_ENTER_UNIT("vlt", "cp_SendError");
    LinkLock lock;
    if (!checkState(&trc_block_, trc_flags_)) TRC_RETURN(CP_WRONG_STATE);
    PendingRequest* pending = findPending(&trc_block_, trc_flags_, id, DATA_REQUEST);
    if (!pending) TRC_RETURN(CP_NOT_PENDING);
    StringBuffer* groupBuffer = pending->group->response;
    if (!groupBuffer || !groupBuffer->data) {
        notice("RwN cp_SendError no memory in string buffer\n");
        TRC_RETURN(CP_NO_MEMORY);
    }
    StringBuffer message(messageBufferSize);
    if (!appendDataHead(&message, id, pending->group->name)) TRC_RETURN(CP_NO_MEMORY);
    message.append("<error rc=\"");
    appendNumber(&message, rc);
    message.append("\"/></attrGroup></dataResponse>\n");
    if (!message.data) TRC_RETURN(CP_NO_MEMORY);
    bool written = link.socket->write(&message);
    groupBuffer->setLength(0);  // rows already written for the request are dropped
    removePending(id);
    TRC_RETURN(written ? CP_OK : CP_WRITE_FAILED);
}

int cp_SendEventData(const char* const* row, int count, const void* handle, const char* subnode) {
    TRC_ENTER_UNIT("vlt", "cp_SendEventData");
    LinkLock lock;
    if (!checkState(&trc_block_, trc_flags_)) TRC_RETURN(CP_WRONG_STATE);
    AttrGroupEntry* group = findGroupByHandle(handle);
    if (!group) TRC_RETURN(CP_UNKNOWN_HANDLE);
    StringBuffer message(messageBufferSize);
    if (!appendEventHead(&message, subnode, group->name)) TRC_RETURN(CP_NO_MEMORY);
    long long room = roomForRow(&message, row, count);
    if (room <= INT_MAX) message.reserve(static_cast<int>(room));
    if (room > INT_MAX || !message.data) {
        noticeBytes("cp_SendEventData", "", room);
        TRC_RETURN(CP_NO_MEMORY);
    }
    if (!writeAttributeValues(&message, row, count)) TRC_RETURN(CP_NO_MEMORY);
    message.append("</attrGroup></pureEvent>\n");
    if (!message.data) TRC_RETURN(CP_NO_MEMORY);
    TRC_RETURN(link.socket->write(&message) ? CP_OK : CP_WRITE_FAILED);
}

int cp_SendEventData(const char* const* row, int count, const void* handle) {
    return cp_SendEventData(row, count, handle, nullptr);
}

int cp_SendEventError(int rc, const void* handle, const char* subnode) {
    TRC_ENTER_UNIT("vlt", "cp_SendEventError");
    LinkLock lock;
    if (!checkState(&trc_block_, trc_flags_)) TRC_RETURN(CP_WRONG_STATE);
    AttrGroupEntry* group = findGroupByHandle(handle);
    if (!group) TRC_RETURN(CP_UNKNOWN_HANDLE);
    StringBuffer message(messageBufferSize);
    if (!appendEventHead(&message, subnode, group->name)) TRC_RETURN(CP_NO_MEMORY);
    message.append("<error rc=\"");
    appendNumber(&message, rc);
    message.append("\"/></attrGroup></pureEvent>\n");
    if (!message.data) TRC_RETURN(CP_NO_MEMORY);
    TRC_RETURN(link.socket->write(&message) ? CP_OK : CP_WRITE_FAILED);
}

int cp_SendEventError(int rc, const void* handle) { return cp_SendEventError(rc, handle, nullptr); }

int cp_SendTaskRC(int rc, const char* id) {
    TRC_ENTER_UNIT("vlt", "cp_SendTaskRC");
    LinkLock lock;
    if (link.state != REG_COMPLETE_STATE) TRC_RETURN(CP_WRONG_STATE);
    PendingRequest* pending = findPending(&trc_block_, trc_flags_, id, TASK_REQUEST);
    if (!pending) TRC_RETURN(CP_NOT_PENDING);
    // The task stops being pending before anything is written.
    if (--pending->unansweredTasks <= 0) removePending(id);
    char* escapedId = nullptr;
    if (!substituteEntries(id, &escapedId)) TRC_RETURN(CP_NO_MEMORY);
    std::unique_ptr<char, decltype(&free)> escapedOwner(escapedId, &free);
    const char* shownId = escapedId ? escapedId : id;
    std::string rcText = std::to_string(rc);
    // Sized for the whole message, whatever the id's length.
    StringBuffer message(static_cast<int>(strlen(shownId) + rcText.size() + 32));
    if (!message.data) {
        TRC_ERROR("malloc failed");
        TRC_RETURN(CP_NO_MEMORY);
    }
    message.append("<taskResponse id=\"");
    message.append(shownId);
    message.append("\" rc=\"");
    message.append(rcText.c_str());
    message.append("\"/>\n");
    TRC_RETURN(link.socket->write(&message) ? CP_OK : CP_WRITE_FAILED);
}
