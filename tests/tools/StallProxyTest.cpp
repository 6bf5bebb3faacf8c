// The stall proxy's ways of not answering, against a small loopback HTTP target that answers
// every request at once: a request of a listed operation is swallowed, answered late or
// dropped unanswered, while the other operations go through at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/StallProxy.h"

namespace {

using qdntest::StallProxy;
using Clock = std::chrono::steady_clock;

int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Answers "ok" to each request head it reads, on each connection, until it is destroyed.
class AnsweringTarget {
public:
    AnsweringTarget() : listener_(listenOnLoopback(port_)), thread_([this] { run(); }) {}
    ~AnsweringTarget() {
        ending_ = true;
        thread_.join();
        close(listener_);
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void run() {
        std::vector<std::thread> connections;
        while (!ending_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) connections.emplace_back([this, client] { serve(client); });
        }
        for (auto& c : connections) c.join();
    }
    void serve(int client) {
        std::string seen;
        char buffer[4096];
        while (!ending_) {
            pollfd p = {client, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
            // Each test request carries a body that ends with '>' after its blank line.
            for (size_t end; (end = seen.find(">\n")) != std::string::npos; seen.erase(0, end + 2)) {
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
        }
        close(client);
    }

    int port_ = 0;
    int listener_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

// Sends one request with a body that opens the given element and waits, bounded, for the
// answer. Returns the answer ("" when the connection was closed unanswered) and its wait.
std::string ask(int port, const std::string& operation, Clock::duration& waited) {
    const std::string body = "<" + operation + ">\n";
    const std::string request = "POST /sdk HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto began = Clock::now();
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[256];
        while (answer.find("\r\n\r\nok") == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    waited = Clock::now() - began;
    close(fd);
    return answer;
}

TEST(StallProxy, HoldsBackOnlyTheListedOperationsAsItIsTold) {
    if (!StallProxy::available()) GTEST_SKIP() << "no stall proxy";
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        StallProxy::Misbehaviour how;
        bool answeredLate;  // else the connection closes unanswered
        milliseconds atLeast;
    };
    const Case cases[] = {
        {"answered late", {2, 0, 0}, true, milliseconds(2000)},
        {"dropped", {0, 1, 2}, false, milliseconds(1000)},
    };
    AnsweringTarget target;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallProxy proxy;
        ASSERT_TRUE(proxy.start(target.hostPort(), 0, "QueryPerf,RetrieveProperties", c.how)) << proxy.error();
        ASSERT_TRUE(proxy.stall());
        const int port = atoi(proxy.hostPort().substr(proxy.hostPort().rfind(':') + 1).c_str());
        Clock::duration waited;

        EXPECT_NE(ask(port, "Login", waited), "") << "an operation not listed goes through";
        EXPECT_LT(waited, milliseconds(900));
        for (const char* listed : {"QueryPerf", "RetrieveProperties"}) {
            SCOPED_TRACE(listed);
            const std::string answer = ask(port, listed, waited);
            EXPECT_EQ(answer.empty(), !c.answeredLate);
            EXPECT_GE(waited, c.atLeast);
        }
        // "QueryPerfProviderSummary" merely starts with a listed name.
        EXPECT_NE(ask(port, "QueryPerfProviderSummary", waited), "");
        EXPECT_LT(waited, milliseconds(900));
    }
}

}  // namespace
