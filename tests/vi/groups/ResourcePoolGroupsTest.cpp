// The three resource-pool groups over a fake VI inventory: exact rows of a three-level
// tree for each group, the shares levels and the figure conversions of the two allocation
// families, a pool that says nothing, the trees of a data source's hosts, the argument
// checks, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/SoapTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ResourcePoolGroups.h"
#include "vi/qdnWebServices.h"

namespace {

using vitest::Row;
using vitest::takeRow;
using Rows = std::vector<Row>;
using Query = SubnodeQueryFunction;

// The server name handed to every query; the expected rows show it back as column 0 of every
// record, which is why the tables below start each row with H.
const char* const HOST_NAME = "esx01.example.com";
// Bytes in one MB as the memory columns count them: a memory figure of 2048 * MiB bytes is
// expected to show as "2048", and 1048575 bytes, one short of a MB, as "0".
const int64_t MiB = 1048576;

// ---- a fake inventory: RetrieveProperties answered per object and property ----

// Every object's properties as the XML of their values; a property that is not set is
// absent from the answer. A call asks about any number of objects and paths; a read of one
// object's path may be set to fail (the whole call then fails as the server would) or to
// answer the whole call, and an object may be gone (the answer reports it missing).
class FakeInventory {
public:
    // A later set of the same object and path replaces the earlier value. The XML is stored as
    // given and copied after the property's name inside a propSet when that path is read.
    void set(const std::string& object, const std::string& path, const std::string& valueXml) {
        values_[object][path] = valueXml;
    }
    // The call that reads this is answered with this instead: a fault, a transport failure,
    // a hand-made reply.
    void answerWith(const std::string& object, const std::string& path, FakeAnswer answer) {
        // Keyed by "type:value path", the same form reads() records. Only one answer is kept per
        // key, and it stays in force for every later call until clear().
        failures_[object + " " + path] = std::move(answer);
    }
    // The object left the inventory: answers list it in their missingSet.
    void gone(const std::string& object) { gone_.insert(object); }
    // Resets the values, failures, gone objects, the read log and both counters together, so a
    // test that clears between cases counts calls and logouts from zero again.
    void clear() { *this = FakeInventory(); }
    // Every object and path asked about so far, as "type:value path", in request order.
    const std::vector<std::string>& reads() const { return reads_; }
    // RetrieveProperties calls so far.
    int calls() const { return calls_; }
    // Counts Logout requests only. The failure tests use it to tell whether the query logged out
    // over the wire or only dropped the session locally.
    int logouts() const { return logouts_; }

    // Answers each SOAP post. Logout is counted and answered empty, and anything but
    // RetrieveProperties gets a NotImplemented fault. For RetrieveProperties, every object in the
    // body is crossed with every path in the body, in request order. Each pair is logged, then
    // checked against answerWith, then looked up in the stored values.
    SoapHttpResponse answer(const SoapHttpRequest& request) {
        if (request.operation == "Logout") {
            logouts_++;
            // An empty Logout return, so logoutFromDataSource sees success whichever test sent it.
            return response(FakeAnswer::returning("Logout", ""));
        }
        // An operation the fake does not know fails loudly as a fault instead of returning an
        // empty answer that a query might read as "nothing set".
        if (request.operation != "RetrieveProperties")
            return response(FakeAnswer::fault("NotImplemented", "no fake answer for " + request.operation));
        // Counted before parsing, so a call that ends in a throw or a canned answer still counts.
        // That is how the batch tests can expect the failing call to be the sixth or seventh.
        calls_++;
        std::vector<std::string> paths;
        // Each find starts one past the previous match, so every pathSet is collected once. The
        // paths apply to all objects of the call alike; the fake does not pair paths with object
        // types.
        for (size_t at = 0; (at = request.body.find("<pathSet>", at)) != std::string::npos; at++)
            paths.push_back(between(request.body.substr(at), "<pathSet>", "</pathSet>"));
        std::string contents;
        // Each obj element becomes one returnval in the answer. An object with nothing set still
        // gets an empty returnval, just as for a pool that says nothing.
        for (size_t at = 0; (at = request.body.find("<obj type=\"", at)) != std::string::npos; at++) {
            const std::string element = request.body.substr(at);
            const std::string type = between(element, "<obj type=\"", "\"");
            // The value runs from the first quote-and-bracket after the type attribute to the
            // closing obj tag. For <obj type="ResourcePool">resgroup-4</obj> this gives type
            // ResourcePool and value resgroup-4.
            const std::string value = between(element, "\">", "</obj>");
            const std::string object = type + ":" + value;
            std::string content = "<returnval><obj type=\"" + type + "\">" + value + "</obj>";
            for (const std::string& path : paths) {
                // Logged before the failure check, so the read that fails is always the last entry
                // of reads(); the failure tests compare reads().back() against it.
                reads_.push_back(object + " " + path);
                auto failure = failures_.find(object + " " + path);
                if (failure != failures_.end()) {
                    // A non-zero error code stands for a transport-level failure and is thrown
                    // from post as an AxisException. A zero code means a fault or a hand-made
                    // body, which replaces the whole answer. Either way the rest of the call's
                    // objects and paths are neither logged nor answered.
                    if (failure->second.errorCode != 0)
                        throw AxisException(failure->second.errorCode, failure->second.errorText);
                    // The canned answer is the complete response, not one propSet. That is how the
                    // host-list test can answer a single folder read with four hosts' contents.
                    return response(failure->second);
                }
                auto properties = values_.find(object);
                // An object that was never set, or that is gone, gets no propSet for this path.
                // The loop still logs its remaining paths, because a gone object is still asked
                // about.
                if (properties == values_.end() || gone_.count(object) != 0) continue;
                auto property = properties->second.find(path);
                if (property != properties->second.end())
                    content += "<propSet><name>" + path + "</name>" + property->second + "</propSet>";
            }
            // A gone object's missingSet carries a ManagedObjectNotFound fault naming it and the
            // message "<value> has been deleted". The goneTrace expectations below match that
            // text.
            if (gone_.count(object) != 0)
                content += "<missingSet><path></path><fault><fault xsi:type=\"ManagedObjectNotFound\"><obj type=\"" +
                           type + "\">" + value + "</obj></fault><localizedMessage>" + value +
                           " has been deleted</localizedMessage></fault></missingSet>";
            // Objects are answered in the order they appeared in the request, one returnval each.
            contents += content + "</returnval>";
        }
        return response(FakeAnswer::returning("RetrieveProperties", contents));
    }

private:
    // Returns the text between the first open marker and the next close marker after it. Without
    // the open marker it returns an empty string.
    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const size_t start = text.find(open);
        if (start == std::string::npos) return "";
        const size_t from = start + open.size();
        // If the close marker is missing, find gives npos, and substr then takes the rest of the
        // text.
        return text.substr(from, text.find(close, from) - from);
    }
    // Only status and body are carried over. An answer's error code is acted on solely by the
    // throw in answer().
    static SoapHttpResponse response(const FakeAnswer& answer) {
        SoapHttpResponse r;
        r.status = answer.status;
        r.body = answer.body;
        return r;
    }

    std::map<std::string, std::map<std::string, std::string>> values_;
    std::map<std::string, FakeAnswer> failures_;
    std::set<std::string> gone_;
    std::vector<std::string> reads_;
    int calls_ = 0;
    int logouts_ = 0;
};

// A transport that forwards every post to one FakeInventory. It does not own the inventory; the
// fixture that builds it keeps the inventory alive for the whole test.
class InventoryTransport : public SoapTransport {
public:
    explicit InventoryTransport(FakeInventory* inventory) : inventory_(inventory) {}
    // Every request of the data source's stub ends up in FakeInventory::answer.
    SoapHttpResponse post(const SoapHttpRequest& request) override { return inventory_->answer(request); }

private:
    FakeInventory* inventory_;
};

// ---- value XML ----

std::string reference(const std::string& type, const std::string& value) {
    // A single managed object reference value, as the parent and resourcePool properties hold it.
    return "<val xsi:type=\"ManagedObjectReference\" type=\"" + type + "\">" + value + "</val>";
}

// An array of references of one type, as a pool's resourcePool (children) and vm properties hold
// it. An empty list gives an empty array element.
std::string references(const std::string& type, const std::vector<std::string>& values) {
    std::string text = "<val xsi:type=\"ArrayOfManagedObjectReference\">";
    for (const std::string& value : values)
        text += "<ManagedObjectReference type=\"" + type + "\">" + value + "</ManagedObjectReference>";
    return text + "</val>";
}

std::string text(const std::string& value) { return "<val xsi:type=\"xsd:string\">" + value + "</val>"; }

// A machine runtime that is always connected, with the given power state. The expected powered-on
// counts come only from these states.
std::string vmRuntime(const char* powerState) {
    return std::string("<val xsi:type=\"VirtualMachineRuntimeInfo\"><connectionState>connected</connectionState>"
                       "<powerState>") +
           powerState + "</powerState></val>";
}

// One allocation; an empty field is left out.
struct Allocation {
    // Each string is copied into the XML as it stands. An empty field is omitted, so the query
    // under test sees the element as absent, not as zero.
    std::string reservation, expandable, limit, shares, level;
    // False leaves out the whole shares element. The expected rows then show a level of "(null)"
    // for memory, "unknown" for CPU, and -1 shares.
    bool hasShares = true;
};

std::string allocationXml(const char* element, const Allocation& a) {
    std::string xml = std::string("<") + element + ">";
    if (!a.reservation.empty()) xml += "<reservation>" + a.reservation + "</reservation>";
    if (!a.expandable.empty()) xml += "<expandableReservation>" + a.expandable + "</expandableReservation>";
    if (!a.limit.empty()) xml += "<limit>" + a.limit + "</limit>";
    if (a.hasShares) {
        // The outer shares element holds a count and a level. A present shares element always
        // carries a count: an empty one is written as 0.
        xml += "<shares><shares>" + (a.shares.empty() ? std::string("0") : a.shares) + "</shares>";
        if (!a.level.empty()) xml += "<level>" + a.level + "</level>";
        xml += "</shares>";
    }
    return xml + "</" + element + ">";
}

// The six runtime figures, in the order of the record's columns 8 to 13.
struct Usage {
    // The struct order follows the record's columns 8 to 13, and brace initializers rely on it.
    // usageXml writes the same fields in a different element order.
    int64_t maxUsage, overallUsage, reservationUsed, reservationUsedForVm, unreservedForPool, unreservedForVm;
};

// Writes reservationUsed first and maxUsage last. Element order therefore differs from field
// order, and the expected columns follow the field order, not the XML.
std::string usageXml(const char* element, const Usage& u) {
    return std::string("<") + element + "><reservationUsed>" + std::to_string(u.reservationUsed) +
           "</reservationUsed><reservationUsedForVm>" + std::to_string(u.reservationUsedForVm) +
           "</reservationUsedForVm><unreservedForPool>" + std::to_string(u.unreservedForPool) +
           "</unreservedForPool><unreservedForVm>" + std::to_string(u.unreservedForVm) +
           "</unreservedForVm><overallUsage>" + std::to_string(u.overallUsage) + "</overallUsage><maxUsage>" +
           std::to_string(u.maxUsage) + "</maxUsage></" + element + ">";
}

// Brace-initialized in the order cpu, memory, cpuUsage, memoryUsage, status. The tests build
// {allocation, allocation, usage, usage} to give both families the same inputs.
struct PoolSummary {
    Allocation cpu, memory;
    Usage cpuUsage, memoryUsage;
    // The default of green applies whenever a test leaves the status out. An empty status omits
    // overallStatus, which the general group is expected to show as "unknown".
    std::string status = "green";  // empty: no status
};

// The config holds the CPU allocation then the memory allocation. The runtime holds memory usage,
// then CPU usage, then the optional status. The name is repeated inside the summary, apart from
// the pool's own name property.
std::string summaryXml(const std::string& name, const PoolSummary& s) {
    std::string runtime = "<runtime>" + usageXml("memory", s.memoryUsage) + usageXml("cpu", s.cpuUsage);
    if (!s.status.empty()) runtime += "<overallStatus>" + s.status + "</overallStatus>";
    runtime += "</runtime>";
    return "<val xsi:type=\"ResourcePoolSummary\"><name>" + name + "</name><config>" +
           allocationXml("cpuAllocation", s.cpu) + allocationXml("memoryAllocation", s.memory) + "</config>" +
           runtime + "</val>";
}

// ---- the tree the group tests share ----

// Cluster "Cluster1" with the root pool "Resources" -> Prod -> (Prod-Web, Prod-DB) and
// Resources -> Test; children in that order. Prod-Web and Test hold no virtual machines.
struct TreePool {
    // The pool's ResourcePool value. buildTree prefixes it with "ResourcePool:" to form the
    // inventory key.
    const char* id;
    const char* name;
    // Split at the first colon into type and value by buildTree.
    const char* parent;  // "type:value"
    // Child pool ids in the order the resourcePool array lists them. The expected pre-order rows
    // follow that order.
    std::vector<std::string> children;
    // One entry per machine. The machine ids are not stored here: buildTree numbers them vm-1
    // onwards across the whole table in order.
    std::vector<const char*> vms;  // power states
    PoolSummary summary;
};

// The machines come out as Resources vm-1 (on) and vm-2 (off), Prod vm-3 (on), and Prod-DB vm-4
// (on), vm-5 (suspended) and vm-6 (on). So the general row for Prod-DB expects 3 machines, 2
// powered on, 900 CPU and 300 MB. Test has no shares element in either allocation, and neither
// leaf has a resourcePool property.
const TreePool tree[] = {
    {"resgroup-1", "Resources", "ClusterComputeResource:domain-c1", {"resgroup-2", "resgroup-5"},
     {"poweredOn", "poweredOff"},
     {{"4121", "false", "4121", "9000", "custom"},
      {"961", "false", "961", "9000", "custom"},
      {4121, 2000, 1000, 500, 3121, 3621},
      {2048 * MiB, 3 * MiB, 512 * MiB, 256 * MiB, 1536 * MiB, 1792 * MiB}}},
    {"resgroup-2", "Prod", "ResourcePool:resgroup-1", {"resgroup-3", "resgroup-4"}, {"poweredOn"},
     {{"1000", "true", "-1", "4000", "Custom"},
      {"512", "true", "-1", "4000", "Custom"},
      {2400, 1200, 1000, 1000, 1400, 1400},
      {1024 * MiB, 1048575, 512 * MiB, 512 * MiB, 1048575, 512 * MiB}}},
    {"resgroup-3", "Prod-Web", "ResourcePool:resgroup-2", {}, {},
     {{"0", "false", "-1", "2000", "normal"},
      {"0", "false", "-1", "2000", "normal"},
      {2400, 0, 0, 0, 2400, 2400},
      {512 * MiB, 0, 0, 0, 512 * MiB, 512 * MiB},
      "yellow"}},
    {"resgroup-4", "Prod-DB", "ResourcePool:resgroup-2", {}, {"poweredOn", "suspended", "poweredOn"},
     {{"500", "", "", "8000", "high"},
      {"256", "", "", "8000", "high"},
      {2400, 900, 500, 500, 1900, 1900},
      {512 * MiB, 300 * MiB, 256 * MiB, 256 * MiB, 256 * MiB, 256 * MiB}}},
    {"resgroup-5", "Test", "ResourcePool:resgroup-1", {}, {},
     {{"", "", "", "", "", false},
      {"", "", "", "", "", false},
      {100, 50, 0, 0, 100, 100},
      {64 * MiB, 32 * MiB, 0, 0, 64 * MiB, 64 * MiB},
      "red"}},
};

// ---- fixture: a data source logged in over the fake inventory ----

class PoolQueries : public ::testing::Test {
protected:
    // Each transport the stub creates during the test talks to this fixture's inventory. Nothing
    // is read until a test calls a query.
    void SetUp() override {
        registerDerivedTypes(derivedTypes);
        // The lambda captures this, so it must not outlive the fixture; TearDown clears the
        // factory for that reason.
        setSoapTransportFactory([this] { return std::make_unique<InventoryTransport>(&inventory); });
        node.host = "vc.example.com";
        logIn();
    }
    void TearDown() override {
        // Only a node still holding its port is logged out. A failed query that already dropped
        // the session is not logged out a second time. A Logout sent here reaches the inventory,
        // but after every assertion has run.
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        setSoapTransportFactory(nullptr);
    }

    // Builds a logged-in state by hand with no call to the inventory: a stub, the service content
    // with its property collector and session manager, and a user session. The failure tests call
    // it again to restore a node a failed query logged out.
    void logIn() {
        node.port = new ViApiStub("http://vc.example.com/sdk", APTHTTP1_1, &derivedTypes);
        node.serviceContent = new ServiceContent();
        node.serviceContent->propertyCollector = new ManagedObjectReference("PropertyCollector", "propertyCollector");
        node.serviceContent->sessionManager = new ManagedObjectReference("SessionManager", "SessionManager");
        node.userSession = new UserSession();
        node.propCollector = node.serviceContent->propertyCollector;
    }
    // Both the port and the service content must be set. The failure tests expect a failed query
    // to leave the node reporting false here.
    bool loggedIn() const { return node.port != nullptr && node.serviceContent != nullptr; }

    // The host in the cluster of the shared tree, and the tree itself.
    void buildTree() {
        // host-21 sits in the cluster and the cluster points at the root pool. These two reads are
        // the first calls of every by-host query in the tree tests.
        inventory.set("HostSystem:host-21", "parent", reference("ClusterComputeResource", "domain-c1"));
        inventory.set("ClusterComputeResource:domain-c1", "resourcePool", reference("ResourcePool", "resgroup-1"));
        inventory.set("ClusterComputeResource:domain-c1", "name", text("Cluster1"));
        // Shared across all pools, so machine ids follow the table's order and do not restart per
        // pool.
        int vmNumber = 0;
        for (const TreePool& pool : tree) {
            const std::string object = std::string("ResourcePool:") + pool.id;
            inventory.set(object, "name", text(pool.name));
            // "ClusterComputeResource:domain-c1" becomes a reference of type
            // ClusterComputeResource with value domain-c1. The type is cut before the first colon
            // and the value after it.
            inventory.set(object, "parent", reference(std::string(pool.parent).substr(0, std::string(pool.parent).find(':')),
                                                      std::string(pool.parent).substr(std::string(pool.parent).find(':') + 1)));
            // Leaves get no resourcePool property at all, not an empty array. This is the case the
            // walk must treat as having no children.
            if (!pool.children.empty()) inventory.set(object, "resourcePool", references("ResourcePool", pool.children));
            std::vector<std::string> vms;
            for (const char* state : pool.vms) {
                const std::string vm = "vm-" + std::to_string(++vmNumber);
                vms.push_back(vm);
                inventory.set("VirtualMachine:" + vm, "runtime", vmRuntime(state));
            }
            // Pools without machines likewise have no vm property, while buildWideTree always sets
            // one.
            if (!vms.empty()) inventory.set(object, "vm", references("VirtualMachine", vms));
            inventory.set(object, "summary", summaryXml(pool.name, pool.summary));
        }
    }

    // Walks the next chain from the head, turns each record into a row of the given width, then
    // calls cleanUp once with the head. The records must not be used after this returns.
    static Rows rowsOf(MetricRecord* first, int columns, void (*cleanUp)(MetricRecord*)) {
        Rows rows;
        for (MetricRecord* r = first; r != nullptr; r = r->next) rows.push_back(takeRow(r->toArray(), columns));
        cleanUp(first);
        return rows;
    }

    // Handed to each ViApiStub so the stub can resolve xsi:type names in answers; registered in
    // SetUp before any stub exists.
    DerivedTypeMap derivedTypes;
    FakeInventory inventory;
    DataSourceNode node;
    // The server whose tree the by-host queries walk, matching the inventory key
    // HostSystem:host-21.
    ManagedObjectReference host{"HostSystem", "host-21"};
};

// Shortens the first column of the expected row literals.
const std::string H = HOST_NAME;

}  // namespace

// Each group's rows of the shared tree, and the calls a query of it costs: the host's parent,
// the root pool, a call per level, the root's parent's name, and for the general group the
// machines of every pool in one more.
struct TreeGroup {
    // The label attached to each failure message.
    const char* group;
    Query query;
    void (*cleanUp)(MetricRecord*);
    // 9 for the general group and 14 for the memory and CPU groups; takeRow reads exactly this
    // many values from each record.
    int columns;
    Rows expected;  // root, then pre-order
    // For the three-level tree: the host's parent, the root, three levels and the cluster's name
    // make 6. The general group adds one call for the six machines, giving 7.
    int calls;
};

// Built once on first use and shared by every test that walks the whole tree. Tests that expect a
// changed row copy it first.
const std::vector<TreeGroup>& treeGroups() {
    static const std::vector<TreeGroup> groups = {
        {"Resource_Pool_General", qdnWebServices::query_resPool_metrics_byHost, cleanUp_ResPoolGenMetrics, 9,
         {{H, "Cluster1", "Resources", "2", "1", "2", "2000", "3", "green"},
          {H, "Resources", "Prod", "1", "1", "2", "1200", "0", "green"},
          {H, "Prod", "Prod-Web", "0", "0", "0", "0", "0", "yellow"},
          {H, "Prod", "Prod-DB", "3", "2", "0", "900", "300", "green"},
          {H, "Resources", "Test", "0", "0", "0", "50", "32", "red"}},
         7},
        {"Resource_Pool_Memory", qdnWebServices::query_resPool_mem_metrics_byHost, cleanUp_ResPoolMemMetrics, 14,
         {{H, "Cluster1", "Resources", "0", "961", "961", "custom", "9000", "2048", "3", "512", "256", "1536", "1792"},
          {H, "Resources", "Prod", "1", "-1", "512", "Custom", "4000", "1024", "0", "512", "512", "0", "512"},
          {H, "Prod", "Prod-Web", "0", "-1", "0", "normal", "-1", "512", "0", "0", "0", "512", "512"},
          {H, "Prod", "Prod-DB", "0", "0", "256", "high", "-1", "512", "300", "256", "256", "256", "256"},
          {H, "Resources", "Test", "0", "0", "0", "(null)", "-1", "64", "32", "0", "0", "64", "64"}},
         6},
        {"Resource_Pool_CPU", qdnWebServices::query_resPool_cpu_metrics_byHost, cleanUp_ResPoolCPUMetrics, 14,
         {{H, "Cluster1", "Resources", "0", "4121", "4121", "custom", "9000", "4121", "2000", "1000", "500", "3121",
           "3621"},
          {H, "Resources", "Prod", "1", "-1", "1000", "Custom", "4000", "2400", "1200", "1000", "1000", "1400", "1400"},
          {H, "Prod", "Prod-Web", "0", "-1", "0", "normal", "-1", "2400", "0", "0", "0", "2400", "2400"},
          {H, "Prod", "Prod-DB", "0", "0", "500", "high", "-1", "2400", "900", "500", "500", "1900", "1900"},
          {H, "Resources", "Test", "0", "0", "0", "unknown", "-1", "100", "50", "0", "0", "100", "100"}},
         6},
    };
    // Returns the static table; callers must copy before changing any row.
    return groups;
}

// All three groups run one after another against one session. Calls are counted as differences,
// and zero logouts show that the session survives all three queries.
TEST_F(PoolQueries, ThreeLevelTreeInEveryGroup) {
    buildTree();
    for (const TreeGroup& c : treeGroups()) {
        const int before = inventory.calls();
        // Each query's records are freed by its own group's clean-up function inside rowsOf.
        EXPECT_EQ(rowsOf(c.query(&node, &host, HOST_NAME, nullptr), c.columns, c.cleanUp), c.expected) << c.group;
        EXPECT_EQ(inventory.calls() - before, c.calls) << c.group;
        EXPECT_TRUE(loggedIn()) << c.group;
    }
    EXPECT_EQ(inventory.logouts(), 0);
}

// Reads Prod-DB directly. The general reader asks for children, machines, name, summary and parent
// in one call, the parent's name in a second, and the three machines in a third. The memory and
// CPU readers skip children and machines.
TEST_F(PoolQueries, ReadsOfOnePool) {
    buildTree();
    // The pool's properties in one call, its parent's name in one, its machines in one.
    struct Case {
        const char* group;
        MetricRecord* (*reader)(ViApiStub*, ManagedObjectReference*, const char*, ManagedObjectReference*);
        std::vector<std::string> reads;
        int calls;
    } cases[] = {
        {"general", qdnWebServices::query_single_pool_metrics,
         {"ResourcePool:resgroup-4 resourcePool", "ResourcePool:resgroup-4 vm", "ResourcePool:resgroup-4 name",
          "ResourcePool:resgroup-4 summary", "ResourcePool:resgroup-4 parent", "ResourcePool:resgroup-2 name",
          "VirtualMachine:vm-4 runtime", "VirtualMachine:vm-5 runtime", "VirtualMachine:vm-6 runtime"},
         3},
        {"memory", qdnWebServices::query_single_pool_memory,
         {"ResourcePool:resgroup-4 name", "ResourcePool:resgroup-4 summary", "ResourcePool:resgroup-4 parent",
          "ResourcePool:resgroup-2 name"},
         2},
        {"cpu", qdnWebServices::query_single_pool_cpu,
         {"ResourcePool:resgroup-4 name", "ResourcePool:resgroup-4 summary", "ResourcePool:resgroup-4 parent",
          "ResourcePool:resgroup-2 name"},
         2},
    };
    ManagedObjectReference pool("ResourcePool", "resgroup-4");
    for (const Case& c : cases) {
        // Only the reads made by this reader are compared. The slice starts where the log ended
        // before the call.
        const size_t before = inventory.reads().size();
        const int callsBefore = inventory.calls();
        MetricRecord* record = c.reader(node.port, node.propCollector, HOST_NAME, &pool);
        ASSERT_NE(record, nullptr) << c.group;
        // A single-pool read yields one record, not a chain.
        EXPECT_EQ(record->next, nullptr);
        cleanUpMetricRecords(record);
        // The cast gives the iterator offset a signed type.
        EXPECT_EQ(std::vector<std::string>(inventory.reads().begin() + static_cast<long>(before), inventory.reads().end()),
                  c.reads)
            << c.group;
        EXPECT_EQ(inventory.calls() - callsBefore, c.calls) << c.group;
    }
}

// Expected memory columns convert usage from bytes to whole MB by truncation. CPU usage passes
// through, except where it must be clamped. A custom level in any case shows its share count; any
// other level, or none, shows -1.
TEST_F(PoolQueries, SharesLevelsAndFigures) {
    // One pool read by each allocation family; both families get the same allocation and usage.
    const int64_t TWO_TO_32 = int64_t(1) << 32;
    struct Case {
        const char* what;
        Allocation allocation;
        Usage usage;
        Row memoryColumns;  // columns 3 to 13
        Row cpuColumns;
    } cases[] = {
        {"Custom 4000", {"10", "true", "20", "4000", "Custom"}, {0, 0, 0, 0, 0, 0},
         {"1", "20", "10", "Custom", "4000", "0", "0", "0", "0", "0", "0"},
         {"1", "20", "10", "Custom", "4000", "0", "0", "0", "0", "0", "0"}},
        {"CUSTOM in capitals", {"", "false", "", "70", "CUSTOM"}, {0, 0, 0, 0, 0, 0},
         {"0", "0", "0", "CUSTOM", "70", "0", "0", "0", "0", "0", "0"},
         {"0", "0", "0", "CUSTOM", "70", "0", "0", "0", "0", "0", "0"}},
        {"normal", {"", "", "-1", "1000", "normal"}, {0, 0, 0, 0, 0, 0},
         {"0", "-1", "0", "normal", "-1", "0", "0", "0", "0", "0", "0"},
         {"0", "-1", "0", "normal", "-1", "0", "0", "0", "0", "0", "0"}},
        {"no shares", {"", "", "", "", "", false}, {0, 0, 0, 0, 0, 0},
         {"0", "0", "0", "(null)", "-1", "0", "0", "0", "0", "0", "0"},
         {"0", "0", "0", "unknown", "-1", "0", "0", "0", "0", "0", "0"}},
        {"shares without a level", {"", "", "", "500", ""}, {0, 0, 0, 0, 0, 0},
         {"0", "0", "0", "(null)", "-1", "0", "0", "0", "0", "0", "0"},
         {"0", "0", "0", "unknown", "-1", "0", "0", "0", "0", "0", "0"}},
        {"bytes to MB for memory, unconverted for CPU",
         {"", "", "", "", "", false},
         {2048 * MiB, 3 * MiB, 2400, 1048575, 1048575, 1048576},
         {"0", "0", "0", "(null)", "-1", "2048", "3", "0", "0", "0", "1"},
         {"0", "0", "0", "unknown", "-1", "2147483648", "3145728", "2400", "1048575", "1048575", "1048576"}},
        // Beyond the columns: the nearest value they hold, never the low 32 bits.
        {"saturated, not wrapped",
         {"-5", "", "4398046511104", "", "", false},
         {TWO_TO_32 + 100, -5, TWO_TO_32 * MiB, 0, 0, 0},
         {"0", "2147483647", "-5", "(null)", "-1", "4096", "0", "4294967295", "0", "0", "0"},
         {"0", "2147483647", "-5", "unknown", "-1", "4294967295", "0", "4294967295", "0", "0", "0"}},
    };
    // A pool under a standalone compute resource, so each row is expected to start with H, "esx01"
    // and "Resources".
    inventory.set("ResourcePool:resgroup-9", "parent", reference("ComputeResource", "domain-s1"));
    inventory.set("ComputeResource:domain-s1", "name", text("esx01"));
    inventory.set("ResourcePool:resgroup-9", "name", text("Resources"));
    ManagedObjectReference pool("ResourcePool", "resgroup-9");
    for (const Case& c : cases) {
        // The allocation and the usage each go to both families. Any difference between the memory
        // and CPU columns then comes from the query, not from the input.
        PoolSummary summary{c.allocation, c.allocation, c.usage, c.usage};
        // Replaced per case; the name, parent and parent name stay from above.
        inventory.set("ResourcePool:resgroup-9", "summary", summaryXml("Resources", summary));
        struct Family {
            const char* name;
            MetricRecord* (*reader)(ViApiStub*, ManagedObjectReference*, const char*, ManagedObjectReference*);
            Row expected;
        } families[] = {
            {"memory", qdnWebServices::query_single_pool_memory, c.memoryColumns},
            {"cpu", qdnWebServices::query_single_pool_cpu, c.cpuColumns},
        };
        for (const Family& f : families) {
            // The first three columns are the same for every case: server, parent name, pool name.
            Row expected = {H, "esx01", "Resources"};
            expected.insert(expected.end(), f.expected.begin(), f.expected.end());
            // The reader is handed the stub and the property collector directly, not the node.
            MetricRecord* record = f.reader(node.port, node.propCollector, HOST_NAME, &pool);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(takeRow(record->toArray(), 14), expected) << c.what << ", " << f.name;
            cleanUpMetricRecords(record);
        }
    }
}

// Columns 3 to 5 are expected to be zero because resgroup-9 has no machines or children. Column 6
// is CPU overallUsage unconverted, column 7 is memory overallUsage in MB, and column 8 is the
// status.
TEST_F(PoolQueries, GeneralFigures) {
    const int64_t TWO_TO_32 = int64_t(1) << 32;
    struct Case {
        const char* what;
        Usage cpu, memory;
        std::string status;
        Row columns;  // 6 to 8
    } cases[] = {
        {"1048575 bytes", {0, 7, 0, 0, 0, 0}, {0, 1048575, 0, 0, 0, 0}, "green", {"7", "0", "green"}},
        {"three MB", {0, 0, 0, 0, 0, 0}, {0, 3 * MiB, 0, 0, 0, 0}, "gray", {"0", "3", "gray"}},
        {"no status", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, "", {"0", "0", "unknown"}},
        // 2^32 + 100 would show as 100 if wrapped.
        {"beyond 32 bits", {0, TWO_TO_32 + 100, 0, 0, 0, 0}, {0, TWO_TO_32 * MiB, 0, 0, 0, 0}, "green",
         {"4294967295", "4294967295", "green"}},
    };
    inventory.set("ResourcePool:resgroup-9", "parent", reference("ComputeResource", "domain-s1"));
    inventory.set("ComputeResource:domain-s1", "name", text("esx01"));
    inventory.set("ResourcePool:resgroup-9", "name", text("Resources"));
    ManagedObjectReference pool("ResourcePool", "resgroup-9");
    for (const Case& c : cases) {
        // The allocations are left empty; the general group's columns do not include them.
        PoolSummary summary{{}, {}, c.cpu, c.memory, c.status};
        inventory.set("ResourcePool:resgroup-9", "summary", summaryXml("Resources", summary));
        MetricRecord* record = qdnWebServices::query_single_pool_metrics(node.port, node.propCollector, HOST_NAME, &pool);
        ASSERT_NE(record, nullptr);
        Row expected = {H, "esx01", "Resources", "0", "0", "0"};
        expected.insert(expected.end(), c.columns.begin(), c.columns.end());
        EXPECT_EQ(takeRow(record->toArray(), 9), expected) << c.what;
        cleanUpMetricRecords(record);
    }
}

// resgroup-9 has nothing set here, so every read of it returns an empty returnval. Names fall back
// to "unknown", counts and figures to 0, shares to -1, and the level to "(null)" for memory and
// "unknown" for CPU.
TEST_F(PoolQueries, APoolThatSaysNothing) {
    // No name, no summary, no parent, no machines, no children: a row of defaults.
    ManagedObjectReference pool("ResourcePool", "resgroup-9");
    struct Case {
        const char* what;
        MetricRecord* (*reader)(ViApiStub*, ManagedObjectReference*, const char*, ManagedObjectReference*);
        int columns;
        Row expected;
    } cases[] = {
        {"general", qdnWebServices::query_single_pool_metrics, 9,
         {H, "unknown", "unknown", "0", "0", "0", "0", "0", "unknown"}},
        {"memory", qdnWebServices::query_single_pool_memory, 14,
         {H, "unknown", "unknown", "0", "0", "0", "(null)", "-1", "0", "0", "0", "0", "0", "0"}},
        {"cpu", qdnWebServices::query_single_pool_cpu, 14,
         {H, "unknown", "unknown", "0", "0", "0", "unknown", "-1", "0", "0", "0", "0", "0", "0"}},
    };
    for (const Case& c : cases) {
        MetricRecord* record = c.reader(node.port, node.propCollector, HOST_NAME, &pool);
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_EQ(takeRow(record->toArray(), c.columns), c.expected) << c.what;
        cleanUpMetricRecords(record);
    }
    // A summary without runtime or config: the same defaults.
    inventory.set("ResourcePool:resgroup-9", "summary", "<val xsi:type=\"ResourcePoolSummary\"><name>x</name></val>");
    for (const Case& c : cases) {
        MetricRecord* record = c.reader(node.port, node.propCollector, HOST_NAME, &pool);
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_EQ(takeRow(record->toArray(), c.columns), c.expected) << c.what << " without runtime";
        cleanUpMetricRecords(record);
    }
}

// No tree is built, so host-21 has no parent. Each of the three queries reads only that one
// property and returns no rows without tracing an error.
TEST_F(PoolQueries, NoTreeNoRows) {
    const Query queries[] = {qdnWebServices::query_resPool_metrics_byHost, qdnWebServices::query_resPool_mem_metrics_byHost,
                             qdnWebServices::query_resPool_cpu_metrics_byHost};
    // A host without a parent: nothing read beyond it, no error.
    for (Query query : queries) {
        // Captures error traces only while in scope; a fresh capture per query makes each count
        // per query.
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(query(&node, &host, HOST_NAME, nullptr), nullptr);
        EXPECT_EQ(trace.all(), "");
    }
    // One read per query, all of the host's parent.
    EXPECT_EQ(inventory.reads(), std::vector<std::string>(3, "HostSystem:host-21 parent"));
    // A compute resource without a root pool: the reader's and the walk's errors.
    inventory.set("HostSystem:host-21", "parent", reference("ComputeResource", "domain-s1"));
    for (Query query : queries) {
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(query(&node, &host, HOST_NAME, nullptr), nullptr);
        EXPECT_EQ(trace.count("resourcePool was NULL. Cannot perform query"), 1) << trace.all();
        EXPECT_EQ(trace.count("topResourcePool was NULL. Cannot perform query"), 1) << trace.all();
    }
    EXPECT_TRUE(loggedIn());
}

// Every reader and every walk gets the null arguments. Each null is traced once, in the order
// port, collector, server name, pool, and nothing is read from the inventory.
TEST_F(PoolQueries, ArgumentChecks) {
    ManagedObjectReference pool("ResourcePool", "resgroup-9");
    struct Case {
        const char* what;
        bool port, collector, server, pool;
        std::vector<const char*> traces;
    } cases[] = {
        {"no pool", true, true, true, false, {"resourcePool was NULL. Cannot perform query"}},
        {"nothing",
         false,
         false,
         false,
         false,
         {"port was NULL. Cannot perform query", "property collector was NULL. Cannot perform query",
          "serverName was NULL. Cannot perform query", "resourcePool was NULL. Cannot perform query"}},
    };
    using Reader = MetricRecord* (*)(ViApiStub*, ManagedObjectReference*, const char*, ManagedObjectReference*);
    const Reader readers[] = {qdnWebServices::query_single_pool_metrics, qdnWebServices::query_single_pool_memory,
                              qdnWebServices::query_single_pool_cpu};
    const Reader walks[] = {qdnWebServices::query_resource_pool_children,
                            qdnWebServices::query_resource_pool_children_memory,
                            qdnWebServices::query_resource_pool_children_cpu};
    for (const Case& c : cases) {
        // Readers first, then walks, for each case.
        for (bool walk : {false, true}) {
            for (Reader f : walk ? walks : readers) {
                vitest::TraceCapture trace(TRC1_ERROR);
                EXPECT_EQ(f(c.port ? node.port : nullptr, c.collector ? node.propCollector : nullptr,
                            c.server ? HOST_NAME : nullptr, c.pool ? &pool : nullptr),
                          nullptr);
                // The walk names its pool argument topResourcePool.
                const std::vector<std::string> lines = trace.lines();
                // Exactly one error line per null argument; nothing else may be traced.
                ASSERT_EQ(lines.size(), c.traces.size()) << c.what << "\n" << trace.all();
                for (size_t i = 0; i < lines.size(); i++) {
                    std::string expected = c.traces[i];
                    // For a walk the expected pool message is renamed: "resourcePool was NULL"
                    // keeps its tail "esourcePool was NULL" and gains "topR", giving
                    // "topResourcePool was NULL".
                    if (walk && expected.rfind("resourcePool", 0) == 0) expected = "topR" + expected.substr(1);
                    EXPECT_NE(lines[i].find(expected), std::string::npos)
                        << c.what << (walk ? " (walk): " : " (reader): ") << lines[i];
                }
            }
        }
    }
    // No argument check reached the inventory, in either case or either kind of function.
    EXPECT_TRUE(inventory.reads().empty());
    vitest::TraceCapture trace(TRC1_ERROR);
    // A null host reference fails the by-host query before any read, with one trace.
    EXPECT_EQ(qdnWebServices::query_resPool_metrics_byHost(&node, nullptr, HOST_NAME), nullptr);
    EXPECT_EQ(trace.count("managed object reference was NULL. Cannot perform query"), 1);
}

// Four hosts come from one read of a host folder. host-23 has no parent and host-24 has no
// configuration name, so only esx01 and esx02 are expected to yield trees. Both sit in Cluster1
// and show all five pools.
TEST_F(PoolQueries, TreesOfTheDataSourcesHosts) {
    buildTree();
    // Host contents as a whole-inventory read gives them: two hosts of the cluster, one
    // without a parent, one without its configuration summary.
    auto hostContent = [](const char* id, const char* name, bool withParent) {
        std::string content = std::string("<returnval><obj type=\"HostSystem\">") + id + "</obj>";
        if (name != nullptr)
            content += std::string("<propSet><name>summary.config</name><val xsi:type=\"HostConfigSummary\"><name>") +
                       name + "</name><port>443</port><vmotionEnabled>false</vmotionEnabled></val></propSet>";
        if (withParent)
            content += "<propSet><name>parent</name>" + reference("ClusterComputeResource", "domain-c1") + "</propSet>";
        return content + "</returnval>";
    };
    // The canned answer replaces the folder's own answer, so the folder read returns the four
    // hosts' contents as one call.
    inventory.answerWith("Folder:group-h1", "summary.config",
                         FakeAnswer::returning("RetrieveProperties",
                                               hostContent("host-21", "esx01", true) + hostContent("host-22", "esx02", true) +
                                                   hostContent("host-23", "esx03", false) +
                                                   hostContent("host-24", nullptr, true)));
    ManagedObjectReference folder("Folder", "group-h1");
    const char* paths[] = {"summary.config", "parent"};
    // Owns the host list so that it is freed at the end of the test.
    std::unique_ptr<ObjectContent_Array> hosts(
        qdnWebServices::getObjectProperties(node.port, node.propCollector, &folder, paths, 2));
    ASSERT_NE(hosts, nullptr);
    // All four contents are returned, including the two incomplete hosts; the query itself has to
    // skip them.
    ASSERT_EQ(hosts->size(), 4);

    const std::vector<std::string> pools = {"Resources", "Prod", "Prod-Web", "Prod-DB", "Test"};
    struct Case {
        const char* what;
        const char* target;
        bool everyHost;
        std::vector<std::string> servers;  // each server's whole tree, in turn
    } cases[] = {
        {"on demand, names matched ignoring case", "ESX01", false, {"esx01"}},
        {"every host", nullptr, true, {"esx01", "esx02"}},
        {"no such host", "esx09", false, {}},
        {"no target", nullptr, false, {}},
    };
    struct Family {
        const char* group;
        MetricRecord* (*query)(ObjectContent_Array*, DataSourceNode*, const char*, bool);
        int columns;
    } families[] = {
        {"general", qdnWebServices::query_resPool_metrics, 9},
        {"memory", qdnWebServices::query_resPool_mem_metrics, 14},
        {"cpu", qdnWebServices::query_resPool_cpu_metrics, 14},
    };
    for (const Case& c : cases) {
        for (const Family& f : families) {
            std::vector<std::string> expected, seen;
            for (const std::string& server : c.servers)
                for (const std::string& pool : pools) expected.push_back(server + " " + pool);
            // Column 0 is the server and column 2 the pool, so each seen entry names one server's
            // pool. With every host the expected list is esx01's five pools and then esx02's.
            for (const Row& row : rowsOf(f.query(hosts.get(), &node, c.target, c.everyHost), f.columns,
                                         cleanUpMetricRecords))
                seen.push_back(row[0] + " " + row[2]);
            EXPECT_EQ(seen, expected) << c.what << ", " << f.group;
        }
    }
    vitest::TraceCapture trace(TRC1_ERROR);
    // A null host list is traced once and gives no rows.
    EXPECT_EQ(qdnWebServices::query_resPool_metrics(nullptr, &node, "esx01", true), nullptr);
    EXPECT_EQ(trace.count("hosts was NULL. Cannot perform query"), 1);
    EXPECT_TRUE(loggedIn());
}

// The first failing read makes each by-host query throw a plain AxisException carrying the
// failure's text, not the fault subtype, even for server faults. The node is expected to end
// logged out. Logout goes out only after the SystemError fault; after a transport failure or a
// lost session it does not.
TEST_F(PoolQueries, AFailedReadFailsTheQuery) {
    struct Case {
        const char* what;
        std::string object, path;
        FakeAnswer answer;
        const char* thrownText;
        bool logoutSent;  // a Logout goes only over a sound connection and session
    } cases[] = {
        {"a fault on a pool's summary", "ResourcePool:resgroup-2", "summary",
         FakeAnswer::fault("SystemError", "summary unavailable"), "summary unavailable", true},
        {"a dead transport in the walk", "ResourcePool:resgroup-3", "resourcePool",
         FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"), "connection reset", false},
        {"a time-out on a machine's runtime", "VirtualMachine:vm-4", "runtime",
         FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), "timed out", false},
        {"the session lost at the root", "ClusterComputeResource:domain-c1", "resourcePool",
         FakeAnswer::fault("NotAuthenticated", "session gone"), "session gone", false},
    };
    const Query queries[] = {qdnWebServices::query_resPool_metrics_byHost,
                             qdnWebServices::query_resPool_mem_metrics_byHost,
                             qdnWebServices::query_resPool_cpu_metrics_byHost};
    for (const Case& c : cases) {
        for (Query query : queries) {
            // The memory and CPU groups read no machines.
            if (c.object.rfind("VirtualMachine:", 0) == 0 && query != queries[0]) continue;
            SCOPED_TRACE(c.what);
            // A fresh inventory also resets the logout and call counters the expectations read.
            inventory.clear();
            buildTree();
            inventory.answerWith(c.object, c.path, c.answer);
            // The previous case left the node logged out; a new hand-built session starts this
            // one.
            if (!loggedIn()) logIn();
            try {
                // If nothing is thrown, the records are still freed before the failure is
                // reported.
                cleanUpMetricRecords(query(&node, &host, HOST_NAME, nullptr));
                ADD_FAILURE() << "nothing thrown";
            } catch (const AxisException& e) {
                EXPECT_STREQ(e.what(), c.thrownText);
                EXPECT_EQ(dynamic_cast<const SoapFaultException*>(&e), nullptr);
            }
            EXPECT_FALSE(loggedIn());
            EXPECT_EQ(inventory.logouts(), c.logoutSent ? 1 : 0);
            // The failed read ends the walk at once: nothing is asked after it.
            ASSERT_FALSE(inventory.reads().empty());
            // FakeInventory logs the failing read before it throws or answers. A query that
            // carried on afterwards would leave a later read at the end.
            EXPECT_EQ(inventory.reads().back(), c.object + " " + c.path);
        }
    }
}

// ---- the batched reads of a tree ----

namespace {

// Cluster1's root pool with `rootMachines` machines and one child, Wide-A, with `childMachines`;
// every third machine (vm-3, vm-6, ...) is powered on.
void buildWideTree(FakeInventory& inventory, int rootMachines, int childMachines) {
    inventory.set("HostSystem:host-21", "parent", reference("ClusterComputeResource", "domain-c1"));
    inventory.set("ClusterComputeResource:domain-c1", "resourcePool", reference("ResourcePool", "resgroup-1"));
    inventory.set("ClusterComputeResource:domain-c1", "name", text("Cluster1"));
    inventory.set("ResourcePool:resgroup-1", "name", text("Resources"));
    inventory.set("ResourcePool:resgroup-1", "parent", reference("ClusterComputeResource", "domain-c1"));
    inventory.set("ResourcePool:resgroup-1", "resourcePool", references("ResourcePool", {"resgroup-2"}));
    inventory.set("ResourcePool:resgroup-2", "name", text("Wide-A"));
    inventory.set("ResourcePool:resgroup-2", "parent", reference("ResourcePool", "resgroup-1"));
    // Numbered across both pools: the root holds vm-1 to vm-300 with 100 powered on. Wide-A holds
    // vm-301 to vm-550, where vm-303 to vm-549 in steps of three give 83 powered on.
    int number = 0;
    // Each pair is a pool key and its machine count, root first.
    for (const auto& pool : {std::make_pair("ResourcePool:resgroup-1", rootMachines),
                             std::make_pair("ResourcePool:resgroup-2", childMachines)}) {
        std::vector<std::string> vms;
        for (int i = 0; i < pool.second; i++) {
            vms.push_back("vm-" + std::to_string(++number));
            inventory.set("VirtualMachine:" + vms.back(), "runtime",
                          vmRuntime(number % 3 == 0 ? "poweredOn" : "poweredOff"));
        }
        // Set even for zero machines, as an empty array.
        inventory.set(pool.first, "vm", references("VirtualMachine", vms));
    }
}

}  // namespace

// The expected rows show zeros and "unknown" in columns 6 to 8 because buildWideTree sets no
// summaries. 300 powered-on counts from the root alone confirm that the batches split across pools
// without losing machines.
TEST_F(PoolQueries, MachinesOfATreeComeInBatches) {
    // 550 machines over two pools: two calls of 500 and 50, however the pools share them.
    buildWideTree(inventory, 300, 250);
    EXPECT_EQ(rowsOf(qdnWebServices::query_resPool_metrics_byHost(&node, &host, HOST_NAME), 9,
                     cleanUp_ResPoolGenMetrics),
              (Rows{{H, "Cluster1", "Resources", "300", "100", "1", "0", "0", "unknown"},
                    {H, "Resources", "Wide-A", "250", "83", "0", "0", "0", "unknown"}}));
    // The host's parent, the root, two levels, the cluster's name, two batches of machines.
    EXPECT_EQ(inventory.calls(), 7);
    int machineReads = 0;
    // Every machine is read exactly once over the two batches; none is read twice and none is
    // skipped.
    for (const std::string& read : inventory.reads()) machineReads += read.rfind("VirtualMachine:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(machineReads, 550);
}

// The first batch is the sixth call and the second the seventh, as counted in the test above. A
// transport failure in either ends the query at that call without a Logout and leaves the node
// logged out.
TEST_F(PoolQueries, ATransportFailureInABatchEndsTheQuery) {
    struct Case {
        const char* what;
        const char* machine;  // the first machine of the failing call
        int calls;            // the failing call the last
    } cases[] = {
        {"the first batch of machines", "VirtualMachine:vm-1", 6},
        {"the second batch of machines", "VirtualMachine:vm-501", 7},
    };
    for (const Case& c : cases) {
        inventory.clear();
        // The previous case's failure logged the node out.
        if (!loggedIn()) logIn();
        buildWideTree(inventory, 300, 250);
        inventory.answerWith(c.machine, "runtime", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"));
        EXPECT_THROW(qdnWebServices::query_resPool_metrics_byHost(&node, &host, HOST_NAME), AxisException) << c.what;
        EXPECT_EQ(inventory.calls(), c.calls) << c.what;
        EXPECT_EQ(inventory.reads().back(), std::string(c.machine) + " runtime") << c.what;
        EXPECT_EQ(inventory.logouts(), 0) << c.what;
        EXPECT_FALSE(loggedIn()) << c.what;
    }
}

// Whether vm-4 shows up in missingSet or its failure fails the batch call, Prod-DB is expected to
// report 1 powered on instead of 2. The gone machine is traced once and the session is kept.
TEST_F(PoolQueries, AMachineGoneIsNotCountedAsOn) {
    // vm-4, the first of Prod-DB's three and powered on, left the inventory: the answer says
    // so, or the server fails the batch for it and the batch is read machine by machine.
    struct Case {
        const char* what;
        bool failsTheCall;
    } cases[] = {{"reported missing", false}, {"the call fails for it", true}};
    // A copy of the general group's rows; only Prod-DB, fourth in pre-order, changes.
    Rows expected = treeGroups()[0].expected;
    expected[3] = {H, "Prod", "Prod-DB", "3", "1", "0", "900", "300", "green"};
    for (const Case& c : cases) {
        inventory.clear();
        buildTree();
        // The fault applies only to vm-4's runtime read, so when the batch is read machine by
        // machine the other machines still answer.
        if (c.failsTheCall)
            inventory.answerWith("VirtualMachine:vm-4", "runtime",
                                 FakeAnswer::fault("ManagedObjectNotFound", "vm-4 has been deleted"));
        else
            inventory.gone("VirtualMachine:vm-4");
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(rowsOf(qdnWebServices::query_resPool_metrics_byHost(&node, &host, HOST_NAME), 9,
                         cleanUp_ResPoolGenMetrics),
                  expected)
            << c.what;
        EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-4", "vm-4 has been deleted")), 1)
            << c.what << "\n" << trace.all();
        EXPECT_TRUE(loggedIn()) << c.what;
    }
}

// A gone pool drops its own row and those below it. Rows 0 and 4, Resources and Test, stay when
// Prod goes, and a gone root leaves no rows. The pool is traced once, the session is kept, and
// nothing below the gone pool is read.
TEST_F(PoolQueries, APoolGoneLeavesOutOnlyItsSubtree) {
    struct Case {
        const char* what;
        const char* pool;
        bool failsTheCall;
        std::vector<size_t> rowsLeft;  // of each group's rows of the whole tree
    } cases[] = {
        // Prod and the two pools below it.
        {"a child reported missing", "resgroup-2", false, {0, 4}},
        {"a child whose level's call fails for it", "resgroup-2", true, {0, 4}},
        {"the root", "resgroup-1", false, {}},
    };
    for (const Case& c : cases) {
        for (const TreeGroup& g : treeGroups()) {
            SCOPED_TRACE(std::string(c.what) + ", " + g.group);
            inventory.clear();
            buildTree();
            const std::string pool = std::string("ResourcePool:") + c.pool;
            // Failing the pool's name read fails the whole call that reads its level, since the
            // fake ends the call at that read.
            if (c.failsTheCall)
                inventory.answerWith(pool, "name",
                                     FakeAnswer::fault("ManagedObjectNotFound", std::string(c.pool) + " has been deleted"));
            else
                inventory.gone(pool);
            Rows expected;
            // Indexes into the group's pre-order rows.
            for (size_t row : c.rowsLeft) expected.push_back(g.expected[row]);
            vitest::TraceCapture trace(TRC1_ERROR);
            EXPECT_EQ(rowsOf(g.query(&node, &host, HOST_NAME, nullptr), g.columns, g.cleanUp), expected);
            const std::string fault = std::string(c.pool) + " has been deleted";
            EXPECT_EQ(trace.count(vitest::goneTrace("resource pool", "poolRef", c.pool, fault)), 1)
                << trace.all();
            EXPECT_TRUE(loggedIn());
            // The prefixes end in a space to match the "type:value path" form of the log for
            // exactly these objects. vm-3 is Prod's only machine.
            for (const std::string& read : inventory.reads())
                for (const char* below :
                     {"ResourcePool:resgroup-3 ", "ResourcePool:resgroup-4 ", "VirtualMachine:vm-3 "})
                    EXPECT_NE(read.rfind(below, 0), 0u) << read << ": below the gone pool";
        }
    }
}

// The hand-made answer lists the cluster only in a missingSet. The root row's column 1 is expected
// to change to "unknown", every other row and column to stay, and the gone parent to be traced
// once.
TEST_F(PoolQueries, AParentGoneOutsideTheTreeShowsUnknown) {
    // The cluster above the root pool left the inventory between the walk and the read of
    // its name: the root's row names its parent "unknown", traced once, the other rows stay.
    const std::string missing =
        "<returnval><obj type=\"ClusterComputeResource\">domain-c1</obj><missingSet><path></path><fault><fault "
        "xsi:type=\"ManagedObjectNotFound\"><obj type=\"ClusterComputeResource\">domain-c1</obj></fault>"
        "<localizedMessage>domain-c1 has been deleted</localizedMessage></fault></missingSet></returnval>";
    struct Way {
        const char* what;
        FakeAnswer answer;
    } ways[] = {
        {"reported missing", FakeAnswer::returning("RetrieveProperties", missing)},
        {"the call fails for it", FakeAnswer::fault("ManagedObjectNotFound", "domain-c1 has been deleted")},
    };
    for (const Way& way : ways) {
        for (const TreeGroup& g : treeGroups()) {
            SCOPED_TRACE(std::string(way.what) + ", " + g.group);
            inventory.clear();
            buildTree();
            inventory.answerWith("ClusterComputeResource:domain-c1", "name", way.answer);
            Rows expected = g.expected;
            // Column 1 of the root row holds its parent's name.
            expected[0][1] = "unknown";
            vitest::TraceCapture trace(TRC1_ERROR);
            EXPECT_EQ(rowsOf(g.query(&node, &host, HOST_NAME, nullptr), g.columns, g.cleanUp), expected);
            const std::string goneParent =
                vitest::goneTrace("pool parent", "parentRef", "domain-c1", "domain-c1 has been deleted");
            EXPECT_EQ(trace.count(goneParent), 1)
                << trace.all();
            EXPECT_TRUE(loggedIn());
        }
    }
}

// When the server is gone the query stops at its first call; when its cluster is gone it stops at
// the second. Either way there are no rows, one gone trace, one "left the inventory" trace, and
// the session stays.
TEST_F(PoolQueries, AServerOrItsComputeResourceGoneGivesNoRows) {
    // Discovery listed host-21; it, or the cluster above it, left the inventory before the
    // query: no rows, the gone trace, and nothing read beyond the call that found it gone.
    struct Case {
        const char* what;
        const char* object;
        const char* path;  // with failsTheCall: the read that fails
        bool failsTheCall;
        const char* kind;
        const char* label;
        const char* value;
        int calls;
    } cases[] = {
        {"the server reported missing", "HostSystem:host-21", "parent", false, "server", "hostRef", "host-21", 1},
        {"the server's call fails", "HostSystem:host-21", "parent", true, "server", "hostRef", "host-21", 1},
        {"its cluster reported missing", "ClusterComputeResource:domain-c1", "resourcePool", false,
         "compute resource", "computeResourceRef", "domain-c1", 2},
    };
    for (const Case& c : cases) {
        for (const TreeGroup& g : treeGroups()) {
            SCOPED_TRACE(std::string(c.what) + ", " + g.group);
            inventory.clear();
            buildTree();
            const std::string fault = std::string(c.value) + " has been deleted";
            // Failing host-21's parent read fails its first call; the cluster case uses the
            // missingSet form only.
            if (c.failsTheCall)
                inventory.answerWith(c.object, c.path, FakeAnswer::fault("ManagedObjectNotFound", fault));
            else
                inventory.gone(c.object);
            vitest::TraceCapture trace(TRC1_ERROR);
            EXPECT_EQ(g.query(&node, &host, HOST_NAME, nullptr), nullptr);
            EXPECT_EQ(trace.count(vitest::goneTrace(c.kind, c.label, c.value, fault)), 1) << trace.all();
            // The same case is traced once more in a summary line, apart from the goneTrace
            // detail.
            EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
            // Calls since clear(), since the fresh inventory restarts the counter.
            EXPECT_EQ(inventory.calls(), c.calls);
            EXPECT_TRUE(loggedIn());
        }
    }
}
