// Resource-pool trees with known values, for the tests of the pool groups.
//
// With -pool-tree, every cluster's root pool gets the same tree of child pools,
//
//	Resources -> Prod -> (Prod-Web, Prod-DB)
//	Resources -> Test
//
// children in that order, and every pool of the tree (the root too) gets fixed
// allocation settings and runtime usage of its own. The library's pools all share
// one summary object with its template's values, so each pool here gets a summary
// of its own: a test can then tell the pools apart and check the figures as the
// provider shows them.
package main

import (
	"flag"
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

var poolTree bool

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.BoolVar(&poolTree, "pool-tree", false,
			"give every cluster's root pool a fixed tree of child pools with fixed values (vc only)")
	})
	modelHooks = append(modelHooks, addPoolTrees)
}

// The values of one pool of the tree.
type poolValues struct {
	name     string
	parent   string // "" for the root pool, which keeps its own name
	cpu      types.ResourceAllocationInfo
	memory   types.ResourceAllocationInfo
	cpuUsage types.ResourcePoolResourceUsage
	memUsage types.ResourcePoolResourceUsage // bytes
	status   types.ManagedEntityStatus
}

const mib = int64(1048576)

func shares(level types.SharesLevel, value int32) *types.SharesInfo {
	return &types.SharesInfo{Level: level, Shares: value}
}

// The tree in creation order: parents before children, siblings in order.
var poolTreeValues = []poolValues{
	{
		name: "Resources",
		cpu: types.ResourceAllocationInfo{Reservation: types.NewInt64(8000), ExpandableReservation: types.NewBool(true),
			Limit: types.NewInt64(-1), Shares: shares(types.SharesLevelNormal, 4000)},
		memory: types.ResourceAllocationInfo{Reservation: types.NewInt64(4096), ExpandableReservation: types.NewBool(true),
			Limit: types.NewInt64(-1), Shares: shares(types.SharesLevelNormal, 163840)},
		cpuUsage: types.ResourcePoolResourceUsage{MaxUsage: 12000, OverallUsage: 3000, ReservationUsed: 2000,
			ReservationUsedForVm: 1000, UnreservedForPool: 6000, UnreservedForVm: 6000},
		memUsage: types.ResourcePoolResourceUsage{MaxUsage: 8192 * mib, OverallUsage: 3072*mib + 1, ReservationUsed: 1024 * mib,
			ReservationUsedForVm: 512 * mib, UnreservedForPool: mib - 1, UnreservedForVm: 7168 * mib},
		status: types.ManagedEntityStatusGreen,
	},
	{
		name: "Prod", parent: "Resources",
		cpu: types.ResourceAllocationInfo{Reservation: types.NewInt64(4000), ExpandableReservation: types.NewBool(false),
			Limit: types.NewInt64(6000), Shares: shares("Custom", 5000)},
		memory: types.ResourceAllocationInfo{Reservation: types.NewInt64(2048), ExpandableReservation: types.NewBool(false),
			Limit: types.NewInt64(4096), Shares: shares("Custom", 5000)},
		cpuUsage: types.ResourcePoolResourceUsage{MaxUsage: 6000, OverallUsage: 1500, ReservationUsed: 1000,
			ReservationUsedForVm: 500, UnreservedForPool: 3000, UnreservedForVm: 3000},
		memUsage: types.ResourcePoolResourceUsage{MaxUsage: 4096 * mib, OverallUsage: 1536 * mib, ReservationUsed: 512 * mib,
			ReservationUsedForVm: 256 * mib, UnreservedForPool: 1536 * mib, UnreservedForVm: 1536 * mib},
		status: types.ManagedEntityStatusYellow,
	},
	{
		// No memory shares and no expandable flag: the defaults show.
		name: "Prod-Web", parent: "Prod",
		cpu:      types.ResourceAllocationInfo{Reservation: types.NewInt64(1000), Limit: types.NewInt64(-1), Shares: shares(types.SharesLevelHigh, 8000)},
		memory:   types.ResourceAllocationInfo{Reservation: types.NewInt64(512), Limit: types.NewInt64(-1)},
		cpuUsage: types.ResourcePoolResourceUsage{MaxUsage: 6000, OverallUsage: 700},
		memUsage: types.ResourcePoolResourceUsage{MaxUsage: 4096 * mib, OverallUsage: 700 * mib},
		status:   types.ManagedEntityStatusGreen,
	},
	{
		// A CPU figure beyond 32 bits.
		name: "Prod-DB", parent: "Prod",
		cpu:      types.ResourceAllocationInfo{Reservation: types.NewInt64(2000), Limit: types.NewInt64(-1), Shares: shares(types.SharesLevelLow, 2000)},
		memory:   types.ResourceAllocationInfo{Reservation: types.NewInt64(1024), Limit: types.NewInt64(-1), Shares: shares(types.SharesLevelLow, 40960)},
		cpuUsage: types.ResourcePoolResourceUsage{MaxUsage: 6000, OverallUsage: 1<<32 + 100},
		memUsage: types.ResourcePoolResourceUsage{MaxUsage: 4096 * mib, OverallUsage: 800 * mib},
		status:   types.ManagedEntityStatusGreen,
	},
	{
		// A custom level in capitals.
		name: "Test", parent: "Resources",
		cpu:      types.ResourceAllocationInfo{Reservation: types.NewInt64(0), Limit: types.NewInt64(500), Shares: shares("CUSTOM", 1000)},
		memory:   types.ResourceAllocationInfo{Reservation: types.NewInt64(0), Limit: types.NewInt64(256), Shares: shares("CUSTOM", 1000)},
		cpuUsage: types.ResourcePoolResourceUsage{MaxUsage: 500, OverallUsage: 50},
		memUsage: types.ResourcePoolResourceUsage{MaxUsage: 256 * mib, OverallUsage: 32 * mib},
		status:   types.ManagedEntityStatusRed,
	},
}

func addPoolTrees(o *options, model *simulator.Model) error {
	if !poolTree || o.model != "vc" {
		return nil
	}
	for _, entity := range simulator.Map.All("ClusterComputeResource") {
		cluster, ok := entity.(*simulator.ClusterComputeResource)
		if !ok || cluster.ResourcePool == nil {
			continue
		}
		if err := addPoolTree(*cluster.ResourcePool); err != nil {
			return fmt.Errorf("pool tree of %s: %v", cluster.Name, err)
		}
	}
	return nil
}

func addPoolTree(root types.ManagedObjectReference) error {
	pools := map[string]types.ManagedObjectReference{}
	for _, values := range poolTreeValues {
		ref := root
		if values.parent != "" {
			parent, ok := simulator.Map.Get(pools[values.parent]).(*simulator.ResourcePool)
			if !ok {
				return fmt.Errorf("no pool %s", values.parent)
			}
			body, ok := parent.CreateResourcePool(&types.CreateResourcePool{
				This: parent.Self, Name: values.name, Spec: types.DefaultResourceConfigSpec(),
			}).(*methods.CreateResourcePoolBody)
			if !ok || body.Fault_ != nil || body.Res == nil {
				return fmt.Errorf("creating %s failed", values.name)
			}
			ref = body.Res.Returnval
		}
		pool, ok := simulator.Map.Get(ref).(*simulator.ResourcePool)
		if !ok {
			return fmt.Errorf("no pool %s", ref.Value)
		}
		pools[values.name] = ref
		setPoolValues(pool, values)
	}
	return nil
}

func setPoolValues(pool *simulator.ResourcePool, v poolValues) {
	config := types.ResourceConfigSpec{Entity: &pool.Self, CpuAllocation: v.cpu, MemoryAllocation: v.memory}
	runtime := types.ResourcePoolRuntimeInfo{Memory: v.memUsage, Cpu: v.cpuUsage, OverallStatus: v.status}
	pool.Config = config
	pool.Runtime = runtime
	pool.OverallStatus = v.status
	pool.Summary = &types.ResourcePoolSummary{Name: pool.Name, Config: config, Runtime: runtime}
}
