// Launcher for the stall proxy (tools/stallproxy), which stands between the provider and a
// VI simulator and plays a server that accepts connections but stops answering.
//
// start() spawns it on 127.0.0.1 with a free port in front of the target and waits, bounded,
// for the line it prints once listening; stall() tells it (SIGUSR1) to stop answering after
// the given number of further requests (or to answer them late, or to drop them, as start()
// was told), resume() (SIGUSR2) to forward again, each returning
// once the proxy says the change is in force; stop() and the destructor end it by its pid.
// It also exits when the launcher's end of its standard input closes, so a crashed test
// leaves no proxy behind. The waits here are real, short and bounded: they wait for another
// process.
#pragma once

#include <sys/types.h>

#include <string>

namespace qdntest {

// What becomes of the requests that the proxy does not answer once stalled: by default they
// are swallowed; with a delay they are forwarded that late; with dropAfterMaxSeconds their
// connection is closed unanswered after a time between the two bounds.
struct StallProxyMisbehaviour {
    int delaySeconds = 0;
    int dropAfterMinSeconds = 0;
    int dropAfterMaxSeconds = 0;
};

class StallProxy {
public:
    StallProxy() = default;
    ~StallProxy();
    StallProxy(const StallProxy&) = delete;
    StallProxy& operator=(const StallProxy&) = delete;

    static std::string binaryPath();
    static bool available();

    using Misbehaviour = StallProxyMisbehaviour;

    // answered: requests still forwarded after stall(), before the proxy stops answering.
    // onlyOperations: when set, only the requests of those SOAP operations (a comma-separated
    // list) are held back and counted.
    bool start(const std::string& targetHostPort, int answered = 0, const std::string& onlyOperations = "",
               const Misbehaviour& misbehaviour = {});
    bool stall();
    bool resume();
    void stop();

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string message);
    // The next line the proxy prints, within a bounded wait.
    bool readLine(std::string& line);
    bool switchMode(int signal, const std::string& acknowledgement);

    pid_t pid_ = -1;
    int stdinFd_ = -1;   // write end of the proxy's standard input; closing it ends the proxy
    int stdoutFd_ = -1;  // read end of its standard output
    std::string unread_;  // what was read of it beyond the last whole line
    int port_ = 0;
    std::string error_;
};

}  // namespace qdntest
