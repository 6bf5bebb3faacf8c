package main

// Events as a server keeps them. The library's event manager never fills its
// "latestEvent", and its event history collector ignores the time filter and
// hands out "latestPage" in the order of its internal ring. The property
// collector is wrapped so that reads of those two properties answer as a
// server does: "latestEvent" is the event with the highest key, "latestPage"
// the collector's events that pass its time filter, newest first. Every other
// read goes to the library unchanged.

import (
	"fmt"
	"sort"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// As many events as the library's event manager keeps.
const eventsKept = 1000

func init() {
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		return wrapPropertyCollector(model)
	})
}

// eventPropertyCollector embeds the library's collector by value: every session
// gets a fresh zero copy of the type that the registry holds.
type eventPropertyCollector struct {
	simulator.PropertyCollector
}

func wrapPropertyCollector(model *simulator.Model) error {
	ref := model.ServiceContent.PropertyCollector
	if _, ok := simulator.Map.Get(ref).(*simulator.PropertyCollector); !ok {
		return fmt.Errorf("the property collector %v is not the library's own; events cannot wrap it", ref)
	}
	pc := &eventPropertyCollector{}
	pc.Self = ref
	simulator.Map.Put(pc)
	return nil
}

func (pc *eventPropertyCollector) RetrieveProperties(ctx *simulator.Context, req *types.RetrieveProperties) soap.HasFault {
	if obj, path, ok := singleRead(req); ok && ctx.Session != nil {
		switch {
		case obj.Type == "EventManager" && path == "latestEvent":
			return propertyAnswer(obj, path, latestEvent(ctx))
		case obj.Type == "EventHistoryCollector" && path == "latestPage":
			if collector, ok := ctx.Session.Get(obj).(*simulator.EventHistoryCollector); ok {
				return propertyAnswer(obj, path, latestPage(ctx, collector))
			}
		}
	}
	return pc.PropertyCollector.RetrieveProperties(ctx, req)
}

// singleRead tells a read of one path of one object, the form the provider's
// event queries use.
func singleRead(req *types.RetrieveProperties) (types.ManagedObjectReference, string, bool) {
	if len(req.SpecSet) != 1 {
		return types.ManagedObjectReference{}, "", false
	}
	spec := req.SpecSet[0]
	if len(spec.ObjectSet) != 1 || len(spec.PropSet) != 1 || len(spec.PropSet[0].PathSet) != 1 {
		return types.ManagedObjectReference{}, "", false
	}
	return spec.ObjectSet[0].Obj, spec.PropSet[0].PathSet[0], true
}

// propertyAnswer is the answer with the one property, or with none when the
// value is absent.
func propertyAnswer(obj types.ManagedObjectReference, path string, val types.AnyType) soap.HasFault {
	content := types.ObjectContent{Obj: obj}
	if val != nil {
		content.PropSet = []types.DynamicProperty{{Name: path, Val: val}}
	}
	return &methods.RetrievePropertiesBody{
		Res: &types.RetrievePropertiesResponse{Returnval: []types.ObjectContent{content}},
	}
}

// latestEvent reads the event manager's events through a collector of its own,
// made and destroyed for the one read; nil when there is no event.
func latestEvent(ctx *simulator.Context) types.AnyType {
	em := simulator.Map.EventManager()
	var created soap.HasFault
	ctx.WithLock(em, func() {
		created = em.CreateCollectorForEvents(ctx, &types.CreateCollectorForEvents{
			This:   em.Self,
			Filter: types.EventFilterSpec{MaxCount: eventsKept},
		})
	})
	body, ok := created.(*methods.CreateCollectorForEventsBody)
	if !ok || body.Res == nil {
		return nil
	}
	ref := body.Res.Returnval
	collector, ok := ctx.Session.Get(ref).(*simulator.EventHistoryCollector)
	if !ok {
		return nil
	}
	var latest types.BaseEvent
	ctx.WithLock(collector, func() {
		for _, event := range collector.GetLatestPage() {
			if latest == nil || event.GetEvent().Key > latest.GetEvent().Key {
				latest = event
			}
		}
	})
	collector.DestroyCollector(ctx, &types.DestroyCollector{This: ref})
	if latest == nil {
		return nil
	}
	return latest
}

// latestPage is the collector's page with its time filter applied, newest first.
func latestPage(ctx *simulator.Context, collector *simulator.EventHistoryCollector) types.AnyType {
	var events []types.BaseEvent
	ctx.WithLock(collector, func() {
		events = collector.GetLatestPage()
	})
	var byTime *types.EventFilterSpecByTime
	if filter, ok := collector.Filter.(types.EventFilterSpec); ok {
		byTime = filter.Time
	}
	page := []types.BaseEvent{}
	for _, event := range events {
		created := event.GetEvent().CreatedTime
		if byTime != nil && byTime.BeginTime != nil && created.Before(*byTime.BeginTime) {
			continue
		}
		if byTime != nil && byTime.EndTime != nil && created.After(*byTime.EndTime) {
			continue
		}
		page = append(page, event)
	}
	sort.SliceStable(page, func(i, j int) bool { return page[i].GetEvent().Key > page[j].GetEvent().Key })
	if len(page) == 0 {
		return nil
	}
	return types.ArrayOfEvent{Event: page}
}
