// Machines dealt out over a cluster's pools and hosts, for the model of a large site.
//
// The library puts all of a cluster's machines into its root pool, on hosts it picks at
// random, and leaves the child pools (-pool, -pool-tree) empty. With -spread-vms each
// cluster's machines, in name order, are dealt out evenly instead: the pools of its tree
// (the root first, then the others in pre-order) take consecutive equal shares, and the
// hosts take the machines in turn, so that every pool has machines on every host and a
// host's count is the same on every run. This file sorts after pools.go, so a -pool-tree
// already stands when the machines are dealt.
package main

import (
	"flag"
	"fmt"
	"sort"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

var spreadVMs bool

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.BoolVar(&spreadVMs, "spread-vms", false,
			"deal every cluster's VMs evenly over the pools of its tree and over its hosts, in name order (vc only)")
	})
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		if !spreadVMs || o.model != "vc" {
			return nil
		}
		return spreadClusterMachines()
	})
}

func spreadClusterMachines() error {
	for _, entity := range simulator.Map.All("ClusterComputeResource") {
		cluster, ok := entity.(*simulator.ClusterComputeResource)
		if !ok || cluster.ResourcePool == nil || len(cluster.Host) == 0 {
			continue
		}
		if err := spreadMachines(poolsInPreOrder(*cluster.ResourcePool), cluster.Host); err != nil {
			return fmt.Errorf("machines of %s: %v", cluster.Name, err)
		}
	}
	return nil
}

// The pool and every plain resource pool below it, each before its children. A virtual
// app is not a plain pool; its machines stay where they are.
func poolsInPreOrder(top types.ManagedObjectReference) []*simulator.ResourcePool {
	pool, ok := simulator.Map.Get(top).(*simulator.ResourcePool)
	if !ok {
		return nil
	}
	pools := []*simulator.ResourcePool{pool}
	for _, child := range pool.ResourcePool.ResourcePool {
		pools = append(pools, poolsInPreOrder(child)...)
	}
	return pools
}

func spreadMachines(pools []*simulator.ResourcePool, hostRefs []types.ManagedObjectReference) error {
	var vms []*simulator.VirtualMachine
	moved := map[types.ManagedObjectReference]bool{}
	for _, pool := range pools {
		for _, ref := range pool.Vm {
			vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
			if !ok {
				return fmt.Errorf("no virtual machine %s", ref.Value)
			}
			vms = append(vms, vm)
			moved[ref] = true
		}
		pool.Vm = nil
	}
	if len(vms) == 0 {
		return nil
	}
	sort.Slice(vms, func(i, j int) bool { return vms[i].Name < vms[j].Name })

	hosts := make([]*simulator.HostSystem, len(hostRefs))
	for i, ref := range hostRefs {
		host, ok := simulator.Map.Get(ref).(*simulator.HostSystem)
		if !ok {
			return fmt.Errorf("no host %s", ref.Value)
		}
		kept := host.Vm[:0]
		for _, vm := range host.Vm {
			if !moved[vm] {
				kept = append(kept, vm)
			}
		}
		host.Vm = kept
		hosts[i] = host
	}

	for i, vm := range vms {
		pool := pools[i*len(pools)/len(vms)]
		host := hosts[i%len(hosts)]
		poolRef, hostRef := pool.Self, host.Self
		pool.Vm = append(pool.Vm, vm.Self)
		host.Vm = append(host.Vm, vm.Self)
		vm.ResourcePool = &poolRef
		vm.Runtime.Host = &hostRef
		vm.Summary.Runtime.Host = &hostRef
	}
	return nil
}
