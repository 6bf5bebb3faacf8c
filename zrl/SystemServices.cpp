// Operating-system services: environment, locks, the monotonic clock shared by every timed
// wait, and a sleep that tests can replace.
#include "zrl/zrl.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex sleepHookMutex;  // guards sleepHook; nothing is taken inside
zrl::SleepHook sleepHook;

void sleepFor(unsigned long milliseconds) {
    // The hook is copied under the lock and run after the lock is released, so a slow hook never
    // blocks setSleepHook or other sleepers.
    zrl::SleepHook hook;
    {
        std::lock_guard<std::mutex> guard(sleepHookMutex);
        hook = sleepHook;
    }
    if (hook) {
        hook(milliseconds);
        return;
    }
    struct timespec left;
    // Splits the milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns.
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time still left back into left, so a signal only resumes the rest of
    // the wait; any other error ends it early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

const char* OSV1_GetEnv(const char* name, const char* defaultValue) {
    // A null name gives the default without asking the environment.
    const char* value = name ? getenv(name) : nullptr;
    return value ? value : defaultValue;
}

int OSV1_InitializeLock(OSV1_Lock* lock) { return pthread_mutex_init(&lock->mutex, nullptr); }
int OSV1_GetLock(OSV1_Lock* lock) { return pthread_mutex_lock(&lock->mutex); }
int OSV1_ReleaseLock(OSV1_Lock* lock) { return pthread_mutex_unlock(&lock->mutex); }
int OSV1_DestroyLock(OSV1_Lock* lock) { return pthread_mutex_destroy(&lock->mutex); }

void OSV1_GetTime(struct timespec* now) { clock_gettime(CLOCK_MONOTONIC, now); }

void OSV1_Sleep(unsigned int seconds) { sleepFor(static_cast<unsigned long>(seconds) * 1000UL); }

void OSV1_MilliSleep(unsigned int milliseconds) { sleepFor(milliseconds); }

namespace zrl {

int initCondition(pthread_cond_t* condition) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    // Timed waits on this condition then measure against CLOCK_MONOTONIC, the clock deadlineAfter
    // reads, so changing the wall clock never shortens or stretches them.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(condition, &attr);
    // The attributes are released whether or not the init succeeded; the first failing code is
    // returned.
    pthread_condattr_destroy(&attr);
    return rc;
}

struct timespec deadlineAfter(long seconds) {
    struct timespec deadline;
    OSV1_GetTime(&deadline);
    // Only whole seconds are added; the current nanoseconds carry over unchanged.
    deadline.tv_sec += seconds;
    return deadline;
}

void setSleepHook(SleepHook hook) {
    std::lock_guard<std::mutex> guard(sleepHookMutex);
    sleepHook = std::move(hook);
}

}  // namespace zrl
