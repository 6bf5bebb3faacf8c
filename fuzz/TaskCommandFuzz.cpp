// Fuzzes the split of a task command from the agent and what becomes of its parts: the quote
// stripping, the choice of the power word and of the task log's path, and the names as a
// log block writes them. No part of a command may ever name a log file, and no name may
// bring a control character into a log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider/TaskLog.h"
#include "provider/qdnAction.h"
#include "zrl/zrl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrl::setTraceCapture([](const std::string&) {});
    zrl::setTraceFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
    setenv("ZRL_TRC1_LOG", "/nonexistent/qdnviclient.trace", 1);
    return 0;
}

namespace {

std::string stripped(const std::string& part) {
    std::vector<char> text(part.begin(), part.end());
    text.push_back('\0');
    const char* result = stripEnclosingChar(text.data(), '"');
    if (result < text.data() || result > text.data() + part.size()) __builtin_trap();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string command(reinterpret_cast<const char*>(data), size);
    command = command.c_str();  // the command is a C text: up to its first NUL
    const TaskCommand parts = splitTaskCommand(command.c_str());
    if (parts.task.size() + parts.server.size() + parts.vmName.size() > command.size()) __builtin_trap();
    if (parts.task.find(' ') != std::string::npos || parts.server.find(' ') != std::string::npos) __builtin_trap();
    if (parts.server.empty() && !parts.vmName.empty()) __builtin_trap();

    for (const std::string* part : {&parts.task, &parts.server, &parts.vmName}) {
        const std::string text = stripped(*part);
        for (unsigned char c : printableLogText(text.c_str()))
            if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
    const std::string task = stripped(parts.task);
    const char* word = powerWord(task.c_str());
    char* path = qdnviclient::setTaskLogFileName(task.c_str());
    if ((word == nullptr) != (path == nullptr)) __builtin_trap();
    if (path != nullptr && strcmp(path, (std::string("/nonexistent/") + word + ".log").c_str()) != 0) __builtin_trap();
    free(path);
    return 0;
}
