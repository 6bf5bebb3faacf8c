// Servers added while the simulator runs (AddHost_Task, as a test adds a server
// back to a cluster): the library makes them without a datastore, and its
// QueryAvailablePerfMetric then indexes the missing first datastore and drops the
// connection. Such a server answers that it has no metrics, as the library does
// for an entity it cannot tell about.
package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

func (p *perfManager) QueryAvailablePerfMetric(ctx *simulator.Context, req *types.QueryAvailablePerfMetric) soap.HasFault {
	if host, ok := simulator.Map.Get(req.Entity).(*simulator.HostSystem); ok && len(host.Datastore) == 0 {
		return &methods.QueryAvailablePerfMetricBody{Req: req, Res: new(types.QueryAvailablePerfMetricResponse)}
	}
	return p.PerformanceManager.QueryAvailablePerfMetric(ctx, req)
}
