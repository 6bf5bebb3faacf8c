// The take-action thread: one per accepted task, detached, short-lived. It holds the data
// source's connection lock twice, once to read the virtual machines and once to act and
// answer; the answer is sent with the lock still held (connection lock, then the agent
// link's pending-request lock), and the task's log block is written after the lock is let
// go. Whatever happens, the task is answered exactly once: a failure is answered with
// TASK_GENERAL_ERROR, and the log block records the code that was sent. A data source that
// is held after a call that timed out is never waited for: the task is answered at once.
#include <memory>
#include <optional>
#include <string>

#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/TaskLog.h"
#include "provider/qdnAction.h"
#include "vi/VmAction.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace {

// Thrown when the data source is held, before either part of the task waits for its lock.
struct HeldDataSource {};

// Sends the task's one answer; the id copy is no longer needed afterwards.
void answerTask(TakeActionArgs* args, int code) {
    TRC_ENTER("qdnAction::answerTask");
    const int rc = cp_SendTaskRC(code, args->requestId);
    TRC_DETAIL("task %s answered with %d, rc=%d", args->requestId != nullptr ? args->requestId : "(null)", code, rc);
    free(args->requestId);
    args->requestId = nullptr;
    TRC_RETURN_VOID;
}

}  // namespace

namespace qdnAction {

void* takeActionThread(void* argument) {
    TRC_ENTER("qdnAction::takeActionThread");
    std::unique_ptr<TakeActionArgs, void (*)(TakeActionArgs*)> args(static_cast<TakeActionArgs*>(argument),
                                                                    freeTakeActionArgs);
    DataSourceNode* node = args->node;
    const char* host = node->host;
    // The answer frees the request id; the claim on it is let go only after the answer.
    const bool hasId = args->requestId != nullptr;
    const std::string id = hasId ? args->requestId : "";
    TRC_DETAIL("take action thread executing for data source: %s", host);
    std::unique_ptr<SelectionSpec_Array> traversal(qdnWebServices::buildVmTraversalSpec());
    std::unique_ptr<ObjectContent_Array> machines;
    std::optional<TaskLogBlock> log;
    ConnectionLock lock(args->cache, host, false);
    int code = TASK_GENERAL_ERROR;
    bool answered = false;
    try {
        // A held data source's lock may be the prober's for a whole probe: the task is
        // answered at once, without a wait.
        if (qdnWebServices::isHeld(node)) throw HeldDataSource{};
        lock.acquire();
        // A server that restarted or expired the session is logged in to again and read once more.
        machines.reset(qdnWebServices::runWithRelogin(
            node, "take action", [&] { return qdnWebServices::collectVMProperties(node, traversal.get()); }));
        lock.release();

        log.emplace(args->task);
        log->begin(args->task, args->vmName, args->serverName);

        if (qdnWebServices::isHeld(node)) throw HeldDataSource{};
        lock.acquire();
        code = qdnWebServices::vm_action(machines.get(), node, args->vmName, args->task);
        answerTask(args.get(), code);
        answered = true;
        log->outcome(code, args->task, args->vmName, args->serverName);
    } catch (const HeldDataSource&) {
        TRC_ERROR("take action: %s for VM:%s not run: data source %s is held after a call that timed out", args->task,
                  args->vmName, host);
    } catch (const AxisException& e) {
        if (!lock.held()) lock.acquire();
        if (node->port != nullptr) qdnWebServices::logoutFromDataSource(node);
        TRC_DETAIL("Caught an Axis exception while collecting subnode data for data source: %s, exception is: %s",
                   host, e.what());
    } catch (...) {
        // Among them the "ConnectionError" text of a data source that cannot be reached.
        if (!lock.held()) lock.acquire();
        if (node->port != nullptr) qdnWebServices::logoutFromDataSource(node);
        TRC_DETAIL("Caught an exception while processing take action: %s, for VM:%s on data source: %s", args->task,
                   args->vmName, host);
    }
    if (!answered) {
        code = TASK_GENERAL_ERROR;
        answerTask(args.get(), code);
    }
    lock.release();
    // Tasks sent again under this id while it ran get the same code.
    if (hasId) releaseTaskId(id.c_str(), code);
    if (log) log->end(code);
    TRC_RETURN(static_cast<void*>(nullptr));
}

}  // namespace qdnAction
