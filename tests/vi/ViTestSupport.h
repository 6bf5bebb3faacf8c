// Helpers shared by the VI client tests: recorded simulator answers, the SOAP body of a
// recorded request, and trace capture.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zrl/zrl.h"

namespace vitest {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QDN_TEST_DATA_DIR) + "/visim/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The operation element of a request envelope.
inline std::string bodyOf(const std::string& envelope) {
    const std::string open = "<soapenv:Body>", close = "</soapenv:Body>";
    const size_t start = envelope.find(open);
    const size_t end = envelope.rfind(close);
    if (start == std::string::npos || end == std::string::npos) return envelope;
    return envelope.substr(start + open.size(), end - start - open.size());
}

// Collects every trace line while it lives.
class TraceCapture {
public:
    explicit TraceCapture(int flags = TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW) : previousFlags_(zrl::traceFlags()) {
        zrl::setTraceFlags(flags);
        zrl::setTraceCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~TraceCapture() {
        zrl::setTraceCapture(nullptr);
        zrl::setTraceFlags(previousFlags_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }
    int count(const std::string& fragment) const {
        int n = 0;
        for (const std::string& line : lines()) n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    int previousFlags_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vitest
