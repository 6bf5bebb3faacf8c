// Tracing from many threads at once: every line arrives whole, in the capture and in a real
// log file, also while the trace flags change underneath the writers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TraceRecorder.h"
#include "zrl/zrl.h"

extern char** environ;

namespace {

const int kThreads = 8;
const int kLinesPerThread = 200;

// Long and short lines, so that both formatting paths and multi-kilobyte writes are used.
std::string payload(int thread, int seq) {
    return std::string(seq % 3 == 0 ? 1500 : 40, static_cast<char>('A' + thread));
}

void traceWriter(int thread) {
    TRC_ENTER_UNIT("vlt", "traceWriter");
    for (int seq = 0; seq < kLinesPerThread; ++seq)
        TRC_ALWAYS("thread=%d seq=%d %s", thread, seq, payload(thread, seq).c_str());
    TRC_RETURN_VOID;
}

void traceFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(traceWriter, t);
    for (std::thread& t : threads) t.join();
}

// Checks that every piece is one whole line and that each writer's lines are all there once.
void expectWholeLines(const std::vector<std::string>& lines) {
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 200);
        size_t at = line.find("traceWriter: ");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
        std::string message = line.substr(at + 13, line.size() - at - 14);
        if (message == "entry" || message == "exit") continue;
        int thread = -1, seq = -1, used = 0;
        ASSERT_EQ(sscanf(message.c_str(), "thread=%d seq=%d %n", &thread, &seq, &used), 2) << message.substr(0, 200);
        ASSERT_TRUE(thread >= 0 && thread < kThreads && seq >= 0 && seq < kLinesPerThread);
        EXPECT_EQ(message.substr(static_cast<size_t>(used)), payload(thread, seq));
        EXPECT_TRUE(seen.insert({thread, seq}).second) << "twice: " << thread << " " << seq;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

TEST(TraceConcurrencyTest, ThreadsCaptureWholeLines) {
    qdntest::TraceRecorder trace(zrl::traceFlags());
    // Flags change while the writers run: each block re-reads them without a data race.
    std::atomic<bool> stop{false};
    std::thread toggler([&stop] {
        for (int i = 0; !stop.load(); ++i) zrl::setTraceFlags(i % 2 ? TRC1_ERROR : TRC1_ERROR | TRC1_FLOW);
    });
    traceFromThreads();
    stop = true;
    toggler.join();
    expectWholeLines(trace.lines());
}

// Runs only as the child process of ThreadsWriteWholeLinesToTheLogFile, whose environment
// points the log at a file before the trace layer reads its settings.
TEST(TraceConcurrencyChild, WriteFromThreads) {
    if (!getenv("QDN_TRACE_WRITER_CHILD")) GTEST_SKIP() << "runs as a child process only";
    traceFromThreads();
    zrl::flushTrace();
}

TEST(TraceConcurrencyTest, ThreadsWriteWholeLinesToTheLogFile) {
    std::string path = ::testing::TempDir() + "trace-concurrency-" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "ZRL_TRC1_", 9) != 0 && strncmp(*e, "GTEST_", 6) != 0) env.push_back(*e);
    }
    env.push_back("ZRL_TRC1_LOG=" + path);
    env.push_back("ZRL_TRC1_FLAGS=0x80");
    env.push_back("QDN_TRACE_WRITER_CHILD=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=TraceConcurrencyChild.WriteFromThreads";
    char* argv[] = {&self[0], &filter[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << strerror(rc);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::ifstream file(path);
    ASSERT_TRUE(file.good()) << path;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) lines.push_back(line + "\n");
    unlink(path.c_str());
    expectWholeLines(lines);
}

}  // namespace
