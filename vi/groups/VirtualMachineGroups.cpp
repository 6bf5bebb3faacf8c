// The Virtual_Machines and VM_Memory records and their queries on the virtual-machine walk.
#include "vi/groups/VirtualMachineGroups.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "provider/DataSourceNode.h"
#include "vi/ObjectBatch.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/VirtualMachineWalk.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<VMMetrics> VMMetrics::columns[18] = {
    RecordColumn<VMMetrics>::textOf(&VMMetrics::vmName),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::targetServer),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::powerState),
    RecordColumn<VMMetrics>::unsignedLongOf(&VMMetrics::uptime),
    RecordColumn<VMMetrics>::unsignedLongOf(&VMMetrics::heartbeat),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::guestFullName),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::guestState),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::ipAddress),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::guestHostName),
    RecordColumn<VMMetrics>::intOf(&VMMetrics::numCpu),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::resourcePoolName),
    RecordColumn<VMMetrics>::intOf(&VMMetrics::memorySizeMB),
    RecordColumn<VMMetrics>::intOf(&VMMetrics::maxMemoryUsage),
    RecordColumn<VMMetrics>::textOf(&VMMetrics::toolsStatus),
    RecordColumn<VMMetrics>::intOf(&VMMetrics::guestOsFamily),
    RecordColumn<VMMetrics>::longOf(&VMMetrics::cpuUsage),
    RecordColumn<VMMetrics>::longOf(&VMMetrics::cpuShares),
    RecordColumn<VMMetrics>::longOf(&VMMetrics::memoryShares),
};

// Row order of the VM_Memory group: toArray emits the fields in exactly this order, so a column
// moved here moves in every row, and the destructor frees only the text fields listed here.
const RecordColumn<VMMemMetrics> VMMemMetrics::columns[11] = {
    RecordColumn<VMMemMetrics>::textOf(&VMMemMetrics::vmName),
    RecordColumn<VMMemMetrics>::textOf(&VMMemMetrics::targetServer),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::memorySizeMB),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::memoryLimit),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::memoryReservation),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::hostMemoryUsage),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::swapped),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::vmmemctl),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::guestMemoryUsage),
    RecordColumn<VMMemMetrics>::textOf(&VMMemMetrics::guestHostName),
    RecordColumn<VMMemMetrics>::intOf(&VMMemMetrics::guestOsFamily),
};

// Text fields are freed through the column table, so an owned char* member that is missing from
// the table would never be released.
VMMetrics::~VMMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** VMMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

VMMemMetrics::~VMMemMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** VMMemMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Both list freers hand the head to the shared list cleanup; a record's own destructor then frees
// its texts.
void cleanUp_VMMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_VMMemMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

// ---- queries ----

namespace {

using vmWalk::Machine;

bool named(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

// The shares number when the level is "custom", else -1.
int32_t customShares(void* value) {
    // A shares value that is not a SharesInfo, has no level, or has a level other than "custom"
    // all give -1. For example, level "normal" with 1000 shares yields -1, and "custom" with 1500
    // yields 1500.
    auto* shares = viCast<SharesInfo>(value);
    return shares != nullptr && shares->level != nullptr && strcmp(shares->level, "custom") == 0 ? shares->shares
                                                                                                 : -1;
}

// A 64-bit allocation figure in MB held to the column: -1 (unlimited) stays -1, a figure
// beyond the 32-bit range shows as its nearest end instead of its low 32 bits.
int32_t allocationMB(const std::optional<int64_t>& value) {
    // An absent figure gives 0. With a unit of 1 the scale only clamps: 5000000000 becomes
    // 2147483647, and -1 stays -1.
    return value.has_value() ? vmWalk::saturatedScale(*value, 1) : 0;
}

// The pool names of one query: a server's machines share a few pools, so each pool's name
// is read once per query instead of once per machine.
class PoolNames {
public:
    explicit PoolNames(DataSourceNode* node) : node_(node) {}
    // The pool's name, or null when it has none to show.
    const char* of(ManagedObjectReference* pool) {
        // A pool reference with a null value is cached under the empty key, so all such pools
        // share one lookup.
        const std::string key = pool->value != nullptr ? pool->value : "";
        auto known = names_.find(key);
        // A failed or vanished read is cached as nullopt too, so that pool is not asked about
        // again for the rest of this query.
        if (known == names_.end()) known = names_.emplace(key, read(pool)).first;
        // The returned pointer stays valid while this PoolNames lives, because map nodes are never
        // erased.
        return known->second.has_value() ? known->second->c_str() : nullptr;
    }

private:
    // A pool that vanished since the machine named it has no name to show; any other
    // failure fails the query.
    std::optional<std::string> read(ManagedObjectReference* pool) {
        static const char* const namePath[] = {"name"};
        // The answer batch only lives for this call, so the name is copied into a std::string
        // before the batch is destroyed.
        qdnWebServices::ObjectBatch answer;
        const char* name =
            qdnWebServices::nameOf(qdnWebServices::readObject(node_, pool, namePath, 1, "resource pool", "poolRef", answer));
        return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    }

    DataSourceNode* node_;
    std::map<std::string, std::optional<std::string>> names_;
};

const char* const vmPaths[] = {"summary.config",          "runtime",
                               "guest",                   "config.cpuAllocation.shares",
                               "config.memoryAllocation.shares", "resourcePool"};
// The six paths here must match the names tested in the visit of query_vm_metrics_byHost; a path
// dropped from this list silently leaves its columns at their defaults.
const vmWalk::WalkSpec vmSpec = {vmPaths, 6, true, false, vmWalk::FrameWording::Datasource, true, VM_COUNTERS};

const char* const memPaths[] = {"summary.config", "summary.quickStats", "summary.runtime", "guest",
                                "config.memoryAllocation"};
// The memory group reads "summary.runtime" rather than "runtime"; poweredOnContent in the walk
// accepts either name to decide which machines get counters.
const vmWalk::WalkSpec memSpec = {memPaths, 5, false, false, vmWalk::FrameWording::Datasource, true, VM_MEM_COUNTERS};

}  // namespace

namespace qdnWebServices {

MetricRecord* query_vm_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                      QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_metrics_byHost");
    // One cache per query, so pool names are re-read on each query but only once per pool within
    // it.
    PoolNames pools(node);
    // Called once per machine the walk does not find gone, including machines whose properties
    // came back empty; such a machine still yields a row of defaults.
    MetricRecord* head = vmWalk::runMachineQuery(node, host, hostName, vmSpec, [&](Machine& vm, MetricList& list) {
        // Every text column defaults to "Unknown" and every share column to -1, so a machine whose
        // property is absent still fills each column.
        std::string powerState = "Unknown", guestFullName = "Unknown", guestState = "Unknown",
                    ipAddress = "Unknown", guestHostName = "Unknown", toolsStatus = "Unknown";
        int32_t numCpu = 0, memorySizeMB = 0, maxMemoryUsage = 0, guestOsFamily = -1;
        int32_t cpuShares = -1, memoryShares = -1;
        bool on = false;
        const char* pool = nullptr;

        vmWalk::forEachProperty(vm, [&](const char* name, void* value) {
            if (named(name, "summary.config")) {
                // readName sets vm.name only when the config carries a name; otherwise the walk's
                // "Unknown" stays.
                vmWalk::readName(value, vm);
                if (auto* config = viCast<VirtualMachineConfigSummary>(value)) {
                    numCpu = config->numCpu.value_or(0);
                    memorySizeMB = config->memorySizeMB.value_or(0);
                    if (config->guestFullName != nullptr) guestFullName = config->guestFullName;
                }
            } else if (named(name, "runtime")) {
                if (auto* runtime = viCast<VirtualMachineRuntimeInfo>(value)) {
                    if (runtime->powerState != nullptr) powerState = runtime->powerState;
                    // Only a powerState of exactly "poweredOn" counts; any other state leaves
                    // counters unread below.
                    on = vmWalk::poweredOn(value);
                    maxMemoryUsage = runtime->maxMemoryUsage.value_or(0);
                }
            } else if (named(name, "guest")) {
                if (auto* guest = viCast<GuestInfo>(value)) {
                    if (guest->guestState != nullptr) guestState = guest->guestState;
                    if (guest->toolsStatus != nullptr) toolsStatus = guest->toolsStatus;
                    if (guest->ipAddress != nullptr) ipAddress = guest->ipAddress;
                    if (guest->hostName != nullptr) guestHostName = guest->hostName;
                    if (guest->guestFamily != nullptr) guestOsFamily = mapGuestOSFamily(guest->guestFamily);
                }
            } else if (named(name, "config.cpuAllocation.shares")) {
                cpuShares = customShares(value);
            } else if (named(name, "config.memoryAllocation.shares")) {
                memoryShares = customShares(value);
            } else if (named(name, "resourcePool")) {
                if (auto* ref = viCast<ManagedObjectReference>(value)) pool = pools.of(ref);
            }
        });
        // Heartbeat and uptime are read only when the tools report exactly "toolsOk"; otherwise
        // both stay 0.
        const bool toolsOk = toolsStatus == "toolsOk";

        uint32_t uptime = 0, heartbeat = 0;
        int32_t cpuUsage = 0;
        // Counters are requested by the walk only for powered-on machines, so an off machine keeps
        // uptime, heartbeat and CPU use at 0.
        if (on) {
            vmWalk::MachineCounters counters(vm);
            if (counters.present()) {
                if (toolsOk) {
                    heartbeat = static_cast<uint32_t>(counters.value(vmCounters[0], nullptr));
                    uptime = static_cast<uint32_t>(counters.value(vmCounters[1], nullptr));
                }
                // sample() gives -1 when the machine has no samples, and the guard turns that and
                // any non-positive value into 0. A raw 2345 gives 23, because integer division
                // truncates.
                const int32_t usage = counters.sample(vmCounters[2], nullptr);
                cpuUsage = usage > 0 ? usage / 100 : 0;
            }
        }

        auto record = std::make_unique<VMMetrics>();
        record->targetServer = copyFieldText(hostName);
        record->vmName = copyFieldText(vm.name.c_str());
        record->powerState = copyFieldText(powerState.c_str());
        record->guestFullName = copyFieldText(guestFullName.c_str());
        record->guestState = copyFieldText(guestState.c_str());
        record->ipAddress = copyFieldText(ipAddress.c_str());
        record->guestHostName = copyFieldText(guestHostName.c_str());
        // A pool with no readable name, or a machine with no resourcePool property, shows "n/a".
        record->resourcePoolName = copyFieldText(pool != nullptr ? pool : "n/a");
        record->toolsStatus = copyFieldText(toolsStatus.c_str());
        record->uptime = uptime;
        record->heartbeat = heartbeat;
        record->numCpu = numCpu;
        record->memorySizeMB = memorySizeMB;
        record->maxMemoryUsage = maxMemoryUsage;
        record->guestOsFamily = guestOsFamily;
        record->cpuUsage = cpuUsage;
        record->cpuShares = cpuShares;
        record->memoryShares = memoryShares;
        // release() hands the record to the list, which the caller frees with cleanUp_VMMetrics.
        // If an earlier copy throws, the unique_ptr frees the partial record.
        list.append(record.release());
    }, outcome);
    TRC_RETURN(head);
}

MetricRecord* query_vm_mem_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_mem_metrics_byHost");
    MetricRecord* head = vmWalk::runMachineQuery(node, host, hostName, memSpec, [&](Machine& vm, MetricList& list) {
        // Unlike the Virtual_Machines query, a machine whose properties were not read gets no
        // VM_Memory row at all.
        if (vm.content == nullptr) return;
        vmWalk::GuestFacts guest;
        int32_t memorySizeMB = 0, guestMemoryUsage = 0, hostMemoryUsage = 0, memoryLimit = 0, memoryReservation = 0;
        bool on = false;

        vmWalk::forEachProperty(vm, [&](const char* name, void* value) {
            if (named(name, "summary.config")) {
                vmWalk::readName(value, vm);
                if (auto* config = viCast<VirtualMachineConfigSummary>(value))
                    memorySizeMB = config->memorySizeMB.value_or(0);
            } else if (named(name, "guest")) {
                vmWalk::readGuest(value, guest);
            } else if (named(name, "summary.quickStats")) {
                if (auto* stats = viCast<VirtualMachineQuickStats>(value)) {
                    guestMemoryUsage = stats->guestMemoryUsage.value_or(0);
                    hostMemoryUsage = stats->hostMemoryUsage.value_or(0);
                }
            } else if (named(name, "summary.runtime")) {
                on = vmWalk::poweredOn(value);
            } else if (named(name, "config.memoryAllocation")) {
                if (auto* allocation = viCast<ResourceAllocationInfo>(value)) {
                    // Reservation and limit are clamped to 32 bits; an unlimited limit of -1 stays
                    // -1.
                    memoryReservation = allocationMB(allocation->reservation);
                    memoryLimit = allocationMB(allocation->limit);
                }
            }
        });

        int32_t swapped = 0, vmmemctl = 0;
        if (on) {
            vmWalk::MachineCounters counters(vm);
            if (counters.present()) {
                // swapped and vmmemctl are fetched through value(), not sample(), so a missing
                // sample goes through sampleOrZero rather than appearing as -1.
                swapped = counters.value(vmMemCounters[0], nullptr);
                vmmemctl = counters.value(vmMemCounters[1], nullptr);
            } else if (counters.requested()) {
                TRC_DETAIL("--- no performance samples returned for VM: %s", vm.name.c_str());
            }
        }

        auto record = std::make_unique<VMMemMetrics>();
        record->targetServer = copyFieldText(hostName);
        record->vmName = copyFieldText(vm.name.c_str());
        record->memorySizeMB = memorySizeMB;
        record->memoryLimit = memoryLimit;
        record->memoryReservation = memoryReservation;
        record->hostMemoryUsage = hostMemoryUsage;
        record->guestMemoryUsage = guestMemoryUsage;
        record->swapped = swapped;
        record->vmmemctl = vmmemctl;
        record->guestHostName = copyFieldText(guest.hostName.c_str());
        record->guestOsFamily = guest.osFamily;
        list.append(record.release());
    }, outcome);
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
