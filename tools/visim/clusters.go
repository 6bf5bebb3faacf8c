// Cluster figures as a VirtualCenter server reports them, where the simulator
// leaves them out or gives them in other units: a cluster's effective memory in
// MB (the simulator sums its hosts' bytes), its vMotion count, its HA and DRS
// switches under "configuration", and the CPU and memory maxima and use of the
// virtual machines on its hosts. The cluster groups then have known figures to
// show. The ESX model has no clusters, so nothing changes there.
package main

import (
	"flag"
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// The MHz that one virtual CPU may use at most.
const clusterVMMhzPerCPU = 1000

var clusterVmotions int

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.IntVar(&clusterVmotions, "cluster-vmotions", 3, "vMotion count that every cluster reports")
	})
	modelHooks = append(modelHooks, patchClusters)
}

func patchClusters(o *options, model *simulator.Model) error {
	if clusterVmotions < 0 {
		return fmt.Errorf("-cluster-vmotions must not be negative")
	}
	for _, entity := range simulator.Map.All("ClusterComputeResource") {
		cluster, ok := entity.(*simulator.ClusterComputeResource)
		if !ok {
			continue
		}
		if summary, ok := cluster.Summary.(*types.ClusterComputeResourceSummary); ok {
			summary.EffectiveMemory /= 1024 * 1024
			summary.NumVmotions = int32(clusterVmotions)
		}
		cluster.Configuration.DasConfig.Enabled = types.NewBool(true)
		cluster.Configuration.DrsConfig.Enabled = types.NewBool(true)
		for _, hostRef := range cluster.Host {
			host, ok := simulator.Map.Get(hostRef).(*simulator.HostSystem)
			if !ok {
				continue
			}
			for _, vmRef := range host.Vm {
				if vm, ok := simulator.Map.Get(vmRef).(*simulator.VirtualMachine); ok {
					patchClusterVM(vm)
				}
			}
		}
	}
	return nil
}

// A machine may use one clusterVMMhzPerCPU per virtual CPU and its configured
// memory; where the simulator reports no use, it uses a quarter of its CPU
// maximum and half of its memory maximum.
func patchClusterVM(vm *simulator.VirtualMachine) {
	runtime := &vm.Summary.Runtime
	if runtime.MaxCpuUsage == 0 {
		runtime.MaxCpuUsage = vm.Summary.Config.NumCpu * clusterVMMhzPerCPU
	}
	if runtime.MaxMemoryUsage == 0 {
		runtime.MaxMemoryUsage = vm.Summary.Config.MemorySizeMB
	}
	vm.Runtime.MaxCpuUsage = runtime.MaxCpuUsage
	vm.Runtime.MaxMemoryUsage = runtime.MaxMemoryUsage
	stats := &vm.Summary.QuickStats
	if stats.OverallCpuUsage == 0 {
		stats.OverallCpuUsage = runtime.MaxCpuUsage / 4
	}
	if stats.HostMemoryUsage == 0 {
		stats.HostMemoryUsage = runtime.MaxMemoryUsage / 2
	}
}
