// Basic services: the trace facility and the operating-system services (environment, locks,
// clock, sleep) that every unit uses. The C-style names are the interface the rest of the
// program is written against; the zrl namespace holds the few hooks that tests need.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <type_traits>

// Trace flags: no other bit is tested.
enum : int { TRC1_DETAIL = 0x01, TRC1_FLOW = 0x40, TRC1_ERROR = 0x80 };

// Event kinds of TRC1_Event.
enum : int { TRC1_ENTRY = 0, TRC1_EXIT_VALUE = 1, TRC1_EXIT = 2 };

// One static block per traced function. The flags are cached here until the trace
// settings change, so a traced call costs one atomic compare when tracing is off.
struct TRC1_Block {
    const char* sourceFile;
    const char* component;
    const char* function;
    int line;
    // The flags (low 32 bits) with the settings generation they were read at (high 32 bits;
    // 0: never), in one word so that a concurrent re-read can never pair old flags with a
    // new generation.
    std::atomic<uint64_t> cached{0};
};

int TRC1_Sync(TRC1_Block* block);
void TRC1_Event(TRC1_Block* block, int line, int kind, intptr_t value);
void TRC1_Printf(TRC1_Block* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TRC1_Dump(TRC1_Block* block, int line, const void* data, long length, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

const char* OSV1_GetEnv(const char* name, const char* defaultValue);

struct OSV1_Lock {
    pthread_mutex_t mutex;
};
int OSV1_InitializeLock(OSV1_Lock* lock);
int OSV1_GetLock(OSV1_Lock* lock);
int OSV1_ReleaseLock(OSV1_Lock* lock);
int OSV1_DestroyLock(OSV1_Lock* lock);

// The clock of every timed condition wait: conditions made with zrl::initCondition wait on it.
void OSV1_GetTime(struct timespec* now);
void OSV1_Sleep(unsigned int seconds);
void OSV1_MilliSleep(unsigned int milliseconds);

namespace zrl {

// A condition variable whose timed waits use the clock of OSV1_GetTime.
int initCondition(pthread_cond_t* condition);

// Deadline of a timed wait: OSV1_GetTime plus the given seconds.
struct timespec deadlineAfter(long seconds);

// Trace settings. ZRL_TRC1_LOG names the log file (standard error when unset);
// ZRL_TRC1_FLAGS holds the flags as a C number ("0xC1"), errors only (0x80) when unset.
// setTraceFlags replaces them at run time; every block re-reads them at its next call.
void setTraceFlags(int flags);
int traceFlags();

// Log files that grow with the work done (the trace log, the SOAP client log) are bounded:
// a line that would take one past this size first renames it with the suffix ".1",
// replacing an older one, and begins a new file. 10 MB unless a test lowers it.
void setLogRotationSize(long bytes);
long logRotationSize();
// Whether a log of currentSize bytes must be rotated before a line of lineSize is added.
bool logNeedsRotation(long long currentSize, size_t lineSize);
// Renames path to path + ".1"; when that fails the file is emptied instead, so that it stays
// bounded either way. False when neither worked.
bool rotateLogFile(const std::string& path);

// Makes every traced line durable before the process ends without running destructors.
void flushTrace();

// Tests read what was traced: while a capture is set, lines go to it instead of the log.
using TraceCapture = std::function<void(const std::string& line)>;
void setTraceCapture(TraceCapture capture);

// Tests replace the sleep so that minutes of schedule take no time; null restores it.
using SleepHook = std::function<void(unsigned long milliseconds)>;
void setSleepHook(SleepHook hook);

template <typename T>
inline intptr_t traceValue(const T& value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        return static_cast<intptr_t>(value);
    else
        return 0;
}

template <typename T>
inline T traceExit(TRC1_Block* block, int flags, int line, T value) {
    if (flags & TRC1_FLOW) {
        constexpr bool hasValue = std::is_pointer_v<T> || std::is_integral_v<T> || std::is_enum_v<T>;
        TRC1_Event(block, line, hasValue ? TRC1_EXIT_VALUE : TRC1_EXIT, traceValue(value));
    }
    return value;
}

}  // namespace zrl

// A traced function starts with TRC_ENTER and leaves through TRC_RETURN / TRC_RETURN_VOID.
#define TRC_ENTER_UNIT(component, name)                                                    \
    static TRC1_Block trc_block_{__FILE__, component, name, __LINE__};                    \
    const int trc_flags_ = TRC1_Sync(&trc_block_);                                        \
    if (trc_flags_ & TRC1_FLOW) TRC1_Event(&trc_block_, __LINE__, TRC1_ENTRY, 0)
#define TRC_ENTER(name) TRC_ENTER_UNIT("qdn", name)
#define TRC_RETURN(value) return zrl::traceExit(&trc_block_, trc_flags_, __LINE__, (value))
#define TRC_RETURN_VOID                                                                    \
    do {                                                                                   \
        if (trc_flags_ & TRC1_FLOW) TRC1_Event(&trc_block_, __LINE__, TRC1_EXIT, 0);      \
        return;                                                                            \
    } while (0)
#define TRC_DETAIL(...)                                                                    \
    do {                                                                                   \
        if (trc_flags_ & TRC1_DETAIL) TRC1_Printf(&trc_block_, __LINE__, __VA_ARGS__);    \
    } while (0)
#define TRC_ERROR(...)                                                                     \
    do {                                                                                   \
        if (trc_flags_ & TRC1_ERROR) TRC1_Printf(&trc_block_, __LINE__, __VA_ARGS__);     \
    } while (0)
#define TRC_ALWAYS(...) TRC1_Printf(&trc_block_, __LINE__, __VA_ARGS__)
#define TRC_DUMP(data, length, ...)                                                        \
    do {                                                                                   \
        if (trc_flags_ & TRC1_DETAIL)                                                      \
            TRC1_Dump(&trc_block_, __LINE__, (data), (length), __VA_ARGS__);              \
    } while (0)
