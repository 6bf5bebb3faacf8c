// The walk over one ESX server's virtual machines that the six virtual-machine groups
// share, and the guest-family code that all six report.
//
// The walk reads the server's "vm" list, then hands each group one machine at a time: its
// position, its reference, the properties read for it and, for a group with counters, its
// samples. A server with thousands of machines cannot be asked once per machine within a
// collection cycle, so the reads are batched: the properties of up to MACHINES_PER_CALL
// machines come from one property call, the samples of the powered-on ones among them from
// one QueryPerf call, and the sampling rule is asked once per walk (the refresh rate is the
// server's, the same for every machine on it).
//
// What a failed read does:
// - the server left the inventory since discovery listed it: traced, no rows;
// - the machine left the inventory since the server's list was read (the answer reports
//   it missing or leaves it out, or the batched call fails because of it, whereupon that
//   batch is read machine by machine): the machine is traced and passed over, the walk
//   goes on;
// - a counter call fails because a machine of it left the inventory (a real server fails
//   the whole call): the machines it says are gone (the one the fault names, else those a
//   read finds gone) are traced and passed over, and the call is asked again for the rest,
//   at most GONE_REASKS times; the sampling rule is then asked of the next powered-on
//   machine. A call that keeps failing so fails the query, with the session kept;
// - any other failure (a dead transport, a lost session, a fault), of the machine's
//   properties, its pool's name or its counters: the walk ends at once and the query
//   fails, so the collector keeps its last good rows; nothing more is asked of a server
//   whose transport died, and a machine is never shown as a row of defaults or zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vi/MetricRecord.h"
#include "vi/ObjectBatch.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ServerGroups.h"

namespace qdnWebServices {

// 0 for "windowsGuest", 1 for "linuxGuest", 2 for "solarisGuest" (compared without regard
// to case), -1 for anything else. Callers pass a family that is set.
int32_t mapGuestOSFamily(const char* guestFamily);

}  // namespace qdnWebServices

namespace vmWalk {

// How a query's frame names a failure outside the per-machine reads.
enum class FrameWording {
    Datasource,  // "... when getting data from datasource: %s, vm: %s"; unknown: "... data for %s"
    DatasourceUnknownFrom,  // as Datasource, but unknown: "... data from: %s"
    DataSource,  // "... when getting data from data source: %s, vm: %s"; unknown: "... data from: %s"
};

// What one query hands the walk.
struct WalkSpec {
    const char* const* paths;  // the machine's property paths, in request order
    int pathCount;
    bool namesServer;       // the "vm" read traces name the server (Virtual_Machines)
    bool finishedSaysVMs;   // "finished processing %d VMs on server: %s"
    FrameWording frame;
    bool rethrowAxisException;  // false: a failed query gives null instead of the exception
    int counterSet = -1;        // the counter set whose samples each powered-on machine gets; -1: none
};

// The most machines one property call or one QueryPerf call asks about.
const int MACHINES_PER_CALL = qdnWebServices::OBJECTS_PER_CALL;
// How often a counter call is asked again after machines of it proved gone.
const int GONE_REASKS = 3;

// The samples of one machine out of a batched QueryPerf answer.
struct MachineSamples {
    CounterLookupMap* map = nullptr;  // borrowed from the data source
    SamplingRule rule;
    PerfMetricId_Array ids;              // the series the answer holds for the machine
    PerfEntityMetricBase_Array samples;  // the machine's part of the answer
};

// One machine as the walk hands it to a group.
struct Machine {
    int index;  // position in the server's "vm" list, from 0
    int count;  // length of that list
    ManagedObjectReference* ref;
    ObjectContent* content;  // the machine's object in the answer
    std::string& name;       // the machine's name for the frame's trace; a group sets it
    // The machine's samples: null when none were asked for (no counter set, not powered
    // on, or the sampling rule allowed no request).
    const MachineSamples* samples;
};

// The work a group does for one machine: read its properties, append its records.
using MachineVisit = std::function<void(Machine& machine, MetricList& list)>;

// The query frame and the walk around a group's per-machine work.
MetricRecord* runMachineQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                              const WalkSpec& spec, const MachineVisit& visit, QueryOutcome* outcome);

// Calls visit(name, value) for each property of the machine that has a name and a value,
// in the order delivered, tracing each name.
void forEachProperty(const Machine& machine, const std::function<void(const char* name, void* value)>& visit);

// The guest facts that five groups show beside their figures.
struct GuestFacts {
    std::string hostName = "Unknown";
    int32_t osFamily = -1;
};
// Takes hostName and guestFamily from a "guest" value, each when set.
void readGuest(void* value, GuestFacts& facts);
// True when a VirtualMachineRuntimeInfo value says "poweredOn".
bool poweredOn(void* value);
// How many of the machines a batched read of their "runtime" says are powered on. A machine
// that left the inventory since the list was read is not on; gone is told of it, for the
// caller's trace.
int32_t poweredOnAmong(const qdnWebServices::ObjectBatch& runtimes, const ArrayOfManagedObjectReference& vms,
                       const std::function<void(const ManagedObjectReference* vm, const char* fault)>& gone);
// Takes the "summary.config" name when set (with its trace) into machine.name.
void readName(void* value, Machine& machine);

// The counters of one powered-on machine, as the walk fetched them for its batch.
class MachineCounters {
public:
    explicit MachineCounters(const Machine& machine);
    // The rule allowed a request and the answer holds series of the set for the machine.
    bool present() const { return samples_ != nullptr && !samples_->ids.empty(); }
    // The rule allowed a request (so samples were asked for).
    bool requested() const { return samples_ != nullptr; }
    // One counter's value (null instance: the aggregate), -1 becoming 0.
    int32_t value(const CounterSpec& counter, const char* instance) const;
    // The raw sample, -1 when there is none.
    int32_t sample(const CounterSpec& counter, const char* instance) const;
    const SamplingRule& rule() const { return rule_; }

private:
    SamplingRule rule_;
    const MachineSamples* samples_;
};

// A figure scaled down by a unit (signed, truncating), held to the 32-bit column: a
// quotient beyond it shows as the nearest end of the range, never as a wrapped value.
int32_t saturatedScale(int64_t value, int64_t unit);
// value * 100 / divisor in 64 bits; 0 for a zero divisor.
int32_t percentOf64(int64_t value, int64_t divisor);

// Bounds on loops whose length the server gives.
const int MAX_VIRTUAL_CPUS = 4096;
const int MAX_DEVICES = 10000;

}  // namespace vmWalk
