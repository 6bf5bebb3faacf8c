// The trace facility: one whole line per message, written with a single write(2) under one
// lock, so that lines of concurrent threads never interleave and a line is on disk (or in
// the capture) the moment the call returns. Control bytes in messages are escaped so that
// text from a peer cannot forge or split log lines. A trace log file is rotated at the size
// bound of the logs, between two whole lines.
#include "zrl/zrl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct TraceState {
    // Guards every field and the writes themselves; nothing is taken inside.
    std::mutex mutex;
    int fd = 2;
    bool ownFd = false;
    std::string path;    // of the log file when ownFd
    long long size = 0;  // bytes in the log file
    zrl::TraceCapture capture;
};

int openLog(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640); }

long long fileSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Called with the state's mutex held, before a line of lineSize is written.
void rotateIfFull(TraceState& s, size_t lineSize) {
    if (!s.ownFd || !zrl::logNeedsRotation(s.size, lineSize)) return;
    close(s.fd);
    zrl::rotateLogFile(s.path);
    int fd = openLog(s.path);
    if (fd < 0) {
        // Nowhere to write but standard error: better than losing the trace.
        s.fd = 2;
        s.ownFd = false;
        return;
    }
    s.fd = fd;
    s.size = fileSize(fd);
}

TraceState& state() {
    // Never destroyed: threads may still trace while the process ends.
    static TraceState* s = new TraceState;
    return *s;
}

std::atomic<unsigned> settingsGeneration{1};
std::atomic<int> globalFlags{TRC1_ERROR};
std::once_flag settingsOnce;

void readSettings() {
    std::call_once(settingsOnce, [] {
        if (const char* flags = getenv("ZRL_TRC1_FLAGS")) {
            char* end = nullptr;
            long value = strtol(flags, &end, 0);
            if (end != flags) globalFlags.store(static_cast<int>(value & 0xFF));
        }
        if (const char* path = getenv("ZRL_TRC1_LOG"); path && *path) {
            int fd = openLog(path);
            if (fd >= 0) {
                state().fd = fd;
                state().ownFd = true;
                state().path = path;
                state().size = fileSize(fd);
            }
        }
    });
}

void appendEscaped(std::string& out, const char* text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string linePrefix(const TRC1_Block* block, int line) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(stamp + n, sizeof stamp - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    std::string prefix = stamp;
    prefix += ' ';
    prefix += std::to_string(static_cast<long>(syscall(SYS_gettid)));
    prefix += ' ';
    prefix += block->component;
    prefix += ' ';
    prefix += baseName(block->sourceFile);
    prefix += ':';
    prefix += std::to_string(line);
    prefix += ' ';
    prefix += block->function;
    prefix += ": ";
    return prefix;
}

std::string formatMessage(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), n);
}

void emit(std::string line) {
    line += '\n';
    TraceState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.capture) {
        s.capture(line);
        return;
    }
    rotateIfFull(s, line.size());
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = write(s.fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
        s.size += w;
    }
}

}  // namespace

int TRC1_Sync(TRC1_Block* block) {
    uint64_t cached = block->cached.load(std::memory_order_acquire);
    unsigned generation = settingsGeneration.load(std::memory_order_acquire);
    if (static_cast<unsigned>(cached >> 32) == generation) return static_cast<int>(cached & 0xFF);
    readSettings();
    // Flags are stored before the generation moves on, so flags read after the generation
    // are at least as new as it is.
    int flags = globalFlags.load();
    uint64_t fresh = (static_cast<uint64_t>(generation) << 32) | static_cast<unsigned>(flags);
    block->cached.compare_exchange_strong(cached, fresh, std::memory_order_acq_rel);
    return flags;
}

void TRC1_Event(TRC1_Block* block, int line, int kind, intptr_t value) {
    if (!(TRC1_Sync(block) & TRC1_FLOW)) return;
    std::string text = linePrefix(block, line);
    char buf[64];
    switch (kind) {
    case TRC1_ENTRY:
        text += "entry";
        break;
    case TRC1_EXIT_VALUE:
        snprintf(buf, sizeof buf, "exit rc=%ld (0x%lx)", static_cast<long>(value),
                 static_cast<unsigned long>(value));
        text += buf;
        break;
    default:
        text += "exit";
        break;
    }
    emit(std::move(text));
}

void TRC1_Printf(TRC1_Block* block, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    std::string text = linePrefix(block, line);
    appendEscaped(text, message.data(), message.size());
    emit(std::move(text));
}

void TRC1_Dump(TRC1_Block* block, int line, const void* data, long length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string header = formatMessage(format, args);
    va_end(args);
    std::string text = linePrefix(block, line);
    appendEscaped(text, header.data(), header.size());
    text += " [";
    text += std::to_string(length > 0 ? length : 0);
    text += " bytes] ";
    if (data && length > 0) appendEscaped(text, static_cast<const char*>(data), static_cast<size_t>(length));
    emit(std::move(text));
}

namespace zrl {

void setTraceFlags(int flags) {
    readSettings();
    globalFlags.store(flags & 0xFF);
    settingsGeneration.fetch_add(1, std::memory_order_acq_rel);
}

int traceFlags() {
    readSettings();
    return globalFlags.load();
}

void setTraceCapture(TraceCapture capture) {
    TraceState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.capture = std::move(capture);
}

void flushTrace() {
    TraceState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.ownFd) fsync(s.fd);
}

}  // namespace zrl
