// The power action of take action. The machine is looked for by the name in its
// configuration summary among every machine of the data source; a name the agent gives
// can match several machines, so the walk sees them all before it acts: an exact match
// wins, one match ignoring case is taken, and a name that is not unique is refused rather
// than acting on whichever machine happened to come first.
#include "vi/VmAction.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "provider/DataSourceNode.h"
#include "provider/qdnAction.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

const char* configuredName(ObjectContent* content) {
    auto* config = viCast<VirtualMachineConfigSummary>(getPropertyByName(content, "summary.config"));
    return config != nullptr ? config->name : nullptr;
}

// The machine's reference as its summary gives it; the content's own object stands in
// when the summary lacks it (both name the same machine).
ManagedObjectReference* referenceOf(ObjectContent* content) {
    auto* summary = viCast<VirtualMachineSummary>(getPropertyByName(content, "summary"));
    return summary != nullptr && summary->vm != nullptr ? summary->vm : content->obj;
}

// A missing runtime or power state counts as not powered on.
bool poweredOn(ObjectContent* content) {
    auto* runtime = viCast<VirtualMachineRuntimeInfo>(getPropertyByName(content, "runtime"));
    return runtime != nullptr && runtime->powerState != nullptr && strcmp(runtime->powerState, "poweredOn") == 0;
}

// The machines whose name matches, one kind of match at a time.
struct Matches {
    ObjectContent* first = nullptr;
    int count = 0;
    void add(ObjectContent* content) {
        if (first == nullptr) first = content;
        ++count;
    }
};

}  // namespace

int vm_action(ObjectContent_Array* virtualMachines, DataSourceNode* node, const char* vmName, const char* task) {
    TRC_ENTER("qdnWebServices::vm_action");
    if (virtualMachines == nullptr) {
        TRC_ERROR("virtualMachines was NULL. Cannot perform action");
        TRC_RETURN(static_cast<int>(TASK_GENERAL_ERROR));
    }
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning TASK_GENERAL_ERROR");
        TRC_RETURN(static_cast<int>(TASK_GENERAL_ERROR));
    }
    if (vmName == nullptr || task == nullptr) TRC_RETURN(static_cast<int>(TASK_NO_SUCH_VM));

    Matches exact, ignoringCase;
    for (ObjectContent* content : *virtualMachines) {
        const char* name = content != nullptr ? configuredName(content) : nullptr;
        if (name == nullptr) continue;
        TRC_DETAIL("--- found vm: %s", name);
        if (strcmp(name, vmName) == 0)
            exact.add(content);
        else if (strcasecmp(name, vmName) == 0)
            ignoringCase.add(content);
    }
    const Matches& chosen = exact.count > 0 ? exact : ignoringCase;
    if (chosen.count == 0) TRC_RETURN(static_cast<int>(TASK_NO_SUCH_VM));
    if (chosen.count > 1) {
        TRC_ALWAYS("vm: %s names %d virtual machines on data source %s - %s action not taken.", vmName, chosen.count,
                   node->host, task);
        TRC_RETURN(static_cast<int>(TASK_GENERAL_ERROR));
    }

    ObjectContent* machine = chosen.first;
    const char* name = configuredName(machine);
    if (strcmp(task, TASK_POWER_ON) == 0) {
        if (poweredOn(machine)) {
            TRC_DETAIL("-- vm: %s, is already poweredOn - power on action not taken.", name);
            TRC_RETURN(static_cast<int>(TASK_ALREADY_IN_STATE));
        }
        delete node->port->PowerOnVM_Task(referenceOf(machine), nullptr);
        TRC_DETAIL("-- issued poweronVM for vm: %s", name);
        TRC_RETURN(static_cast<int>(TASK_ISSUED));
    }
    if (strcmp(task, TASK_POWER_OFF) == 0) {
        if (!poweredOn(machine)) {
            TRC_DETAIL("-- vm: %s, is already poweredOff - power off action not taken.", name);
            TRC_RETURN(static_cast<int>(TASK_ALREADY_IN_STATE));
        }
        delete node->port->PowerOffVM_Task(referenceOf(machine));
        TRC_DETAIL("-- issued poweroffVM for vm: %s", name);
        TRC_RETURN(static_cast<int>(TASK_ISSUED));
    }
    // Any other word is nothing to do; the take-action parsing never lets one get here.
    TRC_RETURN(static_cast<int>(TASK_ISSUED));
}

}  // namespace qdnWebServices
