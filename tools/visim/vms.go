// The virtual-machine details the library's inventory leaves out and the
// provider's virtual-machine groups show: running guest tools with the guest's
// host name, address and two disk partitions, quick statistics and a maximum
// memory use, and, on the first machine by name, custom CPU and memory shares,
// a floppy drive and a second network adapter of a later model (VMXNET3).
// Every value is fixed, so that tests can expect it; a figure another extension
// has already set (the cluster machines' use) is left as it is, and the use
// given here is the same half of the configured memory.
package main

import (
	"flag"
	"fmt"
	"sort"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// The figures every machine gets; tests and the demo read them.
const (
	vmGuestMemoryUsageMB = 12
	vmHostMemoryUsageMB  = 16
	vmMaxMemoryUsageMB   = 32
	vmCustomCPUShares    = 1500
	vmCustomMemShares    = 2560
	gib                  = int64(1) << 30
)

var vmDetails bool

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.BoolVar(&vmDetails, "vm-details", true, "give every VM guest tools, guest disks and quick stats, and the first VM custom shares and extra devices")
	})
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		if !vmDetails {
			return nil
		}
		return addMachineDetails()
	})
}

func addMachineDetails() error {
	var vms []*simulator.VirtualMachine
	for _, entity := range simulator.Map.All("VirtualMachine") {
		vm, ok := entity.(*simulator.VirtualMachine)
		if !ok {
			return fmt.Errorf("unexpected virtual machine object %T", entity)
		}
		vms = append(vms, vm)
	}
	sort.Slice(vms, func(i, j int) bool { return vms[i].Name < vms[j].Name })
	for i, vm := range vms {
		addGuest(vm, i)
		if i == 0 {
			addCustomShares(vm)
			addDevices(vm)
		}
	}
	return nil
}

func addGuest(vm *simulator.VirtualMachine, index int) {
	guest := vm.Guest
	guest.ToolsStatus = types.VirtualMachineToolsStatusToolsOk
	guest.ToolsRunningStatus = string(types.VirtualMachineToolsRunningStatusGuestToolsRunning)
	guest.GuestState = "running"
	guest.HostName = strings.ToLower(strings.ReplaceAll(vm.Name, "_", "-")) + ".guest.test"
	guest.IpAddress = fmt.Sprintf("10.0.%d.%d", index/250, index%250+1)
	guest.Disk = []types.GuestDiskInfo{
		{DiskPath: "/", Capacity: 10 * gib, FreeSpace: 3 * gib},
		{DiskPath: "/boot", Capacity: gib / 2, FreeSpace: gib / 4},
	}
	vm.Summary.Guest.ToolsStatus = guest.ToolsStatus
	vm.Summary.Guest.HostName = guest.HostName
	vm.Summary.Guest.IpAddress = guest.IpAddress

	stats := &vm.Summary.QuickStats
	if stats.GuestMemoryUsage == 0 {
		stats.GuestMemoryUsage = vmGuestMemoryUsageMB
	}
	if stats.HostMemoryUsage == 0 {
		stats.HostMemoryUsage = vmHostMemoryUsageMB
	}
	if vm.Runtime.MaxMemoryUsage == 0 {
		vm.Runtime.MaxMemoryUsage = vmMaxMemoryUsageMB
	}
	vm.Summary.Runtime.MaxMemoryUsage = vm.Runtime.MaxMemoryUsage
}

func addCustomShares(vm *simulator.VirtualMachine) {
	cpu := *vm.Config.CpuAllocation
	cpu.Shares = &types.SharesInfo{Shares: vmCustomCPUShares, Level: types.SharesLevelCustom}
	vm.Config.CpuAllocation = &cpu
	mem := *vm.Config.MemoryAllocation
	mem.Shares = &types.SharesInfo{Shares: vmCustomMemShares, Level: types.SharesLevelCustom}
	vm.Config.MemoryAllocation = &mem
}

func addDevices(vm *simulator.VirtualMachine) {
	vmxnet3 := &types.VirtualVmxnet3{}
	vmxnet3.Key = 4100
	vmxnet3.DeviceInfo = &types.Description{Label: "Network adapter 2", Summary: "VM Network"}
	vmxnet3.AddressType = string(types.VirtualEthernetCardMacTypeGenerated)
	vmxnet3.MacAddress = "00:50:56:a1:00:02"
	floppy := &types.VirtualFloppy{}
	floppy.Key = 8000
	floppy.DeviceInfo = &types.Description{Label: "Floppy drive 1", Summary: "Remote"}
	floppy.Connectable = &types.VirtualDeviceConnectInfo{StartConnected: false, Connected: false}
	vm.Config.Hardware.Device = append(vm.Config.Hardware.Device, vmxnet3, floppy)
}
