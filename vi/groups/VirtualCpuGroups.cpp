// The VM_CPU and VM_Partition records and their queries. Every share is worked out in 64
// bits and every size is held to its 32-bit column, so that large counters and disks show
// their true figures (or the column's largest) rather than wrapped ones.
#include "vi/groups/VirtualCpuGroups.h"

#include <cstring>
#include <memory>
#include <string>

#include "provider/DataSourceNode.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/VirtualMachineWalk.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<VMCpuMetrics> VMCpuMetrics::columns[13] = {
    RecordColumn<VMCpuMetrics>::textOf(&VMCpuMetrics::vmName),
    RecordColumn<VMCpuMetrics>::textOf(&VMCpuMetrics::targetServer),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::vcpuIndex),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::wait),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::used),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::ready),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::system),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::guestPercent),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::readyPercent),
    RecordColumn<VMCpuMetrics>::textOf(&VMCpuMetrics::vcpuId),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::guest),
    RecordColumn<VMCpuMetrics>::textOf(&VMCpuMetrics::guestHostName),
    RecordColumn<VMCpuMetrics>::intOf(&VMCpuMetrics::guestOsFamily),
};

// Ten entries, matching the declared size. Both the destructor and toArray walk this table, so
// adding or dropping an entry changes the row and also which texts are freed.
const RecordColumn<VMPartitionMetrics> VMPartitionMetrics::columns[10] = {
    RecordColumn<VMPartitionMetrics>::textOf(&VMPartitionMetrics::vmName),
    RecordColumn<VMPartitionMetrics>::textOf(&VMPartitionMetrics::targetServer),
    RecordColumn<VMPartitionMetrics>::textOf(&VMPartitionMetrics::diskPath),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::capacityMB),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::freeSpaceMB),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::usedMB),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::usedPercent),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::freePercent),
    RecordColumn<VMPartitionMetrics>::textOf(&VMPartitionMetrics::guestHostName),
    RecordColumn<VMPartitionMetrics>::intOf(&VMPartitionMetrics::guestOsFamily),
};

// Frees the owned text fields by walking the same column table that builds the row.
VMCpuMetrics::~VMCpuMetrics() { serverGroups::freeRecordTexts(*this, columns); }
// Builds the row in column-table order: vmName first, guestOsFamily last.
char** VMCpuMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

VMPartitionMetrics::~VMPartitionMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** VMPartitionMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Both wrappers free the whole list that starts at first.
void cleanUp_VMCpuMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_VMPartitionMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

namespace vmCpu {

// Example: ready 6000, used 1000, system 100, wait 700, sampleCount 15, refreshRate 20. guest is
// 900, the guest share is taken of 1900, the period is 300000 ms, and readyPercent is
// 6000*100/300000 + 0.5 = 2.5, which truncates to 2.
CpuFigures cpuFigures(int32_t ready, int32_t used, int32_t system, int32_t wait, int sampleCount, int refreshRate) {
    // -1 marks a sample that was not read. Any one missing leaves guest and both shares at 0.
    const bool complete = ready != -1 && used != -1 && system != -1 && wait != -1;
    CpuFigures f{serverGroups::sampleOrZero(ready), serverGroups::sampleOrZero(used),
                 serverGroups::sampleOrZero(system), serverGroups::sampleOrZero(wait), 0, 0, 0};
    // When system exceeds used, guest would be negative, so the raw figures go back with the
    // derived ones still 0.
    if (!complete || f.system > f.used) return f;
    f.guest = f.used - f.system;
    // The three int32 values are summed in 64 bits so that counters near INT32_MAX cannot wrap.
    const int64_t total = static_cast<int64_t>(f.used) + f.ready + f.wait;
    f.guestPercent = vmWalk::percentOf64(f.guest, total);
    // The product is taken in 64 bits because sampleCount x refreshRate x 1000 can pass the int
    // range.
    const int64_t periodMs = static_cast<int64_t>(sampleCount) * refreshRate * 1000;
    // A zero or negative period, such as refreshRate 0, leaves readyPercent at 0 instead of
    // dividing by it.
    if (periodMs > 0) {
        // The + 0.5 makes the truncating cast round to the nearest whole percent.
        const double share = f.ready * 100.0 / static_cast<double>(periodMs) + 0.5;
        // Shares past the int32 range show INT32_MAX rather than an undefined cast.
        f.readyPercent = share < 2147483647.0 ? static_cast<int32_t>(share) : INT32_MAX;
    }
    return f;
}

}  // namespace vmCpu

// ---- queries ----

namespace {

using vmWalk::Machine;

// Exact, case-sensitive match. Both pointers must be non-null.
bool named(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

// These are the properties fetched per machine. The count 3 in the spec must equal this array's
// length.
const char* const cpuPaths[] = {"summary.config", "runtime", "guest"};
// Unlike the partition spec, this one also passes VM_CPU_COUNTERS, which the machine's counters
// are read through.
const vmWalk::WalkSpec cpuSpec = {cpuPaths, 3, false, true, vmWalk::FrameWording::DataSource, false, VM_CPU_COUNTERS};

const char* const partitionPaths[] = {"summary.config", "guest", "guest.disk"};
// Here guest.disk supplies the partition list, and the spec carries no counter entry.
const vmWalk::WalkSpec partitionSpec = {partitionPaths, 3, false, true, vmWalk::FrameWording::Datasource, true};

// 2^20: capacity and free space arrive in bytes and are shown in MB.
const int64_t BYTES_PER_MB = 1048576;

// Fills only the identity fields; every figure stays 0 until the caller sets it. Example: machine
// "web01", index 2 gives vcpuId "web01:2". Each text is a fresh copy owned by the record.
VMCpuMetrics* cpuRecord(const Machine& vm, const char* hostName, const vmWalk::GuestFacts& guest, int32_t index) {
    auto* record = new VMCpuMetrics();
    record->targetServer = copyFieldText(hostName);
    record->vmName = copyFieldText(vm.name.c_str());
    record->vcpuIndex = index;
    record->vcpuId = copyFieldText((vm.name + ":" + std::to_string(index)).c_str());
    record->guestHostName = copyFieldText(guest.hostName.c_str());
    record->guestOsFamily = guest.osFamily;
    return record;
}

// How many virtual CPUs are read: the configured count, up to the bound.
int cpusToRead(int32_t numCpu, const std::string& vmName) {
    // A count above the bound is logged and cut to the bound.
    TRC_ENTER("vmCpu::cpusToRead");
    if (numCpu > vmWalk::MAX_VIRTUAL_CPUS) {
        TRC_ERROR("vm %s reports %d virtual CPUs; only the first %d are read", vmName.c_str(), numCpu,
                  vmWalk::MAX_VIRTUAL_CPUS);
        TRC_RETURN(vmWalk::MAX_VIRTUAL_CPUS);
    }
    // A missing or non-positive numCpu gives 0, so no counter rows are made and the caller adds
    // its placeholder row.
    TRC_RETURN(numCpu > 0 ? numCpu : 0);
}

}  // namespace

namespace qdnWebServices {

// runMachineQuery calls the lambda once per machine with the list being built, and returns that
// list's head. Free it with cleanUp_VMCpuMetrics.
MetricRecord* query_vm_cpu_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_cpu_metrics_byHost");
    MetricRecord* head = vmWalk::runMachineQuery(node, host, hostName, cpuSpec, [&](Machine& vm, MetricList& list) {
        // A machine without content yields no row at all, not even the placeholder.
        if (vm.content == nullptr) return;
        vmWalk::GuestFacts guest;
        int32_t numCpu = 0;
        bool on = false;
        vmWalk::forEachProperty(vm, [&](const char* name, void* value) {
            if (named(name, "summary.config")) {
                vmWalk::readName(value, vm);
                // numCpu is optional; when absent it reads as 0.
                if (auto* config = viCast<VirtualMachineConfigSummary>(value)) numCpu = config->numCpu.value_or(0);
            } else if (named(name, "guest")) {
                vmWalk::readGuest(value, guest);
            } else if (named(name, "runtime")) {
                on = vmWalk::poweredOn(value);
            }
        });

        // Counts the rows made for this machine, so the placeholder below is added only when none
        // were.
        int made = 0;
        if (on) {
            // Counters are looked at only for powered-on machines.
            vmWalk::MachineCounters counters(vm);
            if (counters.present()) {
                const int cpus = cpusToRead(numCpu, vm.name);
                // The instance id is the CPU index in decimal ("0", "1", ...), which picks that
                // virtual CPU's series.
                for (int i = 0; i < cpus; i++) {
                    const std::string instance = std::to_string(i);
                    const char* id = instance.c_str();
                    // Samples are passed in the order ready, used, system, wait, so vmCpuCounters
                    // must list its counters in that order.
                    const vmCpu::CpuFigures f = vmCpu::cpuFigures(
                        counters.sample(vmCpuCounters[0], id), counters.sample(vmCpuCounters[1], id),
                        counters.sample(vmCpuCounters[2], id), counters.sample(vmCpuCounters[3], id),
                        counters.rule().sampleCount, counters.rule().refreshRate);
                    VMCpuMetrics* record = cpuRecord(vm, hostName, guest, i);
                    record->ready = f.ready;
                    record->used = f.used;
                    record->system = f.system;
                    record->wait = f.wait;
                    record->guest = f.guest;
                    record->guestPercent = f.guestPercent;
                    record->readyPercent = f.readyPercent;
                    list.append(record);
                    made++;
                }
            }
        }
        // A powered-off machine, one without counters, or one whose CPU count reads as 0 still
        // shows one row: index 0, all figures 0.
        if (made == 0) list.append(cpuRecord(vm, hostName, guest, 0));
    }, outcome);
    TRC_RETURN(head);
}

// Same walk as the CPU query, but here a machine shows rows only for the partitions its guest
// reports.
MetricRecord* query_vm_partition_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host,
                                                const char* hostName, QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_partition_metrics_byHost");
    MetricRecord* head =
        vmWalk::runMachineQuery(node, host, hostName, partitionSpec, [&](Machine& vm, MetricList& list) {
            vmWalk::GuestFacts guest;
            ArrayOfGuestDiskInfo* disks = nullptr;  // borrowed from the machine's properties
            vmWalk::forEachProperty(vm, [&](const char* name, void* value) {
                if (named(name, "summary.config"))
                    vmWalk::readName(value, vm);
                else if (named(name, "guest"))
                    vmWalk::readGuest(value, guest);
                else if (named(name, "guest.disk"))
                    disks = viCast<ArrayOfGuestDiskInfo>(value);
            });
            // With no guest.disk property the machine gets no rows and no placeholder.
            if (disks == nullptr) return;
            TRC_DETAIL("--- vm has %d partitions", disks->size());
            for (GuestDiskInfo* disk : *disks) {
                if (disk == nullptr) continue;
                // Held in a unique_ptr until appended, so the record is freed if anything before
                // the append throws.
                auto record = std::make_unique<VMPartitionMetrics>();
                // Worked out on the whole figures; only what is shown is held to the column.
                const int64_t capacityMB = disk->capacity.value_or(0) / BYTES_PER_MB;
                const int64_t freeSpaceMB = disk->freeSpace.value_or(0) / BYTES_PER_MB;
                // A scale of 1 only holds the 64-bit MB figure to the int32 column.
                record->capacityMB = vmWalk::saturatedScale(capacityMB, 1);
                record->freeSpaceMB = vmWalk::saturatedScale(freeSpaceMB, 1);
                // Zero capacity would divide by zero, and free above capacity would give negative
                // used space; either way usedMB and both percents stay 0.
                if (capacityMB != 0 && freeSpaceMB <= capacityMB) {
                    record->usedMB = vmWalk::saturatedScale(capacityMB - freeSpaceMB, 1);
                    // The shares use the full 64-bit MB figures, so they stay right even when the
                    // shown sizes are clamped.
                    record->usedPercent = vmWalk::percentOf64(capacityMB - freeSpaceMB, capacityMB);
                    record->freePercent = vmWalk::percentOf64(freeSpaceMB, capacityMB);
                }
                record->targetServer = copyFieldText(hostName);
                record->vmName = copyFieldText(vm.name.c_str());
                // A partition without a path shows "Unknown".
                record->diskPath = copyFieldText(disk->diskPath != nullptr ? disk->diskPath : "Unknown");
                record->guestHostName = copyFieldText(guest.hostName.c_str());
                record->guestOsFamily = guest.osFamily;
                // Ownership passes to the list here.
                list.append(record.release());
            }
        }, outcome);
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
