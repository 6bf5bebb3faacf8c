// The VI data types that the provider reads and sends, as plain classes with public fields
// named as in the VI API. Conventions, so that code reading them stays short:
// - a text is a C-heap string owned by its object, null when absent;
// - a complex member is an owned pointer, null when absent, of the class the server named
//   (a HostListSummary, a VirtualE1000 ...);
// - an optional number or boolean is a std::optional (test it, then read *value);
// - a repeated member is an Axis_Array (iterate it, or ask size() and [i]);
// - a time is a broken-down calendar time in UTC (xsd__dateTime).
// Copies are deep; deleting an object frees everything it holds. The members of each class
// are listed, in schema order, in the type table (ViTypes.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vi/client/Axis_Array.h"
#include "vi/client/anyType.h"

// --- hand-changed types -----------------------------------------------------------------

// A managed object's reference: its type (attribute "type") and identifier (the text).
class ManagedObjectReference : public anyType {
public:
    // An empty reference: both texts null and neither owned.
    ManagedObjectReference() = default;
    ManagedObjectReference(const std::string& type, const std::string& value);
    // The copy is the only way to duplicate a reference, since assignment is deleted; clone goes
    // through it, so copying through an anyType pointer uses clone.
    ManagedObjectReference(const ManagedObjectReference& other);
    ManagedObjectReference& operator=(const ManagedObjectReference&) = delete;
    ~ManagedObjectReference() override;
    // Returns a new heap object of this class; the caller owns it.
    anyType* clone() const override { return new ManagedObjectReference(*this); }

    // Returns the stored pointer, not a copy; it stays valid only until settype replaces an owned
    // text or the object is destroyed.
    char* gettype() const { return type; }
    // Releases an owned old text first; with copy false the text is borrowed.
    void settype(char* newType, bool copy = true);
    char* getvalue() const { return value; }
    // Same contract as settype, for the identifier text.
    void setvalue(char* newValue, bool copy = true);

    // Writing type or value directly leaves typeOwned and valueOwned as they were, so the flags
    // describe only what the setters stored.
    char* type = nullptr;
    char* value = nullptr;
    // True when type points to a text this object owns; after settype with copy false it stays
    // false and the caller keeps the borrowed text alive for as long as the reference uses it.
    bool typeOwned = false;
    bool valueOwned = false;

    // Installed in the type table in place of a member list, because the identifier is element
    // text and the type an attribute.
    static int read(anyType& object, SoapDeserializer& reader);
    static void write(const anyType& object, SoapSerializer& writer, const char* elementName, const char* xsiType);

protected:
    // Answers with this class's entry in the type table, as every class of the layer does for its
    // own type.
    const ViTypeInfo& classType() const override { return viTypeOf<ManagedObjectReference>(); }
};

// One property of an ObjectContent. The value of a property whose name is exactly "name"
// is plain text (a char* on the C heap); any other value is an anyType object of the class
// its type attribute names (read it with viCast<T>(val) or value<T>()).
class DynamicProperty : public anyType {
public:
    DynamicProperty() = default;
    // As with ManagedObjectReference, copying is by construction or clone only.
    DynamicProperty(const DynamicProperty& other);
    DynamicProperty& operator=(const DynamicProperty&) = delete;
    ~DynamicProperty() override;
    anyType* clone() const override { return new DynamicProperty(*this); }

    char* getname() const { return name; }
    void setname(char* newName, bool copy = true);
    // val's meaning depends on name; test isNameProperty before casting, or use text and value<T>,
    // which make that test themselves.
    void* getval() const { return val; }
    // Stores the pointer as given, with no ownership flag; the previous val is neither freed nor
    // returned here.
    void setval(void* newVal) { val = newVal; }

    bool isNameProperty() const;
    // The text of a "name" property; null for any other.
    const char* text() const { return isNameProperty() ? static_cast<const char*>(val) : nullptr; }
    // The value of any other property as T (checked, see viCast); null for a "name" property.
    template <class T>
    T* value() const {
        // For a name property gives null without touching val, since val is then a char* and not
        // an anyType; otherwise the cast is left to viCast.
        return isNameProperty() ? nullptr : viCast<T>(static_cast<const anyType*>(val));
    }

    // Owned according to nameOwned, as with ManagedObjectReference's texts.
    char* name = nullptr;
    // Either a char* or an anyType*, with no tag of its own; the name alone decides which.
    void* val = nullptr;
    bool nameOwned = false;

    // The derived-type map's functions of "DynamicProperty".
    static void* create(int count);
    static int deserialize(void* object, SoapDeserializer* reader);
    static void destroy(void* object, int count);
    static int read(anyType& object, SoapDeserializer& reader);
    static void write(const anyType& object, SoapSerializer& writer, const char* elementName, const char* xsiType);

protected:
    const ViTypeInfo& classType() const override { return viTypeOf<DynamicProperty>(); }
};

// Member arrays of the two hand-changed classes, ObjectContent.propSet being one; unlike the
// ArrayOf classes at the end, neither is an anyType, so neither can stand as a property value.
class ManagedObjectReference_Array : public Axis_Array<ManagedObjectReference> {};
class DynamicProperty_Array : public Axis_Array<DynamicProperty> {};

// --- XML Schema built-ins, as values of a property ----------------------------------------

class xsd__string : public anyType {
    // Each built-in wraps one value so it can stand as an anyType property value; the type table
    // registers it under its XML Schema name with value as the element content.
    VI_CLASS(xsd__string, anyType)
    char* value = nullptr;
};
class xsd__boolean : public anyType {
    VI_CLASS(xsd__boolean, anyType)
    bool value = false;
};
class xsd__short : public anyType {
    VI_CLASS(xsd__short, anyType)
    short value = 0;
};
class xsd__int : public anyType {
    VI_CLASS(xsd__int, anyType)
    int value = 0;
};
class xsd__long : public anyType {
    // int64_t, so the schema long keeps its full range.
    VI_CLASS(xsd__long, anyType)
    int64_t value = 0;
};
class xsd__double : public anyType {
    VI_CLASS(xsd__double, anyType)
    double value = 0;
};
// The anyType holder of an xsd__dateTime, the broken-down time that other classes keep directly as
// fields.
class xsd__dateTimeValue : public anyType {
    VI_CLASS(xsd__dateTimeValue, anyType)
    xsd__dateTime value{};
};

// --- faults ---------------------------------------------------------------------------

class MethodFault : public anyType {
    // From here on, the second argument of VI_CLASS, the public base and the base given to
    // viRegister in ViTypes.cpp are kept the same class. MethodFault has no members, and every
    // name-only fault is read as it.
    VI_CLASS(MethodFault, anyType)
};

class LocalizedMethodFault : public anyType {
    // fault is typed MethodFault, so any fault it holds, whatever its type attribute names, comes
    // back with no fields of its own.
    VI_CLASS(LocalizedMethodFault, anyType)
    MethodFault* fault = nullptr;
    char* localizedMessage = nullptr;
};

// --- service and session ----------------------------------------------------------------

class AboutInfo : public anyType {
    VI_CLASS(AboutInfo, anyType)
    char* name = nullptr;
    char* fullName = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* build = nullptr;
    char* localeVersion = nullptr;
    char* localeBuild = nullptr;
    char* osType = nullptr;
    char* productLineId = nullptr;
    char* apiType = nullptr;
    char* apiVersion = nullptr;
};

class ServiceContent : public anyType {
    // Each manager reference is null when the server sends no element for it.
    VI_CLASS(ServiceContent, anyType)
    ManagedObjectReference* rootFolder = nullptr;
    ManagedObjectReference* propertyCollector = nullptr;
    ManagedObjectReference* viewManager = nullptr;
    AboutInfo* about = nullptr;
    ManagedObjectReference* setting = nullptr;
    ManagedObjectReference* userDirectory = nullptr;
    ManagedObjectReference* sessionManager = nullptr;
    ManagedObjectReference* authorizationManager = nullptr;
    ManagedObjectReference* perfManager = nullptr;
    ManagedObjectReference* scheduledTaskManager = nullptr;
    ManagedObjectReference* alarmManager = nullptr;
    ManagedObjectReference* eventManager = nullptr;
    ManagedObjectReference* taskManager = nullptr;
    ManagedObjectReference* extensionManager = nullptr;
    ManagedObjectReference* customizationSpecManager = nullptr;
    ManagedObjectReference* customFieldsManager = nullptr;
    ManagedObjectReference* accountManager = nullptr;
    ManagedObjectReference* diagnosticManager = nullptr;
    ManagedObjectReference* licenseManager = nullptr;
    ManagedObjectReference* searchIndex = nullptr;
    ManagedObjectReference* fileManager = nullptr;
    ManagedObjectReference* virtualDiskManager = nullptr;
};

class UserSession : public anyType {
    VI_CLASS(UserSession, anyType)
    char* key = nullptr;
    char* userName = nullptr;
    char* fullName = nullptr;
    xsd__dateTime loginTime{};
    xsd__dateTime lastActiveTime{};
    char* locale = nullptr;
    char* messageLocale = nullptr;
};

// --- property collector ---------------------------------------------------------------

class SelectionSpec : public anyType {
    // Base of TraversalSpec; selectSet members in TraversalSpec and ObjectSpec are typed
    // SelectionSpec.
    VI_CLASS(SelectionSpec, anyType)
    char* name = nullptr;
};
class SelectionSpec_Array : public Axis_Array<SelectionSpec> {};

class TraversalSpec : public SelectionSpec {
    VI_CLASS(TraversalSpec, SelectionSpec)
    char* type = nullptr;
    char* path = nullptr;
    // Optional, so leaving skip unset is distinct from setting it to false.
    std::optional<bool> skip;
    SelectionSpec_Array selectSet;
};
class TraversalSpec_Array : public Axis_Array<TraversalSpec> {};

class PropertySpec : public anyType {
    VI_CLASS(PropertySpec, anyType)
    char* type = nullptr;
    // all is optional in the same way; pathSet is a repeated text.
    std::optional<bool> all;
    xsd__string_Array pathSet;
};
class PropertySpec_Array : public Axis_Array<PropertySpec> {};

class ObjectSpec : public anyType {
    VI_CLASS(ObjectSpec, anyType)
    ManagedObjectReference* obj = nullptr;
    std::optional<bool> skip;
    SelectionSpec_Array selectSet;
};
class ObjectSpec_Array : public Axis_Array<ObjectSpec> {};

class PropertyFilterSpec : public anyType {
    VI_CLASS(PropertyFilterSpec, anyType)
    PropertySpec_Array propSet;
    ObjectSpec_Array objectSet;
};
class PropertyFilterSpec_Array : public Axis_Array<PropertyFilterSpec> {};

class MissingProperty : public anyType {
    VI_CLASS(MissingProperty, anyType)
    char* path = nullptr;
    // A LocalizedMethodFault, whose own fault member is a MethodFault.
    LocalizedMethodFault* fault = nullptr;
};
class MissingProperty_Array : public Axis_Array<MissingProperty> {};

// One object's reference with two lists: the properties read for it as DynamicProperty and those
// that could not be read as MissingProperty.
class ObjectContent : public anyType {
    VI_CLASS(ObjectContent, anyType)
    ManagedObjectReference* obj = nullptr;
    DynamicProperty_Array propSet;
    MissingProperty_Array missingSet;
};
class ObjectContent_Array : public Axis_Array<ObjectContent> {};

// --- descriptions -----------------------------------------------------------------------

class Description : public anyType {
    VI_CLASS(Description, anyType)
    char* label = nullptr;
    char* summary = nullptr;
};

// Adds key to Description's label and summary; PerfCounterInfo uses it three times.
class ElementDescription : public Description {
    VI_CLASS(ElementDescription, Description)
    char* key = nullptr;
};

// --- hosts ------------------------------------------------------------------------------

class HostHardwareSummary : public anyType {
    // Field widths match the registration: 64-bit memory, int speed and counts, short CPU counts.
    VI_CLASS(HostHardwareSummary, anyType)
    char* vendor = nullptr;
    char* model = nullptr;
    char* uuid = nullptr;
    int64_t memorySize = 0;
    char* cpuModel = nullptr;
    int cpuMhz = 0;
    short numCpuPkgs = 0;
    short numCpuCores = 0;
    short numCpuThreads = 0;
    int numNics = 0;
    int numHBAs = 0;
};

class HostRuntimeInfo : public anyType {
    VI_CLASS(HostRuntimeInfo, anyType)
    char* connectionState = nullptr;
    char* powerState = nullptr;
    bool inMaintenanceMode = false;
    // The only optional member; the three others are required.
    std::optional<xsd__dateTime> bootTime;
};

class HostConfigSummary : public anyType {
    VI_CLASS(HostConfigSummary, anyType)
    char* name = nullptr;
    int port = 0;
    char* sslThumbprint = nullptr;
    AboutInfo* product = nullptr;
    bool vmotionEnabled = false;
};

class HostListSummaryQuickStats : public anyType {
    VI_CLASS(HostListSummaryQuickStats, anyType)
    std::optional<int> overallCpuUsage;
    std::optional<int> overallMemoryUsage;
    std::optional<int> distributedCpuFairness;
    std::optional<int> distributedMemoryFairness;
    std::optional<int> uptime;
};

// Each complex member is null when its element is absent; rebootRequired defaults to false.
class HostListSummary : public anyType {
    VI_CLASS(HostListSummary, anyType)
    ManagedObjectReference* host = nullptr;
    HostHardwareSummary* hardware = nullptr;
    HostRuntimeInfo* runtime = nullptr;
    HostConfigSummary* config = nullptr;
    HostListSummaryQuickStats* quickStats = nullptr;
    char* overallStatus = nullptr;
    bool rebootRequired = false;
};

class ServiceConsoleReservationInfo : public anyType {
    VI_CLASS(ServiceConsoleReservationInfo, anyType)
    int64_t serviceConsoleReservedCfg = 0;
    int64_t serviceConsoleReserved = 0;
    int64_t unreserved = 0;
};

// --- resource allocation ----------------------------------------------------------------

class SharesInfo : public anyType {
    VI_CLASS(SharesInfo, anyType)
    int shares = 0;
    char* level = nullptr;
};

// shares is a pointer and may be null, while the three numbers and the flag are optionals.
class ResourceAllocationInfo : public anyType {
    VI_CLASS(ResourceAllocationInfo, anyType)
    std::optional<int64_t> reservation;
    std::optional<bool> expandableReservation;
    std::optional<int64_t> limit;
    SharesInfo* shares = nullptr;
    std::optional<int64_t> overheadLimit;
};

class ResourceConfigSpec : public anyType {
    VI_CLASS(ResourceConfigSpec, anyType)
    ManagedObjectReference* entity = nullptr;
    char* changeVersion = nullptr;
    std::optional<xsd__dateTime> lastModified;
    ResourceAllocationInfo* cpuAllocation = nullptr;
    ResourceAllocationInfo* memoryAllocation = nullptr;
};

class ResourcePoolResourceUsage : public anyType {
    VI_CLASS(ResourcePoolResourceUsage, anyType)
    int64_t reservationUsed = 0;
    int64_t reservationUsedForVm = 0;
    int64_t unreservedForPool = 0;
    int64_t unreservedForVm = 0;
    int64_t overallUsage = 0;
    int64_t maxUsage = 0;
};

class ResourcePoolRuntimeInfo : public anyType {
    VI_CLASS(ResourcePoolRuntimeInfo, anyType)
    ResourcePoolResourceUsage* memory = nullptr;
    ResourcePoolResourceUsage* cpu = nullptr;
    char* overallStatus = nullptr;
};

class ResourcePoolSummary : public anyType {
    VI_CLASS(ResourcePoolSummary, anyType)
    char* name = nullptr;
    ResourceConfigSpec* config = nullptr;
    ResourcePoolRuntimeInfo* runtime = nullptr;
    std::optional<int64_t> configuredMemoryMB;
};

// --- virtual devices --------------------------------------------------------------------

class VirtualDeviceConnectInfo : public anyType {
    VI_CLASS(VirtualDeviceConnectInfo, anyType)
    bool startConnected = false;
    bool allowGuestControl = false;
    bool connected = false;
    char* status = nullptr;
};

class VirtualDeviceBackingInfo : public anyType {
    VI_CLASS(VirtualDeviceBackingInfo, anyType)
};

// A device answers getClassName() with its own class name ("VirtualE1000").
class VirtualDevice : public anyType {
    // controllerKey and unitNumber are optional; deviceInfo is a Description, and backing is the
    // memberless VirtualDeviceBackingInfo.
    VI_CLASS(VirtualDevice, anyType)
    int key = 0;
    Description* deviceInfo = nullptr;
    VirtualDeviceBackingInfo* backing = nullptr;
    VirtualDeviceConnectInfo* connectable = nullptr;
    std::optional<int> controllerKey;
    std::optional<int> unitNumber;
};
// The member array of VirtualHardware.device, distinct from ArrayOfVirtualDevice, which is an
// anyType.
class VirtualDevice_Array : public Axis_Array<VirtualDevice> {};

class VirtualController : public VirtualDevice {
    // device is a list of ints, not of device objects.
    VI_CLASS(VirtualController, VirtualDevice)
    int busNumber = 0;
    xsd__int_Array device;
};
class VirtualIDEController : public VirtualController {
    VI_CLASS(VirtualIDEController, VirtualController)
};
class VirtualPCIController : public VirtualController {
    VI_CLASS(VirtualPCIController, VirtualController)
};
class VirtualPS2Controller : public VirtualController {
    VI_CLASS(VirtualPS2Controller, VirtualController)
};
class VirtualSIOController : public VirtualController {
    VI_CLASS(VirtualSIOController, VirtualController)
};
class VirtualUSBController : public VirtualController {
    VI_CLASS(VirtualUSBController, VirtualController)
};
// hotAddRemove and scsiCtlrUnitNumber are optional; sharedBus is a text.
class VirtualSCSIController : public VirtualController {
    VI_CLASS(VirtualSCSIController, VirtualController)
    std::optional<bool> hotAddRemove;
    char* sharedBus = nullptr;
    std::optional<int> scsiCtlrUnitNumber;
};
class VirtualBusLogicController : public VirtualSCSIController {
    VI_CLASS(VirtualBusLogicController, VirtualSCSIController)
};
class VirtualLsiLogicController : public VirtualSCSIController {
    VI_CLASS(VirtualLsiLogicController, VirtualSCSIController)
};

class VirtualEthernetCard : public VirtualDevice {
    VI_CLASS(VirtualEthernetCard, VirtualDevice)
    char* addressType = nullptr;
    char* macAddress = nullptr;
    std::optional<bool> wakeOnLanEnabled;
};
class VirtualPCNet32 : public VirtualEthernetCard {
    VI_CLASS(VirtualPCNet32, VirtualEthernetCard)
};
class VirtualE1000 : public VirtualEthernetCard {
    VI_CLASS(VirtualE1000, VirtualEthernetCard)
};
class VirtualVmxnet : public VirtualEthernetCard {
    VI_CLASS(VirtualVmxnet, VirtualEthernetCard)
};

class VirtualDisk : public VirtualDevice {
    VI_CLASS(VirtualDisk, VirtualDevice)
    int64_t capacityInKB = 0;
    // Same SharesInfo class as ResourceAllocationInfo.shares.
    SharesInfo* shares = nullptr;
};
class VirtualFloppy : public VirtualDevice {
    VI_CLASS(VirtualFloppy, VirtualDevice)
};
class VirtualCdrom : public VirtualDevice {
    VI_CLASS(VirtualCdrom, VirtualDevice)
};
class VirtualKeyboard : public VirtualDevice {
    VI_CLASS(VirtualKeyboard, VirtualDevice)
};
class VirtualPointingDevice : public VirtualDevice {
    VI_CLASS(VirtualPointingDevice, VirtualDevice)
};
class VirtualSerialPort : public VirtualDevice {
    VI_CLASS(VirtualSerialPort, VirtualDevice)
    bool yieldOnPoll = false;
};
class VirtualParallelPort : public VirtualDevice {
    VI_CLASS(VirtualParallelPort, VirtualDevice)
};
// Its own required connected flag, separate from the connected flag inside connectable.
class VirtualUSB : public VirtualDevice {
    VI_CLASS(VirtualUSB, VirtualDevice)
    bool connected = false;
};
class VirtualMachineVideoCard : public VirtualDevice {
    VI_CLASS(VirtualMachineVideoCard, VirtualDevice)
    std::optional<int64_t> videoRamSizeInKB;
};
class VirtualSCSIPassthrough : public VirtualDevice {
    VI_CLASS(VirtualSCSIPassthrough, VirtualDevice)
};
class VirtualSoundCard : public VirtualDevice {
    VI_CLASS(VirtualSoundCard, VirtualDevice)
};
class VirtualEnsoniq1371 : public VirtualSoundCard {
    VI_CLASS(VirtualEnsoniq1371, VirtualSoundCard)
};
class VirtualSoundBlaster16 : public VirtualSoundCard {
    VI_CLASS(VirtualSoundBlaster16, VirtualSoundCard)
};

// --- virtual machines -------------------------------------------------------------------

class VirtualHardware : public anyType {
    VI_CLASS(VirtualHardware, anyType)
    int numCPU = 0;
    int memoryMB = 0;
    // Holds devices of any registered device class, each typed VirtualDevice in the array.
    VirtualDevice_Array device;
};

class VirtualMachineConfigInfo : public anyType {
    VI_CLASS(VirtualMachineConfigInfo, anyType)
    char* changeVersion = nullptr;
    xsd__dateTime modified{};
    char* name = nullptr;
    char* guestFullName = nullptr;
    char* version = nullptr;
    char* uuid = nullptr;
    bool template_ = false;  // "template"
    char* guestId = nullptr;
    char* annotation = nullptr;
    VirtualHardware* hardware = nullptr;
    ResourceAllocationInfo* cpuAllocation = nullptr;
    ResourceAllocationInfo* memoryAllocation = nullptr;
};

class VirtualMachineRuntimeInfo : public anyType {
    VI_CLASS(VirtualMachineRuntimeInfo, anyType)
    ManagedObjectReference* host = nullptr;
    char* connectionState = nullptr;
    char* powerState = nullptr;
    bool toolsInstallerMounted = false;
    // suspendTime and bootTime are optional times, unlike modified in VirtualMachineConfigInfo,
    // which is required.
    std::optional<xsd__dateTime> suspendTime;
    std::optional<xsd__dateTime> bootTime;
    std::optional<int64_t> suspendInterval;
    std::optional<int64_t> memoryOverhead;
    std::optional<int> maxCpuUsage;
    std::optional<int> maxMemoryUsage;
    int numMksConnections = 0;
};

class VirtualMachineConfigSummary : public anyType {
    VI_CLASS(VirtualMachineConfigSummary, anyType)
    char* name = nullptr;
    bool template_ = false;  // "template"
    char* vmPathName = nullptr;
    std::optional<int> memorySizeMB;
    std::optional<int> cpuReservation;
    std::optional<int> memoryReservation;
    std::optional<int> numCpu;
    std::optional<int> numEthernetCards;
    std::optional<int> numVirtualDisks;
    char* uuid = nullptr;
    char* guestId = nullptr;
    char* guestFullName = nullptr;
    char* annotation = nullptr;
};

class VirtualMachineGuestSummary : public anyType {
    VI_CLASS(VirtualMachineGuestSummary, anyType)
    char* guestId = nullptr;
    char* guestFullName = nullptr;
    char* toolsStatus = nullptr;
    char* hostName = nullptr;
    char* ipAddress = nullptr;
};

class VirtualMachineQuickStats : public anyType {
    VI_CLASS(VirtualMachineQuickStats, anyType)
    std::optional<int> overallCpuUsage;
    std::optional<int> guestMemoryUsage;
    std::optional<int> hostMemoryUsage;
    char* guestHeartbeatStatus = nullptr;
    std::optional<int> distributedCpuEntitlement;
    std::optional<int> distributedMemoryEntitlement;
    std::optional<int> privateMemory;
    std::optional<int> sharedMemory;
    std::optional<int> swappedMemory;
    std::optional<int> balloonedMemory;
    std::optional<int> uptimeSeconds;
};

class VirtualMachineSummary : public anyType {
    VI_CLASS(VirtualMachineSummary, anyType)
    ManagedObjectReference* vm = nullptr;
    VirtualMachineRuntimeInfo* runtime = nullptr;
    VirtualMachineGuestSummary* guest = nullptr;
    VirtualMachineConfigSummary* config = nullptr;
    VirtualMachineQuickStats* quickStats = nullptr;
    char* overallStatus = nullptr;
};

class GuestDiskInfo : public anyType {
    VI_CLASS(GuestDiskInfo, anyType)
    char* diskPath = nullptr;
    std::optional<int64_t> capacity;
    std::optional<int64_t> freeSpace;
};
class GuestDiskInfo_Array : public Axis_Array<GuestDiskInfo> {};

class GuestNicInfo : public anyType {
    VI_CLASS(GuestNicInfo, anyType)
    char* network = nullptr;
    // A repeated text, while GuestInfo.ipAddress is a single text.
    xsd__string_Array ipAddress;
    char* macAddress = nullptr;
    bool connected = false;
    int deviceConfigId = 0;
};
class GuestNicInfo_Array : public Axis_Array<GuestNicInfo> {};

class GuestInfo : public anyType {
    VI_CLASS(GuestInfo, anyType)
    char* toolsStatus = nullptr;
    char* toolsVersion = nullptr;
    char* guestId = nullptr;
    char* guestFamily = nullptr;
    char* guestFullName = nullptr;
    char* hostName = nullptr;
    char* ipAddress = nullptr;
    GuestNicInfo_Array net;
    GuestDiskInfo_Array disk;
    char* guestState = nullptr;
};

// --- clusters ---------------------------------------------------------------------------

class ComputeResourceSummary : public anyType {
    VI_CLASS(ComputeResourceSummary, anyType)
    int totalCpu = 0;
    int64_t totalMemory = 0;
    short numCpuCores = 0;
    short numCpuThreads = 0;
    int effectiveCpu = 0;
    int64_t effectiveMemory = 0;
    int numHosts = 0;
    int numEffectiveHosts = 0;
    char* overallStatus = nullptr;
};

// Holds the nine inherited members first and adds two required ints.
class ClusterComputeResourceSummary : public ComputeResourceSummary {
    VI_CLASS(ClusterComputeResourceSummary, ComputeResourceSummary)
    int currentFailoverLevel = 0;
    int numVmotions = 0;
};

class ClusterDasConfigInfo : public anyType {
    VI_CLASS(ClusterDasConfigInfo, anyType)
    std::optional<bool> enabled;
    std::optional<int> failoverLevel;
    std::optional<bool> admissionControlEnabled;
};

class ClusterDrsConfigInfo : public anyType {
    VI_CLASS(ClusterDrsConfigInfo, anyType)
    std::optional<bool> enabled;
    char* defaultVmBehavior = nullptr;
    std::optional<int> vmotionRate;
};

// --- datastores -------------------------------------------------------------------------

class DatastoreSummary : public anyType {
    VI_CLASS(DatastoreSummary, anyType)
    ManagedObjectReference* datastore = nullptr;
    char* name = nullptr;
    char* url = nullptr;
    int64_t capacity = 0;
    int64_t freeSpace = 0;
    std::optional<int64_t> uncommitted;
    bool accessible = false;
    std::optional<bool> multipleHostAccess;
    char* type = nullptr;
};

// Base of the three datastore kinds known by name only, so any of them is read with just these
// four members.
class DatastoreInfo : public anyType {
    VI_CLASS(DatastoreInfo, anyType)
    char* name = nullptr;
    char* url = nullptr;
    int64_t freeSpace = 0;
    int64_t maxFileSize = 0;
};

// --- performance ------------------------------------------------------------------------

class PerfCounterInfo : public anyType {
    VI_CLASS(PerfCounterInfo, anyType)
    int key = 0;
    ElementDescription* nameInfo = nullptr;
    ElementDescription* groupInfo = nullptr;
    ElementDescription* unitInfo = nullptr;
    char* rollupType = nullptr;
    char* statsType = nullptr;
    std::optional<int> level;
    // A repeated int; level is the only optional number.
    xsd__int_Array associatedCounterId;
};
class PerfCounterInfo_Array : public Axis_Array<PerfCounterInfo> {};

class PerfMetricId : public anyType {
    VI_CLASS(PerfMetricId, anyType)
    int counterId = 0;
    char* instance = nullptr;
};
class PerfMetricId_Array : public Axis_Array<PerfMetricId> {};

class PerfProviderSummary : public anyType {
    VI_CLASS(PerfProviderSummary, anyType)
    ManagedObjectReference* entity = nullptr;
    bool currentSupported = false;
    bool summarySupported = false;
    std::optional<int> refreshRate;
};

class PerfQuerySpec : public anyType {
    VI_CLASS(PerfQuerySpec, anyType)
    ManagedObjectReference* entity = nullptr;
    std::optional<xsd__dateTime> startTime;
    std::optional<xsd__dateTime> endTime;
    std::optional<int> maxSample;
    PerfMetricId_Array metricId;
    std::optional<int> intervalId;
    char* format = nullptr;
};
class PerfQuerySpec_Array : public Axis_Array<PerfQuerySpec> {};

class PerfSampleInfo : public anyType {
    VI_CLASS(PerfSampleInfo, anyType)
    xsd__dateTime timestamp{};
    int interval = 0;
};
class PerfSampleInfo_Array : public Axis_Array<PerfSampleInfo> {};

// Base of the int and CSV series; id is a pointer to PerfMetricId and may be null.
class PerfMetricSeries : public anyType {
    VI_CLASS(PerfMetricSeries, anyType)
    PerfMetricId* id = nullptr;
};
class PerfMetricSeries_Array : public Axis_Array<PerfMetricSeries> {};

class PerfMetricIntSeries : public PerfMetricSeries {
    VI_CLASS(PerfMetricIntSeries, PerfMetricSeries)
    xsd__long_Array value;
};

class PerfMetricSeriesCSV : public PerfMetricSeries {
    VI_CLASS(PerfMetricSeriesCSV, PerfMetricSeries)
    char* value = nullptr;
};
class PerfMetricSeriesCSV_Array : public Axis_Array<PerfMetricSeriesCSV> {};

class PerfEntityMetricBase : public anyType {
    VI_CLASS(PerfEntityMetricBase, anyType)
    ManagedObjectReference* entity = nullptr;
};
class PerfEntityMetricBase_Array : public Axis_Array<PerfEntityMetricBase> {};

class PerfEntityMetric : public PerfEntityMetricBase {
    VI_CLASS(PerfEntityMetric, PerfEntityMetricBase)
    PerfSampleInfo_Array sampleInfo;
    // Typed PerfMetricSeries, the base class of both series forms.
    PerfMetricSeries_Array value;
};

class PerfEntityMetricCSV : public PerfEntityMetricBase {
    VI_CLASS(PerfEntityMetricCSV, PerfEntityMetricBase)
    char* sampleInfoCSV = nullptr;
    // The CSV form pairs one sample-information text with CSV series.
    PerfMetricSeriesCSV_Array value;
};

// --- events -----------------------------------------------------------------------------

class EventArgument : public anyType {
    // No members; the entity arguments below add a name and one reference each.
    VI_CLASS(EventArgument, anyType)
};
class EntityEventArgument : public EventArgument {
    VI_CLASS(EntityEventArgument, EventArgument)
    char* name = nullptr;
};
class HostEventArgument : public EntityEventArgument {
    VI_CLASS(HostEventArgument, EntityEventArgument)
    ManagedObjectReference* host = nullptr;
};
class VmEventArgument : public EntityEventArgument {
    VI_CLASS(VmEventArgument, EntityEventArgument)
    ManagedObjectReference* vm = nullptr;
};
class DatacenterEventArgument : public EntityEventArgument {
    VI_CLASS(DatacenterEventArgument, EntityEventArgument)
    ManagedObjectReference* datacenter = nullptr;
};
class ComputeResourceEventArgument : public EntityEventArgument {
    VI_CLASS(ComputeResourceEventArgument, EntityEventArgument)
    ManagedObjectReference* computeResource = nullptr;
};
class DatastoreEventArgument : public EntityEventArgument {
    VI_CLASS(DatastoreEventArgument, EntityEventArgument)
    ManagedObjectReference* datastore = nullptr;
};

// The base of every event; its many subclasses are known by name only and read as Event.
class Event : public anyType {
    // Ten members, each of the five entity arguments a different EventArgument subclass.
    VI_CLASS(Event, anyType)
    int key = 0;
    int chainId = 0;
    xsd__dateTime createdTime{};
    char* userName = nullptr;
    DatacenterEventArgument* datacenter = nullptr;
    ComputeResourceEventArgument* computeResource = nullptr;
    HostEventArgument* host = nullptr;
    VmEventArgument* vm = nullptr;
    DatastoreEventArgument* ds = nullptr;
    char* fullFormattedMessage = nullptr;
};
// Member array of events, distinct from ArrayOfEvent, which is an anyType.
class Event_Array : public Axis_Array<Event> {};

class EventFilterSpecByEntity : public anyType {
    VI_CLASS(EventFilterSpecByEntity, anyType)
    ManagedObjectReference* entity = nullptr;
    char* recursion = nullptr;
};

class EventFilterSpecByTime : public anyType {
    VI_CLASS(EventFilterSpecByTime, anyType)
    std::optional<xsd__dateTime> beginTime;
    std::optional<xsd__dateTime> endTime;
};

class EventFilterSpecByUsername : public anyType {
    VI_CLASS(EventFilterSpecByUsername, anyType)
    bool systemUser = false;
    xsd__string_Array userList;
};

class EventFilterSpec : public anyType {
    VI_CLASS(EventFilterSpec, anyType)
    EventFilterSpecByEntity* entity = nullptr;
    // entity, time and userName are each null when their filter is not given.
    EventFilterSpecByTime* time = nullptr;
    EventFilterSpecByUsername* userName = nullptr;
    std::optional<int> eventChainId;
    ManagedObjectReference* alarm = nullptr;
    ManagedObjectReference* scheduledTask = nullptr;
    std::optional<bool> disableFullMessage;
    xsd__string_Array category;
    // category and type are repeated texts, as is EventFilterSpecByUsername.userList.
    xsd__string_Array type;
};

// --- ArrayOf types: property values that are lists; each is itself the array --------------

#define VI_ARRAY_OF(Name, ElementType)                                                  \
    class Name : public anyType, public Axis_Array<ElementType> {                       \
    public:                                                                             \
        Name() = default;                                                               \
        Name(const Name& other) : anyType(other), Axis_Array<ElementType>(other) {}     \
        Name& operator=(const Name&) = delete;                                          \
        anyType* clone() const override { return new Name(*this); }                    \
                                                                                        \
    protected:                                                                          \
        const ViTypeInfo& classType() const override { return viTypeOf<Name>(); }      \
    }

// Each ArrayOf class is both an anyType, so it can be a DynamicProperty value, and the Axis_Array
// of its items, so code iterates it directly; the copy constructor copies both bases and clone
// uses it, while assignment is deleted.
VI_ARRAY_OF(ArrayOfManagedObjectReference, ManagedObjectReference);
// ArrayOfString is Axis_Array<char>, registered with string as its item element name.
VI_ARRAY_OF(ArrayOfString, char);
VI_ARRAY_OF(ArrayOfInt, int);
// int64_t items for the schema long, matching xsd__long.
VI_ARRAY_OF(ArrayOfLong, int64_t);
VI_ARRAY_OF(ArrayOfPerfCounterInfo, PerfCounterInfo);
VI_ARRAY_OF(ArrayOfPerfMetricId, PerfMetricId);
// Items are typed Event, and every event subclass here is known by name only, so each item is read
// as an Event.
VI_ARRAY_OF(ArrayOfEvent, Event);
VI_ARRAY_OF(ArrayOfVirtualDevice, VirtualDevice);
VI_ARRAY_OF(ArrayOfGuestDiskInfo, GuestDiskInfo);
VI_ARRAY_OF(ArrayOfGuestNicInfo, GuestNicInfo);
// The property-value form of a DynamicProperty list, while DynamicProperty_Array is the member
// form used by ObjectContent.
VI_ARRAY_OF(ArrayOfDynamicProperty, DynamicProperty);
VI_ARRAY_OF(ArrayOfObjectContent, ObjectContent);
