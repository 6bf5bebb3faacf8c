// The hand-changed VI types (reference from two texts, the "name" rule of a dynamic
// property, device class names), deep copies and the derived-type map.
#include <gtest/gtest.h>

#include <memory>

#include "vi/client/ViTypeRegistry.h"
#include "vi/client/ViTypes.h"

namespace {

// A reference built from two std::string values holds its own copies, so changing the strings
// afterwards leaves it unchanged, and both owned flags are set.
TEST(ManagedObjectReferenceTest, MadeFromTypeAndValueOwnsCopies) {
    std::string type = "ServiceInstance", value = "ServiceInstance";
    ManagedObjectReference reference(type, value);
    type[0] = value[0] = 'X';
    EXPECT_STREQ("ServiceInstance", reference.type);
    EXPECT_STREQ("ServiceInstance", reference.value);
    EXPECT_TRUE(reference.typeOwned);
    EXPECT_TRUE(reference.valueOwned);

    // clone copies the value into a new buffer instead of sharing the pointer, and the copy still
    // reports ManagedObjectReference as its class name.
    std::unique_ptr<ManagedObjectReference> copy(static_cast<ManagedObjectReference*>(reference.clone()));
    EXPECT_NE(reference.value, copy->value);
    EXPECT_STREQ("ServiceInstance", copy->value);
    EXPECT_STREQ("ManagedObjectReference", copy->getClassName());

    char borrowed[] = "Folder";
    // With ownership false, the reference stores the caller's buffer pointer itself and clears
    // typeOwned.
    reference.settype(borrowed, false);
    EXPECT_EQ(borrowed, reference.type);
    EXPECT_FALSE(reference.typeOwned);
}

// A string-valued property answers its value through text(). Its copy gets a separate value buffer
// and owns its name.
TEST(DynamicPropertyTest, CopiesKeepTheirValues) {
    DynamicProperty name;
    name.setname(const_cast<char*>("name"));
    name.val = strdup("DC0_H0");
    std::unique_ptr<DynamicProperty> nameCopy(static_cast<DynamicProperty*>(name.clone()));
    EXPECT_STREQ("DC0_H0", nameCopy->text());
    EXPECT_NE(name.val, nameCopy->val);
    EXPECT_TRUE(nameCopy->nameOwned);

    DynamicProperty summary;
    summary.setname(const_cast<char*>("summary.config"));
    auto* config = new HostConfigSummary;
    config->name = strdup("esx1");
    config->product = new AboutInfo;
    config->product->version = strdup("2.0");
    summary.val = config;
    // A structured value is deep-copied down to nested objects: the copy's HostConfigSummary and
    // its AboutInfo are new objects with equal strings. text() gives null because the value is not
    // a string.
    std::unique_ptr<DynamicProperty> summaryCopy(static_cast<DynamicProperty*>(summary.clone()));
    auto* copied = summaryCopy->value<HostConfigSummary>();
    ASSERT_TRUE(copied);
    EXPECT_NE(config, copied);
    EXPECT_NE(config->product, copied->product);
    EXPECT_STREQ("esx1", copied->name);
    EXPECT_STREQ("2.0", copied->product->version);
    EXPECT_EQ(nullptr, summaryCopy->text());

    // A name that is not owned is shared by the copy.
    char path[] = "summary";
    DynamicProperty borrowed;
    // Passing false borrows the name buffer; the copy constructor then shares that same pointer
    // and leaves nameOwned false.
    borrowed.setname(path, false);
    DynamicProperty borrowedCopy(borrowed);
    EXPECT_EQ(path, borrowedCopy.name);
    EXPECT_FALSE(borrowedCopy.nameOwned);
}

// The names array must list the same classes in the same order as devices, which the size
// assertion guards. Each clone must keep its concrete class name, not report a base class.
TEST(DeviceClassTest, EachDeviceAnswersItsOwnClassName) {
    std::vector<std::unique_ptr<VirtualDevice>> devices;
    devices.emplace_back(new VirtualDevice);
    devices.emplace_back(new VirtualController);
    devices.emplace_back(new VirtualIDEController);
    devices.emplace_back(new VirtualPCIController);
    devices.emplace_back(new VirtualPS2Controller);
    devices.emplace_back(new VirtualSIOController);
    devices.emplace_back(new VirtualUSBController);
    devices.emplace_back(new VirtualSCSIController);
    devices.emplace_back(new VirtualBusLogicController);
    devices.emplace_back(new VirtualLsiLogicController);
    devices.emplace_back(new VirtualEthernetCard);
    devices.emplace_back(new VirtualPCNet32);
    devices.emplace_back(new VirtualE1000);
    devices.emplace_back(new VirtualVmxnet);
    devices.emplace_back(new VirtualDisk);
    devices.emplace_back(new VirtualFloppy);
    devices.emplace_back(new VirtualCdrom);
    devices.emplace_back(new VirtualKeyboard);
    devices.emplace_back(new VirtualPointingDevice);
    devices.emplace_back(new VirtualSerialPort);
    devices.emplace_back(new VirtualParallelPort);
    devices.emplace_back(new VirtualUSB);
    devices.emplace_back(new VirtualMachineVideoCard);
    devices.emplace_back(new VirtualSCSIPassthrough);
    devices.emplace_back(new VirtualSoundCard);
    devices.emplace_back(new VirtualEnsoniq1371);
    devices.emplace_back(new VirtualSoundBlaster16);
    const char* names[] = {"VirtualDevice", "VirtualController", "VirtualIDEController", "VirtualPCIController",
                           "VirtualPS2Controller", "VirtualSIOController", "VirtualUSBController",
                           "VirtualSCSIController", "VirtualBusLogicController", "VirtualLsiLogicController",
                           "VirtualEthernetCard", "VirtualPCNet32", "VirtualE1000", "VirtualVmxnet", "VirtualDisk",
                           "VirtualFloppy", "VirtualCdrom", "VirtualKeyboard", "VirtualPointingDevice",
                           "VirtualSerialPort", "VirtualParallelPort", "VirtualUSB", "VirtualMachineVideoCard",
                           "VirtualSCSIPassthrough", "VirtualSoundCard", "VirtualEnsoniq1371", "VirtualSoundBlaster16"};
    ASSERT_EQ(std::size(names), devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_STREQ(names[i], devices[i]->getClassName());
        std::unique_ptr<anyType> copy(devices[i]->clone());
        EXPECT_STREQ(names[i], copy->getClassName());
    }
}

// Names from a device, a property, an array, a fault, a summary, a metric and an event must each
// be registered exactly once. Primitive names such as anyType and string must not be registered.
TEST(DerivedTypeMapTest, LookupGivesTheNamedClassFunctions) {
    DerivedTypeMap map;
    registerDerivedTypes(map);
    for (const char* name : {"VirtualE1000", "DynamicProperty", "ArrayOfManagedObjectReference", "InvalidLogin",
                             "HostListSummary", "PerfEntityMetric", "VmPoweredOnEvent"})
        EXPECT_EQ(1u, map.count(name)) << name;
    EXPECT_EQ(0u, map.count("anyType"));
    EXPECT_EQ(0u, map.count("string"));

    // lookupDerivedType reads the map installed with setDerivedTypeMap and returns 1 when the name
    // is found, 0 otherwise. Matching is case-sensitive, and with no map installed every lookup
    // gives 0.
    setDerivedTypeMap(&map);
    CreateFunction create = nullptr;
    DeserializeFunction deserialize = nullptr;
    DeleteFunction destroy = nullptr;
    ASSERT_EQ(1, lookupDerivedType("VirtualE1000", &create, &deserialize, &destroy));
    // create takes a count: 0 gives one object, 3 gives an array. destroy is called with the same
    // count as the create it undoes.
    void* object = create(0);
    EXPECT_STREQ("VirtualE1000", static_cast<anyType*>(object)->getClassName());
    destroy(object, 0);
    void* several = create(3);
    destroy(several, 3);

    ASSERT_EQ(1, lookupDerivedType("DynamicProperty", &create, &deserialize, &destroy));
    EXPECT_EQ(&DynamicProperty::create, create);

    EXPECT_EQ(0, lookupDerivedType("NotAViType", &create, &deserialize, &destroy));
    EXPECT_EQ(0, lookupDerivedType("virtuale1000", &create, &deserialize, &destroy));
    setDerivedTypeMap(nullptr);
    EXPECT_EQ(0, lookupDerivedType("VirtualE1000", &create, &deserialize, &destroy));
}

// Cloning a metric copies each nested series, its id and its int64 array element by element. A
// null element stays null in the copy instead of being dropped, so the size stays 2.
TEST(DeepCopyTest, NestedArraysAndOptionalsAreCopied) {
    PerfEntityMetric metric;
    metric.entity = new ManagedObjectReference("HostSystem", "host-1");
    auto* series = new PerfMetricIntSeries;
    series->id = new PerfMetricId;
    series->id->instance = strdup("vmnic0");
    series->value.addElement(new int64_t(5));
    series->value.addElement(nullptr);
    metric.value.addElement(series);
    std::unique_ptr<PerfEntityMetric> copy(static_cast<PerfEntityMetric*>(metric.clone()));
    ASSERT_EQ(1, copy->value.size());
    auto* copied = viCast<PerfMetricIntSeries>(copy->value[0]);
    ASSERT_TRUE(copied);
    EXPECT_NE(series, copied);
    EXPECT_STREQ("vmnic0", copied->id->instance);
    ASSERT_EQ(2, copied->value.size());
    EXPECT_EQ(5, *copied->value[0]);
    EXPECT_EQ(nullptr, copied->value[1]);
}

}  // namespace
