// The virtual-machine walk, its failure rules and the helpers its six groups share.
#include "vi/groups/VirtualMachineWalk.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "provider/DataSourceNode.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

int32_t mapGuestOSFamily(const char* guestFamily) {
    static const char* const families[] = {"windowsGuest", "linuxGuest", "solarisGuest"};
    if (guestFamily == nullptr) return -1;
    for (int32_t code = 0; code < 3; code++)
        if (strcasecmp(guestFamily, families[code]) == 0) return code;
    return -1;
}

}  // namespace qdnWebServices

namespace vmWalk {

namespace {

// The one place where a machine's properties are read.
std::unique_ptr<ObjectContent_Array> readMachine(DataSourceNode* node, ManagedObjectReference* vm,
                                                 const WalkSpec& spec) {
    return std::unique_ptr<ObjectContent_Array>(
        qdnWebServices::getObjectProperties(node->port, node->propCollector, vm, spec.paths, spec.pathCount));
}

void traceMachineFault(const WalkSpec& spec, const AxisException& e, DataSourceNode* node,
                       const ManagedObjectReference* vm) {
    TRC_ENTER("vmWalk::traceMachineFault");
    const char* ref = vm->value != nullptr ? vm->value : "NULL";
    switch (spec.machineFault) {
        case MachineFaultWording::VmProperties:
            TRC_ERROR("Caught Axis exception: \" %s \" when getting VM properties from datasource: %s, vmRef: %s",
                      e.what(), node->host, ref);
            break;
        case MachineFaultWording::VmData:
            TRC_ERROR("Caught Axis exception: \" %s \" when getting VM data from datasource: %s, vmRef: %s", e.what(),
                      node->host, ref);
            break;
        case MachineFaultWording::VmPropertiesDataSource:
            TRC_ERROR("Caught Axis exception: \" %s \" when getting VM properties data from data source: %s, vmRef: %s",
                      e.what(), node->host, ref);
            break;
    }
    TRC_RETURN_VOID;
}

QueryFrameOptions frameOptions(DataSourceNode* node, const WalkSpec& spec, const std::string& vmName) {
    QueryFrameOptions options;
    options.rethrowAxisException = spec.rethrowAxisException;
    options.traceAxisException = [node, &spec, &vmName](const AxisException& e) {
        TRC_ENTER("vmWalk::frameAxisException");
        if (spec.frame == FrameWording::DataSource)
            TRC_ERROR("Caught Axis exception: \" %s \" when getting data from data source: %s, vm: %s", e.what(),
                      node->host, vmName.c_str());
        else
            TRC_ERROR("Caught Axis exception: \" %s \" when getting data from datasource: %s, vm: %s", e.what(),
                      node->host, vmName.c_str());
        TRC_RETURN_VOID;
    };
    options.traceUnknownException = [node, &spec]() {
        TRC_ENTER("vmWalk::frameUnknownException");
        if (spec.frame == FrameWording::Datasource)
            TRC_ERROR("Caught an unknown exception when getting data for %s", node->host);
        else
            TRC_ERROR("Caught an unknown exception when getting data from: %s", node->host);
        TRC_RETURN_VOID;
    };
    return options;
}

// The server's virtual machines (a copy of its "vm" list), or null when it has none.
std::unique_ptr<ArrayOfManagedObjectReference> serverMachines(DataSourceNode* node, ManagedObjectReference* host,
                                                              const char* hostName, const WalkSpec& spec) {
    TRC_ENTER("vmWalk::serverMachines");
    const char* server = hostName != nullptr ? hostName : "NULL";
    if (spec.namesServer)
        TRC_DETAIL("--- requesting vm properties from data source: %s on server: %s", node->host, server);
    else
        TRC_DETAIL("--- requesting vm properties from data source: %s", node->host);
    std::unique_ptr<anyType> copy(qdnWebServices::getObjectSingleProperty(
        node->port, node->propCollector, host, "vm", qdnWebServices::PROPERTY_MOREF_ARRAY));
    if (spec.namesServer)
        TRC_DETAIL("--- received vm properties from data source: %s on server: %s", node->host, server);
    else
        TRC_DETAIL("--- received vm properties from data source: %s", node->host);
    auto* list = copy != nullptr ? viCast<ArrayOfManagedObjectReference>(copy.get()) : nullptr;
    if (list == nullptr) TRC_RETURN(std::unique_ptr<ArrayOfManagedObjectReference>());
    copy.release();
    TRC_RETURN(std::unique_ptr<ArrayOfManagedObjectReference>(list));
}

void walk(DataSourceNode* node, ManagedObjectReference* host, const char* hostName, const WalkSpec& spec,
          const MachineVisit& visit, std::string& vmName, MetricList& list) {
    TRC_ENTER("vmWalk::walk");
    const char* server = hostName != nullptr ? hostName : "NULL";
    std::unique_ptr<ArrayOfManagedObjectReference> machines = serverMachines(node, host, hostName, spec);
    if (machines == nullptr) TRC_RETURN_VOID;
    const int count = machines->size();
    TRC_DETAIL("Found %d VMs on server: %s", count, server);

    for (int i = 0; i < count; i++) {
        ManagedObjectReference* vm = (*machines)[i];
        if (vm == nullptr) continue;
        vmName = "Unknown";
        std::unique_ptr<ObjectContent_Array> reply;
        try {
            TRC_DETAIL("--- requesting properties for a vm (%d of %d) on server: %s", i + 1, count, server);
            reply = readMachine(node, vm, spec);
            TRC_DETAIL("--- received properties for a vm (%d of %d) on server: %s", i + 1, count, server);
        } catch (const AxisException& e) {
            // A machine that left the inventory since the list was read is passed over;
            // any other failure (a dead transport, a lost session, a fault) fails the
            // query at once, before another call is made.
            if (!isObjectGone(e)) throw;
            traceMachineFault(spec, e, node, vm);
            continue;
        }
        ObjectContent* content = reply != nullptr && !reply->empty() ? (*reply)[0] : nullptr;
        if (content != nullptr)
            TRC_DETAIL("retrieved %d properties for VM, moRef id: %s", content->propSet.size(),
                       vm->value != nullptr ? vm->value : "NULL");
        Machine machine{i, count, vm, content, vmName};
        visit(machine, list);
    }
    if (spec.finishedSaysVMs)
        TRC_DETAIL("finished processing %d VMs on server: %s", count, server);
    else
        TRC_DETAIL("finished processing %d on server: %s", count, server);
    TRC_RETURN_VOID;
}

}  // namespace

MetricRecord* runMachineQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              const WalkSpec& spec, const MachineVisit& visit) {
    TRC_ENTER("vmWalk::runMachineQuery");
    std::string vmName = "Unknown";  // the machine in hand, for the frame's trace
    const QueryFrameOptions options = frameOptions(node, spec, vmName);
    MetricRecord* head = qdnWebServices::runSubnodeQuery(
        node, host, hostName, CHECK_REFERENCE,
        [&](MetricList& list) { walk(node, host, hostName, spec, visit, vmName, list); }, options);
    TRC_RETURN(head);
}

void forEachProperty(const Machine& machine, const std::function<void(const char* name, void* value)>& visit) {
    TRC_ENTER("vmWalk::forEachProperty");
    if (machine.content == nullptr) TRC_RETURN_VOID;
    for (DynamicProperty* property : machine.content->propSet) {
        if (property == nullptr || property->name == nullptr) continue;
        TRC_DETAIL("--- vm property name: %s", property->name);
        if (property->val != nullptr) visit(property->name, property->val);
    }
    TRC_RETURN_VOID;
}

void readGuest(void* value, GuestFacts& facts) {
    auto* guest = viCast<GuestInfo>(value);
    if (guest == nullptr) return;
    if (guest->guestFamily != nullptr) facts.osFamily = qdnWebServices::mapGuestOSFamily(guest->guestFamily);
    if (guest->hostName != nullptr) facts.hostName = guest->hostName;
}

bool poweredOn(void* value) {
    auto* runtime = viCast<VirtualMachineRuntimeInfo>(value);
    return runtime != nullptr && runtime->powerState != nullptr && strcmp(runtime->powerState, "poweredOn") == 0;
}

void readName(void* value, Machine& machine) {
    TRC_ENTER("vmWalk::readName");
    auto* config = viCast<VirtualMachineConfigSummary>(value);
    if (config != nullptr && config->name != nullptr) {
        machine.name = config->name;
        TRC_DETAIL("--- found vm: %s", config->name);
    }
    TRC_RETURN_VOID;
}

MachineCounters::MachineCounters(DataSourceNode* node, const Machine& machine, const char* hostName, int counterSet) {
    TRC_ENTER("vmWalk::MachineCounters");
    const char* server = hostName != nullptr ? hostName : "NULL";
    rule_ = qdnWebServices::getSamplingRule(node, machine.ref);
    if (rule_.usable()) {
        TRC_DETAIL("--- requesting performance counters for vm (%d of %d) on server: %s", machine.index + 1,
                   machine.count, server);
        samples_ = std::make_unique<serverGroups::CounterSamples>(node, machine.ref, counterSet, rule_);
        TRC_DETAIL("--- received performance counters for vm (%d of %d) on server: %s", machine.index + 1,
                   machine.count, server);
    }
    TRC_RETURN_VOID;
}

int32_t MachineCounters::value(const CounterSpec& counter, const char* instance) const {
    return present() ? samples_->value(counter, instance) : 0;
}

int32_t MachineCounters::sample(const CounterSpec& counter, const char* instance) const {
    return present() ? samples_->sample(counter, instance) : -1;
}

int32_t saturatedScale(int64_t value, int64_t unit) {
    const int64_t quotient = value / unit;
    if (quotient > INT32_MAX) return INT32_MAX;
    if (quotient < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(quotient);
}

int32_t percentOf64(int64_t value, int64_t divisor) {
    if (divisor == 0) return 0;
    return saturatedScale(value * 100, divisor);
}

}  // namespace vmWalk
