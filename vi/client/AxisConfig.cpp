// The SOAP runtime's process-wide defaults and its client log (see AxisConfig.h).
#include "vi/client/AxisConfig.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "zrl/zrl.h"

namespace {

std::mutex logMutex;  // guards logPath and the appends; nothing is taken inside it
std::string logPath;

std::string clean(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

}  // namespace

int AxisCPPConfigDefaults::apply() {
    std::string path = clientLog_;
    if (!path.empty() && path[0] != '/' && !home_.empty()) path = home_ + "/" + path;
    axisclientlog::setPath(path);
    return 0;
}

namespace axisclientlog {

std::string path() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logPath;
}

void setPath(const std::string& newPath) {
    std::lock_guard<std::mutex> lock(logMutex);
    logPath = newPath;
}

void write(const char* operation, const std::string& endpoint, long httpStatus, const std::string& fault,
           long durationMs) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = std::string(stamp) + " " + clean(operation ? operation : "?") + " " + clean(endpoint) +
                             " status=" + std::to_string(httpStatus) + " fault=" + (fault.empty() ? "-" : clean(fault)) +
                             " duration=" + std::to_string(durationMs) + "ms\n";
    std::lock_guard<std::mutex> lock(logMutex);
    if (logPath.empty()) return;
    // One line per SOAP call for as long as the process runs: bounded like the trace log.
    struct stat st;
    if (stat(logPath.c_str(), &st) == 0 && zrl::logNeedsRotation(st.st_size, line.size()))
        zrl::rotateLogFile(logPath);
    if (FILE* file = fopen(logPath.c_str(), "a")) {
        fputs(line.c_str(), file);
        fclose(file);
    }
}

}  // namespace axisclientlog
