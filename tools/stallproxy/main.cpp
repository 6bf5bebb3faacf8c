// stallproxy: a loopback HTTP proxy for tests that need a server which accepts connections
// but stops answering, as a hung VI server does. It forwards every request to the target
// until it gets SIGUSR1; from then on it forwards the number of requests given with
// --answer and swallows every later one: the request is read and never answered, and its
// connection stays open until the client gives up. SIGUSR2 makes it forward again, as a
// server that recovers: requests swallowed before stay unanswered, later ones are forwarded.
// New connections are accepted all along. With --only OPERATION only the requests of that
// SOAP operation are swallowed (and counted by --answer); the others are forwarded all
// along, as by a server whose login answers while its property reads hang. --only takes a
// comma-separated list of operations too.
// Instead of swallowing, --delay SECONDS forwards such a request that many seconds late, as a
// slow but healthy server answers, and --drop-after MIN[-MAX] closes its connection without an
// answer after a time picked between MIN and MAX seconds, as a server (or a balancer in front
// of it) that drops slow requests does.
//
//   stallproxy --target 127.0.0.1:PORT [--answer N] [--only OPERATION[,OPERATION...]]
//              [--delay SECONDS | --drop-after MIN[-MAX]] [--exit-on-eof]
//
// Once listening (127.0.0.1, a free port) it prints STALLPROXY_PORT=<port> on standard
// output, and after each SIGUSR1 or SIGUSR2 the line STALLING or FORWARDING. It ends on SIGTERM or SIGINT, or with --exit-on-eof when its standard input ends
// (the launcher holds the other end, so a crashed test leaves no proxy behind). Each
// swallowed request is reported on standard error as "stalled: <request line>", a delayed one
// as "delayed: ..." and a dropped one as "dropped: ...". A connection
// that has had a request swallowed stays open to its client even when the target closes its
// side (the simulator ends idle connections), as a hung server's would: only the client's
// time-out ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> answersLeft{0};
std::atomic<bool> ending{false};
struct sockaddr_in target;
// The elements that open the bodies of the operations to swallow ("<Name"); empty: every request.
std::vector<std::string> onlyElements;
// What becomes of a request that is not answered at once: swallowed when both are 0.
long delaySeconds = 0;
long dropAfterMin = 0;
long dropAfterMax = 0;

// A change of mode is acknowledged on standard output once it is in force, so that the
// launcher knows that every request from then on meets it (write is safe in a handler).
void acknowledge(const char* line, size_t size) {
    while (write(STDOUT_FILENO, line, size) < 0 && errno == EINTR) {
    }
}

void onSignal(int signal) {
    const int saved = errno;
    if (signal == SIGUSR1) {
        armed = true;
        acknowledge("STALLING\n", 9);
    } else if (signal == SIGUSR2) {
        armed = false;
        acknowledge("FORWARDING\n", 11);
    } else {
        ending = true;
    }
    errno = saved;
}

// The element of the operations to swallow that this body opens (an element of that name
// opens with a blank or a '>'); null when it is none of them, and so goes to an answer.
const std::string* operationToSwallow(const std::string& body) {
    for (const std::string& element : onlyElements) {
        for (size_t at = body.find(element); at != std::string::npos; at = body.find(element, at + 1)) {
            const size_t after = at + element.size();
            if (after < body.size() && (body[after] == ' ' || body[after] == '>')) return &element;
        }
    }
    return nullptr;
}

// Waits the given time, or less when the proxy ends; true when it waited it all.
bool waitFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (!ending && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !ending;
}

// The fate of a request that is not answered at once, reported on standard error with its
// request line and operation. Returns true when it is then forwarded after its delay, false
// when it is swallowed or its connection is to be closed (dropped set).
bool holdBack(const std::string& head, const char* operation, bool& dropped) {
    const std::string line = head.substr(0, head.find("\r\n"));
    if (dropAfterMax > 0) {
        thread_local std::minstd_rand random(std::random_device{}());
        const long spread = dropAfterMax - dropAfterMin;
        const long millis = dropAfterMin * 1000 + static_cast<long>(random() % static_cast<unsigned long>(spread * 1000 + 1));
        fprintf(stderr, "dropped: %s %s after %ld ms\n", line.c_str(), operation, millis);
        waitFor(std::chrono::milliseconds(millis));
        dropped = true;
        return false;
    }
    if (delaySeconds > 0) {
        fprintf(stderr, "delayed: %s %s\n", line.c_str(), operation);
        return waitFor(std::chrono::seconds(delaySeconds));
    }
    fprintf(stderr, "stalled: %s %s\n", line.c_str(), operation);
    return false;
}

// True when the next request is to be forwarded.
bool forwardNext() {
    if (!armed) return true;
    long left = answersLeft.load();
    while (left > 0)
        if (answersLeft.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The Content-Length of a request head (0 when it has none); -1 when it is unreadable.
long contentLength(const std::string& head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "Content-Length:", 15) != 0) continue;
        char* end = nullptr;
        const long length = strtol(head.c_str() + at + 15, &end, 10);
        return length >= 0 && length < (1L << 30) ? length : -1;
    }
    return 0;
}

// With --only: forwards, delays, drops or swallows one whole request and clears it; false
// when the connection is to end. Sets swallowed when it swallows.
bool decide(int server, std::string& head, std::string& body, bool& swallowed) {
    const std::string* operation = operationToSwallow(body);
    bool forward = operation == nullptr || forwardNext();
    bool dropped = false;
    if (!forward) {
        forward = holdBack(head, operation->c_str() + 1, dropped);
        swallowed = !forward && !dropped;
    }
    const bool open = !dropped && (!forward || (sendAll(server, head.data(), head.size()) &&
                                                sendAll(server, body.data(), body.size())));
    head.clear();
    body.clear();
    return open;
}

// One client connection: requests are cut at their heads and bodies so that each one is
// forwarded or swallowed whole; answers go back as they come.
void* serve(void* argument) {
    const int client = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) close(server);
        close(client);
        return nullptr;
    }
    std::string head;     // the head of the request being read
    long bodyLeft = 0;    // bytes of the current request's body still to come
    std::string body;     // with --only: the body read so far, held back until it is whole
    bool forwarding = true;
    bool open = true;
    bool swallowed = false;    // a request on this connection was swallowed
    bool targetGone = false;   // the target closed its side after that
    char buffer[65536];
    while (open && !ending) {
        struct pollfd fds[2] = {{client, POLLIN, 0}, {targetGone ? -1 : server, POLLIN, 0}};
        const int ready = poll(fds, 2, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 && swallowed)
                targetGone = true;  // a hung server would still hold the connection
            else if (n <= 0 || !sendAll(client, buffer, static_cast<size_t>(n)))
                open = false;
        }
        if (!open || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        size_t at = 0;
        while (open && at < static_cast<size_t>(n)) {
            if (bodyLeft > 0) {
                const size_t part = std::min(static_cast<size_t>(bodyLeft), static_cast<size_t>(n) - at);
                if (!onlyElements.empty())
                    body.append(buffer + at, part);
                else if (forwarding && !sendAll(server, buffer + at, part))
                    open = false;
                bodyLeft -= static_cast<long>(part);
                at += part;
                if (!onlyElements.empty() && bodyLeft == 0) open = decide(server, head, body, swallowed);
                continue;
            }
            head.push_back(buffer[at++]);
            if (head.size() > 65536) open = false;
            if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) continue;
            bodyLeft = contentLength(head);
            if (bodyLeft < 0) break;
            if (!onlyElements.empty()) {
                // The operation is known only once the body is whole.
                if (bodyLeft == 0) open = decide(server, head, body, swallowed);
                continue;
            }
            forwarding = forwardNext();
            bool dropped = false;
            if (!forwarding) {
                forwarding = holdBack(head, "", dropped);
                swallowed = !forwarding && !dropped;
            }
            if (dropped || (forwarding && !sendAll(server, head.data(), head.size()))) open = false;
            head.clear();
        }
    }
    close(server);
    close(client);
    return nullptr;
}

bool parseTarget(const char* text) {
    const char* colon = strrchr(text, ':');
    if (colon == nullptr) return false;
    const std::string host(text, colon);
    char* end = nullptr;
    const long port = strtol(colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return false;
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only: a test tool never reaches beyond the machine.
    return inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1 && (ntohl(target.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
    bool exitOnEof = false;
    bool haveTarget = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            haveTarget = parseTarget(argv[++i]);
        } else if (strcmp(argv[i], "--answer") == 0 && i + 1 < argc) {
            answersLeft = strtol(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) onlyElements.push_back("<" + list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (strcmp(argv[i], "--delay") == 0 && i + 1 < argc) {
            delaySeconds = strtol(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--drop-after") == 0 && i + 1 < argc) {
            char* end = nullptr;
            dropAfterMin = strtol(argv[++i], &end, 10);
            dropAfterMax = *end == '-' ? strtol(end + 1, nullptr, 10) : dropAfterMin;
            if (dropAfterMin < 0 || dropAfterMax < dropAfterMin) dropAfterMax = 0;
        } else if (strcmp(argv[i], "--exit-on-eof") == 0) {
            exitOnEof = true;
        } else {
            haveTarget = false;
            break;
        }
    }
    if (!haveTarget) {
        fprintf(stderr,
                "usage: stallproxy --target 127.0.0.1:PORT [--answer N] [--only OPERATION[,OPERATION...]]\n"
                "                  [--delay SECONDS | --drop-after MIN[-MAX]] [--exit-on-eof]\n");
        return 2;
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("stallproxy: listen");
        return 1;
    }
    printf("STALLPROXY_PORT=%d\n", ntohs(address.sin_port));
    fflush(stdout);

    while (!ending) {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {exitOnEof ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, 200);
        if (ready <= 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) break;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, serve, reinterpret_cast<void*>(static_cast<intptr_t>(client))) != 0) {
            close(client);
            continue;
        }
        pthread_detach(thread);
    }
    close(listener);
    return 0;
}
