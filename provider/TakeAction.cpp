// The take-action parsing on the main thread: the command's three parts, the reset word,
// the data source that manages the named server, and the start of the take-action thread.
// A task that is not started is answered here with TASK_GENERAL_ERROR, so that every task
// request gets exactly one answer; only the two power words are ever started, so no other
// word reaches a data source or names a log file, and never two tasks of one id at a time:
// a task sent again while its id runs is answered with the running task's code.
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/MutexLock.h"
#include "provider/qdnAction.h"
#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

const char* const TASK_POWER_ON = "PowerOn";
const char* const TASK_POWER_OFF = "PowerOff";

const char* powerWord(const char* task) {
    if (task == nullptr) return nullptr;
    for (const char* word : {TASK_POWER_ON, TASK_POWER_OFF})
        if (strcmp(task, word) == 0) return word;
    return nullptr;
}

namespace {

// Guards the running task ids; nothing is taken inside it. The main thread takes it with no
// lock held, a take-action thread after it has let go of the connection lock.
pthread_mutex_t runningTasksMutex = PTHREAD_MUTEX_INITIALIZER;

// The id of each running task, with the number of tasks sent again under it since it began.
// Never destroyed: detached take-action threads may still let go of their ids while the
// process ends.
std::map<std::string, int>& runningTaskIds() {
    static auto* ids = new std::map<std::string, int>();
    return *ids;
}

}  // namespace

bool claimTaskId(const char* id) {
    if (id == nullptr) return true;
    MutexLock lock(&runningTasksMutex);
    const auto claimed = runningTaskIds().emplace(id, 0);
    if (!claimed.second) claimed.first->second++;
    return claimed.second;
}

void releaseTaskId(const char* id, int code) {
    TRC_ENTER("releaseTaskId");
    if (id == nullptr) TRC_RETURN_VOID;
    int repeats = 0;
    {
        MutexLock lock(&runningTasksMutex);
        const auto found = runningTaskIds().find(id);
        if (found == runningTaskIds().end()) TRC_RETURN_VOID;
        repeats = found->second;
        runningTaskIds().erase(found);
    }
    for (int i = 0; i < repeats; i++) {
        const int rc = cp_SendTaskRC(code, id);
        TRC_DETAIL("task %s sent again while it ran answered with its code %d, rc=%d", id, code, rc);
    }
    TRC_RETURN_VOID;
}

void freeTakeActionArgs(TakeActionArgs* args) {
    if (args == nullptr) return;
    free(args->task);
    free(args->vmName);
    free(args->serverName);
    free(args->requestId);
    free(args);
}

char* stripEnclosingChar(char* text, char c) {
    if (text == nullptr || *text == '\0') return text;
    if (*text == c) ++text;
    const size_t length = strlen(text);
    if (length > 0 && text[length - 1] == c) text[length - 1] = '\0';
    return text;
}

TaskCommand splitTaskCommand(const char* command) {
    TaskCommand parts;
    if (command == nullptr) return parts;
    const char* at = command;
    // The task word and the server name each run to the next blank, after any blanks.
    for (std::string* part : {&parts.task, &parts.server}) {
        while (*at == ' ') ++at;
        const size_t length = strcspn(at, " ");
        part->assign(at, length);
        at += length;
    }
    // Everything after the one blank behind the server name, blanks and all.
    if (!parts.server.empty() && *at == ' ') parts.vmName = at + 1;
    return parts;
}

namespace {

const char* shown(const std::string& part) { return part.empty() ? "(null)" : part.c_str(); }

std::string stripped(const std::string& part) {
    std::vector<char> text(part.begin(), part.end());
    text.push_back('\0');
    return stripEnclosingChar(text.data(), '"');
}

// The one answer of a task that does not reach a take-action thread.
void answerRejected(CPRequest* request) {
    TRC_ENTER("qdnviclient::answerRejected");
    const int rc = cp_SendTaskRC(TASK_GENERAL_ERROR, request->id);
    TRC_DETAIL("task %s answered with %d, rc=%d", request->id != nullptr ? request->id : "(null)",
               static_cast<int>(TASK_GENERAL_ERROR), rc);
    TRC_RETURN_VOID;
}

TakeActionArgs* newTakeActionArgs(CacheManager* cache, DataSourceNode* node, const char* task,
                                  const std::string& vmName, const std::string& serverName, const char* requestId) {
    auto* args = static_cast<TakeActionArgs*>(calloc(1, sizeof(TakeActionArgs)));
    if (args == nullptr) return nullptr;
    args->cache = cache;
    args->node = node;
    args->task = strdup(task);
    args->vmName = strdup(vmName.c_str());
    args->serverName = strdup(serverName.c_str());
    args->requestId = requestId != nullptr ? strdup(requestId) : nullptr;
    if (args->task == nullptr || args->vmName == nullptr || args->serverName == nullptr ||
        (requestId != nullptr && args->requestId == nullptr)) {
        freeTakeActionArgs(args);
        return nullptr;
    }
    return args;
}

}  // namespace

namespace qdnviclient {

int process_take_action(CPRequest* request, const char* instanceName, HashMap* dataSourceLookup,
                        CacheManager* cache) {
    TRC_ENTER("qdnviclient::process_take_action");
    const TaskCommand parts = splitTaskCommand(request->command);
    TRC_DETAIL("Task: %s  Server: %s  VM: %s", shown(parts.task), shown(parts.server), shown(parts.vmName));
    if (parts.task.empty()) {
        TRC_ALWAYS("take action error.  unknown action");
        answerRejected(request);
        TRC_RETURN(5);
    }
    // The reset word as received: a quoted one is no reset.
    if (strcasecmp(parts.task.c_str(), "QDNVISHUTDOWN") == 0) providerReset();
    if (parts.vmName.empty()) {
        TRC_ALWAYS("take action: %s error.  server name or virtual machine name is missing", parts.task.c_str());
        answerRejected(request);
        TRC_RETURN(4);
    }

    const std::string task = stripped(parts.task);
    const std::string server = stripped(parts.server);
    const std::string vmName = stripped(parts.vmName);
    TRC_DETAIL("Task: %s  Server: %s  VM: %s", task.c_str(), server.c_str(), vmName.c_str());
    const char* word = powerWord(task.c_str());
    if (word == nullptr) {
        TRC_ALWAYS("take action error.  unknown action: %s", task.c_str());
        answerRejected(request);
        TRC_RETURN(5);
    }

    // The server must be one that discovery reported: it is found by its subnode key.
    char* subnodeKey = createSubnodeKey(server.c_str(), instanceName);
    const char* dataSource = cache->getDataSourceForSubnode(subnodeKey);
    free(subnodeKey);
    auto* node = dataSource != nullptr ? static_cast<DataSourceNode*>(dataSourceLookup->get(dataSource)) : nullptr;
    if (node == nullptr) {
        TRC_ALWAYS("cannot perform action: %s, server: %s not found or name is invalid.", task.c_str(), server.c_str());
        answerRejected(request);
        TRC_RETURN(3);
    }

    if (!claimTaskId(request->id)) {
        TRC_ALWAYS("take action: %s, task id %s is still running; this task is not run and gets the running one's "
                   "answer.",
                   task.c_str(), request->id);
        TRC_RETURN(0);
    }
    TakeActionArgs* args = newTakeActionArgs(cache, node, word, vmName, server, request->id);
    TRC_DETAIL("spawning take action thread for task: %s on data source: %s, thread id: %d", parts.task.c_str(),
               node->host, 0);
    pthread_t thread = 0;
    const int rc = args != nullptr ? pthread_create(&thread, nullptr, qdnAction::takeActionThread, args) : ENOMEM;
    if (rc != 0) {
        TRC_ALWAYS("error - unable to spawn take action thread for task: %s on data source: %s, pthread error=%d",
                   parts.task.c_str(), node->host, rc);
        freeTakeActionArgs(args);
        answerRejected(request);
        releaseTaskId(request->id, TASK_GENERAL_ERROR);
        TRC_RETURN(0);
    }
    // Nobody joins a take-action thread; it ends on its own after answering.
    pthread_detach(thread);
    TRC_DETAIL("spawned take action thread for task: %s on data source: %s, thread id: %lu", parts.task.c_str(),
               node->host, static_cast<unsigned long>(thread));
    TRC_RETURN(0);
}

}  // namespace qdnviclient
