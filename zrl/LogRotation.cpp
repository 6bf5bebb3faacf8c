// The size bound of the log files. A log is rotated, not truncated, so that the lines just
// before the bound stay readable in the ".1" file; one older generation is enough to see
// what led up to a problem without letting a busy process fill the disk.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "zrl/zrl.h"

namespace {

const long defaultRotationSize = 10L * 1024 * 1024;
std::atomic<long> rotationSize{defaultRotationSize};

}  // namespace

namespace zrl {

void setLogRotationSize(long bytes) { rotationSize.store(bytes > 0 ? bytes : defaultRotationSize); }

long logRotationSize() { return rotationSize.load(); }

bool logNeedsRotation(long long currentSize, size_t lineSize) {
    return currentSize > 0 && currentSize + static_cast<long long>(lineSize) > rotationSize.load();
}

bool rotateLogFile(const std::string& path) {
    const std::string older = path + ".1";
    if (rename(path.c_str(), older.c_str()) == 0) return true;
    return truncate(path.c_str(), 0) == 0;
}

}  // namespace zrl
