// Helpers shared by the agent-link tests: a recorder of trace lines that a test can wait on,
// and a recorder of the sleeps that the connect schedule asks for, which never sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/fakeagent/FakeAgent.h"
#include "zrl/zrl.h"

namespace qdntest {

// Captures every trace line while it lives, with the given flags switched on.
class TraceRecorder {
public:
    explicit TraceRecorder(int flags = TRC1_DETAIL | TRC1_ERROR) : previousFlags_(zrl::traceFlags()) {
        zrl::setTraceCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        });
        zrl::setTraceFlags(flags);
    }
    ~TraceRecorder() {
        zrl::setTraceCapture(nullptr);
        zrl::setTraceFlags(previousFlags_);
    }

    int count(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        int n = 0;
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    // Waits (a few seconds at most: a safety net, not a schedule) until text was traced.
    bool waitFor(const std::string& text, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            int n = 0;
            for (const auto& line : lines_)
                if (line.find(text) != std::string::npos) ++n;
            return n >= times;
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    int previousFlags_;
    std::mutex mutex_;  // guards lines_; nothing is taken inside
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Records the sleeps asked for instead of sleeping; an optional action runs at each sleep.
class SleepRecorder {
public:
    explicit SleepRecorder(std::function<void(unsigned long)> action = nullptr) : action_(std::move(action)) {
        zrl::setSleepHook([this](unsigned long ms) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                sleeps_.push_back(ms);
            }
            if (action_) action_(ms);
        });
    }
    ~SleepRecorder() { zrl::setSleepHook(nullptr); }

    std::vector<unsigned long> sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }

private:
    std::function<void(unsigned long)> action_;
    std::mutex mutex_;  // guards sleeps_; nothing is taken inside
    std::vector<unsigned long> sleeps_;
};

// A port that nothing listens on: bound once to learn a free number, then released.
inline int unusedPort() {
    FakeAgent probe;
    return probe.port();
}

}  // namespace qdntest
