// Helpers shared by the provider tests: environment variables set for one test and put back
// afterwards, a two-column metric record for the collector's tests; the recorder of trace
// lines comes with them.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tests/support/TraceRecorder.h"
#include "vi/MetricRecord.h"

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

// A record of a made-up group with two columns: its server and a number.
class TwoColumnRecord : public MetricRecord {
public:
    TwoColumnRecord(const char* server, int value) : value(value) { targetServer = copyFieldText(server); }
    char** toArray() override {
        char** row = newAttributeRow(2);
        row[0] = columnText(targetServer);
        row[1] = columnInt(value);
        return row;
    }
    int value;
};

}  // namespace qdntest
