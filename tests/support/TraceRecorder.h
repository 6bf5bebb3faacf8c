// The recorder of trace lines that every test uses: while it lives, the lines traced with the
// given flags go to it instead of the log, from any thread, and a test can count them, wait for
// them or start afresh. The flags and the capture that were set before come back when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zrl/zrl.h"

namespace qdntest {

class TraceRecorder {
public:
    // The capture is set before the flags, so that nothing traced under the new flags is lost;
    // changing the flags traces nothing itself.
    explicit TraceRecorder(int flags = TRC1_ERROR | TRC1_DETAIL) : previousFlags_(zrl::traceFlags()) {
        {
            std::lock_guard<std::mutex> guard(activeMutex());
            previous_ = active();
            active() = this;
        }
        zrl::setTraceCapture(sink());
        zrl::setTraceFlags(flags);
    }
    // Recorders end in the reverse order of their start, as scopes and fixtures do.
    ~TraceRecorder() {
        {
            std::lock_guard<std::mutex> guard(activeMutex());
            active() = previous_;
        }
        zrl::setTraceCapture(previous_ ? previous_->sink() : nullptr);
        zrl::setTraceFlags(previousFlags_);
    }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // How many lines hold text.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return countLocked(text);
    }
    bool contains(const std::string& text) const { return count(text) > 0; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // Every line, each followed by a line break, for failure messages and substring checks.
    std::string all() const {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

    // Waits until text was traced the given number of times. The few seconds are a safety
    // net against a hang, not a schedule: the lines come from threads the test started.
    bool waitFor(const std::string& text, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return countLocked(text) >= times; });
    }

private:
    // The recorder whose capture is set, so that a nested one can give the capture back.
    static TraceRecorder*& active() {
        static TraceRecorder* recorder = nullptr;
        return recorder;
    }
    static std::mutex& activeMutex() {
        static std::mutex mutex;  // guards active(); nothing is taken inside
        return mutex;
    }

    zrl::TraceCapture sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }

    int countLocked(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    int previousFlags_;
    TraceRecorder* previous_ = nullptr;
    // Guards lines_; taken inside the trace layer's own lock, so nothing that traces runs
    // while it is held.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace qdntest
