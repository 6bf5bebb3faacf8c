// Launcher for the VI simulator: spawn, wait for the URL line, stop by pid.
#include "tests/support/ViSimulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

// The process's environment block, handed unchanged to posix_spawn so the simulator sees the same
// variables as the test, including TMPDIR.
extern char** environ;

namespace qdntest {

namespace {

// The first line the simulator must print begins with this; sizeof kUrlPrefix - 1 is its length
// without the terminating NUL, used both to compare and to cut the prefix off.
const char kUrlPrefix[] = "VISIM_URL=";
// The length check runs before each read of up to 256 bytes, so a line can grow to at most
// kMaxLine + 255 bytes before launch rejects it.
const size_t kMaxLine = 4096;  // the URL line is short; anything longer is not ours

using Clock = std::chrono::steady_clock;

// Clamps at 0 so poll never gets a negative timeout, which would block with no limit. A remainder
// below one millisecond truncates to 0, and callers take 0 as "deadline passed".
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A 10 ms pause between the non-blocking waitpid polls in stop().
void pauseBriefly() {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

std::string errnoText(const char* what, int err) {
    return std::string(what) + ": " + strerror(err);
}

// Parses "http://127.0.0.1:PORT/sdk"; 0 when it is not such a URL.
int portOf(const std::string& url) {
    auto hostStart = url.find("://");
    if (hostStart == std::string::npos) return 0;
    auto colon = url.find(':', hostStart + 3);
    if (colon == std::string::npos) return 0;
    int port = 0;
    for (size_t i = colon + 1; i < url.size() && url[i] != '/'; ++i) {
        if (url[i] < '0' || url[i] > '9' || port > 65535) return 0;
        port = port * 10 + (url[i] - '0');
    }
    return port > 0 && port <= 65535 ? port : 0;
}

// Owns the spawn attributes and file actions for the span of one launch.
struct SpawnSetup {
    // Both objects are released when the SpawnSetup goes out of scope at the end of launch, after
    // posix_spawn has returned.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

ViSimulator::ViSimulator() : ViSimulator(Options()) {}

ViSimulator::ViSimulator(Options options) : options_(std::move(options)) {}

// stop() runs first so the child has been reaped before its certificate files are unlinked.
// removeTempDir only deletes a directory this object made; a caller-given certPath is left in
// place.
ViSimulator::~ViSimulator() {
    stop();
    removeTempDir();
}

// The build's path wins only if it is executable now; otherwise a non-empty QDN_VISIM_PATH from
// the environment is used. Failing both, the build's path is still returned (or "" without one),
// so available() reports false and the skip message can name the path.
std::string ViSimulator::binaryPath() {
#ifdef QDN_VISIM_PATH
    if (access(QDN_VISIM_PATH, X_OK) == 0) return QDN_VISIM_PATH;
#endif
    const char* env = getenv("QDN_VISIM_PATH");
    if (env != nullptr && *env != '\0') return env;
#ifdef QDN_VISIM_PATH
    return QDN_VISIM_PATH;
#else
    return "";
#endif
}

bool ViSimulator::available() {
    std::string path = binaryPath();
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string ViSimulator::hostPort() const {
    return host() + ":" + std::to_string(port_);
}

// Any running child is ended first. Listening on port 0 lets the kernel pick a free port, which
// launch reads back from the printed URL. reuseCert is false, so a start never passes -reuse-cert.
bool ViSimulator::start() {
    stop();
    return launch("127.0.0.1:0", false);
}

// port_ survives stop(), so this works after an explicit stop or a failed relaunch too.
// options_.tls doubles as reuseCert: with TLS the child is told to reuse the certificate at the
// paths already chosen.
bool ViSimulator::restart() {
    if (port_ == 0) return fail("restart before a successful start");
    stop();
    return launch("127.0.0.1:" + std::to_string(port_), options_.tls);
}

// Stores the message and returns false so failure paths can end with a single return fail(...).
bool ViSimulator::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// Only url_ and error_ are cleared here; pid_ is set once the spawn succeeds and port_ only on
// full success, so a failed launch leaves the previous port for restart().
bool ViSimulator::launch(const std::string& listen, bool reuseCert) {
    error_.clear();
    url_.clear();
    std::string binary = binaryPath();
    if (binary.empty()) return fail("no simulator binary: QDN_VISIM_PATH is not set");

    std::vector<std::string> args = {
        binary,
        "-model", options_.model,
        "-dc", std::to_string(options_.datacenters),
        "-cluster", std::to_string(options_.clusters),
        "-cluster-host", std::to_string(options_.clusterHosts),
        "-standalone-host", std::to_string(options_.standaloneHosts),
        "-vm", std::to_string(options_.vms),
        "-pool", std::to_string(options_.pools),
        "-ds", std::to_string(options_.datastores),
        "-user", options_.user,
        "-password", options_.password,
        "-namespace", options_.answerNamespace,
        "-listen", listen,
        "-exit-on-eof",
    };
    // The certificate and key paths are chosen on the first TLS launch and then kept for the life
    // of the object; reusing them is what lets restart() hand the client the same certificate.
    // With a given certPath the key goes beside it, e.g. "/x/c.pem" gives "/x/c.pem.key".
    if (options_.tls) {
        if (certPath_.empty()) {
            if (!options_.certPath.empty()) {
                certPath_ = options_.certPath;
                keyPath_ = certPath_ + ".key";
            } else {
                const char* tmp = getenv("TMPDIR");
                // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a
                // writable, NUL-terminated buffer.
                std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qdn-visim-XXXXXX";
                std::vector<char> dir(pattern.begin(), pattern.end());
                dir.push_back('\0');
                if (mkdtemp(dir.data()) == nullptr) return fail(errnoText("mkdtemp", errno));
                tempDir_ = dir.data();
                certPath_ = tempDir_ + "/cert.pem";
                keyPath_ = tempDir_ + "/key.pem";
            }
        }
        args.insert(args.end(), {"-tls", "-cert-out", certPath_, "-key-out", keyPath_});
        if (reuseCert) args.push_back("-reuse-cert");
    }
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    // argv points into the strings of args, which stay alive and unmodified through the
    // posix_spawn call below; &a[0] yields the non-const char* that posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Both pipes are close-on-exec on our side so no other child keeps them open.
    int out[2], in[2];
    // The child's ends still reach it because the dup2 file actions produce descriptors 0 and 1
    // without FD_CLOEXEC.
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errnoText("pipe", errno));
    if (pipe2(in, O_CLOEXEC) != 0) {
        int err = errno;
        close(out[0]);
        close(out[1]);
        return fail(errnoText("pipe", err));
    }

    SpawnSetup setup;
    // The read end of one pipe becomes the child's stdin and the write end of the other its
    // stdout; stderr is inherited, which is why start failures point to the simulator's standard
    // error.
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // A listening socket of the test must not live on in the simulator.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    // The test may block or ignore signals; the simulator must see SIGTERM.
    sigset_t none, defaults;
    // The child starts with no blocked signals. SIGTERM, SIGINT and SIGPIPE are reset to their
    // default action, since an ignored signal would otherwise stay ignored across exec; the flags
    // below make posix_spawn apply both sets.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence rc is passed to
    // errnoText.
    int rc = posix_spawn(&pid, binary.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // The parent's copies of the child's ends are closed in both outcomes. If out[1] stayed open,
    // read would never see end of file when the child dies, and an early exit would look like a
    // timeout.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return fail(errnoText(("spawning " + binary).c_str(), rc));
    }
    // Stored before reading the URL line so each failure below can end and reap the child through
    // stop().
    pid_ = pid;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];

    // Read up to the first newline, bounded in time and length.
    std::string line;
    // The remaining time is recomputed on every turn, so EINTR retries and partial reads all share
    // one bound of startTimeoutMs.
    auto deadline = Clock::now() + std::chrono::milliseconds(options_.startTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        if (line.size() > kMaxLine) {
            stop();
            return fail("simulator printed an overlong first line");
        }
        int wait = remainingMs(deadline);
        if (wait == 0) {
            stop();
            return fail("simulator printed no URL within " + std::to_string(options_.startTimeoutMs) + " ms");
        }
        struct pollfd p = {stdoutFd_, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            stop();
            return fail(errnoText("poll", err));
        }
        // poll timed out; the next turn finds remainingMs at 0 and reports the timeout.
        if (n == 0) continue;
        char buf[256];
        ssize_t got = read(stdoutFd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: every writer of the pipe has closed it, normally because the
        // simulator exited. ReportsAStartFailure looks for this message.
        if (got <= 0) {
            stop();
            return fail("simulator exited before printing its URL (see its standard error)");
        }
        line.append(buf, static_cast<size_t>(got));
    }
    // Drops the newline and anything read after it in the same chunk.
    line.erase(line.find('\n'));
    if (line.compare(0, sizeof kUrlPrefix - 1, kUrlPrefix) != 0) {
        stop();
        return fail("unexpected first line from the simulator");
    }
    std::string url = line.substr(sizeof kUrlPrefix - 1);
    int port = portOf(url);
    if (port == 0) {
        stop();
        return fail("no port in the simulator's URL");
    }
    url_ = url;
    port_ = port;
    return true;
}

// SIGTERM, then non-blocking waitpid every 10 ms until the child is reaped or stopTimeoutMs
// passes; then SIGKILL and a blocking wait. With no child it only closes the descriptors, so
// repeated calls and the destructor's call do no more.
void ViSimulator::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::milliseconds(options_.stopTimeoutMs);
        bool reaped = false;
        while (!reaped) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            // r == 0 means the child is still running. ECHILD counts as reaped because there is no
            // such child left to wait for; any other error leaves the loop for SIGKILL.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped = true;
            } else if (r < 0 && errno != EINTR) {
                break;
            } else if (remainingMs(deadline) == 0) {
                break;
            } else {
                pauseBriefly();
            }
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    closeFds();
}

// Resetting to -1 keeps a second call from closing descriptor numbers that may since have been
// reused.
void ViSimulator::closeFds() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (stdoutFd_ >= 0) close(stdoutFd_);
    stdinFd_ = -1;
    stdoutFd_ = -1;
}

// Return values are not checked; rmdir succeeds only once both files are gone and the directory is
// empty.
void ViSimulator::removeTempDir() {
    if (tempDir_.empty()) return;
    unlink(certPath_.c_str());
    unlink(keyPath_.c_str());
    rmdir(tempDir_.c_str());
    tempDir_.clear();
}

}  // namespace qdntest
