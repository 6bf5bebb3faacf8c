// QueryPerf with the instance "*": a real server answers such a metric id with
// a series for every instance of the counter that the entity has, which lets a
// client read the samples of many machines in one call without first listing
// each machine's metrics. The library passes "*" through as if it were an
// instance of its own; this wrapper expands it into the entity's available
// instances of the counter before the library builds the series.
package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

type perfInstances struct {
	*perfManager
}

func (p *perfInstances) QueryPerf(ctx *simulator.Context, req *types.QueryPerf) soap.HasFault {
	entities := make([]types.ManagedObjectReference, 0, len(req.QuerySpec))
	for _, qs := range req.QuerySpec {
		entities = append(entities, qs.Entity)
	}
	if fault := countersGoneFault(entities...); fault != nil {
		return &methods.QueryPerfBody{Fault_: fault}
	}
	expanded := *req
	expanded.QuerySpec = make([]types.PerfQuerySpec, len(req.QuerySpec))
	for i, qs := range req.QuerySpec {
		expanded.QuerySpec[i] = qs
		var available []types.PerfMetricId
		listed := false
		ids := make([]types.PerfMetricId, 0, len(qs.MetricId))
		for _, id := range qs.MetricId {
			if id.Instance != "*" {
				ids = append(ids, id)
				continue
			}
			if !listed {
				answer := p.QueryAvailablePerfMetric(ctx, &types.QueryAvailablePerfMetric{
					This: req.This, Entity: qs.Entity, IntervalId: qs.IntervalId,
				})
				if body, ok := answer.(*methods.QueryAvailablePerfMetricBody); ok && body.Res != nil {
					available = body.Res.Returnval
				}
				listed = true
			}
			for _, a := range available {
				if a.CounterId == id.CounterId {
					ids = append(ids, a)
				}
			}
		}
		expanded.QuerySpec[i].MetricId = ids
	}
	return p.PerformanceManager.QueryPerf(ctx, &expanded)
}

func init() {
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		ref := model.ServiceContent.PerfManager
		if ref == nil {
			return nil
		}
		if pm, ok := simulator.Map.Get(*ref).(*perfManager); ok {
			simulator.Map.Put(&perfInstances{pm})
		}
		return nil
	})
}
