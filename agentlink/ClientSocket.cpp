// The agent socket. Connection attempts sleep through OSV1_Sleep so that tests can replace
// the 30 seconds of the retry schedule.
#include "agentlink/ClientSocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "agentlink/StringBuffer.h"
#include "zrl/zrl.h"

namespace {

const int connectAttempts = 4;
const unsigned firstRetryDelaySeconds = 2;
const int readChunk = 4096;

}  // namespace

ClientSocket::ClientSocket(int port, const char* ipaddr) : address(), port(port), ipaddr(ipaddr), sock(-1) {
    TRC_ENTER_UNIT("vlt", "ClientSocket::ClientSocket");
    // POSIX sockets need no start-up of the socket layer.
    TRC_DETAIL("ClientSocket initialized socket for ipaddr %s port %d", ipaddr ? ipaddr : "", port);
    TRC_RETURN_VOID;
}

ClientSocket::~ClientSocket() {
    TRC_ENTER_UNIT("vlt", "ClientSocket::~ClientSocket");
    if (sock != -1) close();
    TRC_RETURN_VOID;
}

bool ClientSocket::open() {
    TRC_ENTER_UNIT("vlt", "ClientSocket::open");
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!ipaddr || inet_pton(AF_INET, ipaddr, &address.sin_addr) != 1) address.sin_addr.s_addr = INADDR_NONE;

    unsigned delay = firstRetryDelaySeconds;
    int lastError = 0;
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            TRC_ALWAYS("Unable to open TCP socket, errno=%d\n", errno);
            sock = -1;
            TRC_RETURN(false);
        }
        TRC_DETAIL("Opened socket %d", sock);
        int one = 1;
        if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            TRC_ERROR("Error setting NODELAY option");
        int rc;
        while ((rc = connect(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address)) != 0 &&
               errno == EINTR) {
        }
        if (rc == 0) {
            TRC_DETAIL("Connect successful for socket %d addr %s port %d", sock, ipaddr ? ipaddr : "", port);
            clearUnread();
            lost.store(false);
            TRC_RETURN(true);
        }
        lastError = errno;
        TRC_ALWAYS("Unable to connect to TCP socket for port %d, errno=%d - retrying....\n", port, lastError);
        OSV1_Sleep(delay);
        delay *= 2;
        ::close(sock);
        sock = -1;
    }
    TRC_ALWAYS("Unable to connect to TCP socket, errno=%d - retry count exceeded.\n", lastError);
    TRC_RETURN(false);
}

void ClientSocket::close() {
    TRC_ENTER_UNIT("vlt", "ClientSocket::close");
    if (sock != -1) ::close(sock);
    sock = -1;
    clearUnread();
    TRC_RETURN_VOID;
}

void ClientSocket::interrupt() {
    TRC_ENTER_UNIT("vlt", "ClientSocket::interrupt");
    if (sock != -1) shutdown(sock, SHUT_RDWR);
    TRC_RETURN_VOID;
}

bool ClientSocket::write(StringBuffer* buffer) {
    TRC_ENTER_UNIT("vlt", "ClientSocket::write");
    const char* data = buffer ? buffer->data : nullptr;
    long left = (data && buffer->length > 0) ? buffer->length : 0;
    long sent = 0;
    // A message is one line that the agent reads whole: a short send is continued, and a
    // peer that went away gives an error return instead of SIGPIPE. The writer holds the
    // link's lock, so a peer that stops reading must not hold it for ever: each send waits
    // at most the stall limit for room in the socket.
    while (sent < left) {
        ssize_t n = send(sock, data + sent, static_cast<size_t>(left - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd waitFor = {sock, POLLOUT, 0};
            int ready = poll(&waitFor, 1, sendStallLimitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                TRC_ALWAYS("socket write made no progress for %d ms; the agent is no longer reading\n",
                           sendStallLimitMs);
                lost.store(true);
                interrupt();
                TRC_RETURN(false);
            }
            continue;  // room, or an error that the next send reports
        }
        if (n < 0) {
            TRC_ALWAYS("socket write error:%d\n", errno);
            TRC_RETURN(false);
        }
        sent += n;
    }
    TRC_DUMP(data, left, "send on socket %d \n", sock);
    TRC_RETURN(true);
}

void ClientSocket::clearUnread() {
    unread.clear();
    unreadStart = 0;
    scanned = 0;
}

bool ClientSocket::receive(StringBuffer* buffer) { return receiveUntil(buffer, nullptr, -1) == Received::LINE; }

bool ClientSocket::waitForInput(const struct timespec* deadline, int wakeFd) {
    struct pollfd waitFor[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int timeoutMs = -1;
        if (deadline != nullptr) {
            struct timespec now;
            OSV1_GetTime(&now);
            const long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000 +
                                   (deadline->tv_nsec - now.tv_nsec + 999999) / 1000000;
            timeoutMs = static_cast<int>(std::max(0LL, std::min(left, static_cast<long long>(INT_MAX))));
        }
        const int ready = poll(waitFor, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // An error of poll itself is left to the receive that follows, which reports it.
        if (ready < 0 || waitFor[0].revents != 0) return true;
        return false;
    }
}

ClientSocket::Received ClientSocket::receiveUntil(StringBuffer* buffer, const struct timespec* deadline, int wakeFd) {
    TRC_ENTER_UNIT("vlt", "ClientSocket::receiveUntil");
    buffer->setLength(0);
    size_t newline;
    while ((newline = unread.find('\n', scanned)) == std::string::npos) {
        scanned = unread.size();
        if (lost.load()) {
            TRC_ERROR("socket receive error: %d", 0);
            TRC_RETURN(Received::ENDED);
        }
        if ((deadline != nullptr || wakeFd >= 0) && !waitForInput(deadline, wakeFd)) TRC_RETURN(Received::NOTHING);
        char chunk[readChunk];
        ssize_t n;
        while ((n = recv(sock, chunk, readChunk - 1, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            TRC_ERROR("socket receive error: %d", n == 0 ? 0 : errno);
            TRC_RETURN(Received::ENDED);
        }
        // The bytes count as text: whatever follows a NUL in one read is dropped.
        chunk[n] = '\0';
        unread.append(chunk);
        if (unread.find('\n', scanned) == std::string::npos) TRC_DETAIL("Did not find newline, continue reading");
    }
    if (lost.load()) {
        TRC_ERROR("socket receive error: %d", 0);
        TRC_RETURN(Received::ENDED);
    }
    buffer->assign(unread.substr(unreadStart, newline - unreadStart).c_str());
    unreadStart = newline + 1;
    scanned = unreadStart;
    // The lines handed out are dropped once they make up at least half of what is kept, so
    // that many lines arriving together are not moved once per line.
    if (unreadStart * 2 >= unread.size()) {
        unread.erase(0, unreadStart);
        scanned -= unreadStart;
        unreadStart = 0;
    }
    TRC_DUMP(buffer->data, buffer->data ? buffer->length : 0, "receive on socket %d \n", sock);
    TRC_RETURN(Received::LINE);
}
