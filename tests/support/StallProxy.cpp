// Launcher for the stall proxy: spawn, wait for the port line, signal, stop by pid.
#include "tests/support/StallProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

// The proxy is spawned with the test process's own environment.
extern char** environ;

namespace qdntest {

namespace {

// sizeof kPortPrefix - 1 is its length without the terminator.
const char kPortPrefix[] = "STALLPROXY_PORT=";
using Clock = std::chrono::steady_clock;

}  // namespace

StallProxy::~StallProxy() { stop(); }

std::string StallProxy::binaryPath() {
#ifdef QDN_STALLPROXY_PATH
    return QDN_STALLPROXY_PATH;
#else
    const char* env = getenv("QDN_STALLPROXY_PATH");
    return env != nullptr ? env : "";
#endif
}

bool StallProxy::available() {
    const std::string path = binaryPath();
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

bool StallProxy::fail(std::string message) {
    // stop() ends a half-started proxy and closes its pipes before the message is kept, so a
    // failed start leaves no process behind.
    stop();
    error_ = std::move(message);
    return false;
}

bool StallProxy::start(const std::string& targetHostPort, int answered, const std::string& onlyOperations,
                       const Misbehaviour& misbehaviour) {
    // A proxy already running is ended first and its leftover output cleared, so one object runs
    // at most one proxy.
    stop();
    std::vector<std::string> args = {binaryPath(), "--target", targetHostPort, "--answer", std::to_string(answered),
                                     "--exit-on-eof"};
    if (!onlyOperations.empty()) args.insert(args.end(), {"--only", onlyOperations});
    if (misbehaviour.delaySeconds > 0) args.insert(args.end(), {"--delay", std::to_string(misbehaviour.delaySeconds)});
    // The drop range is passed only when its upper bound is set, as "min-max": bounds 2 and 5 give
    // "--drop-after 2-5".
    if (misbehaviour.dropAfterMaxSeconds > 0)
        args.insert(args.end(), {"--drop-after", std::to_string(misbehaviour.dropAfterMinSeconds) + "-" +
                                                     std::to_string(misbehaviour.dropAfterMaxSeconds)});
    std::vector<char*> argv;
    // argv points into args, which stays alive until the spawn has returned.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2], in[2];
    // O_CLOEXEC keeps the pipe ends out of the proxy apart from the two dup2 copies; a proxy
    // holding the write end of its own input would never see end of file when ours closes.
    if (pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return fail(std::string("pipe: ") + strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The proxy starts with no signal blocked and these signals at their default action, whatever
    // the test process blocks or ignores, since stop, stall and resume reach it by signals.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends so that reads see end of file once the proxy exits, and
    // the proxy sees it once stdinFd_ is closed.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        // posix_spawn returns its error number instead of setting errno.
        return fail(std::string("spawning the stall proxy: ") + strerror(rc));
    }
    pid_ = pid;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];

    std::string line;
    if (!readLine(line)) return fail("the stall proxy printed no port");
    if (line.compare(0, sizeof kPortPrefix - 1, kPortPrefix) != 0) return fail("unexpected line: " + line);
    // "STALLPROXY_PORT=40123\n" gives 40123, as atoi stops at the line break.
    port_ = atoi(line.c_str() + sizeof kPortPrefix - 1);
    if (port_ <= 0 || port_ > 65535) return fail("no port in: " + line);
    return true;
}

bool StallProxy::readLine(std::string& line) {
    // One ten-second deadline covers the whole wait, however many reads it takes.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t end;
    while ((end = unread_.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // More than 256 bytes without a line break is given up on, as is a passed deadline.
        if (left <= 0 || unread_.size() > 256) return false;
        struct pollfd p = {stdoutFd_, POLLIN, 0};
        // A poll timeout or interruption just rechecks the time left.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[64];
        const ssize_t got = read(stdoutFd_, buffer, sizeof buffer);
        // Zero is end of file, as when the proxy has exited; below zero is a read error.
        if (got <= 0) return false;
        unread_.append(buffer, static_cast<size_t>(got));
    }
    // The line keeps its '\n'; bytes after it stay in unread_ for the next call.
    line = unread_.substr(0, end + 1);
    unread_.erase(0, end + 1);
    return true;
}

// A signal is delivered when the proxy next runs, which on a loaded machine can be after a
// request that the test sends at once: wait for the proxy to say the new mode is in force.
bool StallProxy::switchMode(int signal, const std::string& acknowledgement) {
    // Without a running proxy, or when the signal cannot be sent, it returns at once instead of
    // waiting.
    if (pid_ <= 0 || kill(pid_, signal) != 0) return false;
    std::string line;
    // The "\n" is there because readLine keeps the line break.
    return readLine(line) && line == acknowledgement + "\n";
}

bool StallProxy::stall() { return switchMode(SIGUSR1, "STALLING"); }

bool StallProxy::resume() { return switchMode(SIGUSR2, "FORWARDING"); }

void StallProxy::stop() {
    if (pid_ > 0) {
        // SIGTERM first, then up to five seconds of polling every 10 ms.
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        bool reaped = false;
        while (!reaped && Clock::now() < deadline) {
            const pid_t r = waitpid(pid_, nullptr, WNOHANG);
            // An error other than EINTR, such as a child already reaped, also ends the wait.
            reaped = r == pid_ || (r < 0 && errno != EINTR);
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            // After the grace period the proxy is killed and reaped with a blocking wait, retried
            // on EINTR.
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    if (stdinFd_ >= 0) close(stdinFd_);
    if (stdoutFd_ >= 0) close(stdoutFd_);
    stdinFd_ = stdoutFd_ = -1;
    // Stale output must not be taken for the next proxy's port line.
    unread_.clear();
}

}  // namespace qdntest
