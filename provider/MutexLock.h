// A held pthread mutex that knows whether it is held: released early with release(), taken
// again with acquire(), and released by the destructor only when still held, so that early
// exits and failure handlers never guess.
#pragma once

#include <pthread.h>

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* mutex, bool take = true) : mutex_(mutex) {
        if (take) acquire();
    }
    ~MutexLock() {
        if (held_) release();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void acquire() {
        if (held_) return;
        pthread_mutex_lock(mutex_);
        held_ = true;
    }
    void release() {
        if (!held_) return;
        pthread_mutex_unlock(mutex_);
        held_ = false;
    }
    bool held() const { return held_; }

private:
    pthread_mutex_t* mutex_;
    bool held_ = false;
};
