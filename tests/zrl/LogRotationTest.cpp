// The two logs that grow with the work done, the trace log file and the SOAP client log, are
// bounded: past the size bound the full file becomes "<name>.1" and a new one is begun, with
// no line lost or split at the change. The bound is lowered here so that a few hundred lines
// cross it; by default it is 10 MB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vi/client/AxisConfig.h"
#include "zrl/zrl.h"

namespace {

std::string makeDirectory() {
    char pattern[] = "/tmp/qdnlogrotation-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
}

// The trace facility opens its log at the first trace of the process, so the variable is
// set before any test runs.
const std::string directory = makeDirectory();
const std::string traceLog = directory + "/qdnviclient.trace";
const bool traceLogSet = setenv("ZRL_TRC1_LOG", traceLog.c_str(), 1) == 0;

// The files go with the process.
struct RemoveFiles {
    ~RemoveFiles() {
        for (const std::string name : {"/qdnviclient.trace", "/axisclient.log"}) {
            remove((directory + name).c_str());
            remove((directory + name + ".1").c_str());
        }
        rmdir(directory.c_str());
    }
} removeFiles;

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

long long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The number after "#" in each line, in file order.
std::vector<int> numbersIn(const std::vector<std::string>& lines) {
    std::vector<int> numbers;
    for (const std::string& line : lines) {
        size_t at = line.rfind('#');
        if (at != std::string::npos) numbers.push_back(atoi(line.c_str() + at + 1));
    }
    return numbers;
}

void traceNumbered(int n) {
    TRC_ENTER_UNIT("vlt", "traceNumbered");
    TRC_ALWAYS("a line of the trace log that a busy agent would write many times a second #%d", n);
}

class LogRotationTest : public ::testing::Test {
protected:
    void TearDown() override {
        zrl::setLogRotationSize(0);  // back to the default
        axisclientlog::setPath("");
    }

    // Writes lines 0..count-1 and checks what the two files hold: each at most the bound,
    // the older file nearly full, and together the newest lines in order with none missing.
    void expectRotated(const std::string& path, int count) {
        const long bound = zrl::logRotationSize();
        const std::string older = path + ".1";
        EXPECT_LE(sizeOf(path), bound);
        EXPECT_LE(sizeOf(older), bound);
        const std::vector<std::string> olderLines = linesOf(older);
        const std::vector<std::string> newerLines = linesOf(path);
        ASSERT_FALSE(olderLines.empty());
        ASSERT_FALSE(newerLines.empty());
        // The older file was given up only when the next line no longer fitted.
        EXPECT_GT(sizeOf(older) + static_cast<long long>(newerLines.front().size()) + 1, bound);
        std::vector<int> numbers = numbersIn(olderLines);
        const std::vector<int> newer = numbersIn(newerLines);
        numbers.insert(numbers.end(), newer.begin(), newer.end());
        ASSERT_EQ(numbers.size(), olderLines.size() + newerLines.size()) << "a line was split";
        for (size_t i = 1; i < numbers.size(); i++) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
        EXPECT_EQ(numbers.back(), count - 1);
    }
};

TEST_F(LogRotationTest, BoundIsTenMegabytesUnlessLowered) {
    EXPECT_EQ(zrl::logRotationSize(), 10L * 1024 * 1024);
    zrl::setLogRotationSize(4096);
    EXPECT_EQ(zrl::logRotationSize(), 4096);
    zrl::setLogRotationSize(0);
    EXPECT_EQ(zrl::logRotationSize(), 10L * 1024 * 1024);
}

TEST_F(LogRotationTest, TraceLogIsRenamedAtTheBoundAndBegunAnew) {
    ASSERT_TRUE(traceLogSet);
    zrl::setLogRotationSize(4096);
    // Enough for several rotations: only the newest older file is kept.
    const int count = 200;
    for (int n = 0; n < count; n++) traceNumbered(n);
    expectRotated(traceLog, count);
}

TEST_F(LogRotationTest, ClientLogIsRenamedAtTheBoundAndBegunAnew) {
    const std::string clientLog = directory + "/axisclient.log";
    axisclientlog::setPath(clientLog);
    zrl::setLogRotationSize(2048);
    const int count = 100;
    for (int n = 0; n < count; n++)
        axisclientlog::write("RetrieveProperties", "https://vc.example/sdk#" + std::to_string(n), 200, "", 5);
    expectRotated(clientLog, count);
}

}  // namespace
