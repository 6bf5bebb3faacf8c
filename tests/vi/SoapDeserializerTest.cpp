// Decoding of VI answers: the recorded simulator answers through the stub, and the shapes
// other servers send (namespaces, prefixes, derived and unknown types, absent values).
#include <gtest/gtest.h>

#include <memory>

#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/SoapDeserializer.h"
#include "vi/client/ViApiStub.h"

namespace {

// Fixture for the decoding tests: each test gets its own derived-type map, its own script of fake
// answers and a stub built over both, so answers are decoded with the registered subclasses known.
class Decoding : public ::testing::Test {
protected:
    // Order matters here: derived types are registered and the script installed before the stub is
    // built, because the stub is handed the address of map_ and answers come through the installed
    // script.
    void SetUp() override {
        registerDerivedTypes(map_);
        script_.install();
        stub_ = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &map_);
    }

    // Makes every RetrieveProperties call answer with the given body and HTTP status, then calls
    // the stub with an empty filter spec array; the caller owns the returned array, which the
    // tests wrap in a unique_ptr or delete.
    ObjectContent_Array* retrieve(const std::string& answerBody, long status = 200) {
        script_.always("RetrieveProperties", FakeAnswer::raw(status, answerBody));
        PropertyFilterSpec_Array specs;
        return stub_->RetrieveProperties(&collector_, &specs);
    }

    // A RetrievePropertiesResponse with one property of host-1.
    static std::string oneProperty(const std::string& name, const std::string& val) {
        // The val text is pasted in verbatim, so an empty string gives a propSet with a name and
        // no val element at all, which is how the PropertyValues table sends an absent value.
        return FakeAnswer::envelope("<RetrievePropertiesResponse xmlns=\"urn:vim2\"><returnval><obj type=\"HostSystem\">host-1</obj>"
                                    "<propSet><name>" + name + "</name>" + val + "</propSet></returnval></RetrievePropertiesResponse>");
    }

    DerivedTypeMap map_;
    FakeSoapScript script_;
    // Declared after map_ and script_, so it is destroyed before them while the map it points at
    // still exists.
    std::unique_ptr<ViApiStub> stub_;
    // The reference passed as the target of every RetrieveProperties call made by retrieve.
    ManagedObjectReference collector_{"PropertyCollector", "propertyCollector"};
};

// Runs the same checks against two recordings; only the ids differ per case, while the type names
// checked (Folder, PropertyCollector) are the same in both.
TEST_F(Decoding, ServiceContentOfBothModels) {
    struct Case {
        const char* fixture;
        const char* apiType;
        const char* rootFolder;
        const char* sessionManager;
        const char* perfManager;
    } cases[] = {
        {"RetrieveServiceContent.vc.response.xml", "VirtualCenter", "group-d1", "SessionManager", "PerfMgr"},
        {"RetrieveServiceContent.esx.response.xml", "HostAgent", "ha-folder-root", "ha-sessionmgr", "ha-perfmgr"},
    };
    for (const Case& c : cases) {
        // Labels any failure in this round with the recording's name.
        SCOPED_TRACE(c.fixture);
        script_.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture(c.fixture)));
        ManagedObjectReference root("ServiceInstance", "ServiceInstance");
        // The caller owns the returned ServiceContent, hence the unique_ptr.
        std::unique_ptr<ServiceContent> content(stub_->RetrieveServiceContent(&root));
        ASSERT_TRUE(content);
        // Asserted before use because apiType is read through this pointer on the next line.
        ASSERT_TRUE(content->about);
        EXPECT_STREQ(c.apiType, content->about->apiType);
        ASSERT_TRUE(content->rootFolder);
        EXPECT_STREQ("Folder", content->rootFolder->type);
        EXPECT_STREQ(c.rootFolder, content->rootFolder->value);
        EXPECT_STREQ(c.sessionManager, content->sessionManager->value);
        EXPECT_STREQ(c.perfManager, content->perfManager->value);
        EXPECT_STREQ("PropertyCollector", content->propertyCollector->type);
        ASSERT_TRUE(content->eventManager);
    }
}

// Reads a recorded Login answer into a UserSession and checks the separate fields of its login
// time.
TEST_F(Decoding, UserSessionWithNanosecondTimes) {
    script_.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    ManagedObjectReference manager("SessionManager", "SessionManager");
    std::unique_ptr<UserSession> session(stub_->Login(&manager, "alice", "s3cret", nullptr));
    ASSERT_TRUE(session);
    EXPECT_STREQ("alice", session->userName);
    // struct tm counts tm_year from 1900 and tm_mon from 0, so the expected values are given in
    // those offsets.
    EXPECT_EQ(2026 - 1900, session->loginTime.tm_year);
    EXPECT_EQ(11, session->loginTime.tm_mon);
    EXPECT_EQ(16, session->loginTime.tm_mday);
    EXPECT_EQ(11, session->loginTime.tm_hour);
    EXPECT_EQ(53, session->loginTime.tm_sec);
}

// Decodes the simulator's recorded host summary through value<T>() and checks nested references,
// strings, booleans, a 64-bit size and the optional quickStats fields.
TEST_F(Decoding, HostSummaryAsSimulatorSendsIt) {
    std::unique_ptr<ObjectContent_Array> contents(
        retrieve(vitest::fixture("RetrieveProperties-HostSystem-summary.vc.response.xml")));
    ASSERT_EQ(1, contents->size());
    ObjectContent* content = (*contents)[0];
    EXPECT_STREQ("host-21", content->obj->value);
    ASSERT_EQ(1, content->propSet.size());
    DynamicProperty* property = content->propSet[0];
    EXPECT_STREQ("summary", property->name);
    // value<T>() gives null when the value is not of the requested class (see the
    // VirtualMachineSummary check further down), so the result is asserted before use.
    auto* summary = property->value<HostListSummary>();
    ASSERT_TRUE(summary);
    EXPECT_STREQ("HostListSummary", summary->getClassName());
    EXPECT_STREQ("host-21", summary->host->value);
    EXPECT_STREQ("DC0_H0", summary->config->name);
    EXPECT_STREQ("HostAgent", summary->config->product->apiType);
    EXPECT_FALSE(summary->config->vmotionEnabled);
    // The LL suffix keeps the expected value 64-bit, since it lies beyond the signed 32-bit range.
    EXPECT_EQ(4294430720LL, summary->hardware->memorySize);
    EXPECT_EQ(2, summary->hardware->numCpuCores);
    EXPECT_EQ(2294, summary->hardware->cpuMhz);
    EXPECT_STREQ("connected", summary->runtime->connectionState);
    // overallMemoryUsage is an optional field held by pointer; it is present in this recording,
    // while distributedCpuFairness is expected absent.
    ASSERT_TRUE(summary->quickStats->overallMemoryUsage);
    EXPECT_EQ(1404, *summary->quickStats->overallMemoryUsage);
    EXPECT_FALSE(summary->quickStats->distributedCpuFairness);
    EXPECT_STREQ("gray", summary->overallStatus);
}

// An answer whose propSet is missing while there is no session must raise a NotAuthenticated fault
// instead of giving back an empty array.
TEST_F(Decoding, MissingSetWithoutSessionIsAFailedRead) {
    try {
        // The delete runs only if no exception is thrown; FAIL() then records the failure and
        // leaves the test.
        delete retrieve(vitest::fixture("RetrieveProperties-HostSystem-summary-no-session.vc.response.xml"));
        FAIL() << "no exception";
    } catch (const SoapFaultException& e) {
        EXPECT_TRUE(e.isNotAuthenticated());
        EXPECT_STREQ("NotAuthenticated", e.what());
    }
    // Checked after the catch, so it shows that the stub itself remembers the lost session after
    // raising the fault.
    EXPECT_TRUE(stub_->sessionLost());
}

// QueryPerf returns entries typed by their base class; each one must be built as the concrete
// class named by its xsi:type.
TEST_F(Decoding, PerformanceSeriesAreBuiltByTheirType) {
    script_.always("QueryPerf", FakeAnswer::raw(200, vitest::fixture("QueryPerf.vc.response.xml")));
    ManagedObjectReference perfManager("PerformanceManager", "PerfMgr");
    PerfQuerySpec_Array specs;
    std::unique_ptr<PerfEntityMetricBase_Array> metrics(stub_->QueryPerf(&perfManager, &specs));
    ASSERT_EQ(1, metrics->size());
    // viCast gives null when the object is not of the asked class, hence the ASSERT before use.
    auto* metric = viCast<PerfEntityMetric>((*metrics)[0]);
    ASSERT_TRUE(metric);
    ASSERT_EQ(3, metric->sampleInfo.size());
    EXPECT_EQ(20, metric->sampleInfo[0]->interval);
    ASSERT_EQ(2, metric->value.size());
    auto* series = viCast<PerfMetricIntSeries>(metric->value[0]);
    ASSERT_TRUE(series);
    EXPECT_EQ(2, series->id->counterId);
    // An empty instance element decodes to an empty string, not to null.
    EXPECT_STREQ("", series->id->instance);
    ASSERT_EQ(3, series->value.size());
    // Series values are held by pointer, so they are dereferenced for the comparison.
    EXPECT_EQ(1977, *series->value[0]);
    EXPECT_EQ(2983, *series->value[2]);
}

// Three spellings of one answer: a default namespace with the xsi prefix; prefixed elements with a
// qualified type value such as v:HostConfigSummary; and a prefix re-bound at the val element. All
// three must give a HostConfigSummary.
TEST_F(Decoding, NamespacesAndPrefixesAreMatchedByMeaning) {
    // The same host name in the spellings servers use.
    const char* cases[] = {
        // default namespace urn:vim25, type prefix "xsi"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<RetrievePropertiesResponse xmlns=\"urn:vim25\"><returnval><obj type=\"HostSystem\">h</obj><propSet>"
        "<name>summary.config</name><val xsi:type=\"HostConfigSummary\"><name>esx1</name></val></propSet>"
        "</returnval></RetrievePropertiesResponse></soapenv:Body></soapenv:Envelope>",
        // prefixed elements everywhere, an unusual envelope prefix, type prefix declared on the value
        "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
        "<v:RetrievePropertiesResponse xmlns:v=\"urn:vim2\"><v:returnval><v:obj type=\"HostSystem\">h</v:obj>"
        "<v:propSet><v:name>summary.config</v:name><v:val xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "i:type=\"v:HostConfigSummary\"><v:name>esx1</v:name></v:val></v:propSet></v:returnval>"
        "</v:RetrievePropertiesResponse></S:Body></S:Envelope>",
        // the type prefix re-bound on the way down
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"urn:other\">"
        "<soapenv:Body><RetrievePropertiesResponse xmlns=\"urn:vim2\"><returnval><obj type=\"HostSystem\">h</obj>"
        "<propSet><name>summary.config</name><val xmlns:t=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "t:type=\"HostConfigSummary\"><name>esx1</name></val></propSet></returnval></RetrievePropertiesResponse>"
        "</soapenv:Body></soapenv:Envelope>",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        std::unique_ptr<ObjectContent_Array> contents(retrieve(body));
        ASSERT_EQ(1, contents->size());
        // The same path into the first value is used for each spelling, so any difference in how
        // the answer is decoded shows up as a null config.
        auto* config = (*contents)[0]->propSet[0]->value<HostConfigSummary>();
        ASSERT_TRUE(config);
        EXPECT_STREQ("esx1", config->name);
    }
}

// Here xsi is bound to a namespace other than the schema-instance one, so xsi:type must not be
// taken as a type and the value stays a generic anyType; prefixes are matched by the namespace
// they are bound to, not by their text.
TEST_F(Decoding, APrefixNamedXsiButBoundElsewhereIsNoTypeAttribute) {
    std::unique_ptr<ObjectContent_Array> contents(retrieve(
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\"urn:not-xsi\">"
        "<soapenv:Body><RetrievePropertiesResponse xmlns=\"urn:vim2\"><returnval><propSet><name>summary.config</name>"
        "<val xsi:type=\"HostConfigSummary\"><name>esx1</name></val></propSet></returnval>"
        "</RetrievePropertiesResponse></soapenv:Body></soapenv:Envelope>"));
    const DynamicProperty* property = (*contents)[0]->propSet[0];
    ASSERT_TRUE(property->val);
    EXPECT_STREQ("anyType", static_cast<anyType*>(property->val)->getClassName());
}

// Table of property shapes: cases with text are read through text(), cases with a className
// through getClassName(), and the rest must decode to a null val.
TEST_F(Decoding, PropertyValues) {
    struct Case {
        const char* name;
        const char* property;
        const char* val;
        const char* className;  // null: val is null
        const char* text;       // expected text of a "name" property
    } cases[] = {
        {"name is text whatever its type", "name", "<val xsi:type=\"xsd:string\">DC0_H0</val>", nullptr, "DC0_H0"},
        {"name typed as something else", "name", "<val xsi:type=\"HostConfigSummary\">esx &amp; co</val>", nullptr, "esx & co"},
        {"other case of name is built by type", "Name", "<val xsi:type=\"xsd:string\">x</val>", "string", nullptr},
        {"property without val is absent", "summary", "", nullptr, nullptr},
        {"nil val is absent", "summary", "<val xsi:nil=\"true\"/>", nullptr, nullptr},
        {"array of references", "vm",
         "<val xsi:type=\"ArrayOfManagedObjectReference\"><ManagedObjectReference type=\"VirtualMachine\">vm-1"
         "</ManagedObjectReference></val>", "ArrayOfManagedObjectReference", nullptr},
        {"a reference", "parent", "<val xsi:type=\"ManagedObjectReference\" type=\"Folder\">group-h4</val>",
         "ManagedObjectReference", nullptr},
        {"unknown type keeps its XML", "info", "<val xsi:type=\"VsanDatastoreInfo\"><name>ds</name></val>", "anyType",
         nullptr},
        {"unregistered event subclass", "latestEvent", "<val xsi:type=\"VmFooEvent\"><key>5</key></val>", "anyType",
         nullptr},
        {"registered event subclass", "latestEvent", "<val xsi:type=\"VmPoweredOnEvent\"><key>5</key></val>",
         "VmPoweredOnEvent", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(c.property, c.val)));
        const DynamicProperty* property = (*contents)[0]->propSet[0];
        EXPECT_STREQ(c.property, property->name);
        // Order of the checks follows the table: text first, then class name, otherwise null.
        if (c.text) {
            ASSERT_TRUE(property->val);
            EXPECT_STREQ(c.text, property->text());
        } else if (c.className) {
            ASSERT_TRUE(property->val);
            EXPECT_STREQ(c.className, static_cast<anyType*>(property->val)->getClassName());
        } else {
            EXPECT_EQ(nullptr, property->val);
        }
    }
}

// A subclass unknown to the decoder is read through the base the caller asks for: the known
// DatastoreInfo fields are filled and the unknown nested elements are passed over.
TEST_F(Decoding, AValueOfAnUnknownTypeReadsAsTheBaseTheCallerExpects) {
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "info", "<val xsi:type=\"VsanDatastoreInfo\"><name>vsan</name><freeSpace>10</freeSpace>"
                "<maxFileSize>2048</maxFileSize><extra><deep/></extra></val>")));
    const DynamicProperty* property = (*contents)[0]->propSet[0];
    auto* info = property->value<DatastoreInfo>();
    ASSERT_TRUE(info);
    EXPECT_STREQ("vsan", info->name);
    EXPECT_EQ(2048, info->maxFileSize);
    // A copy keeps the value, and reads the same.
    std::unique_ptr<DynamicProperty> copy(static_cast<DynamicProperty*>(property->clone()));
    auto* copied = copy->value<DatastoreInfo>();
    ASSERT_TRUE(copied);
    EXPECT_NE(info, copied);
    EXPECT_EQ(2048, copied->maxFileSize);
}

// An unregistered event subclass decodes as plain Event, keeping its key, user, time and nested
// host, while a registered subclass in the same array keeps its own class.
TEST_F(Decoding, AnUnknownEventSubclassReadsAsAnEvent) {
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "latestPage", "<val xsi:type=\"ArrayOfEvent\"><Event xsi:type=\"VmFooEvent\"><key>7</key>"
                      "<createdTime>2010-03-01T08:05:03.5-01:00</createdTime><userName>root</userName>"
                      "<host><name>esx1</name><host type=\"HostSystem\">host-9</host></host><surprise>1</surprise>"
                      "</Event><Event xsi:type=\"UserLoginSessionEvent\"><key>8</key></Event></val>")));
    // Unknown elements such as surprise inside the first event must not stop the second event from
    // being read.
    auto* events = (*contents)[0]->propSet[0]->value<ArrayOfEvent>();
    ASSERT_TRUE(events);
    ASSERT_EQ(2, events->size());
    Event* first = (*events)[0];
    EXPECT_STREQ("Event", first->getClassName());
    EXPECT_EQ(7, first->key);
    EXPECT_STREQ("root", first->userName);
    EXPECT_EQ(9, first->createdTime.tm_hour);  // 08:05:03 at -01:00 is 09:05:03 UTC
    ASSERT_TRUE(first->host);
    EXPECT_STREQ("host-9", first->host->host->value);
    EXPECT_STREQ("UserLoginSessionEvent", (*events)[1]->getClassName());
    EXPECT_EQ(8, (*events)[1]->key);
}

// TraceCapture at TRC1_ERROR counts traced messages; a nested field whose xsi:type does not fit
// the field's declared class is dropped to null and traced once, while its siblings still decode.
TEST_F(Decoding, AValueOfANamedClassThatDoesNotFitIsAbsentAndTraced) {
    vitest::TraceCapture trace(TRC1_ERROR);
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "summary", "<val xsi:type=\"HostListSummary\"><hardware xsi:type=\"HostRuntimeInfo\">"
                   "<connectionState>connected</connectionState></hardware><overallStatus>green</overallStatus></val>")));
    auto* summary = (*contents)[0]->propSet[0]->value<HostListSummary>();
    ASSERT_TRUE(summary);
    EXPECT_EQ(nullptr, summary->hardware);
    EXPECT_STREQ("green", summary->overallStatus);
    EXPECT_EQ(1, trace.count("of type HostRuntimeInfo where HostHardwareSummary was expected"));

    // The caller's own conversion is checked the same way.
    EXPECT_EQ(nullptr, (*contents)[0]->propSet[0]->value<VirtualMachineSummary>());
    EXPECT_EQ(1, trace.count("value of type HostListSummary where VirtualMachineSummary was expected"));
}

// Each device keeps the class named by its xsi:type in document order; an unknown device type
// falls back to the base VirtualDevice with its key kept.
TEST_F(Decoding, DevicesTellTheirClass) {
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "config.hardware",
        "<val xsi:type=\"VirtualHardware\"><numCPU>2</numCPU><device xsi:type=\"VirtualE1000\"><key>4000</key>"
        "<deviceInfo><label>Network adapter 1</label><summary>VM Network</summary></deviceInfo>"
        "<macAddress>00:50:56:aa:bb:cc</macAddress></device><device xsi:type=\"VirtualDisk\"><key>2000</key>"
        "<capacityInKB>1048575</capacityInKB><shares><shares>1500</shares><level>custom</level></shares></device>"
        "<device xsi:type=\"VirtualCdrom\"><key>3000</key><connectable><startConnected>true</startConnected>"
        "<allowGuestControl>true</allowGuestControl><connected>true</connected></connectable></device>"
        "<device xsi:type=\"VirtualFutureCard\"><key>9000</key></device></val>")));
    auto* hardware = (*contents)[0]->propSet[0]->value<VirtualHardware>();
    ASSERT_TRUE(hardware);
    EXPECT_EQ(2, hardware->numCPU);
    ASSERT_EQ(4, hardware->device.size());
    const char* classes[] = {"VirtualE1000", "VirtualDisk", "VirtualCdrom", "VirtualDevice"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(classes[i], hardware->device[i]->getClassName());
    // viCast to VirtualEthernetCard succeeds on a VirtualE1000, so a registered subclass is
    // reachable through its base.
    auto* nic = viCast<VirtualEthernetCard>(hardware->device[0]);
    ASSERT_TRUE(nic);
    EXPECT_EQ(4000, nic->key);
    EXPECT_STREQ("Network adapter 1", nic->deviceInfo->label);
    EXPECT_STREQ("00:50:56:aa:bb:cc", nic->macAddress);
    auto* disk = viCast<VirtualDisk>(hardware->device[1]);
    EXPECT_EQ(1048575, disk->capacityInKB);
    EXPECT_STREQ("custom", disk->shares->level);
    // connectable is read through a pointer and its boolean connected field is checked.
    EXPECT_TRUE(hardware->device[2]->connectable->connected);
    EXPECT_EQ(9000, hardware->device[3]->key);
}

// Optional numbers: a value with a trailing non-digit is dropped, surrounding spaces are trimmed,
// nil is absent, a value out of range is dropped and a field never sent stays absent.
TEST_F(Decoding, OptionalAndMalformedNumbers) {
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "summary.quickStats", "<val xsi:type=\"HostListSummaryQuickStats\"><overallCpuUsage>12x</overallCpuUsage>"
                              "<overallMemoryUsage> 77 </overallMemoryUsage><uptime xsi:nil=\"true\"/>"
                              "<distributedCpuFairness>99999999999</distributedCpuFairness></val>")));
    auto* stats = (*contents)[0]->propSet[0]->value<HostListSummaryQuickStats>();
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->overallCpuUsage);          // not a number
    ASSERT_TRUE(stats->overallMemoryUsage);
    EXPECT_EQ(77, *stats->overallMemoryUsage);
    EXPECT_FALSE(stats->uptime);                   // nil
    EXPECT_FALSE(stats->distributedCpuFairness);   // out of range
    EXPECT_FALSE(stats->distributedMemoryFairness);  // not sent
}

// parseDateTime returns whether the text parsed and fills a struct tm in UTC: fractions are
// ignored, Z or no zone is taken as is, and a ±hh:mm offset is taken off with carries, so 01:00 at
// +02:00 becomes 23:00 of the day before and 00:05 at -05:30 becomes 05:35.
TEST(DateTime, FractionsAndZones) {
    struct Case {
        const char* text;
        bool ok;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"2010-03-01T08:05:03Z", true, 2010, 3, 1, 8, 5, 3},
        {"2010-03-01T08:05:03.528000394Z", true, 2010, 3, 1, 8, 5, 3},
        {"2010-03-01T08:05:03", true, 2010, 3, 1, 8, 5, 3},
        {"2010-03-01T08:05:03.1+02:00", true, 2010, 3, 1, 6, 5, 3},
        {"2010-03-01T00:05:03-05:30", true, 2010, 3, 1, 5, 35, 3},
        {"2010-03-01T01:00:00+02:00", true, 2010, 2, 28, 23, 0, 0},
        {" 2010-03-01T08:05:03Z\n", true, 2010, 3, 1, 8, 5, 3},
        {"2010-13-01T08:05:03Z", false, 0, 0, 0, 0, 0, 0},
        {"2010-03-01 08:05:03", false, 0, 0, 0, 0, 0, 0},
        {"2010-03-01T08:05:03.Z", false, 0, 0, 0, 0, 0, 0},
        {"2010-03-01T08:05:03+0200", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        xsd__dateTime time{};
        ASSERT_EQ(c.ok, SoapDeserializer::parseDateTime(c.text, &time));
        // The output is only compared when parsing succeeded.
        if (!c.ok) continue;
        // Expected values are given as calendar numbers, so the struct tm offsets (1900 for the
        // year, 1 for the month) are added back.
        EXPECT_EQ(c.year, time.tm_year + 1900);
        EXPECT_EQ(c.month, time.tm_mon + 1);
        EXPECT_EQ(c.day, time.tm_mday);
        EXPECT_EQ(c.hour, time.tm_hour);
        EXPECT_EQ(c.minute, time.tm_min);
        EXPECT_EQ(c.second, time.tm_sec);
    }
}

// A self-nesting TraversalSpec 5000 levels deep must neither fail nor be built in full; the
// unknown element before it is skipped and path, which follows the deep part, must still be read.
TEST_F(Decoding, DeepNestingIsBoundedAndUnknownElementsSkipped) {
    // A type that can hold itself, nested far deeper than any real answer.
    std::string deep;
    // Each level opens a selectSet that is closed only by the second loop, so the nesting really
    // is 5000 deep.
    for (int i = 0; i < 5000; ++i) deep += "<selectSet xsi:type=\"TraversalSpec\"><name>n</name>";
    for (int i = 0; i < 5000; ++i) deep += "</selectSet>";
    std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
        "spec", "<val xsi:type=\"TraversalSpec\"><unknownThing><a><b/></a></unknownThing><name>top</name>" + deep +
                    "<path>vm</path></val>")));
    auto* spec = (*contents)[0]->propSet[0]->value<TraversalSpec>();
    ASSERT_TRUE(spec);
    EXPECT_STREQ("top", spec->name);
    EXPECT_STREQ("vm", spec->path);
    int depth = 0;
    // Follows the first selectSet down level by level, counting how many were built; the count
    // must stay below SoapDeserializer::maxDepth.
    for (const SelectionSpec* s = spec; s; ++depth) {
        auto* t = dynamic_cast<const TraversalSpec*>(s);
        s = t && t->selectSet.size() ? t->selectSet[0] : nullptr;
    }
    EXPECT_LT(depth, SoapDeserializer::maxDepth);
}

// Three answers stress attribute handling: one val with 60000 type-like prefixed attributes, and
// 20000 values under 60000 prefix declarations, first with known and then with unknown types.
TEST_F(Decoding, AnswersFullOfAttributesAreRead) {
    // Looking up each prefixed attribute in all the others (or in every declaration above)
    // would take minutes for these answers, and the test run's time-out would end it.
    const int many = 60000;
    std::string typeLike, declarations;
    // The prefixes p0, p1 and so on are declared only in the second and third cases, so here they
    // are prefixes that are never bound.
    for (int i = 0; i < many; ++i) typeLike += " p" + std::to_string(i) + ":type=\"HostConfigSummary\"";
    for (int i = 0; i < many; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
    std::string contents, unknownValues;
    // Each returnval carries a q:type attribute whose prefix q is declared nowhere in the answer.
    for (int i = 0; i < 20000; ++i) contents += "<returnval q:type=\"ObjectContent\"/>";
    for (int i = 0; i < 20000; ++i)
        unknownValues += "<returnval><propSet><name>p</name><val xsi:type=\"NoSuchType\"/></propSet></returnval>";
    // Wraps a body in an envelope that binds xsi to XSI_NAMESPACE and also carries all 60000 p
    // declarations.
    auto declaredAbove = [&](const std::string& body) {
        return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\"" +
               std::string(XSI_NAMESPACE) + "\"" + declarations + "><soapenv:Body><RetrievePropertiesResponse "
               "xmlns=\"urn:vim2\">" + body + "</RetrievePropertiesResponse></soapenv:Body></soapenv:Envelope>";
    };
    struct Case {
        const char* name;
        std::string body;
        int contents;
    } cases[] = {
        {"one element with many type-like attributes", oneProperty("summary.config", "<val" + typeLike + "/>"), 1},
        {"many declarations above many typed values", declaredAbove(contents), 20000},
        {"many declarations above many values of unknown type", declaredAbove(unknownValues), 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Inside the loop, contents names the decoded array and hides the string of the same name
        // built above.
        std::unique_ptr<ObjectContent_Array> contents(retrieve(c.body));
        ASSERT_TRUE(contents);
        EXPECT_EQ(c.contents, contents->size());
    }
}

}  // namespace

// Later device models keep their own class name and must derive from the listed family; only
// families deriving from VirtualEthernetCard get the MAC address check.
TEST_F(Decoding, LaterDeviceModelsReadAsTheirFamily) {
    struct Case {
        const char* type;
        const ViTypeInfo& family;
    } cases[] = {
        {"VirtualVmxnet2", viTypeOf<VirtualEthernetCard>()},
        {"VirtualVmxnet3", viTypeOf<VirtualVmxnet>()},
        {"VirtualVmxnet3Vrdma", viTypeOf<VirtualEthernetCard>()},
        {"VirtualE1000e", viTypeOf<VirtualEthernetCard>()},
        {"VirtualSriovEthernetCard", viTypeOf<VirtualEthernetCard>()},
        {"ParaVirtualSCSIController", viTypeOf<VirtualSCSIController>()},
        {"VirtualAHCIController", viTypeOf<VirtualController>()},
        {"VirtualNVMEController", viTypeOf<VirtualController>()},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ObjectContent_Array> contents(retrieve(oneProperty(
            "config.hardware", std::string("<val xsi:type=\"VirtualHardware\"><device xsi:type=\"") + c.type +
                                   "\"><key>4000</key><macAddress>00:50:56:aa:bb:cc</macAddress></device></val>")));
        auto* hardware = (*contents)[0]->propSet[0]->value<VirtualHardware>();
        ASSERT_TRUE(hardware) << c.type;
        ASSERT_EQ(1, hardware->device.size()) << c.type;
        const VirtualDevice* device = hardware->device[0];
        EXPECT_STREQ(c.type, device->getClassName());
        // Checks derivation through the type info, not by exact class, so a deeper subclass also
        // passes.
        EXPECT_TRUE(device->typeInfo().derivesFrom(c.family)) << c.type;
        EXPECT_EQ(4000, device->key) << c.type;
        // Controller families skip this block, so for them only the key is checked.
        if (c.family.derivesFrom(viTypeOf<VirtualEthernetCard>())) {
            auto* adapter = viCast<VirtualEthernetCard>(device);
            ASSERT_TRUE(adapter) << c.type;
            EXPECT_STREQ("00:50:56:aa:bb:cc", adapter->macAddress) << c.type;
        }
    }
}
