// The property-collector reads over the fake transport: the filters they send, what they
// make of the answers, and how they fail.
#include <gtest/gtest.h>

#include <memory>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using namespace qdnWebServices;


// One object with the given properties (each "<name>..</name><val ..>..</val>").
std::string objectXml(const char* type, const char* id, std::vector<std::string> properties) {
    // Each property string is wrapped in its own propSet after the obj element, so
    // objectXml("VirtualMachine", "vm-1", {"<name>runtime</name><val/>"}) gives "<returnval><obj
    // type=\"VirtualMachine\">vm-1</obj><propSet><name>runtime</name><val/></propSet></returnval>",
    // and an empty list gives an object with no properties at all.
    std::string text = std::string("<returnval><obj type=\"") + type + "\">" + id + "</obj>";
    for (const std::string& property : properties) text += "<propSet>" + property + "</propSet>";
    return text + "</returnval>";
}

// The text is placed inside the RetrieveProperties answer as it stands; the tests use
// retrieved("") as the answer that carries no returnval, meaning no object and no property was
// found.
FakeAnswer retrieved(const std::string& returnvals) { return FakeAnswer::returning("RetrieveProperties", returnvals); }

// Builds a whole runtime property, name and typed value, with the connection state fixed to
// connected and only the power state chosen by the caller, as in runtime("poweredOn").
std::string runtime(const char* powerState) {
    return std::string("<name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\"><connectionState>connected"
                       "</connectionState><powerState>") + powerState + "</powerState></val>";
}

// Each test gets a freshly installed script and a port to the same endpoint; tests that log a data
// source in call scriptLogin first and then replace the RetrieveProperties answer they need.
class PropertyAccess : public ::testing::Test {
protected:
    void SetUp() override {
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        // The script is installed before the port is built, and tests that rebuild port_ go on
        // using this same script and its request log.
        script_.install();
        port_ = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &derivedTypeMap);
    }

    // A node that logs in to the scripted server.
    void scriptLogin() {
        // Login answers are scripted with recorded server responses, so the data source node can
        // go through its full login before any property read in the test.
        script_.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script_.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script_.always("Logout", FakeAnswer::returning("Logout", ""));
        script_.on("RetrieveProperties", retrieved(""));  // no counter catalogue
        // Only host, user and password are set here; the collect functions fill in the node's port
        // and session themselves when they log in.
        node_.host = "vc.example";
        node_.userId = "u";
        node_.password = "p";
    }

    // Returns the body of the most recent RetrieveProperties request, which is what the filter
    // tests compare against.
    std::string lastRetrieve() { return vitest::bodyOf(script_.last("RetrieveProperties").body); }

    FakeSoapScript script_;
    std::unique_ptr<ViApiStub> port_;
    // Sent as the _this element of every read, as the expected body in ObjectPropertiesFilter
    // shows: `<_this type="PropertyCollector">propertyCollector</_this>`.
    ManagedObjectReference collector_{"PropertyCollector", "propertyCollector"};
    DataSourceNode node_;
};

// The propSet type is taken from the reference's own type, and the given paths become pathSet
// elements with all set to false; no paths means all properties.
TEST_F(PropertyAccess, ObjectPropertiesFilter) {
    script_.always("RetrieveProperties", retrieved(""));
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary.hardware", "vm"};
    // The empty answer still gives a result the caller owns, so it is deleted here; only the sent
    // request matters in this test.
    delete getObjectProperties(port_.get(), &collector_, &host, paths, 2);
    EXPECT_EQ("<RetrieveProperties xmlns=\"urn:vim2\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
              "<specSet><propSet><type>HostSystem</type><all>false</all><pathSet>summary.hardware</pathSet>"
              "<pathSet>vm</pathSet></propSet><objectSet><obj type=\"HostSystem\">host-21</obj></objectSet>"
              "</specSet></RetrieveProperties>",
              lastRetrieve());
    // With a null path list and a count of zero, the filter asks for every property (all is true)
    // and carries no pathSet.
    delete getObjectProperties(port_.get(), &collector_, &host, nullptr, 0);
    EXPECT_NE(std::string::npos, lastRetrieve().find("<propSet><type>HostSystem</type><all>true</all></propSet>"));

    vitest::TraceCapture trace(TRC1_ERROR);
    // A null reference is caught before anything is sent: null is returned and one error is
    // traced.
    EXPECT_EQ(nullptr, getObjectProperties(port_.get(), &collector_, nullptr, paths, 2));
    EXPECT_EQ(1, trace.count("managed object reference is NULL.  cannot get properties"));
    // Two requests, from the two calls above, prove that the call with the null reference never
    // reached the transport.
    EXPECT_EQ(2, script_.count("RetrieveProperties"));
}

// A failed read must never look like an object without properties: every failure is traced
// and thrown on, and only a transport failure keeps the connection from further use.
TEST_F(PropertyAccess, AFailedReadIsThrownNeverNull) {
    ManagedObjectReference host("HostSystem", "host-21");
    const char* paths[] = {"summary"};
    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* trace;
        bool objectGone;
        bool transport;
    } cases[] = {
        {"object gone", FakeAnswer::fault("ManagedObjectNotFound", "gone"), "Axis exception: gone, code=1", true, false},
        {"session lost", FakeAnswer::fault("NotAuthenticated"), "Axis exception: NotAuthenticated, code=1", false,
         false},
        {"time-out", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"), "Axis exception: timed out, code=3",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is rebuilt for each case because after a transport failure the old port sends
        // nothing more, which would spoil the request counts of the cases that follow.
        port_ = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &derivedTypeMap);
        // Requests are cleared so the count at the end of the loop covers this case alone.
        script_.clearRequests();
        script_.always("RetrieveProperties", c.answer);
        vitest::TraceCapture trace(0);
        try {
            // If the read wrongly succeeds, its result is still freed before the failure is
            // reported.
            delete getObjectProperties(port_.get(), &collector_, &host, paths, 1);
            ADD_FAILURE() << "no exception";
        } catch (const AxisException& e) {
            // The exception itself tells which kind of failure it was: only a
            // ManagedObjectNotFound fault counts as the object gone, and only the time-out counts
            // as a transport failure.
            EXPECT_EQ(c.objectGone, isObjectGone(e));
            EXPECT_EQ(c.transport, isTransportFailure(e));
        }
        // Counted before the second read, so this is the single trace left by the first failing
        // call.
        EXPECT_EQ(1, trace.count(c.trace)) << trace.all();
        // The single-property read fails in the same way rather than returning null, whatever the
        // kind of failure.
        EXPECT_THROW(getObjectSingleProperty(port_.get(), &collector_, &host, "summary", PROPERTY_HOST_HARDWARE),
                     AxisException);
        // After a time-out the second read is never sent (one request in all); after a fault the
        // port stays usable and the second read goes out (two requests).
        EXPECT_EQ(c.transport ? 1 : 2, script_.count("RetrieveProperties"));
    }
}

TEST_F(PropertyAccess, SinglePropertyCopiesByKind) {
    struct Case {
        int kind;
        const char* path;
        const char* val;
        const char* className;  // null: no result
    } cases[] = {
        {PROPERTY_MOREF, "parent", "<val xsi:type=\"ManagedObjectReference\" type=\"ClusterComputeResource\">domain-c7</val>",
         "ManagedObjectReference"},
        {PROPERTY_MOREF_ARRAY, "vm",
         "<val xsi:type=\"ArrayOfManagedObjectReference\"><ManagedObjectReference type=\"VirtualMachine\">vm-1"
         "</ManagedObjectReference></val>", "ArrayOfManagedObjectReference"},
        {PROPERTY_RESOURCE_POOL_SUMMARY, "summary", "<val xsi:type=\"ResourcePoolSummary\"><name>rp</name></val>",
         "ResourcePoolSummary"},
        {PROPERTY_VM_RUNTIME, "runtime", "<val xsi:type=\"VirtualMachineRuntimeInfo\"><powerState>poweredOn</powerState></val>",
         "VirtualMachineRuntimeInfo"},
        {PROPERTY_VM_QUICK_STATS, "summary.quickStats", "<val xsi:type=\"VirtualMachineQuickStats\"/>",
         "VirtualMachineQuickStats"},
        {PROPERTY_HOST_HARDWARE, "summary.hardware", "<val xsi:type=\"HostHardwareSummary\"><cpuMhz>2000</cpuMhz></val>",
         "HostHardwareSummary"},
        {PROPERTY_HOST_QUICK_STATS, "summary.quickStats", "<val xsi:type=\"HostListSummaryQuickStats\"/>",
         "HostListSummaryQuickStats"},
        {3, "summary", "<val xsi:type=\"ResourcePoolSummary\"/>", nullptr},                       // no such kind
        {PROPERTY_VM_RUNTIME, "runtime", "<val xsi:type=\"HostRuntimeInfo\"/>", nullptr},          // another class
        {PROPERTY_VM_RUNTIME, "runtime", "", nullptr},                                            // no value
    };
    ManagedObjectReference object("VirtualMachine", "vm-1");
    for (const Case& c : cases) {
        // The label joins path and kind, as in "runtime kind 3", so a failing row can be found in
        // the output.
        SCOPED_TRACE(c.path + std::string(" kind ") + std::to_string(c.kind));
        // The case's val is wrapped in a property named after the case's path, on the object vm-1
        // that the read asks for.
        script_.always("RetrieveProperties",
                       retrieved(objectXml("VirtualMachine", "vm-1", {std::string("<name>") + c.path + "</name>" + c.val})));
        // The returned copy belongs to the caller, so the unique_ptr frees it at the end of each
        // loop pass.
        std::unique_ptr<anyType> copy(getObjectSingleProperty(port_.get(), &collector_, &object, c.path, c.kind));
        // The rows without a class name are an unknown kind, a value of another class than the
        // kind expects, and a property with no value; each must give null rather than a copy.
        if (!c.className) {
            EXPECT_EQ(nullptr, copy);
            continue;
        }
        // ASSERT rather than EXPECT, because the class-name check on the next line dereferences
        // the copy.
        ASSERT_TRUE(copy);
        EXPECT_STREQ(c.className, copy->getClassName());
    }
    // A path the object lacks: an empty answer.
    script_.always("RetrieveProperties", retrieved(""));
    // An answer that holds no object gives null, and no exception, for a path the object lacks.
    EXPECT_EQ(nullptr, getObjectSingleProperty(port_.get(), &collector_, &object, "runtime", PROPERTY_VM_RUNTIME));

    vitest::TraceCapture trace(TRC1_ERROR);
    // A null reference and a null collector are each refused before sending, each with its own
    // traced message, counted below.
    EXPECT_EQ(nullptr, getObjectSingleProperty(port_.get(), &collector_, nullptr, "runtime", PROPERTY_VM_RUNTIME));
    EXPECT_EQ(nullptr, getObjectSingleProperty(port_.get(), nullptr, &object, "runtime", PROPERTY_VM_RUNTIME));
    EXPECT_EQ(1, trace.count("managed object reference is NULL.  cannot get properties"));
    EXPECT_EQ(1, trace.count("port, propCollector or targetProp is NULL.  cannot get properties"));
}

TEST_F(PropertyAccess, NameOfAnObject) {
    ManagedObjectReference object("ResourcePool", "resgroup-1");
    script_.always("RetrieveProperties", retrieved(objectXml("ResourcePool", "resgroup-1",
                                                          {"<name>name</name><val xsi:type=\"xsd:string\">Resources</val>"})));
    // The three-argument form reads the name property (the pathSet is checked below) and returns
    // its text as a C string that the caller frees with free.
    char* name = getObjectSingleProperty(port_.get(), &collector_, &object);
    ASSERT_TRUE(name);
    EXPECT_STREQ("Resources", name);
    free(name);
    // Shows that the request asked for exactly the name path.
    EXPECT_NE(std::string::npos, lastRetrieve().find("<pathSet>name</pathSet>"));

    vitest::TraceCapture trace(TRC1_ERROR);
    // With all three arguments null, each one is checked and reported, so three distinct messages
    // are traced instead of stopping at the first.
    EXPECT_EQ(nullptr, getObjectSingleProperty(nullptr, nullptr, nullptr));
    EXPECT_EQ(1, trace.count("port was NULL. Cannot perform query"));
    EXPECT_EQ(1, trace.count("propCollector was NULL. Cannot perform query"));
    EXPECT_EQ(1, trace.count("managed object reference was NULL. Cannot perform query"));
}

TEST_F(PropertyAccess, PropertyByName) {
    ObjectContent content;
    auto add = [&](const char* name, const char* text) {
        // The content is built by hand, with no request involved, so only getPropertyByName's
        // search of propSet is under test.
        auto* property = new DynamicProperty;
        // setname takes a non-const pointer, hence the cast on the literal.
        property->setname(const_cast<char*>(name));
        auto* value = new xsd__string;
        value->value = strdup(text);
        property->val = value;
        content.propSet.addElement(property);
    };
    // Two properties share the name summary; the search returns the first added, whose value is
    // "first".
    add("summary", "first");
    add("summary", "second");
    // Differs from the looked-up name only in case, and the lookup of "runtime" below returns
    // null, so names are compared case-sensitively.
    add("Runtime", "case");
    auto* found = static_cast<xsd__string*>(getPropertyByName(&content, "summary"));
    ASSERT_TRUE(found);
    EXPECT_STREQ("first", found->value);
    EXPECT_EQ(nullptr, getPropertyByName(&content, "runtime"));

    vitest::TraceCapture trace(TRC1_ERROR);
    // Both null arguments are reported, one message each.
    EXPECT_EQ(nullptr, getPropertyByName(nullptr, nullptr));
    EXPECT_EQ(1, trace.count("object contents was NULL. cannot return property"));
    EXPECT_EQ(1, trace.count("property name was NULL. cannot return property"));
}

TEST_F(PropertyAccess, InventorySpecification) {
    vitest::TraceCapture trace(TRC1_ERROR);
    // A null service content gives null with one traced error instead of a specification.
    EXPECT_EQ(nullptr, buildAllPropertySpec(nullptr));
    EXPECT_EQ(1, trace.count("svc was NULL. Returning NULL"));

    ServiceContent svc;
    // The root folder is the one field of the service content set here, and the expected body
    // below starts its objectSet at group-d1.
    svc.rootFolder = new ManagedObjectReference("Folder", "group-d1");
    std::unique_ptr<PropertyFilterSpec_Array> spec(buildAllPropertySpec(&svc));
    ASSERT_TRUE(spec);
    script_.always("RetrieveProperties", retrieved(""));
    // The specification is sent through the port only so that its serialized form can be read from
    // the request body; the empty answer is deleted at once.
    delete port_->RetrieveProperties(&collector_, spec.get());
    const std::string body = lastRetrieve();
    // The HostSystem propSet reads three summary paths, and the walk begins at the root folder
    // with TraverseDC1, which goes from a Datacenter through hostFolder and then on to
    // TraverseFolder by name.
    EXPECT_NE(std::string::npos,
              body.find("<propSet><type>HostSystem</type><pathSet>summary.config.name</pathSet><pathSet>"
                        "summary.runtime.connectionState</pathSet><pathSet>summary.host</pathSet></propSet>"
                        "<objectSet><obj "
                        "type=\"Folder\">group-d1</obj><selectSet xsi:type=\"TraversalSpec\"><name>TraverseDC1</name>"
                        "<type>Datacenter</type><path>hostFolder</path><selectSet><name>TraverseFolder</name>"
                        "</selectSet></selectSet>"));
    // TraverseFolder follows childEntity and names itself and the four other datacenter and
    // compute-resource traversals, so folders at any depth are walked.
    EXPECT_NE(std::string::npos,
              body.find("<name>TraverseFolder</name><type>Folder</type><path>childEntity</path><selectSet><name>"
                        "TraverseFolder</name></selectSet><selectSet><name>TraverseDC1</name></selectSet><selectSet>"
                        "<name>TraverseDC2</name></selectSet><selectSet><name>TraverseCR1</name></selectSet><selectSet>"
                        "<name>TraverseCR2</name></selectSet></selectSet>"));
    EXPECT_NE(std::string::npos, body.find("<name>TraverseCR2</name><type>ComputeResource</type><path>host</path></selectSet>"));
    EXPECT_NE(std::string::npos, body.find("<name>TraverseRP2</name><type>ResourcePool</type><path>vm</path></selectSet>"));
    // Each search starts one character past the last match, so every TraversalSpec occurrence is
    // counted once; seven are expected in the body.
    size_t traversals = 0;
    for (size_t at = body.find("xsi:type=\"TraversalSpec\""); at != std::string::npos;
         at = body.find("xsi:type=\"TraversalSpec\"", at + 1))
        ++traversals;
    EXPECT_EQ(7u, traversals);
    // No traversal in the body carries a skip element.
    EXPECT_EQ(std::string::npos, body.find("<skip>"));
}

TEST_F(PropertyAccess, VirtualMachineAndClusterReads) {
    scriptLogin();
    // The traversal arrays belong to the test and are passed by pointer to each collect call.
    std::unique_ptr<SelectionSpec_Array> vmTraversal(buildVmTraversalSpec());
    std::unique_ptr<SelectionSpec_Array> hostTraversal(buildHostTraversalSpec());
    script_.always("RetrieveProperties", retrieved(objectXml("VirtualMachine", "vm-1", {runtime("poweredOn")})));

    // The collect call logs the node in against the scripted server on its own and then reads all
    // VMs under the root folder.
    std::unique_ptr<ObjectContent_Array> vms(collectVMProperties(&node_, vmTraversal.get()));
    ASSERT_TRUE(vms);
    EXPECT_EQ(1, vms->size());
    // The VM read asks for the twelve listed paths, starting at the root folder group-d1 from the
    // service content fixture, and reaches VMs through the Datacenter vmFolder and a self-naming
    // folder traversal.
    EXPECT_NE(std::string::npos,
              lastRetrieve().find("<propSet><type>VirtualMachine</type><all>false</all><pathSet>runtime</pathSet>"
                                  "<pathSet>summary</pathSet><pathSet>summary.config</pathSet><pathSet>guest</pathSet>"
                                  "<pathSet>summary.quickStats</pathSet><pathSet>config</pathSet><pathSet>"
                                  "config.memoryAllocation</pathSet><pathSet>config.memoryAllocation.shares</pathSet>"
                                  "<pathSet>config.cpuAllocation.shares</pathSet><pathSet>guest.disk</pathSet>"
                                  "<pathSet>config.hardware</pathSet><pathSet>resourcePool</pathSet></propSet>"
                                  "<objectSet><obj type=\"Folder\">group-d1</obj><selectSet xsi:type=\"TraversalSpec\">"
                                  "<name>dataCenterToVm</name><type>Datacenter</type><path>vmFolder</path><selectSet>"
                                  "<name>folderTraversalSpec</name></selectSet></selectSet><selectSet "
                                  "xsi:type=\"TraversalSpec\"><name>folderTraversalSpec</name><type>Folder</type><path>"
                                  "childEntity</path><selectSet><name>folderTraversalSpec</name></selectSet><selectSet "
                                  "xsi:type=\"TraversalSpec\"><name>dataCenterToVm</name>"));

    // The same logged-in node is used again; the cluster read goes through the host traversal via
    // hostFolder, which the next checks show.
    delete collectClusterProperties(&node_, hostTraversal.get());
    const std::string body = lastRetrieve();
    EXPECT_NE(std::string::npos,
              body.find("<type>ClusterComputeResource</type><all>false</all><pathSet>summary</pathSet><pathSet>"
                        "resourcePool</pathSet><pathSet>name</pathSet><pathSet>host</pathSet><pathSet>parent</pathSet><pathSet>"
                        "configuration.dasConfig</pathSet><pathSet>configuration.drsConfig</pathSet>"));
    EXPECT_NE(std::string::npos, body.find("<name>dataCenterToHost</name><type>Datacenter</type><path>hostFolder</path>"));

    // A session the server forgot: logged out, nothing returned.
    script_.always("RetrieveProperties",
                   FakeAnswer::raw(200, vitest::fixture("RetrieveProperties-HostSystem-summary-no-session.vc.response.xml")));
    // An answer reporting the session gone gives null and leaves the node without a port, so the
    // next read must log in again.
    EXPECT_EQ(nullptr, collectVMProperties(&node_, vmTraversal.get()));
    EXPECT_FALSE(node_.port);
}

TEST_F(PropertyAccess, HostPropertiesConnectFirst) {
    scriptLogin();
    ServiceContent svc;
    svc.rootFolder = new ManagedObjectReference("Folder", "group-d1");
    std::unique_ptr<PropertyFilterSpec_Array> spec(buildAllPropertySpec(&svc));

    // The refused login (status 500) is thrown to the caller as the C string "ConnectionError",
    // and no property read is sent.
    script_.always("Login", FakeAnswer::raw(500, vitest::fixture("Login-wrong-password.vc.response.xml")));
    try {
        delete collectHostProperties(&node_, spec.get());
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ("ConnectionError", text);
    }
    EXPECT_EQ(0, script_.count("RetrieveProperties"));

    node_.loginPause = RetryPause();  // the pause after the refused login is over
    script_.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    script_.always("RetrieveProperties",
                   FakeAnswer::raw(200, vitest::fixture("RetrieveProperties-HostSystem-summary.vc.response.xml")));
    // After a successful login the host read returns the single HostSystem from the fixture, whose
    // summary property is a HostListSummary.
    std::unique_ptr<ObjectContent_Array> hosts(collectHostProperties(&node_, spec.get()));
    ASSERT_TRUE(hosts);
    ASSERT_EQ(1, hosts->size());
    EXPECT_TRUE(viCast<HostListSummary>(getPropertyByName((*hosts)[0], "summary")));

    // A failed read logs the data source out.
    script_.always("RetrieveProperties", FakeAnswer::fault("SystemError", "busy"));
    // A fault on the read returns null and clears port, service content and user session together.
    EXPECT_EQ(nullptr, collectHostProperties(&node_, spec.get()));
    EXPECT_FALSE(node_.port || node_.serviceContent || node_.userSession);
}

}  // namespace
