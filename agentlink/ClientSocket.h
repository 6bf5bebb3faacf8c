// TCP client end of the connection to the agent's custom-provider server on the local host.
// The agent link writes every message through write and reads every request line through
// receive. A message always reaches the socket whole (a short send is continued), and input
// is framed by newlines: what follows a newline is kept for the next receive, so lines that
// arrive together are still handed out one per call.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>

class StringBuffer;

class ClientSocket {
public:
    ClientSocket(int port, const char* ipaddr);
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Connects, trying four times with 2, 4, 8 and 16 seconds of sleep after each failure.
    bool open();
    void close();
    // Sends the buffer's length bytes; false when the peer is gone (never raises SIGPIPE).
    // A send that makes no progress for sendStallLimitMs (the agent keeps the connection but
    // stops reading) fails too and ends the connection as if the agent had closed it: the
    // waiting reader and every later write see its end.
    bool write(StringBuffer* buffer);
    // Replaces the buffer's content with the next line, without its newline; false at the
    // end of the connection or on an error.
    bool receive(StringBuffer* buffer);
    // What a bounded receive found: a line, nothing within its bound, or the connection's end.
    enum class Received { LINE, NOTHING, ENDED };
    // As receive, but a line that has not come by the deadline (on the clock of OSV1_GetTime;
    // null: none), or before wakeFd becomes readable (-1: none), gives NOTHING. What was read
    // of a line so far is kept for the next receive, and a line read earlier is handed out
    // at once, without looking at the socket or the descriptor.
    Received receiveUntil(StringBuffer* buffer, const struct timespec* deadline, int wakeFd);
    // Makes a receive that is blocked in another thread return false, so that the socket
    // can be closed once that thread has left it. The handle stays open.
    void interrupt();

    struct sockaddr_in address;
    int port;
    const char* ipaddr;  // not owned
    int sock;            // -1 when no socket is open
    // How long a send may make no progress before the connection counts as lost; tests
    // shorten it. Set before the socket is shared.
    int sendStallLimitMs = 60000;

private:
    void clearUnread();
    // Waits until the socket has input (true), or the deadline passes or wakeFd becomes
    // readable first (false).
    bool waitForInput(const struct timespec* deadline, int wakeFd);

    // Bytes received and not yet handed out: the lines begin at unreadStart, and the bytes
    // before scanned hold no newline, so that each byte is searched once however long the
    // line it belongs to.
    std::string unread;
    size_t unreadStart = 0;
    size_t scanned = 0;
    // Set by a writer whose send stalled; the reader then hands out nothing more.
    std::atomic<bool> lost{false};
};
