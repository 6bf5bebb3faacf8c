// The fake agent's socket work and the request lines it writes. The request lines put each
// attribute where the agent link's handler looks for it; the exact layout of the real agent's
// lines is not known to the provider, which reads them by element and attribute name only.
#include "tools/fakeagent/FakeAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qdntest {

namespace {

// Produces ` name="value"` with one leading blank and the value escaped, for example attr("id",
// "7") gives ` id="7"`.
std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + escapeAttributeValue(value) + "\"";
}

// Milliseconds on the steady clock, so a deadline is not moved by changes to the wall clock.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// If any step fails, listenSock_ stays -1, which makes listening() false and leaves the reason in
// lastError().
FakeAgent::FakeAgent(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail(std::string("socket: ") + strerror(errno));
        return;
    }
    int one = 1;
    // Lets a fixed port be bound again soon after an earlier run has closed it.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
        fail(std::string("bind/listen: ") + strerror(errno));
        ::close(s);
        return;
    }
    socklen_t length = sizeof address;
    // For port 0 the kernel picks a free port; reading the address back gives the real number for
    // port().
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listenSock_ = s;
}

FakeAgent::~FakeAgent() {
    closeConnection();
    stopListening();
}

// Records the reason and returns false so callers can write `return fail(...)`. Unlike the
// parser's cursor, each call overwrites the previous reason.
bool FakeAgent::fail(const std::string& reason) {
    error_ = reason;
    return false;
}

bool FakeAgent::accept(int timeoutMs) {
    if (listenSock_ < 0) return fail("not listening");
    pollfd p{listenSock_, POLLIN, 0};
    int n;
    // poll is retried after a signal interruption, and each retry starts the full time-out again.
    while ((n = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return fail("no connection from the provider");
    int s = ::accept4(listenSock_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return fail(std::string("accept: ") + strerror(errno));
    // Any earlier connection is closed first, and all per-connection state is reset, so bytes left
    // over from an old connection never come out as lines of the new one.
    closeConnection();
    sock_ = s;
    eof_ = false;
    reset_ = false;
    input_.clear();
    return true;
}

bool FakeAgent::readRegistration(AgentMessage& registration, int timeoutMs) {
    if (!readMessage(registration, timeoutMs)) return false;
    // A malformed line, or a message of another kind, fails with the raw line and the parser's
    // reason in lastError().
    if (registration.kind != AgentMessage::Registration)
        return fail("expected the registration, got: " + registration.raw + " (" + registration.error + ")");
    return true;
}

// Empty optional values are left out, so an empty subnode or series id is never sent:
// dataRequestLine("7", "G") gives <dataRequest id="7"><attrGroup name="G"/></dataRequest>.
std::string FakeAgent::dataRequestLine(const std::string& id, const std::string& group, const std::string& subnode,
                                       const std::string& requestStartedID) {
    std::string line = "<dataRequest" + attr("id", id);
    if (!requestStartedID.empty()) line += attr("requestStartedID", requestStartedID);
    if (!subnode.empty()) line += attr("subnode", subnode);
    line += "><attrGroup" + attr("name", group) + "/></dataRequest>";
    return line;
}

std::string FakeAgent::startRequestLine(const std::string& requestStartedID, const std::string& group,
                                        const std::vector<std::pair<std::string, std::string>>& requestInfo,
                                        const std::string& subnode) {
    // The group goes into the "ag" attribute here, not into "name" as in a data request.
    std::string line = "<startRequestInfo" + attr("requestStartedID", requestStartedID) + attr("ag", group);
    if (!subnode.empty()) line += attr("subnode", subnode);
    line += ">";
    for (const auto& pair : requestInfo)
        line += "<requestInfo" + attr("name", pair.first) + attr("value", pair.second) + "/>";
    line += "</startRequestInfo>";
    return line;
}

// Unlike the other builders, every attribute is always written, including an empty series id.
std::string FakeAgent::stopRequestLine(const std::string& requestStartedID, const std::string& group,
                                       const std::string& shuttingDown) {
    return "<stopRequestInfo" + attr("requestStartedID", requestStartedID) + attr("ag", group) +
           attr("shuttingDown", shuttingDown) + "/>";
}

std::string FakeAgent::taskRequestLine(const std::string& id, const std::string& command) {
    return "<taskRequest" + attr("id", id) + "><task" + attr("command", command) + "/></taskRequest>";
}

std::string FakeAgent::shutdownLine() { return "<shutdown/>"; }

bool FakeAgent::sendDataRequest(const std::string& id, const std::string& group, const std::string& subnode,
                                const std::string& requestStartedID) {
    return sendLine(dataRequestLine(id, group, subnode, requestStartedID));
}

bool FakeAgent::sendStartRequest(const std::string& requestStartedID, const std::string& group,
                                 const std::vector<std::pair<std::string, std::string>>& requestInfo,
                                 const std::string& subnode) {
    return sendLine(startRequestLine(requestStartedID, group, requestInfo, subnode));
}

bool FakeAgent::sendStopRequest(const std::string& requestStartedID, const std::string& group,
                                const std::string& shuttingDown) {
    return sendLine(stopRequestLine(requestStartedID, group, shuttingDown));
}

bool FakeAgent::sendTaskRequest(const std::string& id, const std::string& command) {
    return sendLine(taskRequestLine(id, command));
}

bool FakeAgent::sendShutdown() { return sendLine(shutdownLine()); }

bool FakeAgent::sendLine(const std::string& line) { return sendRaw(line + "\n"); }

// Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a peer that has gone
// away into an error return instead of a SIGPIPE that would end the test process.
bool FakeAgent::sendRaw(const std::string& bytes) {
    if (sock_ < 0) return fail("not connected");
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string("send: ") + strerror(errno));
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool FakeAgent::readLine(std::string& line, int timeoutMs) {
    // The deadline is fixed once, so the whole call is bounded, not each single poll.
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // Lines already buffered are handed out before end of input is checked, so lines that
        // arrived before the provider closed can still be read: after receiving "a\nb", the call
        // returns "a" and "b" waits for its line feed.
        size_t newline = input_.find('\n');
        if (newline != std::string::npos) {
            line = input_.substr(0, newline);
            input_.erase(0, newline + 1);
            return true;
        }
        if (sock_ < 0 || eof_) return fail("connection ended");
        long long left = deadline - nowMs();
        // Once the deadline has passed, poll gets 0 and only checks for data, because a negative
        // value would make it wait forever.
        if (left < 0) left = 0;
        pollfd p{sock_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("no line from the provider in time");
        char chunk[8192];
        ssize_t got = ::recv(sock_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 means the provider closed and an error means the connection broke; either way the loop
        // goes round again so that buffered lines are checked before reporting "connection ended".
        if (got <= 0) {
            if (got < 0 && errno == ECONNRESET) reset_ = true;
            eof_ = true;
            continue;
        }
        input_.append(chunk, static_cast<size_t>(got));
    }
}

bool FakeAgent::readMessage(AgentMessage& message, int timeoutMs) {
    std::string line;
    if (!readLine(line, timeoutMs)) return false;
    // Returns true even for a malformed line; the caller inspects kind.
    message = parseAgentMessage(line);
    return true;
}

// Stops at the first failed read and succeeds only if that failure was the end of the connection,
// not a time-out. An unterminated tail is kept only when the connection was not reset.
bool FakeAgent::readUntilEof(std::vector<std::string>& lines, int timeoutMs) {
    std::string line;
    while (readLine(line, timeoutMs)) lines.push_back(line);
    if (!eof_) return false;
    if (!input_.empty() && !reset_) {
        lines.push_back(input_);  // an unterminated last line is kept so that a test sees it
        input_.clear();
    }
    return true;
}

void FakeAgent::closeConnection() {
    if (sock_ >= 0) {
        ::close(sock_);
        sock_ = -1;
    }
}

void FakeAgent::resetConnection() {
    if (sock_ >= 0) {
        // A linger time of zero makes close reset the connection instead of ending it in the
        // ordinary way.
        linger noLinger{1, 0};
        setsockopt(sock_, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    }
    closeConnection();
}

void FakeAgent::stopListening() {
    if (listenSock_ >= 0) {
        ::close(listenSock_);
        listenSock_ = -1;
    }
}

}  // namespace qdntest
