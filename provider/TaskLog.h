// The task log: one append-only text file per power word, beside the trace log, that
// records each take-action task as one block. A block is built while the task runs and
// appended in one write under a lock when it ends, so that the blocks of tasks that run at
// the same time never interleave. A task log is rotated at the size bound of the trace log.
#pragma once

#include <string>

// The current local time as "%c" writes it: a new text on the C heap.
char* formatTimestamp();

// A text fit for one line of a task log: every control character replaced by "?".
std::string printableLogText(const char* text);

namespace qdnviclient {

// The task log's path for a power word (a new text on the C heap), or null when there is
// no task log: ZRL_TRC1_LOG unset, empty or without "qdnviclient", or another task word.
// Only the two fixed words ever name a file, so no text from the agent reaches a path.
char* setTaskLogFileName(const char* task);

}  // namespace qdnviclient

// One task's block. Without a path nothing is ever written.
class TaskLogBlock {
public:
    explicit TaskLogBlock(const char* task);  // the log of that task word, when there is one
    ~TaskLogBlock();
    TaskLogBlock(const TaskLogBlock&) = delete;
    TaskLogBlock& operator=(const TaskLogBlock&) = delete;

    bool hasLog() const { return path_ != nullptr; }
    // The separator, the start (time taken now) and what the task is about.
    void begin(const char* task, const char* vmName, const char* serverName);
    // The line that explains a code 1 or 6; nothing for another code.
    void outcome(int code, const char* task, const char* vmName, const char* serverName);
    // The code sent and the end (time taken now); appends the whole block to the file.
    // Only a begun block is written.
    void end(int code);

    const std::string& text() const { return text_; }

private:
    char* path_;
    std::string text_;
};
