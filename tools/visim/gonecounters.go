// A machine deleted between a client's property read and its counter call:
// with -counters-gone NAME, every counter call that names the machine of that
// name (QueryPerf, QueryPerfProviderSummary, QueryAvailablePerfMetric) fails
// as a whole with ManagedObjectNotFound naming the machine, as a real server
// answers a call about an object deleted in the meantime. Its properties are
// still served, so every collection meets the race.
package main

import (
	"flag"
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// What a real server says of an object that left the inventory.
const goneMessage = "The object has already been deleted or has not been completely created"

var (
	countersGoneName string
	countersGoneRef  *types.ManagedObjectReference
)

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.StringVar(&countersGoneName, "counters-gone", "", "answer every counter call that names the VM of this name with ManagedObjectNotFound")
	})
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		if countersGoneName == "" {
			return nil
		}
		for _, entity := range simulator.Map.All("VirtualMachine") {
			if vm, ok := entity.(*simulator.VirtualMachine); ok && vm.Name == countersGoneName {
				ref := vm.Reference()
				countersGoneRef = &ref
				return nil
			}
		}
		return fmt.Errorf("-counters-gone: no VM named %q", countersGoneName)
	})
}

// The fault of a counter call about these entities, or nil when none is the gone machine.
func countersGoneFault(entities ...types.ManagedObjectReference) *soap.Fault {
	if countersGoneRef == nil {
		return nil
	}
	for _, entity := range entities {
		if entity == *countersGoneRef {
			return simulator.Fault(goneMessage, &types.ManagedObjectNotFound{Obj: entity})
		}
	}
	return nil
}

func (p *perfInstances) QueryPerfProviderSummary(ctx *simulator.Context, req *types.QueryPerfProviderSummary) soap.HasFault {
	if fault := countersGoneFault(req.Entity); fault != nil {
		return &methods.QueryPerfProviderSummaryBody{Fault_: fault}
	}
	return p.perfManager.QueryPerfProviderSummary(ctx, req)
}

func (p *perfInstances) QueryAvailablePerfMetric(ctx *simulator.Context, req *types.QueryAvailablePerfMetric) soap.HasFault {
	if fault := countersGoneFault(req.Entity); fault != nil {
		return &methods.QueryAvailablePerfMetricBody{Fault_: fault}
	}
	return p.perfManager.QueryAvailablePerfMetric(ctx, req)
}
