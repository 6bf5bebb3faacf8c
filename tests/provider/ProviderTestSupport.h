// Helpers shared by the provider tests: environment variables set for one test and put back
// afterwards, and a recorder of the trace lines written meanwhile.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zrl/zrl.h"

namespace qdntest {

// Sets and unsets variables; the destructor restores what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* value = getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Captures trace lines with the given flags while it lives.
class TraceRecorder {
public:
    explicit TraceRecorder(int flags = TRC1_ERROR | TRC1_DETAIL) : previousFlags_(zrl::traceFlags()) {
        zrl::setTraceFlags(flags);
        zrl::setTraceCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~TraceRecorder() {
        zrl::setTraceCapture(nullptr);
        zrl::setTraceFlags(previousFlags_);
    }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    int count(const std::string& text) const {
        std::lock_guard<std::mutex> guard(mutex_);
        int n = 0;
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos) n++;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    int previousFlags_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qdntest
