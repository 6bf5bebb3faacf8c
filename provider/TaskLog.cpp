// The task log files of take action: where they are, the time stamps in them, and the
// block that each task appends. The file is named after the power word from the fixed
// table, never after text the agent sent, and the names in a block come from the agent,
// so their control characters are replaced: a block always has its six-line shape. A task
// log is bounded in size like every other log of the process.
#include "provider/TaskLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "provider/MutexLock.h"
#include "provider/qdnAction.h"
#include "zrl/zrl.h"

namespace {

// Serialises the appends to every task log, so that no two blocks interleave even where
// one write would not be atomic. Taken with no other lock held; nothing is taken inside.
pthread_mutex_t taskLogMutex = PTHREAD_MUTEX_INITIALIZER;

const char separatorLine[] = "------------------------------------------------------------- \n";

std::string timestamp() {
    char* text = formatTimestamp();
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

// Appends the whole text; 0, or the error number of the open or write that failed. A log
// that the block would take past the size bound is rotated first, as the trace log is, so a
// block never straddles two files.
int appendToFile(const char* path, const std::string& text) {
    MutexLock lock(&taskLogMutex);
    struct stat st;
    if (stat(path, &st) == 0 && zrl::logNeedsRotation(st.st_size, text.size())) zrl::rotateLogFile(path);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (size_t written = 0; written < text.size() && error == 0;) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

char* formatTimestamp() {
    const time_t now = time(nullptr);
    struct tm local;
    char buffer[100] = "";
    if (localtime_r(&now, &local) == nullptr || strftime(buffer, sizeof buffer, "%c", &local) == 0) buffer[0] = '\0';
    return strdup(buffer);
}

std::string printableLogText(const char* text) {
    std::string result = text != nullptr ? text : "(null)";
    for (char& c : result) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return result;
}

namespace qdnviclient {

char* setTaskLogFileName(const char* task) {
    TRC_ENTER("qdnviclient::setTaskLogFileName");
    const char* word = powerWord(task);
    const char* setting = OSV1_GetEnv("ZRL_TRC1_LOG", nullptr);
    const char* at = setting != nullptr ? strstr(setting, "qdnviclient") : nullptr;
    char* path = nullptr;
    if (word != nullptr && at != nullptr) {
        const std::string name = std::string(setting, static_cast<size_t>(at - setting)) + word + ".log";
        path = strdup(name.c_str());
    }
    TRC_DETAIL("take action log file name is:%s", path != nullptr ? path : "(none)");
    TRC_RETURN(path);
}

}  // namespace qdnviclient

TaskLogBlock::TaskLogBlock(const char* task) : path_(qdnviclient::setTaskLogFileName(task)) {}

TaskLogBlock::~TaskLogBlock() { free(path_); }

void TaskLogBlock::begin(const char* task, const char* vmName, const char* serverName) {
    if (!hasLog()) return;
    const std::string word = printableLogText(task);
    text_ = separatorLine;
    text_ += timestamp() + " - executing task: " + word + "\n";
    text_ += word + " VM: " + printableLogText(vmName) + " on host: " + printableLogText(serverName) + "\n";
}

void TaskLogBlock::outcome(int code, const char* task, const char* vmName, const char* serverName) {
    if (!hasLog() || text_.empty()) return;
    const std::string vm = printableLogText(vmName);
    if (code == TASK_ALREADY_IN_STATE && task != nullptr && strcmp(task, TASK_POWER_ON) == 0)
        text_ += "vm: " + vm + " is already poweredOn - power on action not taken.\n";
    else if (code == TASK_ALREADY_IN_STATE && task != nullptr && strcmp(task, TASK_POWER_OFF) == 0)
        text_ += "vm: " + vm + " is already poweredOff - power off action not taken.\n";
    else if (code == TASK_NO_SUCH_VM)
        text_ += "vm: " + vm + " was not found on server " + printableLogText(serverName) + ".\n";
}

void TaskLogBlock::end(int code) {
    TRC_ENTER("TaskLogBlock::end");
    if (!hasLog() || text_.empty()) TRC_RETURN_VOID;
    text_ += "task return code = " + std::to_string(code) + "\n";
    text_ += timestamp() + " - end of task\n";
    const int error = appendToFile(path_, text_);
    if (error != 0) TRC_ERROR("could not append to the task log %s, errno=%d", path_, error);
    TRC_RETURN_VOID;
}
