package main

// Events as a server keeps them. The library's event manager never fills its
// "latestEvent", and its event history collector ignores the time filter,
// hands out "latestPage" in the order of its internal ring and scrolls back
// only inside that page. The property collector is wrapped so that reads of
// those two properties answer as a server does: "latestEvent" is the event
// with the highest key, "latestPage" the collector's events that pass its time
// filter, newest first. Every other read goes to the library unchanged.
//
// Collectors scroll as a server's do, over every event that passes their
// filter: RewindCollector and ReadNextEvents read forward from the oldest (the
// filter's begin time), page by page; ReadPreviousEvents reads back from the
// latest page. The library looks a method up in the caller's session before
// the shared inventory, so each session gets, on its first property read
// (every client reads properties right after its login), a view of the event
// manager whose collectors are of that kind.
//
// The library keeps its last 1,000 events; a server keeps far more. Its ring
// size is a package variable, set here before any inventory is made.

import (
	"errors"
	"flag"
	"fmt"
	"sort"
	_ "unsafe" // for go:linkname

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// As many events as the event manager keeps, as deep as a server's history.
const eventsKept = 20000

//go:linkname libraryEventsKept github.com/vmware/govmomi/simulator.maxPageSize
var libraryEventsKept int

func init() {
	libraryEventsKept = eventsKept
}

// At most this many events a page read from a collector, whatever the client
// asks (0: as many as asked): a server may answer fewer than asked while more
// follow.
var maxPage int

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.IntVar(&maxPage, "max-page", 0, "answer at most this many events a page of ReadNextEvents and ReadPreviousEvents (0: as many as asked)")
	})
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		if maxPage < 0 {
			return errors.New("-max-page must not be negative")
		}
		return nil
	})
}

// pageLimit is the number of events a page holds at most for a valid maxCount.
func pageLimit(maxCount int32) int {
	if maxPage > 0 && maxPage < int(maxCount) {
		return maxPage
	}
	return int(maxCount)
}

// The event manager of the inventory; nil when it has none.
var eventManagerRef *types.ManagedObjectReference

func init() {
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		eventManagerRef = model.ServiceContent.EventManager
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
	if ctx.Session != nil {
		fitSession(ctx)
	}
	if obj, path, ok := singleRead(req); ok && ctx.Session != nil {
		switch {
		case obj.Type == "EventManager" && path == "latestEvent":
			return propertyAnswer(obj, path, latestEvent(ctx))
		case obj.Type == "EventHistoryCollector" && path == "latestPage":
			switch collector := ctx.Session.Get(obj).(type) {
			case *scrollingCollector:
				return propertyAnswer(obj, path, collector.latestPage(ctx))
			case *simulator.EventHistoryCollector:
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

// keptEvents is every event the event manager keeps that passes the filter's
// entity and type restrictions (not its time), read through a collector of its
// own, made and destroyed for the one read; in no particular order.
func keptEvents(ctx *simulator.Context, filter types.EventFilterSpec) []types.BaseEvent {
	em := simulator.Map.EventManager()
	filter.MaxCount = eventsKept
	var created soap.HasFault
	ctx.WithLock(em, func() {
		created = em.CreateCollectorForEvents(ctx, &types.CreateCollectorForEvents{This: em.Self, Filter: filter})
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
	var events []types.BaseEvent
	ctx.WithLock(collector, func() {
		events = collector.GetLatestPage()
	})
	collector.DestroyCollector(ctx, &types.DestroyCollector{This: ref})
	return events
}

// latestEvent is the kept event with the highest key; nil when there is none.
func latestEvent(ctx *simulator.Context) types.AnyType {
	var latest types.BaseEvent
	for _, event := range keptEvents(ctx, types.EventFilterSpec{}) {
		if latest == nil || event.GetEvent().Key > latest.GetEvent().Key {
			latest = event
		}
	}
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
	return arrayOrNil(newestFirst(inTime(collector, events)))
}

func arrayOrNil(events []types.BaseEvent) types.AnyType {
	if len(events) == 0 {
		return nil
	}
	return types.ArrayOfEvent{Event: events}
}

// inTime keeps the events that pass the collector's time filter.
func inTime(collector *simulator.EventHistoryCollector, events []types.BaseEvent) []types.BaseEvent {
	var byTime *types.EventFilterSpecByTime
	if filter, ok := collector.Filter.(types.EventFilterSpec); ok {
		byTime = filter.Time
	}
	kept := []types.BaseEvent{}
	for _, event := range events {
		created := event.GetEvent().CreatedTime
		if byTime != nil && byTime.BeginTime != nil && created.Before(*byTime.BeginTime) {
			continue
		}
		if byTime != nil && byTime.EndTime != nil && created.After(*byTime.EndTime) {
			continue
		}
		kept = append(kept, event)
	}
	return kept
}

func newestFirst(events []types.BaseEvent) []types.BaseEvent {
	sort.SliceStable(events, func(i, j int) bool { return events[i].GetEvent().Key > events[j].GetEvent().Key })
	return events
}

// fitSession gives the session its view of the event manager, once.
func fitSession(ctx *simulator.Context) {
	ref := eventManagerRef
	if ref == nil || ctx.Session.Registry.Get(*ref) != nil {
		return
	}
	if em, ok := simulator.Map.Get(*ref).(*simulator.EventManager); ok {
		ctx.Session.Registry.Put(&sessionEventManager{em})
	}
}

// sessionEventManager is one session's view of the event manager: the same
// manager (the same lock, the same events), whose collectors scroll back.
type sessionEventManager struct {
	*simulator.EventManager
}

// Get hands the property collector the managed object inside the view.
func (m *sessionEventManager) Get() mo.Reference { return m.EventManager }

func (m *sessionEventManager) CreateCollectorForEvents(ctx *simulator.Context, req *types.CreateCollectorForEvents) soap.HasFault {
	answer := m.EventManager.CreateCollectorForEvents(ctx, req)
	body, ok := answer.(*methods.CreateCollectorForEventsBody)
	if !ok || body.Res == nil {
		return answer
	}
	if collector, ok := ctx.Session.Get(body.Res.Returnval).(*simulator.EventHistoryCollector); ok {
		c := &scrollingCollector{EventHistoryCollector: collector, pageSize: pageSize(req.Filter.MaxCount)}
		// Read now, under the manager's lock that this call holds: the
		// collector's own calls hold its lock, and reading the manager then
		// would take the two in the order opposite to PostEvent's.
		c.kept = newestFirst(inTime(collector, keptEvents(ctx, req.Filter)))
		ctx.Session.Registry.Put(c)
	}
	return answer
}

// pageSize is the page size that a valid maxCount asks for.
func pageSize(maxCount int32) int {
	if maxCount <= 0 {
		return 10
	}
	return int(maxCount)
}

// scrollingCollector is a collector whose latest page and scrollable view
// come from every event the manager keeps that passes its filter. The
// library's own page is not used: growing it leaves old events in it.
type scrollingCollector struct {
	*simulator.EventHistoryCollector
	pageSize   int
	kept       []types.BaseEvent // newest first, as of the last read of the latest page
	positioned bool
	oldest     int32 // the view's position: the key of the oldest event handed out
	newest     int32 // reading forward: the key of the newest event handed out; 0 before the oldest
}

// page is the latest page of the kept events.
func (c *scrollingCollector) page() []types.BaseEvent {
	if len(c.kept) > c.pageSize {
		return c.kept[:c.pageSize]
	}
	return c.kept
}

// latestPage reads the manager's events afresh (before taking the collector's
// lock) and places the scrollable view just before the page it hands out.
func (c *scrollingCollector) latestPage(ctx *simulator.Context) types.AnyType {
	filter, _ := c.Filter.(types.EventFilterSpec)
	events := newestFirst(inTime(c.EventHistoryCollector, keptEvents(ctx, filter)))
	var page []types.BaseEvent
	ctx.WithLock(c.EventHistoryCollector, func() {
		c.kept = events
		page = append(page, c.page()...)
		c.positioned = false
	})
	return arrayOrNil(page)
}

func (c *scrollingCollector) SetCollectorPageSize(ctx *simulator.Context, req *types.SetCollectorPageSize) soap.HasFault {
	answer := c.EventHistoryCollector.SetCollectorPageSize(ctx, req)
	if body, ok := answer.(*methods.SetCollectorPageSizeBody); ok && body.Fault_ == nil {
		c.pageSize = pageSize(req.MaxCount)
		c.positioned = false
	}
	return answer
}

// ReadPreviousEvents hands out the next older events, newest first; none once
// the view is read back to its oldest event.
func (c *scrollingCollector) ReadPreviousEvents(ctx *simulator.Context, req *types.ReadPreviousEvents) soap.HasFault {
	if req.MaxCount <= 0 {
		return &methods.ReadPreviousEventsBody{Fault_: simulator.Fault("", &types.InvalidArgument{InvalidProperty: "maxCount"})}
	}
	if !c.positioned {
		page := c.page()
		if len(page) == 0 {
			return &methods.ReadPreviousEventsBody{Res: new(types.ReadPreviousEventsResponse)}
		}
		c.oldest = page[len(page)-1].GetEvent().Key
		c.positioned = true
	}
	var older []types.BaseEvent
	for _, event := range c.kept {
		if event.GetEvent().Key < c.oldest && len(older) < pageLimit(req.MaxCount) {
			older = append(older, event)
		}
	}
	if len(older) > 0 {
		c.oldest = older[len(older)-1].GetEvent().Key
	}
	return &methods.ReadPreviousEventsBody{Res: &types.ReadPreviousEventsResponse{Returnval: older}}
}

// RewindCollector places the view before the oldest event, where reading
// forward begins.
func (c *scrollingCollector) RewindCollector(ctx *simulator.Context, req *types.RewindCollector) soap.HasFault {
	c.newest = 0
	return &methods.RewindCollectorBody{Res: new(types.RewindCollectorResponse)}
}

// ReadNextEvents hands out the next newer events, oldest first; none once the
// view is read up to its newest event.
func (c *scrollingCollector) ReadNextEvents(ctx *simulator.Context, req *types.ReadNextEvents) soap.HasFault {
	if req.MaxCount <= 0 {
		return &methods.ReadNextEventsBody{Fault_: simulator.Fault("", &types.InvalidArgument{InvalidProperty: "maxCount"})}
	}
	var newer []types.BaseEvent
	for i := len(c.kept) - 1; i >= 0 && len(newer) < pageLimit(req.MaxCount); i-- {
		if event := c.kept[i]; event.GetEvent().Key > c.newest {
			newer = append(newer, event)
		}
	}
	if len(newer) > 0 {
		c.newest = newer[len(newer)-1].GetEvent().Key
	}
	return &methods.ReadNextEventsBody{Res: &types.ReadNextEventsResponse{Returnval: newer}}
}
