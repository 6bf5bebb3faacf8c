// Take action: the agent's tasks that power a virtual machine on or off. The main thread
// parses the command (qdnviclient::process_take_action) and starts one short-lived,
// detached take-action thread per accepted task; the thread reads the data source's
// virtual machines, asks for the power operation, answers the agent and appends a block to
// the task's log file. Every task request gets exactly one answer, also when it is
// rejected or fails, so that no agent task waits for ever.
#pragma once

#include <string>

class CacheManager;
struct DataSourceNode;

// Task return codes sent with cp_SendTaskRC.
enum {
    TASK_ISSUED = 0,           // the power operation was asked of the data source
    TASK_ALREADY_IN_STATE = 1, // the machine already is in the asked power state
    TASK_GENERAL_ERROR = 2,    // rejected, no virtual-machine list, no connection, or a failure
    TASK_NO_SUCH_VM = 6,       // the data source has no virtual machine of that name
};

// The two power words; any other task word is rejected while parsing.
extern const char* const TASK_POWER_ON;   // "PowerOn"
extern const char* const TASK_POWER_OFF;  // "PowerOff"
// The fixed text of the power word that task is, exactly (case-sensitive), or null.
const char* powerWord(const char* task);

// Start record of one take-action thread: made on the C heap by process_take_action and
// freed, with every text, by the thread.
struct TakeActionArgs {
    CacheManager* cache;
    DataSourceNode* node;  // the data source that manages the named server
    char* task;            // the task word (owned, quotes stripped)
    char* vmName;          // owned, quotes stripped
    char* serverName;      // owned, quotes stripped
    char* requestId;       // owned copy of the task request's id
};

// Frees the texts of the record and the record itself; null is fine.
void freeTakeActionArgs(TakeActionArgs* args);

// The ids of the tasks whose take-action thread still runs. A task sent with the id of one
// that still runs (the agent's retry of its own) is not run: it gets the running task's
// code when that one ends, so that one id never stands for two power operations or two log
// blocks, and an agent that closes the task on its first answer sees the true outcome.
// claimTaskId is true when the id was free and is now the new task's; false counts the task
// as a repeat. releaseTaskId lets the id go and answers each repeat with the code; the
// running task sends its own answer first. A null id is never recorded.
bool claimTaskId(const char* id);
void releaseTaskId(const char* id, int code);

// The text without one leading and then one trailing c, in place: the result points into
// the text. An empty text stays empty; the single character c becomes empty.
char* stripEnclosingChar(char* text, char c);

// The three parts of a task command. The task word runs from the first non-blank to the
// next blank, the server name likewise after the blanks that follow; the machine name is
// everything after the single blank behind the server name. A part that would be empty is
// missing (empty here).
struct TaskCommand {
    std::string task;
    std::string server;
    std::string vmName;
};
TaskCommand splitTaskCommand(const char* command);

namespace qdnAction {

// Thread routine; the argument is a TakeActionArgs, which the thread frees. Returns 0.
void* takeActionThread(void* args);

}  // namespace qdnAction
