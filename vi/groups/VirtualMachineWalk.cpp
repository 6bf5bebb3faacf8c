// The virtual-machine walk, its failure rules and the helpers its six groups share.
#include "vi/groups/VirtualMachineWalk.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

// The match ignores case, so "LinuxGuest" gives 1. Codes are 0 for Windows, 1 for Linux and 2 for
// Solaris; null and every other family give -1.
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

using qdnWebServices::objectKey;

// The trace callbacks hold spec and vmName by reference, so both must outlive the options. Because
// vmName is captured by reference, a trace names whatever machine the walk holds at the moment of
// failure.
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

// The server's virtual machines (its "vm" list, kept alive by `reply`), or null when it has
// none. A server that left the inventory since discovery listed it has none, and is traced.
ArrayOfManagedObjectReference* serverMachines(DataSourceNode* node, ManagedObjectReference* host,
                                              const char* hostName, const WalkSpec& spec,
                                              qdnWebServices::ObjectBatch& reply) {
    // The returned array points into reply, so the caller must keep reply alive while it reads the
    // machine list.
    TRC_ENTER("vmWalk::serverMachines");
    static const char* const vmPath[] = {"vm"};
    const char* server = hostName != nullptr ? hostName : "NULL";
    if (spec.namesServer)
        TRC_DETAIL("--- requesting vm properties from data source: %s on server: %s", node->host, server);
    else
        TRC_DETAIL("--- requesting vm properties from data source: %s", node->host);
    ObjectContent* content = qdnWebServices::readObject(node, host, vmPath, 1, "server", "hostRef", reply);
    if (spec.namesServer)
        TRC_DETAIL("--- received vm properties from data source: %s on server: %s", node->host, server);
    else
        TRC_DETAIL("--- received vm properties from data source: %s", node->host);
    TRC_RETURN(qdnWebServices::propertyOf<ArrayOfManagedObjectReference>(content, "vm"));
}

// Either the "runtime" or the "summary.runtime" path can carry the power state, depending on the
// group's paths. Properties with a null name or value are skipped.
bool poweredOnContent(const ObjectContent& content) {
    for (const DynamicProperty* property : content.propSet) {
        if (property == nullptr || property->name == nullptr || property->val == nullptr) continue;
        if ((strcmp(property->name, "runtime") == 0 || strcmp(property->name, "summary.runtime") == 0) &&
            poweredOn(property->val))
            return true;
    }
    return false;
}

// The sampling rule of the walk's server, asked at most once per walk.
struct WalkRule {
    bool asked = false;
    SamplingRule rule;
};

using BatchSamples = std::map<std::string, std::unique_ptr<MachineSamples>>;

// One QueryPerf call for the powered-on machines of a batch, one query specification per
// machine. Every counter of the set is asked for all its instances ("*"), so the answer
// itself lists the series that exist and no per-machine call for them is needed.
PerfEntityMetricBase_Array* querySamples(DataSourceNode* node, const std::vector<ManagedObjectReference*>& machines,
                                         const PerfCounterInfo_Array& set, const SamplingRule& rule) {
    // Each machine gets its own query spec with a copied entity reference. Exceptions are traced
    // and rethrown so that askPassingOverGone can inspect gone faults.
    TRC_ENTER("vmWalk::querySamples");
    PerfQuerySpec_Array specs;
    for (ManagedObjectReference* vm : machines) {
        auto* spec = new PerfQuerySpec();
        specs.addElement(spec);
        spec->entity = new ManagedObjectReference(*vm);
        for (const PerfCounterInfo* counter : set) {
            if (counter == nullptr) continue;
            auto* id = new PerfMetricId();
            id->counterId = counter->key;
            id->instance = strdup("*");
            spec->metricId.addElement(id);
        }
        spec->format = strdup("normal");
        spec->intervalId = rule.refreshRate;
        spec->maxSample = rule.sampleCount;
    }
    try {
        TRC_RETURN(node->port->QueryPerf(node->perfManager, &specs));
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during querySamples: %s", e.what());
        throw;
    }
}

bool inSet(const PerfCounterInfo_Array& set, int counterId) {
    for (const PerfCounterInfo* counter : set)
        if (counter != nullptr && counter->key == counterId) return true;
    return false;
}

// Passes over the machines of `asked` that the gone fault of a counter call about them says
// are gone: each is noted gone in the batch, for the walk's trace, and leaves `on`. False
// when the fault tells of none of them.
bool passOverGone(DataSourceNode* node, const AxisException& fault, const std::vector<ManagedObjectReference*>& asked,
                  std::vector<ManagedObjectReference*>& on, qdnWebServices::ObjectBatch& batch) {
    // The reasons go into batch.gone, which the walk checks before visiting. So a machine found
    // gone during a counter call is traced as gone and gets no record, even though its properties
    // were read.
    TRC_ENTER("vmWalk::passOverGone");
    const std::map<std::string, std::string> gone = qdnWebServices::goneAmong(node, fault, asked);
    if (gone.empty()) TRC_RETURN(false);
    for (const auto& [key, reason] : gone) batch.gone.emplace(key, reason);
    on.erase(std::remove_if(on.begin(), on.end(),
                            [&](const ManagedObjectReference* vm) { return gone.count(objectKey(vm)) != 0; }),
             on.end());
    TRC_DETAIL("--- %d machines of a counter call are gone; %d are left to ask about", static_cast<int>(gone.size()),
               static_cast<int>(on.size()));
    TRC_RETURN(true);
}

// Makes a counter call about machines of `on` (the first alone: the sampling rule; all of
// them: the samples). When it fails because machines of it are gone, those are passed over
// and it is asked again about the rest, at most GONE_REASKS times. False when no machine is
// left to ask about.
template <class Call>
bool askPassingOverGone(DataSourceNode* node, std::vector<ManagedObjectReference*>& on, bool firstAlone,
                        qdnWebServices::ObjectBatch& batch, Call call) {
    // Each gone fault removes the named machines and re-asks. A fault that is not about a gone
    // object, a fault naming none of the asked machines, or a gone fault after GONE_REASKS re-asks
    // is rethrown and fails the query.
    for (int reasks = 0; !on.empty(); reasks++) {
        try {
            call();
            return true;
        } catch (const AxisException& e) {
            if (!isObjectGone(e) || reasks == GONE_REASKS) throw;
            const std::vector<ManagedObjectReference*> asked =
                firstAlone ? std::vector<ManagedObjectReference*>{on.front()} : on;
            if (!passOverGone(node, e, asked, on, batch)) throw;
        }
    }
    return false;
}

// The samples of the batch's powered-on machines, when the group has counters and the
// sampling rule allows a request. Machines that the counter calls find gone are noted gone
// in the batch.
BatchSamples fetchSamples(DataSourceNode* node, const WalkSpec& spec, qdnWebServices::ObjectBatch& batch,
                          const std::vector<ManagedObjectReference*>& machines, WalkRule& walkRule,
                          const char* server) {
    TRC_ENTER("vmWalk::fetchSamples");
    BatchSamples out;
    // A negative counterSet marks a group with no counters; its machines get no samples at all.
    if (spec.counterSet < 0) TRC_RETURN(std::move(out));
    std::vector<ManagedObjectReference*> on;
    std::set<std::string> seen;  // a machine listed twice is asked about once
    for (ManagedObjectReference* vm : machines) {
        const std::string key = objectKey(vm);
        auto content = batch.contents.find(key);
        // Machines whose properties were not read, including those readObjects found gone, are
        // left out, as are off machines and repeats.
        if (content == batch.contents.end() || !poweredOnContent(*content->second) || !seen.insert(key).second)
            continue;
        on.push_back(vm);
    }
    if (on.empty()) TRC_RETURN(std::move(out));
    // The refresh rate is the server's: any powered-on machine stands for all.
    if (!walkRule.asked && !askPassingOverGone(node, on, true, batch, [&] {
            walkRule.rule = qdnWebServices::getSamplingRule(node, on.front());
        }))
        TRC_RETURN(std::move(out));
    walkRule.asked = true;
    if (!walkRule.rule.usable()) TRC_RETURN(std::move(out));
    const PerfCounterInfo_Array* set = node->counterSets[spec.counterSet];
    std::unique_ptr<PerfEntityMetricBase_Array> reply;
    // Without a counter set, port or perf manager, no call is made. The machines still get entries
    // carrying the rule and lookup map, but with no samples.
    if (set != nullptr && !set->empty() && node->port != nullptr && node->perfManager != nullptr) {
        TRC_DETAIL("--- requesting performance counters for %d vms on server: %s", static_cast<int>(on.size()), server);
        // The result is ignored: if every machine proves gone, reply stays null and on is empty.
        askPassingOverGone(node, on, false, batch, [&] { reply.reset(querySamples(node, on, *set, walkRule.rule)); });
        TRC_DETAIL("--- received performance counters for %d vms on server: %s", static_cast<int>(on.size()), server);
    }
    // on now excludes machines removed as gone, so only survivors get an entry.
    for (ManagedObjectReference* vm : on) {
        auto samples = std::make_unique<MachineSamples>();
        samples->map = node->counterLookupMap;
        samples->rule = walkRule.rule;
        out.emplace(objectKey(vm), std::move(samples));
    }
    if (reply == nullptr) TRC_RETURN(std::move(out));
    // Reply elements are matched to machines by entity key; those for unknown entities are
    // dropped. Series ids are kept only when their counter belongs to the group's set.
    for (const PerfEntityMetricBase* element : *reply) {
        auto* metric = element != nullptr ? viCast<PerfEntityMetric>(element) : nullptr;
        if (metric == nullptr || metric->entity == nullptr) continue;
        auto machine = out.find(objectKey(metric->entity));
        if (machine == out.end()) continue;
        machine->second->samples.addCopy(element);
        for (const PerfMetricSeries* series : metric->value)
            if (series != nullptr && series->id != nullptr && inSet(*set, series->id->counterId))
                machine->second->ids.addCopy(series->id);
    }
    TRC_RETURN(std::move(out));
}

// Machines are read in slices of MACHINES_PER_CALL. If it were 10, a list of 25 would be read as
// indices 0–9, 10–19 and 20–24, since last is capped at count.
void walk(DataSourceNode* node, ManagedObjectReference* host, const char* hostName, const WalkSpec& spec,
          const MachineVisit& visit, std::string& vmName, MetricList& list) {
    TRC_ENTER("vmWalk::walk");
    const char* server = hostName != nullptr ? hostName : "NULL";
    qdnWebServices::ObjectBatch serverReply;
    ArrayOfManagedObjectReference* machines = serverMachines(node, host, hostName, spec, serverReply);
    // A server with no machine list yields no records rather than a failure.
    if (machines == nullptr) TRC_RETURN_VOID;
    const int count = machines->size();
    TRC_DETAIL("Found %d VMs on server: %s", count, server);

    // One rule per walk, shared by every batch, so the sampling rule is fetched at most once per
    // successful ask.
    WalkRule rule;
    for (int first = 0; first < count; first += MACHINES_PER_CALL) {
        const int last = count - first > MACHINES_PER_CALL ? first + MACHINES_PER_CALL : count;
        std::vector<ManagedObjectReference*> refs;
        for (int i = first; i < last; i++)
            if ((*machines)[i] != nullptr) refs.push_back((*machines)[i]);
        if (refs.empty()) continue;
        // Any failure of the batch's calls other than a machine that is gone (a dead
        // transport, a lost session, a fault) fails the query at once.
        TRC_DETAIL("--- requesting properties for vms %d to %d of %d on server: %s", first + 1, last, count, server);
        // Any failure other than a gone machine propagates out of readObjects. Gone machines land
        // in batch.gone instead.
        qdnWebServices::ObjectBatch batch = qdnWebServices::readObjects(node, refs, spec.paths, spec.pathCount);
        TRC_DETAIL("--- received properties for vms %d to %d of %d on server: %s", first + 1, last, count, server);
        const BatchSamples samples = fetchSamples(node, spec, batch, refs, rule, server);

        // The slice is walked again by index, not through refs, so each Machine carries its
        // position i among count.
        for (int i = first; i < last; i++) {
            ManagedObjectReference* vm = (*machines)[i];
            if (vm == nullptr) continue;
            // Each machine starts as "Unknown", so one without a config name does not inherit the
            // previous machine's name in the frame's trace.
            vmName = "Unknown";
            const std::string key = objectKey(vm);
            auto gone = batch.gone.find(key);
            if (gone != batch.gone.end()) {
                qdnWebServices::traceGoneObject(node->host, "VM", "vmRef", vm, gone->second.c_str());
                continue;
            }
            auto found = batch.contents.find(key);
            // A machine with no content is still visited with a null content; each group's visit
            // decides whether to emit a row.
            ObjectContent* content = found != batch.contents.end() ? found->second : nullptr;
            if (content != nullptr)
                TRC_DETAIL("retrieved %d properties for VM, moRef id: %s", content->propSet.size(), key.c_str());
            auto own = samples.find(key);
            Machine machine{i, count, vm, content, vmName, own != samples.end() ? own->second.get() : nullptr};
            visit(machine, list);
        }
    }
    if (spec.finishedSaysVMs)
        TRC_DETAIL("finished processing %d VMs on server: %s", count, server);
    else
        TRC_DETAIL("finished processing %d on server: %s", count, server);
    TRC_RETURN_VOID;
}
}  // namespace

// vmName is declared before the options because their trace callbacks refer to it for the whole
// query.
MetricRecord* runMachineQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              const WalkSpec& spec, const MachineVisit& visit, QueryOutcome* outcome) {
    TRC_ENTER("vmWalk::runMachineQuery");
    std::string vmName = "Unknown";  // the machine in hand, for the frame's trace
    const QueryFrameOptions options = frameOptions(node, spec, vmName);
    MetricRecord* head = qdnWebServices::runSubnodeQuery(
        node, host, hostName, CHECK_REFERENCE, outcome,
        [&](MetricList& list) {
            // perQuery is scoped to exactly one walk.
            const qdnWebServices::MissingProperties perQuery;
            walk(node, host, hostName, spec, visit, vmName, list);
        },
        options);
    TRC_RETURN(head);
}

// Properties with a null name are skipped silently. Those with a null value are traced but never
// passed to the visit.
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

// Absent fields leave facts unchanged, so the GuestFacts defaults survive a missing guest
// property.
void readGuest(void* value, GuestFacts& facts) {
    auto* guest = viCast<GuestInfo>(value);
    if (guest == nullptr) return;
    if (guest->guestFamily != nullptr) facts.osFamily = qdnWebServices::mapGuestOSFamily(guest->guestFamily);
    if (guest->hostName != nullptr) facts.hostName = guest->hostName;
}

// The comparison is case-sensitive and exact; any other state, or a value that is not runtime
// info, counts as off.
bool poweredOn(void* value) {
    auto* runtime = viCast<VirtualMachineRuntimeInfo>(value);
    return runtime != nullptr && runtime->powerState != nullptr && strcmp(runtime->powerState, "poweredOn") == 0;
}

// Gone machines are reported through the callback and never counted; null entries are skipped.
int32_t poweredOnAmong(const qdnWebServices::ObjectBatch& runtimes, const ArrayOfManagedObjectReference& vms,
                       const std::function<void(const ManagedObjectReference* vm, const char* fault)>& gone) {
    int32_t on = 0;
    for (ManagedObjectReference* vm : vms) {
        if (vm == nullptr) continue;
        if (const char* fault = runtimes.goneFault(vm))
            gone(vm, fault);
        else if (poweredOn(qdnWebServices::propertyOf<VirtualMachineRuntimeInfo>(runtimes.find(vm), "runtime")))
            on++;
    }
    return on;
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

// The rule is copied only when the machine has samples; otherwise rule_ keeps its default.
MachineCounters::MachineCounters(const Machine& machine) : samples_(machine.samples) {
    if (samples_ != nullptr) rule_ = samples_->rule;
}

int32_t MachineCounters::value(const CounterSpec& counter, const char* instance) const {
    return serverGroups::sampleOrZero(sample(counter, instance));
}

// -1 marks "no samples for this machine". The const_casts exist only because the lookup takes
// non-const arrays.
int32_t MachineCounters::sample(const CounterSpec& counter, const char* instance) const {
    if (!present()) return -1;
    return qdnWebServices::getPerformanceSample(samples_->map, const_cast<PerfMetricId_Array*>(&samples_->ids),
                                                const_cast<PerfEntityMetricBase_Array*>(&samples_->samples), counter,
                                                instance, rule_.sampleCount);
}

// Division truncates toward zero before clamping: (-7, 2) gives -3, and (3000000000, 1) gives
// 2147483647.
int32_t saturatedScale(int64_t value, int64_t unit) {
    const int64_t quotient = value / unit;
    if (quotient > INT32_MAX) return INT32_MAX;
    if (quotient < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(quotient);
}

// A zero divisor gives 0. Otherwise the value is scaled by 100 first, so (25, 200) gives 2500 /
// 200 = 12.
int32_t percentOf64(int64_t value, int64_t divisor) {
    if (divisor == 0) return 0;
    return saturatedScale(value * 100, divisor);
}

}  // namespace vmWalk
