// The VM_Network and VM_Disk queries over the fake VI transport: the device kinds (every
// network adapter model, disks, floppies, CD-ROM drives, devices shown by neither), exact
// rows, per-adapter counters, sizes that do not fit their column, and the device bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vi/groups/VmQueryFixture.h"
#include "vi/groups/VirtualDeviceGroups.h"
#include "vi/groups/VirtualMachineWalk.h"

using namespace vmtest;

namespace {

// Builds one device entry whose xsi:type is the name the walk dispatches on. The key always comes
// first and becomes the instance that the network counters are matched against.
std::string device(const std::string& type, int key, const std::string& inner) {
    return "<device xsi:type=\"" + type + "\">" + element("key", std::to_string(key)) + inner + "</device>";
}

// An empty label or summary leaves that element out entirely. Adapter 4001 has no deviceInfo, so
// its label column reads "Unknown"; disk 2001 and CD-ROM 3001 have none either, and theirs read
// "".
std::string deviceInfo(const std::string& label, const std::string& summary) {
    std::string inner;
    if (!label.empty()) inner += element("label", label);
    if (!summary.empty()) inner += element("summary", summary);
    return element("deviceInfo", inner);
}

// numCPU and memoryMB come ahead of the devices, so the device reader has to pass over sibling
// elements that are not devices.
std::string hardware(const std::string& devices) {
    return property("config.hardware", "VirtualHardware",
                    element("numCPU", "1") + element("memoryMB", "256") + devices);
}

// The connected flag drives the disk rows' "Yes"/"No" column: CD-ROM 3000 (true) gives "Yes" and
// 3001 (false) gives "No". The floppy has no connectable element at all and also gives "No".
std::string connectable(bool connected) {
    return element("connectable", element("startConnected", "true") + element("allowGuestControl", "false") +
                                      element("connected", connected ? "true" : "false"));
}

// The family becomes the last column's code, for example linuxGuest gives "1". A machine without
// this property shows "Unknown" for its host name and "-1" for the code.
std::string guestOf(const std::string& hostName, const std::string& family) {
    return guest(element("guestFamily", family) + element("hostName", hostName));
}

}  // namespace

// Columns are: machine, host, label, MAC, bytes sent, bytes received, packets sent, packets
// received, guest host name, family code. The IDE controller and the keyboard give no row. Adapter
// 4002 has no macAddress, so it shows "Unknown", and only its sent-bytes series (30) is filled in.
TEST_F(VmQueries, NetworkRowsOfEveryAdapterModel) {
    const std::string adapters =
        device("VirtualE1000", 4000, deviceInfo("Network adapter 1", "VM Network") +
                                         element("macAddress", "00:50:56:00:00:01")) +
        device("VirtualPCNet32", 4001, element("macAddress", "00:50:56:00:00:02")) +
        device("VirtualIDEController", 200, element("busNumber", "0")) +
        device("VirtualVmxnet3", 4002, deviceInfo("Network adapter 3", "") +
                                           element("addressType", "generated")) +
        device("VirtualE1000e", 4003, deviceInfo("Network adapter 4", "") + element("macAddress", "00:50:56:00:00:04")) +
        device("VirtualSriovEthernetCard", 4004, deviceInfo("Network adapter 5", "")) +
        device("VirtualKeyboard", 600, "");
    // The first property answer is the host's machine list; the second holds both machines'
    // properties in one batched reply.
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2"}));
    // vm-2 is powered off: label and address, counters 0, no counter requests.
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 1, 256) + runtime("runtime", "poweredOn") +
                                             guestOf("web01.lan", "linuxGuest") + hardware(adapters)),
                        vmObject("vm-2", configSummary("db01", 1, 256) + runtime("runtime", "poweredOff") +
                                             hardware(device("VirtualVmxnet2", 4000,
                                                             deviceInfo("nic", "") + element("macAddress", "m2"))))}));
    // Each series is matched to an adapter through its instance, which is the device key as text.
    // The aggregate series with an empty instance (999) matches no adapter and shows in no row.
    // Adapter 4003 has no series, so it shows zeros.
    const std::vector<Series> series = {
        {NET_TRANSMITTED, "4000", 10}, {NET_RECEIVED, "4000", 11}, {NET_PACKETS_TX, "4000", 12},
        {NET_PACKETS_RX, "4000", 13},  {NET_TRANSMITTED, "4001", 20}, {NET_RECEIVED, "4001", 21},
        {NET_PACKETS_TX, "4001", 22},  {NET_PACKETS_RX, "4001", 23}, {NET_TRANSMITTED, "4002", 30},
        {NET_TRANSMITTED, "", 999},
    };
    script.always("QueryPerfProviderSummary", providerSummary(60));
    script.always("QueryPerf", samples(series));

    vitest::TraceCapture trace(TRC1_DETAIL);
    EXPECT_EQ(
        rowsOf(qdnWebServices::query_vm_net_metrics_byHost(&node, &host, HOST_NAME), 10, cleanUp_VMNetMetrics),
        (Rows{{"web01", HOST_NAME, "Network adapter 1", "00:50:56:00:00:01", "10", "11", "12", "13", "web01.lan", "1"},
              {"web01", HOST_NAME, "Unknown", "00:50:56:00:00:02", "20", "21", "22", "23", "web01.lan", "1"},
              {"web01", HOST_NAME, "Network adapter 3", "Unknown", "30", "0", "0", "0", "web01.lan", "1"},
              {"web01", HOST_NAME, "Network adapter 4", "00:50:56:00:00:04", "0", "0", "0", "0", "web01.lan", "1"},
              {"web01", HOST_NAME, "Network adapter 5", "Unknown", "0", "0", "0", "0", "web01.lan", "1"},
              {"db01", HOST_NAME, "nic", "m2", "0", "0", "0", "0", "Unknown", "-1"}}));
    // The adapters share their machine's one answer.
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 1);
    // Only the powered-on vm-1 is sampled, and all five of its adapters are served from this one
    // samples call.
    EXPECT_EQ(script.count("QueryPerf"), 1);
    // Known adapter models are traced by name, while devices the query does not show are traced
    // with their type.
    EXPECT_EQ(trace.count("---- found a VirtualE1000 device"), 1);
    EXPECT_EQ(trace.count("---- found a VirtualVmxnet3 device"), 1);
    EXPECT_EQ(trace.count("---- found a device of type: VirtualIDEController"), 1);
    EXPECT_EQ(trace.count("---- found a device of type: VirtualKeyboard"), 1);
    EXPECT_EQ(trace.count("finished processing 2 VMs on server: esx01.example.com"), 1);
}

// Columns are: machine, host, label, access, size in MB, removability, connected, guest host name,
// family code, shares. 1048575 KB divided by 1024 is 1023.999, which is truncated to 1023. Shares
// at level "high" show -1, while "custom" shows its number, 1500. CD-ROM and floppy labels join
// the label and summary with " : ", but disk labels do not.
TEST_F(VmQueries, DiskRows) {
    const std::string drives =
        device("VirtualLsiLogicController", 1000, element("busNumber", "0")) +
        device("VirtualDisk", 2000, deviceInfo("Hard disk 1", "10,485,760 KB") + element("capacityInKB", "1048575") +
                                        element("shares", element("shares", "1000") + element("level", "high"))) +
        device("VirtualDisk", 2001, element("capacityInKB", "2097152") +
                                        element("shares", element("shares", "1500") + element("level", "custom"))) +
        device("VirtualCdrom", 3000, deviceInfo("CD/DVD drive 1", "Remote device") + connectable(true)) +
        device("VirtualFloppy", 8000, deviceInfo("Floppy drive 1", "")) +
        device("VirtualCdrom", 3001, connectable(false)) +
        // 2^31 MB and more do not fit the column: its largest value, not the low bits.
        device("VirtualDisk", 2002, deviceInfo("Hard disk 3", "") + element("capacityInKB", "2251799813685248"));
    // vm-2 has no config.hardware at all, so it has no devices to walk.
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2"}));
    // vm-2 has no device list: no rows.
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 1, 256) + guestOf("web01.lan", "windowsGuest") +
                                             hardware(drives)),
                        vmObject("vm-2", configSummary("db01", 1, 256))}));
    vitest::TraceCapture trace(TRC1_DETAIL);
    EXPECT_EQ(
        rowsOf(qdnWebServices::query_vm_disk_metrics_byHost(&node, &host, HOST_NAME), 10, cleanUp_VMDiskMetrics),
        (Rows{{"web01", HOST_NAME, "Hard disk 1", "Read/Write", "1023", "non-removable", "Yes", "web01.lan", "0", "-1"},
              {"web01", HOST_NAME, "", "Read/Write", "2048", "non-removable", "Yes", "web01.lan", "0", "1500"},
              {"web01", HOST_NAME, "CD/DVD drive 1 : Remote device", "Read/Write", "0", "removable", "Yes",
               "web01.lan", "0", "-1"},
              {"web01", HOST_NAME, "Floppy drive 1 : ", "Read/Write", "0", "removable", "No", "web01.lan", "0", "-1"},
              {"web01", HOST_NAME, "", "Read/Write", "0", "removable", "No", "web01.lan", "0", "-1"},
              {"web01", HOST_NAME, "Hard disk 3", "Read/Write", "2147483647", "non-removable", "Yes", "web01.lan", "0",
               "-1"}}));
    // The controller, three disks, two CD-ROMs and one floppy are seven devices. Only the
    // controller gives no row.
    EXPECT_EQ(trace.count("---- found a virtual disk"), 3);
    EXPECT_EQ(trace.count("---- found a virtual cdrom"), 2);
    EXPECT_EQ(trace.count("---- found a virtual floppy"), 1);
    EXPECT_EQ(trace.count("---- found a virtual device of type: VirtualLsiLogicController"), 1);
    EXPECT_EQ(trace.count("--- found 7 virtual devices"), 1);
    // No provider summary request is made for this disk query.
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 0);
}

// One device more than MAX_DEVICES; each bare CD-ROM would give a row, so the row count shows
// exactly where the read stops. The expected trace carries the counts 10001 and 10000.
TEST_F(VmQueries, DeviceListIsBounded) {
    std::string drives;
    for (int i = 0; i < vmWalk::MAX_DEVICES + 1; i++) drives += device("VirtualCdrom", 3000 + i, "");
    script.on("RetrieveProperties", machineList({"vm-1"}));
    script.on("RetrieveProperties", machine("vm-1", configSummary("big", 1, 256) + hardware(drives)));
    // The bound is reported at error level, so an error-level capture is enough to catch it.
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(
        rowsOf(qdnWebServices::query_vm_disk_metrics_byHost(&node, &host, HOST_NAME), 10, cleanUp_VMDiskMetrics).size(),
        static_cast<size_t>(vmWalk::MAX_DEVICES));
    EXPECT_EQ(trace.count("vm big lists 10001 devices; only the first 10000 are read"), 1) << trace.all();
}
