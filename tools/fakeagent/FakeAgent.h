// The fake agent: a real loopback TCP peer that plays the monitoring agent's custom-provider
// server. It listens on 127.0.0.1, accepts the provider's connection, writes request lines
// (well-formed ones, raw bytes, fragments) and reads the provider's lines back, checked
// against the message forms by its own reader (AgentMessage). Tests drive it step by step
// from one thread; every wait has a time-out so that a silent provider fails a test instead
// of hanging it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/fakeagent/AgentMessage.h"

namespace qdntest {

class FakeAgent {
public:
    // Listens on 127.0.0.1 at the given port (0: a free one). listening() tells whether it worked.
    explicit FakeAgent(int port = 0);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    bool listening() const { return listenSock_ >= 0; }
    int port() const { return port_; }
    const std::string& lastError() const { return error_; }

    // Waits for the provider's connection.
    bool accept(int timeoutMs = 5000);
    bool connected() const { return sock_ >= 0; }

    // Reads and checks the registration line.
    bool readRegistration(AgentMessage& registration, int timeoutMs = 5000);

    // Request lines; each adds the line feed. Values are escaped by the fake agent itself.
    bool sendDataRequest(const std::string& id, const std::string& group, const std::string& subnode = "",
                         const std::string& requestStartedID = "");
    bool sendStartRequest(const std::string& requestStartedID, const std::string& group,
                          const std::vector<std::pair<std::string, std::string>>& requestInfo,
                          const std::string& subnode = "");
    bool sendStopRequest(const std::string& requestStartedID, const std::string& group,
                         const std::string& shuttingDown = "false");
    bool sendTaskRequest(const std::string& id, const std::string& command);
    bool sendShutdown();
    bool sendLine(const std::string& line);  // the line as given, plus a line feed
    bool sendRaw(const std::string& bytes);  // exactly these bytes

    // The texts of the request lines above, for tests that send several in one write.
    static std::string dataRequestLine(const std::string& id, const std::string& group,
                                       const std::string& subnode = "", const std::string& requestStartedID = "");
    static std::string startRequestLine(const std::string& requestStartedID, const std::string& group,
                                        const std::vector<std::pair<std::string, std::string>>& requestInfo,
                                        const std::string& subnode = "");
    static std::string stopRequestLine(const std::string& requestStartedID, const std::string& group,
                                       const std::string& shuttingDown = "false");
    static std::string taskRequestLine(const std::string& id, const std::string& command);
    static std::string shutdownLine();

    // Next line from the provider without its line feed; false at a time-out or at the end of
    // the connection (eof() then tells which).
    bool readLine(std::string& line, int timeoutMs = 5000);
    // Next line, parsed; a malformed line is still returned (kind Malformed).
    bool readMessage(AgentMessage& message, int timeoutMs = 5000);
    // Reads until the provider closes the connection; every line read is appended.
    bool readUntilEof(std::vector<std::string>& lines, int timeoutMs = 5000);
    bool eof() const { return eof_; }
    // The connection ended with a reset (the provider closed with requests still unread), which
    // may have cut off what it sent last: an unfinished last line is then not handed out.
    bool wasReset() const { return reset_; }

    // Ends the connection (the provider sees the end of its input); the listener stays.
    void closeConnection();
    // Ends the connection with a reset, so that the provider's next send fails at once.
    void resetConnection();
    // Stops listening; a later connect to the port is refused.
    void stopListening();

private:
    bool fail(const std::string& reason);

    int listenSock_ = -1;
    int sock_ = -1;
    int port_ = 0;
    bool eof_ = false;
    bool reset_ = false;
    std::string input_;  // bytes received and not yet handed out as lines
    std::string error_;
};

}  // namespace qdntest
