// The VM_Network and VM_Disk records and their queries. A device's kind is told by its VI
// class: every VirtualEthernetCard, of whatever model, is a network adapter (newer servers
// report adapter models beyond the first three); disks, floppies and CD-ROM drives by their
// exact class.
#include "vi/groups/VirtualDeviceGroups.h"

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

const RecordColumn<VMNetMetrics> VMNetMetrics::columns[10] = {
    RecordColumn<VMNetMetrics>::textOf(&VMNetMetrics::vmName),
    RecordColumn<VMNetMetrics>::textOf(&VMNetMetrics::targetServer),
    RecordColumn<VMNetMetrics>::textOf(&VMNetMetrics::nicLabel),
    RecordColumn<VMNetMetrics>::textOf(&VMNetMetrics::macAddress),
    RecordColumn<VMNetMetrics>::intOf(&VMNetMetrics::transmitted),
    RecordColumn<VMNetMetrics>::intOf(&VMNetMetrics::received),
    RecordColumn<VMNetMetrics>::intOf(&VMNetMetrics::packetsTx),
    RecordColumn<VMNetMetrics>::intOf(&VMNetMetrics::packetsRx),
    RecordColumn<VMNetMetrics>::textOf(&VMNetMetrics::guestHostName),
    RecordColumn<VMNetMetrics>::intOf(&VMNetMetrics::guestOsFamily),
};

// removable and connected are text columns holding words, not flags. diskShares comes last, after
// guestOsFamily.
const RecordColumn<VMDiskMetrics> VMDiskMetrics::columns[10] = {
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::vmName),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::targetServer),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::deviceLabel),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::accessMode),
    RecordColumn<VMDiskMetrics>::intOf(&VMDiskMetrics::capacityMB),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::removable),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::connected),
    RecordColumn<VMDiskMetrics>::textOf(&VMDiskMetrics::guestHostName),
    RecordColumn<VMDiskMetrics>::intOf(&VMDiskMetrics::guestOsFamily),
    RecordColumn<VMDiskMetrics>::intOf(&VMDiskMetrics::diskShares),
};

// Frees the owned texts named in the column table.
VMNetMetrics::~VMNetMetrics() { serverGroups::freeRecordTexts(*this, columns); }
// The row follows the column table's order.
char** VMNetMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Frees the owned texts named in the column table.
VMDiskMetrics::~VMDiskMetrics() { serverGroups::freeRecordTexts(*this, columns); }
// The row follows the column table's order.
char** VMDiskMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Each frees the whole list starting at first. Null does nothing.
void cleanUp_VMNetMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_VMDiskMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

// ---- queries ----

namespace {

using vmWalk::Machine;

// Exact, case-sensitive match. Both pointers must be non-null.
bool named(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

// The machine's facts that every device row repeats, and its device list.
struct MachineDevices {
    vmWalk::GuestFacts guest;
    // Stays false when the runtime property is absent or not fetched, so no counters are read.
    bool on = false;
    VirtualHardware* hardware = nullptr;  // borrowed from the machine's properties
};

// Makes one pass over the fetched properties. readName writes into vm, so vm.name is set only once
// this returns.
MachineDevices readMachine(Machine& vm) {
    MachineDevices facts;
    vmWalk::forEachProperty(vm, [&](const char* name, void* value) {
        if (named(name, "summary.config"))
            vmWalk::readName(value, vm);
        else if (named(name, "guest"))
            vmWalk::readGuest(value, facts.guest);
        else if (named(name, "runtime"))
            facts.on = vmWalk::poweredOn(value);
        else if (named(name, "config.hardware"))
            facts.hardware = viCast<VirtualHardware>(value);
    });
    return facts;
}

// How many devices of the list are looked at: all, up to the bound.
int devicesToRead(const VirtualHardware& hardware, const char* vmName) {
    TRC_ENTER("vmDevices::devicesToRead");
    // The size of the whole device list, before the bound.
    const int count = hardware.device.size();
    // Devices past the bound are logged once and never examined.
    if (count > vmWalk::MAX_DEVICES) {
        TRC_ERROR("vm %s lists %d devices; only the first %d are read", vmName, count, vmWalk::MAX_DEVICES);
        TRC_RETURN(vmWalk::MAX_DEVICES);
    }
    TRC_RETURN(count);
}

// Matches by type ancestry, so every subclass of VirtualEthernetCard counts, whatever its model.
bool isNetworkAdapter(const VirtualDevice& device) {
    return device.typeInfo().derivesFrom(viTypeOf<VirtualEthernetCard>());
}

// The drives of VM_Disk, by their exact class.
enum class DriveKind { Disk, Floppy, Cdrom };
struct DriveClass {
    const char* className;
    DriveKind kind;
    const char* trace;
};
// Matched by exact class name, so a subclass of any of these three is not reported as a drive.
const DriveClass driveClasses[] = {
    {"VirtualDisk", DriveKind::Disk, "---- found a virtual disk"},
    {"VirtualFloppy", DriveKind::Floppy, "---- found a virtual floppy"},
    {"VirtualCdrom", DriveKind::Cdrom, "---- found a virtual cdrom"},
};

// Returns null for any class not in the table, and the caller skips that device.
const DriveClass* driveClassOf(const char* className) {
    for (const DriveClass& drive : driveClasses)
        if (strcmp(drive.className, className) == 0) return &drive;
    return nullptr;
}

// runtime is fetched for the power state that decides whether counters are read.
const char* const netPaths[] = {"summary.config", "guest", "runtime", "config.hardware"};
// Passes VM_NET_COUNTERS, which the adapter counters are read through.
const vmWalk::WalkSpec netSpec = {netPaths, 4, false, true, vmWalk::FrameWording::Datasource, true, VM_NET_COUNTERS};

const char* const diskPaths[] = {"summary.config", "guest", "config.hardware"};
// There is no runtime path, so readMachine leaves on false; the disk query does not use it.
const vmWalk::WalkSpec diskSpec = {diskPaths, 3, false, false, vmWalk::FrameWording::DatasourceUnknownFrom, true};

// Dividing a size in KB by this gives MB.
const int64_t KB_PER_MB = 1024;

}  // namespace

namespace qdnWebServices {

// Makes one row per network adapter among each machine's first devicesToRead devices.
MetricRecord* query_vm_net_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_net_metrics_byHost");
    MetricRecord* head = vmWalk::runMachineQuery(node, host, hostName, netSpec, [&](Machine& vm, MetricList& list) {
        const MachineDevices facts = readMachine(vm);
        // A machine without a hardware property gives no rows.
        if (facts.hardware == nullptr) return;
        TRC_DETAIL("--- found %d virtual devices on this vm", facts.hardware->device.size());
        const int count = devicesToRead(*facts.hardware, vm.name.c_str());
        for (int d = 0; d < count; d++) {
            VirtualDevice* device = facts.hardware->device[d];
            // Null entries in the device list are skipped but still count toward the bound.
            if (device == nullptr) continue;
            const char* className = device->getClassName();
            if (!isNetworkAdapter(*device)) {
                TRC_DETAIL("---- found a device of type: %s", className);
                continue;
            }
            TRC_DETAIL("---- found a %s device", className);
            // If the cast yields null, the MAC address falls back to "Unknown" below.
            auto* adapter = viCast<VirtualEthernetCard>(device);
            auto record = std::make_unique<VMNetMetrics>();
            if (device->deviceInfo != nullptr && device->deviceInfo->label != nullptr)
                record->nicLabel = copyFieldText(device->deviceInfo->label);
            if (adapter != nullptr && adapter->macAddress != nullptr)
                record->macAddress = copyFieldText(adapter->macAddress);
            // Adapters of machines that are off keep all four traffic figures at 0.
            if (facts.on) {
                // Each adapter picks its own series by its key.
                const std::string instance = std::to_string(device->key);
                vmWalk::MachineCounters counters(vm);
                // Counter order is transmitted, received, packetsTx, packetsRx, so vmNetCounters
                // must list them that way.
                record->transmitted = counters.value(vmNetCounters[0], instance.c_str());
                record->received = counters.value(vmNetCounters[1], instance.c_str());
                record->packetsTx = counters.value(vmNetCounters[2], instance.c_str());
                record->packetsRx = counters.value(vmNetCounters[3], instance.c_str());
            }
            // Missing labels and MAC addresses show "Unknown" rather than an empty column.
            if (record->nicLabel == nullptr) record->nicLabel = copyFieldText("Unknown");
            if (record->macAddress == nullptr) record->macAddress = copyFieldText("Unknown");
            record->targetServer = copyFieldText(hostName);
            record->vmName = copyFieldText(vm.name.c_str());
            record->guestHostName = copyFieldText(facts.guest.hostName.c_str());
            record->guestOsFamily = facts.guest.osFamily;
            list.append(record.release());
        }
    }, outcome);
    TRC_RETURN(head);
}

// Makes one row per virtual disk, floppy or CD-ROM drive among each machine's first devicesToRead
// devices.
MetricRecord* query_vm_disk_metrics_byHost(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                           QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_vm_disk_metrics_byHost");
    MetricRecord* head = vmWalk::runMachineQuery(node, host, hostName, diskSpec, [&](Machine& vm, MetricList& list) {
        const MachineDevices facts = readMachine(vm);
        if (facts.hardware == nullptr) return;
        TRC_DETAIL("--- found %d virtual devices", facts.hardware->device.size());
        const int count = devicesToRead(*facts.hardware, vm.name.c_str());
        for (int d = 0; d < count; d++) {
            VirtualDevice* device = facts.hardware->device[d];
            if (device == nullptr) continue;
            // An exact class match picks the drive kind. Other devices are logged and skipped.
            const DriveClass* drive = driveClassOf(device->getClassName());
            if (drive == nullptr) {
                TRC_DETAIL("---- found a virtual device of type: %s", device->getClassName());
                continue;
            }
            TRC_DETAIL("%s", drive->trace);
            std::string label;
            // diskShares stays -1 unless this is a disk whose shares level is "custom".
            int32_t capacityMB = 0, diskShares = -1;
            bool connected = false;
            const Description* info = device->deviceInfo;
            if (drive->kind == DriveKind::Disk) {
                // Virtual disks always show "Yes" for connected.
                connected = true;
                if (info != nullptr && info->label != nullptr) label = info->label;
                if (auto* disk = viCast<VirtualDisk>(device)) {
                    // Capacity comes in KB. Example: 20971520 KB gives 20480 MB, held to the int32
                    // column.
                    capacityMB = vmWalk::saturatedScale(disk->capacityInKB, KB_PER_MB);
                    // Only a "custom" level carries its own share count. Other levels keep -1.
                    if (disk->shares != nullptr && disk->shares->level != nullptr &&
                        strcmp(disk->shares->level, "custom") == 0)
                        diskShares = disk->shares->shares;
                }
            } else {
                // Floppies and CD-ROMs are connected only if a connectable reports it, so a
                // missing connectable shows "No".
                connected = device->connectable != nullptr && device->connectable->connected;
                // Example: label "A" and summary "B" give "A : B". A missing summary leaves "A :
                // ", and missing info leaves the label empty.
                if (info != nullptr) {
                    if (info->label != nullptr) label = info->label;
                    label += " : ";
                    if (info->summary != nullptr) label += info->summary;
                }
            }
            auto record = std::make_unique<VMDiskMetrics>();
            record->targetServer = copyFieldText(hostName);
            record->vmName = copyFieldText(vm.name.c_str());
            record->deviceLabel = copyFieldText(label.c_str());
            // Every drive shows "Read/Write". The device is not consulted.
            record->accessMode = copyFieldText("Read/Write");
            record->capacityMB = capacityMB;
            // Only disks are non-removable; floppies and CD-ROMs show "removable".
            record->removable = copyFieldText(drive->kind == DriveKind::Disk ? "non-removable" : "removable");
            record->connected = copyFieldText(connected ? "Yes" : "No");
            record->guestHostName = copyFieldText(facts.guest.hostName.c_str());
            record->guestOsFamily = facts.guest.osFamily;
            record->diskShares = diskShares;
            list.append(record.release());
        }
    }, outcome);
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
