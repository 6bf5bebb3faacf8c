// Helpers shared by the agent-link tests (the trace recorder comes with them): a recorder
// of the sleeps that the connect schedule asks for, which never sleeps, and an unused port.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/TraceRecorder.h"
#include "tools/fakeagent/FakeAgent.h"
#include "zrl/zrl.h"

namespace qdntest {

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
