// What the tests of the six virtual-machine queries share: a data source logged in over the
// fake VI transport with a counter catalogue, builders of the property, counter and fault
// answers of one server and its machines, and the rows of a query's records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "tests/vi/groups/LoggedInDataSource.h"
#include "vi/MetricRecord.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace vmtest {

using vitest::Row;
using Rows = std::vector<Row>;
using grouptest::CatalogueEntry;
using Query = SubnodeQueryFunction;

const char* const HOST_NAME = "esx01.example.com";
const int64_t MiB = 1048576, GiB = 1024 * MiB;

// Counter keys of the test catalogue.
enum : int {
    CPU_USAGE = 2, CPU_READY = 10, CPU_USED = 11, CPU_SYSTEM = 12, CPU_WAIT = 13, MEM_SWAPPED = 40,
    MEM_VMMEMCTL = 41, NET_TRANSMITTED = 140, NET_RECEIVED = 141, NET_PACKETS_TX = 143, NET_PACKETS_RX = 144,
    SYS_HEARTBEAT = 150, SYS_UPTIME = 155,
};

const CatalogueEntry catalogue[] = {
    {CPU_USAGE, "cpu", "usage", "average"},         {CPU_READY, "cpu", "ready", "summation"},
    {CPU_USED, "cpu", "used", "summation"},         {CPU_SYSTEM, "cpu", "system", "summation"},
    {CPU_WAIT, "cpu", "wait", "summation"},         {MEM_SWAPPED, "mem", "swapped", "average"},
    {MEM_VMMEMCTL, "mem", "vmmemctl", "average"},   {NET_TRANSMITTED, "net", "transmitted", "average"},
    {NET_RECEIVED, "net", "received", "average"},   {NET_PACKETS_TX, "net", "packetsTx", "summation"},
    {NET_PACKETS_RX, "net", "packetsRx", "summation"}, {SYS_HEARTBEAT, "sys", "heartbeat", "summation"},
    {SYS_UPTIME, "sys", "uptime", "latest"},
};

// ---- answers ----

inline std::string element(const std::string& name, const std::string& inner) {
    return "<" + name + ">" + inner + "</" + name + ">";
}

inline std::string property(const std::string& name, const std::string& type, const std::string& inner) {
    return "<propSet><name>" + name + "</name><val xsi:type=\"" + type + "\">" + inner + "</val></propSet>";
}

inline FakeAnswer objectAnswer(const std::string& type, const std::string& value, const std::string& properties) {
    return FakeAnswer::returning("RetrieveProperties", "<returnval><obj type=\"" + type + "\">" + value + "</obj>" +
                                                           properties + "</returnval>");
}

// The server's "vm" list; an empty id stands for a nil entry.
inline FakeAnswer machineList(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids)
        list += id.empty() ? "<ManagedObjectReference xsi:nil=\"true\"/>"
                           : "<ManagedObjectReference type=\"VirtualMachine\">" + id + "</ManagedObjectReference>";
    return objectAnswer("HostSystem", "host-21", property("vm", "ArrayOfManagedObjectReference", list));
}

inline std::string configSummary(const std::string& name, int numCpu, int memoryMB,
                                 const std::string& guestFullName = "") {
    std::string inner = element("name", name) + element("template", "false") + element("memorySizeMB",
                                                                                            std::to_string(memoryMB)) +
                        element("numCpu", std::to_string(numCpu));
    if (!guestFullName.empty()) inner += element("guestFullName", guestFullName);
    return property("summary.config", "VirtualMachineConfigSummary", inner);
}

inline std::string runtime(const std::string& path, const std::string& powerState, const std::string& extra = "") {
    return property(path, "VirtualMachineRuntimeInfo",
                    element("connectionState", "connected") + element("powerState", powerState) + extra);
}

inline std::string guest(const std::string& inner) { return property("guest", "GuestInfo", inner); }

// One machine's object in a property answer.
inline std::string vmObject(const std::string& id, const std::string& properties) {
    return "<returnval><obj type=\"VirtualMachine\">" + id + "</obj>" + properties + "</returnval>";
}

// A machine the answer reports gone.
inline std::string goneObject(const std::string& id, const std::string& message) {
    return "<returnval><obj type=\"VirtualMachine\">" + id +
           "</obj><missingSet><path></path><fault><fault xsi:type=\"ManagedObjectNotFound\"><obj type=\""
           "VirtualMachine\">" +
           id + "</obj></fault><localizedMessage>" + message + "</localizedMessage></fault></missingSet></returnval>";
}

// The batched property answer about several machines.
inline FakeAnswer machines(const std::vector<std::string>& objects) {
    std::string content;
    for (const std::string& object : objects) content += object;
    return FakeAnswer::returning("RetrieveProperties", content);
}

inline FakeAnswer machine(const std::string& id, const std::string& properties) {
    return machines({vmObject(id, properties)});
}

inline FakeAnswer providerSummary(int refreshRate) {
    std::string content = "<returnval><entity type=\"VirtualMachine\">vm</entity>"
                          "<currentSupported>true</currentSupported><summarySupported>true</summarySupported>";
    if (refreshRate > 0) content += element("refreshRate", std::to_string(refreshRate));
    return FakeAnswer::returning("QueryPerfProviderSummary", content + "</returnval>");
}

struct Series {
    int counterId;
    std::string instance;
    int64_t value;
};

// The series of one machine in a QueryPerf answer.
struct MachineSeries {
    std::string id;
    std::vector<Series> series;
};

// One sample per series: the tests run with a sample count of 1.
inline FakeAnswer samples(const std::vector<MachineSeries>& machines) {
    std::string content;
    for (const MachineSeries& m : machines) {
        content += "<returnval xsi:type=\"PerfEntityMetric\"><entity type=\"VirtualMachine\">" + m.id + "</entity>";
        for (const Series& s : m.series)
            content += "<value xsi:type=\"PerfMetricIntSeries\"><id>" +
                       element("counterId", std::to_string(s.counterId)) + element("instance", s.instance) + "</id>" +
                       element("value", std::to_string(s.value)) + "</value>";
        content += "</returnval>";
    }
    return FakeAnswer::returning("QueryPerf", content);
}

inline FakeAnswer samples(const std::vector<Series>& series) { return samples({MachineSeries{"vm-1", series}}); }

// ---- fixture: a data source logged in over the fake transport ----

class VmQueries : public grouptest::LoggedInDataSource {
protected:
    VmQueries() : LoggedInDataSource({std::begin(catalogue), std::end(catalogue)}) {}

    // The counter calls of one walk: the server's sampling rule, then the samples of its
    // powered-on machines (vm-1 alone when the series name no machine).
    void counters(const std::vector<MachineSeries>& machines, int refreshRate = 60) {
        script.on("QueryPerfProviderSummary", providerSummary(refreshRate));
        if (refreshRate <= 0) return;
        script.on("QueryPerf", samples(machines));
    }
    void counters(const std::vector<Series>& series, int refreshRate = 60) {
        counters(std::vector<MachineSeries>{{"vm-1", series}}, refreshRate);
    }

    // Runs each case for each group on a script of its own, so that no answer is left over
    // from the one before: the script answers Logout, and `run` scripts the rest, logs in
    // and queries. The fixture's script and session are given back afterwards.
    template <class Group, size_t G, class Case, size_t C, class Run>
    void eachOnItsOwnScript(const Group (&groups)[G], const Case (&cases)[C], Run run) {
        qdnWebServices::logoutFromDataSource(&node);
        for (const Group& g : groups) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(g.group) + ": " + c.what);
                FakeSoapScript caseScript;
                caseScript.install();
                caseScript.always("Logout", FakeAnswer::returning("Logout", ""));
                run(g, c, caseScript);
                if (loggedIn()) qdnWebServices::logoutFromDataSource(&node);
            }
        }
        script.install();
        logIn();
    }

};

}  // namespace vmtest
