// TCP client end of the connection to the agent's custom-provider server on the local host.
// The agent link writes every message through write and reads every request line through
// receive. A message always reaches the socket whole (a short send is continued), and input
// is framed by newlines: what follows a newline is kept for the next receive, so lines that
// arrive together are still handed out one per call.
#pragma once

#include <netinet/in.h>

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
    bool write(StringBuffer* buffer);
    // Replaces the buffer's content with the next line, without its newline; false at the
    // end of the connection or on an error.
    bool receive(StringBuffer* buffer);
    // Makes a receive that is blocked in another thread return false, so that the socket
    // can be closed once that thread has left it. The handle stays open.
    void interrupt();

    struct sockaddr_in address;
    int port;
    const char* ipaddr;  // not owned
    int sock;            // -1 when no socket is open

private:
    std::string unread;  // bytes received after the last newline handed out
};
