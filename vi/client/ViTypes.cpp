// The type table of the VI client layer: every class with its XML Schema name, its base
// and its members in schema order, plus the types known by name only (event subclasses,
// faults, datastore kinds), which are read as their nearest known base. Bases come first.
#include "vi/client/ViTypes.h"

#include "vi/client/ViMembers.h"
#include "vi/client/ViTypeRegistry.h"

// Stringizes the field, so the element name is the C++ member name spelled exactly, and it refers
// to the alias C, which is why every block below opens with using C = the class before calling M.
// A member whose schema name is a C++ keyword cannot go through M: template is stored in
// template_, so those registrations call viMember with "template" written out, where M would
// produce "template_".
#define M(field) viMember(#field, &C::field)

namespace {

// Types this layer knows by name only, each read as the class of its base.
struct NameOnlyType {
    // The XML Schema type name as a type attribute carries it; it becomes an alias of an existing
    // entry and gets no class of its own.
    const char* name;
    // Names either a type registered in buildViTypeTable or an entry earlier in this array; the
    // final loop resolves bases in array order and dereferences what find returns, so an entry
    // must come after the entry it names.
    const char* base;
};

// Chains run through the array: NotAuthenticated names NoPermission, which names SecurityError,
// then RuntimeFault, then MethodFault, the first of them with a class, so a NotAuthenticated fault
// arrives as a MethodFault, which has no members of its own. Likewise a VmfsDatastoreInfo is read
// with only DatastoreInfo's four members, and a VmPoweredOnEvent with Event's ten.
const NameOnlyType nameOnlyTypes[] = {
    // Faults.
    {"RuntimeFault", "MethodFault"},
    {"VimFault", "MethodFault"},
    {"SecurityError", "RuntimeFault"},
    {"NoPermission", "SecurityError"},
    {"NotAuthenticated", "NoPermission"},
    {"InvalidLogin", "VimFault"},
    {"InvalidArgument", "RuntimeFault"},
    {"InvalidRequest", "RuntimeFault"},
    {"InvalidType", "InvalidRequest"},
    {"MethodNotFound", "InvalidRequest"},
    {"NotImplemented", "RuntimeFault"},
    {"NotSupported", "RuntimeFault"},
    {"ManagedObjectNotFound", "RuntimeFault"},
    {"RequestCanceled", "RuntimeFault"},
    {"SystemError", "RuntimeFault"},
    {"HostCommunication", "RuntimeFault"},
    {"InvalidProperty", "MethodFault"},
    {"InvalidCollectorVersion", "MethodFault"},
    {"NotFound", "VimFault"},
    {"InvalidName", "VimFault"},
    {"InvalidState", "VimFault"},
    {"InvalidPowerState", "InvalidState"},
    {"TaskInProgress", "VimFault"},
    // Datastore kinds.
    {"VmfsDatastoreInfo", "DatastoreInfo"},
    {"NasDatastoreInfo", "DatastoreInfo"},
    {"LocalDatastoreInfo", "DatastoreInfo"},
    // Event families and the events a data source commonly reports.
    {"GeneralEvent", "Event"},
    {"GeneralUserEvent", "GeneralEvent"},
    {"GeneralHostInfoEvent", "GeneralEvent"},
    {"GeneralHostWarningEvent", "GeneralEvent"},
    {"GeneralHostErrorEvent", "GeneralEvent"},
    {"GeneralVmInfoEvent", "GeneralEvent"},
    {"GeneralVmWarningEvent", "GeneralEvent"},
    {"GeneralVmErrorEvent", "GeneralEvent"},
    {"SessionEvent", "Event"},
    {"UserLoginSessionEvent", "SessionEvent"},
    {"UserLogoutSessionEvent", "SessionEvent"},
    {"AlreadyAuthenticatedSessionEvent", "SessionEvent"},
    {"BadUsernameSessionEvent", "SessionEvent"},
    {"TaskEvent", "Event"},
    {"AlarmEvent", "Event"},
    {"DatacenterEvent", "Event"},
    {"DatacenterCreatedEvent", "DatacenterEvent"},
    {"ClusterEvent", "Event"},
    {"ClusterCreatedEvent", "ClusterEvent"},
    {"ClusterReconfiguredEvent", "ClusterEvent"},
    {"ResourcePoolEvent", "Event"},
    {"ResourcePoolCreatedEvent", "ResourcePoolEvent"},
    {"HostEvent", "Event"},
    {"HostConnectedEvent", "HostEvent"},
    {"HostDisconnectedEvent", "HostEvent"},
    {"HostAddedEvent", "HostEvent"},
    {"HostRemovedEvent", "HostEvent"},
    {"EnteredMaintenanceModeEvent", "HostEvent"},
    {"ExitMaintenanceModeEvent", "HostEvent"},
    {"VmEvent", "Event"},
    {"VmBeingCreatedEvent", "VmEvent"},
    {"VmCreatedEvent", "VmEvent"},
    {"VmRemovedEvent", "VmEvent"},
    {"VmStartingEvent", "VmEvent"},
    {"VmPoweredOnEvent", "VmEvent"},
    {"VmStoppingEvent", "VmEvent"},
    {"VmPoweredOffEvent", "VmEvent"},
    {"VmSuspendedEvent", "VmEvent"},
    {"VmResettingEvent", "VmEvent"},
    {"VmReconfiguredEvent", "VmEvent"},
    {"VmRenamedEvent", "VmEvent"},
    {"VmMigratedEvent", "VmEvent"},
};

// Enumerations, read as their text where a property holds one on its own.
const char* const enumerationTypes[] = {"HostSystemConnectionState"};

}  // namespace

// Fills r in four stages: the root and the XML Schema built-ins, the classes with their bases and
// member lists, the ArrayOf types, and last the aliases for name-only types and enumerations.
// Every base sits above its subclasses (SelectionSpec before TraversalSpec, VirtualController
// before its six direct controllers, PerfMetricSeries before its two series). The aliases come
// last because they look their targets up with r.find and r.findXsd, which must already hold them.
void buildViTypeTable(ViTypeRegistry& r) {
    // The root: anyType is given itself as base, and every other viRegister call below names
    // anyType or one of its descendants as base.
    viRegister<anyType, anyType>(r, "anyType");

    // XML Schema built-ins.
    { using C = xsd__string; viRegisterXsd<C>(r, "string", viContent(&C::value)); }
    { using C = xsd__boolean; viRegisterXsd<C>(r, "boolean", viContent(&C::value)); }
    { using C = xsd__short; viRegisterXsd<C>(r, "short", viContent(&C::value)); }
    { using C = xsd__int; viRegisterXsd<C>(r, "int", viContent(&C::value)); }
    { using C = xsd__long; viRegisterXsd<C>(r, "long", viContent(&C::value)); }
    { using C = xsd__double; viRegisterXsd<C>(r, "double", viContent(&C::value)); }
    { using C = xsd__dateTimeValue; viRegisterXsd<C>(r, "dateTime", viContent(&C::value)); }

    // Hand-changed types.
    {
        // Registered with no member list: the identifier is the element text and the type an
        // attribute, so the class's own read and write take the place of member-by-member
        // handling. The call returns the entry by reference, so these assignments change the
        // registered entry and must follow the call.
        ViTypeInfo& t = viRegister<ManagedObjectReference, anyType>(r, "ManagedObjectReference");
        t.read = ManagedObjectReference::read;
        t.write = ManagedObjectReference::write;
    }
    {
        // Besides read and write, DynamicProperty supplies create and destroy, the same functions
        // its derived-type map entry carries; its val is a C-heap text for a property named name
        // and an anyType object otherwise, which a fixed member list cannot express.
        ViTypeInfo& t = viRegister<DynamicProperty, anyType>(r, "DynamicProperty");
        t.read = DynamicProperty::read;
        t.write = DynamicProperty::write;
        t.create = DynamicProperty::create;
        t.destroy = DynamicProperty::destroy;
    }

    // Faults.
    viRegister<MethodFault, anyType>(r, "MethodFault");
    { using C = LocalizedMethodFault; viRegister<C, anyType>(r, "LocalizedMethodFault", M(fault), M(localizedMessage)); }

    // Service and session.
    { using C = AboutInfo;
      // All eleven members are texts; the argument order is the element order, and a field added
      // to AboutInfo in ViTypes.h has to be added here at its schema position as well.
      viRegister<C, anyType>(r, "AboutInfo", M(name), M(fullName), M(vendor), M(version), M(build),
                             M(localeVersion), M(localeBuild), M(osType), M(productLineId), M(apiType),
                             M(apiVersion)); }
    { using C = ServiceContent;
      // Twenty-two members in the field order of ServiceContent; about is the only one that is not
      // a ManagedObjectReference, and its class is the AboutInfo registered just above.
      viRegister<C, anyType>(r, "ServiceContent", M(rootFolder), M(propertyCollector), M(viewManager), M(about),
                             M(setting), M(userDirectory), M(sessionManager), M(authorizationManager),
                             M(perfManager), M(scheduledTaskManager), M(alarmManager), M(eventManager),
                             M(taskManager), M(extensionManager), M(customizationSpecManager),
                             M(customFieldsManager), M(accountManager), M(diagnosticManager),
                             M(licenseManager), M(searchIndex), M(fileManager), M(virtualDiskManager)); }
    { using C = UserSession;
      // loginTime and lastActiveTime are required times held directly in the object; the other
      // five members are texts.
      viRegister<C, anyType>(r, "UserSession", M(key), M(userName), M(fullName), M(loginTime), M(lastActiveTime),
                             M(locale), M(messageLocale)); }

    // Property collector.
    { using C = SelectionSpec; viRegister<C, anyType>(r, "SelectionSpec", M(name)); }
    { using C = TraversalSpec; viRegister<C, SelectionSpec>(r, "TraversalSpec", M(type), M(path), M(skip), M(selectSet)); }
    { using C = PropertySpec; viRegister<C, anyType>(r, "PropertySpec", M(type), M(all), M(pathSet)); }
    { using C = ObjectSpec; viRegister<C, anyType>(r, "ObjectSpec", M(obj), M(skip), M(selectSet)); }
    { using C = PropertyFilterSpec; viRegister<C, anyType>(r, "PropertyFilterSpec", M(propSet), M(objectSet)); }
    { using C = MissingProperty; viRegister<C, anyType>(r, "MissingProperty", M(path), M(fault)); }
    { using C = ObjectContent; viRegister<C, anyType>(r, "ObjectContent", M(obj), M(propSet), M(missingSet)); }

    // Descriptions.
    { using C = Description; viRegister<C, anyType>(r, "Description", M(label), M(summary)); }
    { using C = ElementDescription; viRegister<C, Description>(r, "ElementDescription", M(key)); }

    // Hosts.
    { using C = HostHardwareSummary;
      // The counts come in three widths that match the fields: memorySize is 64-bit, cpuMhz,
      // numNics and numHBAs are int, and the three CPU counts are short.
      viRegister<C, anyType>(r, "HostHardwareSummary", M(vendor), M(model), M(uuid), M(memorySize), M(cpuModel),
                             M(cpuMhz), M(numCpuPkgs), M(numCpuCores), M(numCpuThreads), M(numNics), M(numHBAs)); }
    { using C = HostRuntimeInfo;
      // connectionState and powerState are held as text; bootTime is the only optional member.
      viRegister<C, anyType>(r, "HostRuntimeInfo", M(connectionState), M(powerState), M(inMaintenanceMode), M(bootTime)); }
    { using C = HostConfigSummary;
      // product is an AboutInfo, the same class that ServiceContent.about uses.
      viRegister<C, anyType>(r, "HostConfigSummary", M(name), M(port), M(sslThumbprint), M(product), M(vmotionEnabled)); }
    { using C = HostListSummaryQuickStats;
      // All five members are optional ints, so each can be absent independently of the others.
      viRegister<C, anyType>(r, "HostListSummaryQuickStats", M(overallCpuUsage), M(overallMemoryUsage),
                             M(distributedCpuFairness), M(distributedMemoryFairness), M(uptime)); }
    { using C = HostListSummary;
      // Groups the host reference with the four host classes registered just above it.
      viRegister<C, anyType>(r, "HostListSummary", M(host), M(hardware), M(runtime), M(config), M(quickStats),
                             M(overallStatus), M(rebootRequired)); }
    { using C = ServiceConsoleReservationInfo;
      viRegister<C, anyType>(r, "ServiceConsoleReservationInfo", M(serviceConsoleReservedCfg),
                             M(serviceConsoleReserved), M(unreserved)); }

    // Resource allocation and pools.
    { using C = SharesInfo; viRegister<C, anyType>(r, "SharesInfo", M(shares), M(level)); }
    { using C = ResourceAllocationInfo;
      // shares is the SharesInfo registered on the line before; the other four members are
      // optional, with reservation, limit and overheadLimit 64-bit.
      viRegister<C, anyType>(r, "ResourceAllocationInfo", M(reservation), M(expandableReservation), M(limit),
                             M(shares), M(overheadLimit)); }
    { using C = ResourceConfigSpec;
      // cpuAllocation and memoryAllocation share the ResourceAllocationInfo class; lastModified is
      // an optional time.
      viRegister<C, anyType>(r, "ResourceConfigSpec", M(entity), M(changeVersion), M(lastModified),
                             M(cpuAllocation), M(memoryAllocation)); }
    { using C = ResourcePoolResourceUsage;
      // Six required 64-bit members.
      viRegister<C, anyType>(r, "ResourcePoolResourceUsage", M(reservationUsed), M(reservationUsedForVm),
                             M(unreservedForPool), M(unreservedForVm), M(overallUsage), M(maxUsage)); }
    { using C = ResourcePoolRuntimeInfo;
      // memory and cpu use the same ResourcePoolResourceUsage class, registered just above.
      viRegister<C, anyType>(r, "ResourcePoolRuntimeInfo", M(memory), M(cpu), M(overallStatus)); }
    { using C = ResourcePoolSummary;
      // configuredMemoryMB is the only optional member and is 64-bit.
      viRegister<C, anyType>(r, "ResourcePoolSummary", M(name), M(config), M(runtime), M(configuredMemoryMB)); }

    // Virtual devices.
    { using C = VirtualDeviceConnectInfo;
      viRegister<C, anyType>(r, "VirtualDeviceConnectInfo", M(startConnected), M(allowGuestControl), M(connected),
                             M(status)); }
    // Registered with no members, and no backing subclass is registered or aliased in this table,
    // so a device's backing carries no fields of its own here.
    viRegister<VirtualDeviceBackingInfo, anyType>(r, "VirtualDeviceBackingInfo");
    { using C = VirtualDevice;
      // Base of every device class that follows; each is registered with VirtualDevice or a
      // descendant as base, so a device element whose type attribute names, say, VirtualE1000 can
      // be built as that class.
      viRegister<C, anyType>(r, "VirtualDevice", M(key), M(deviceInfo), M(backing), M(connectable),
                             M(controllerKey), M(unitNumber)); }
    { using C = VirtualController; viRegister<C, VirtualDevice>(r, "VirtualController", M(busNumber), M(device)); }
    // These five controllers add no members to VirtualController's busNumber and device; they are
    // registered only so the type attribute can select their class.
    viRegister<VirtualIDEController, VirtualController>(r, "VirtualIDEController");
    viRegister<VirtualPCIController, VirtualController>(r, "VirtualPCIController");
    viRegister<VirtualPS2Controller, VirtualController>(r, "VirtualPS2Controller");
    viRegister<VirtualSIOController, VirtualController>(r, "VirtualSIOController");
    viRegister<VirtualUSBController, VirtualController>(r, "VirtualUSBController");
    { using C = VirtualSCSIController;
      // Base of the two SCSI controllers below, so it must precede them.
      viRegister<C, VirtualController>(r, "VirtualSCSIController", M(hotAddRemove), M(sharedBus), M(scsiCtlrUnitNumber)); }
    viRegister<VirtualBusLogicController, VirtualSCSIController>(r, "VirtualBusLogicController");
    viRegister<VirtualLsiLogicController, VirtualSCSIController>(r, "VirtualLsiLogicController");
    { using C = VirtualEthernetCard;
      // Base of the three ethernet cards that follow, none of which adds members.
      viRegister<C, VirtualDevice>(r, "VirtualEthernetCard", M(addressType), M(macAddress), M(wakeOnLanEnabled)); }
    viRegister<VirtualPCNet32, VirtualEthernetCard>(r, "VirtualPCNet32");
    viRegister<VirtualE1000, VirtualEthernetCard>(r, "VirtualE1000");
    viRegister<VirtualVmxnet, VirtualEthernetCard>(r, "VirtualVmxnet");
    { using C = VirtualDisk; viRegister<C, VirtualDevice>(r, "VirtualDisk", M(capacityInKB), M(shares)); }
    // Devices with no members of their own beyond VirtualDevice's.
    viRegister<VirtualFloppy, VirtualDevice>(r, "VirtualFloppy");
    viRegister<VirtualCdrom, VirtualDevice>(r, "VirtualCdrom");
    viRegister<VirtualKeyboard, VirtualDevice>(r, "VirtualKeyboard");
    viRegister<VirtualPointingDevice, VirtualDevice>(r, "VirtualPointingDevice");
    { using C = VirtualSerialPort; viRegister<C, VirtualDevice>(r, "VirtualSerialPort", M(yieldOnPoll)); }
    viRegister<VirtualParallelPort, VirtualDevice>(r, "VirtualParallelPort");
    { using C = VirtualUSB; viRegister<C, VirtualDevice>(r, "VirtualUSB", M(connected)); }
    { using C = VirtualMachineVideoCard; viRegister<C, VirtualDevice>(r, "VirtualMachineVideoCard", M(videoRamSizeInKB)); }
    viRegister<VirtualSCSIPassthrough, VirtualDevice>(r, "VirtualSCSIPassthrough");
    // VirtualSoundCard precedes its two subclasses, which add nothing.
    viRegister<VirtualSoundCard, VirtualDevice>(r, "VirtualSoundCard");
    viRegister<VirtualEnsoniq1371, VirtualSoundCard>(r, "VirtualEnsoniq1371");
    viRegister<VirtualSoundBlaster16, VirtualSoundCard>(r, "VirtualSoundBlaster16");

    // Virtual machines.
    { using C = VirtualHardware; viRegister<C, anyType>(r, "VirtualHardware", M(numCPU), M(memoryMB), M(device)); }
    { using C = VirtualMachineConfigInfo;
      // hardware leads to VirtualHardware, whose device member holds the device classes registered
      // above; modified is a required time.
      viRegister<C, anyType>(r, "VirtualMachineConfigInfo", M(changeVersion), M(modified), M(name), M(guestFullName),
                             M(version), M(uuid), viMember("template", &C::template_), M(guestId), M(annotation),
                             M(hardware), M(cpuAllocation), M(memoryAllocation)); }
    { using C = VirtualMachineRuntimeInfo;
      // host is a reference, suspendTime and bootTime are optional times, and
      // toolsInstallerMounted and numMksConnections are the only other required members.
      viRegister<C, anyType>(r, "VirtualMachineRuntimeInfo", M(host), M(connectionState), M(powerState),
                             M(toolsInstallerMounted), M(suspendTime), M(bootTime), M(suspendInterval),
                             M(memoryOverhead), M(maxCpuUsage), M(maxMemoryUsage), M(numMksConnections)); }
    { using C = VirtualMachineConfigSummary;
      // template is spelled out here too; the six counts and reservations are optional ints.
      viRegister<C, anyType>(r, "VirtualMachineConfigSummary", M(name), viMember("template", &C::template_),
                             M(vmPathName), M(memorySizeMB), M(cpuReservation), M(memoryReservation), M(numCpu),
                             M(numEthernetCards), M(numVirtualDisks), M(uuid), M(guestId), M(guestFullName),
                             M(annotation)); }
    { using C = VirtualMachineGuestSummary;
      viRegister<C, anyType>(r, "VirtualMachineGuestSummary", M(guestId), M(guestFullName), M(toolsStatus),
                             M(hostName), M(ipAddress)); }
    { using C = VirtualMachineQuickStats;
      // guestHeartbeatStatus is the only text among the eleven members; the other ten are optional
      // ints.
      viRegister<C, anyType>(r, "VirtualMachineQuickStats", M(overallCpuUsage), M(guestMemoryUsage),
                             M(hostMemoryUsage), M(guestHeartbeatStatus), M(distributedCpuEntitlement),
                             M(distributedMemoryEntitlement), M(privateMemory), M(sharedMemory), M(swappedMemory),
                             M(balloonedMemory), M(uptimeSeconds)); }
    { using C = VirtualMachineSummary;
      // Groups the VM's reference with the four VM summary classes registered above it.
      viRegister<C, anyType>(r, "VirtualMachineSummary", M(vm), M(runtime), M(guest), M(config), M(quickStats),
                             M(overallStatus)); }
    { using C = GuestDiskInfo; viRegister<C, anyType>(r, "GuestDiskInfo", M(diskPath), M(capacity), M(freeSpace)); }
    { using C = GuestNicInfo;
      // ipAddress is a repeated text, an xsd__string_Array, while macAddress is a single text.
      viRegister<C, anyType>(r, "GuestNicInfo", M(network), M(ipAddress), M(macAddress), M(connected), M(deviceConfigId)); }
    { using C = GuestInfo;
      // net and disk are arrays of the two classes registered just above.
      viRegister<C, anyType>(r, "GuestInfo", M(toolsStatus), M(toolsVersion), M(guestId), M(guestFamily),
                             M(guestFullName), M(hostName), M(ipAddress), M(net), M(disk), M(guestState)); }

    // Clusters.
    { using C = ComputeResourceSummary;
      viRegister<C, anyType>(r, "ComputeResourceSummary", M(totalCpu), M(totalMemory), M(numCpuCores),
                             M(numCpuThreads), M(effectiveCpu), M(effectiveMemory), M(numHosts),
                             M(numEffectiveHosts), M(overallStatus)); }
    { using C = ClusterComputeResourceSummary;
      // Lists only its own two members; the nine inherited from ComputeResourceSummary come with
      // the base given as the second template argument, the same pattern every subclass
      // registration here follows.
      viRegister<C, ComputeResourceSummary>(r, "ClusterComputeResourceSummary", M(currentFailoverLevel), M(numVmotions)); }
    { using C = ClusterDasConfigInfo;
      viRegister<C, anyType>(r, "ClusterDasConfigInfo", M(enabled), M(failoverLevel), M(admissionControlEnabled)); }
    { using C = ClusterDrsConfigInfo;
      viRegister<C, anyType>(r, "ClusterDrsConfigInfo", M(enabled), M(defaultVmBehavior), M(vmotionRate)); }

    // Datastores.
    { using C = DatastoreSummary;
      viRegister<C, anyType>(r, "DatastoreSummary", M(datastore), M(name), M(url), M(capacity), M(freeSpace),
                             M(uncommitted), M(accessible), M(multipleHostAccess), M(type)); }
    { using C = DatastoreInfo; viRegister<C, anyType>(r, "DatastoreInfo", M(name), M(url), M(freeSpace), M(maxFileSize)); }

    // Performance.
    { using C = PerfCounterInfo;
      // nameInfo, groupInfo and unitInfo are ElementDescription, registered in the descriptions
      // group; associatedCounterId is a repeated int.
      viRegister<C, anyType>(r, "PerfCounterInfo", M(key), M(nameInfo), M(groupInfo), M(unitInfo), M(rollupType),
                             M(statsType), M(level), M(associatedCounterId)); }
    { using C = PerfMetricId; viRegister<C, anyType>(r, "PerfMetricId", M(counterId), M(instance)); }
    { using C = PerfProviderSummary;
      viRegister<C, anyType>(r, "PerfProviderSummary", M(entity), M(currentSupported), M(summarySupported),
                             M(refreshRate)); }
    { using C = PerfQuerySpec;
      // metricId is a repeated PerfMetricId, registered just above; startTime and endTime are
      // optional times.
      viRegister<C, anyType>(r, "PerfQuerySpec", M(entity), M(startTime), M(endTime), M(maxSample), M(metricId),
                             M(intervalId), M(format)); }
    { using C = PerfSampleInfo; viRegister<C, anyType>(r, "PerfSampleInfo", M(timestamp), M(interval)); }
    { using C = PerfMetricSeries; viRegister<C, anyType>(r, "PerfMetricSeries", M(id)); }
    { using C = PerfMetricIntSeries; viRegister<C, PerfMetricSeries>(r, "PerfMetricIntSeries", M(value)); }
    { using C = PerfMetricSeriesCSV; viRegister<C, PerfMetricSeries>(r, "PerfMetricSeriesCSV", M(value)); }
    { using C = PerfEntityMetricBase; viRegister<C, anyType>(r, "PerfEntityMetricBase", M(entity)); }
    { using C = PerfEntityMetric; viRegister<C, PerfEntityMetricBase>(r, "PerfEntityMetric", M(sampleInfo), M(value)); }
    { using C = PerfEntityMetricCSV;
      // The CSV form keeps its sample information as one text, sampleInfoCSV, and its series as
      // PerfMetricSeriesCSV, where PerfEntityMetric keeps arrays of PerfSampleInfo and
      // PerfMetricSeries.
      viRegister<C, PerfEntityMetricBase>(r, "PerfEntityMetricCSV", M(sampleInfoCSV), M(value)); }

    // Events.
    viRegister<EventArgument, anyType>(r, "EventArgument");
    { using C = EntityEventArgument; viRegister<C, EventArgument>(r, "EntityEventArgument", M(name)); }
    { using C = HostEventArgument; viRegister<C, EntityEventArgument>(r, "HostEventArgument", M(host)); }
    { using C = VmEventArgument; viRegister<C, EntityEventArgument>(r, "VmEventArgument", M(vm)); }
    { using C = DatacenterEventArgument; viRegister<C, EntityEventArgument>(r, "DatacenterEventArgument", M(datacenter)); }
    { using C = ComputeResourceEventArgument;
      viRegister<C, EntityEventArgument>(r, "ComputeResourceEventArgument", M(computeResource)); }
    { using C = DatastoreEventArgument; viRegister<C, EntityEventArgument>(r, "DatastoreEventArgument", M(datastore)); }
    { using C = Event;
      // datacenter, computeResource, host, vm and ds each use a different EventArgument subclass
      // registered just above; every name-only event aliased at the end is read with these ten
      // members.
      viRegister<C, anyType>(r, "Event", M(key), M(chainId), M(createdTime), M(userName), M(datacenter),
                             M(computeResource), M(host), M(vm), M(ds), M(fullFormattedMessage)); }
    { using C = EventFilterSpecByEntity; viRegister<C, anyType>(r, "EventFilterSpecByEntity", M(entity), M(recursion)); }
    { using C = EventFilterSpecByTime; viRegister<C, anyType>(r, "EventFilterSpecByTime", M(beginTime), M(endTime)); }
    { using C = EventFilterSpecByUsername;
      viRegister<C, anyType>(r, "EventFilterSpecByUsername", M(systemUser), M(userList)); }
    { using C = EventFilterSpec;
      // entity, time and userName use the three filter classes just above; category and type are
      // repeated texts.
      viRegister<C, anyType>(r, "EventFilterSpec", M(entity), M(time), M(userName), M(eventChainId), M(alarm),
                             M(scheduledTask), M(disableFullMessage), M(category), M(type)); }

    // ArrayOf types: the item element is named after the item type.
    {
        using namespace vimembers;
        // Registers one ArrayOf class: the tag is a null pointer that only carries the class as
        // its type, which C then recovers. Each ArrayOf is registered with anyType as base and one
        // ArrayItems<C> built from the item element name.
        auto array = [&](auto* tag, const char* name, const char* item) {
            using C = std::remove_pointer_t<decltype(tag)>;
            // ArrayItems comes from vimembers, brought in by the using-directive above; item is
            // the element name under which each entry of the list is read and written.
            viRegister<C, anyType>(r, name, std::make_unique<ArrayItems<C>>(item));
        };
        // The item name follows the item type, so references in the list are elements named
        // ManagedObjectReference.
        array(static_cast<ArrayOfManagedObjectReference*>(nullptr), "ArrayOfManagedObjectReference",
              "ManagedObjectReference");
        // The string, int and long lists name XML Schema built-ins as items; their C++ element
        // types are char, int and int64_t, as VI_ARRAY_OF gives them in ViTypes.h.
        array(static_cast<ArrayOfString*>(nullptr), "ArrayOfString", "string");
        array(static_cast<ArrayOfInt*>(nullptr), "ArrayOfInt", "int");
        array(static_cast<ArrayOfLong*>(nullptr), "ArrayOfLong", "long");
        array(static_cast<ArrayOfPerfCounterInfo*>(nullptr), "ArrayOfPerfCounterInfo", "PerfCounterInfo");
        array(static_cast<ArrayOfPerfMetricId*>(nullptr), "ArrayOfPerfMetricId", "PerfMetricId");
        array(static_cast<ArrayOfEvent*>(nullptr), "ArrayOfEvent", "Event");
        array(static_cast<ArrayOfVirtualDevice*>(nullptr), "ArrayOfVirtualDevice", "VirtualDevice");
        array(static_cast<ArrayOfGuestDiskInfo*>(nullptr), "ArrayOfGuestDiskInfo", "GuestDiskInfo");
        array(static_cast<ArrayOfGuestNicInfo*>(nullptr), "ArrayOfGuestNicInfo", "GuestNicInfo");
        // The items of this list are DynamicProperty objects, the class given its own read, write,
        // create and destroy above.
        array(static_cast<ArrayOfDynamicProperty*>(nullptr), "ArrayOfDynamicProperty", "DynamicProperty");
        array(static_cast<ArrayOfObjectContent*>(nullptr), "ArrayOfObjectContent", "ObjectContent");
    }

    // Adds each name-only type as an alias of its base's entry, in array order so an entry may
    // name an earlier one; every base must be found, since find's result is dereferenced.
    for (const NameOnlyType& type : nameOnlyTypes) r.addAlias(type.name, *r.find(type.base));
    // Each enumeration name becomes an alias of the XML Schema string entry, found with findXsd,
    // so a property holding a HostSystemConnectionState on its own is read as an xsd__string.
    for (const char* name : enumerationTypes) r.addAlias(name, *r.findXsd("string"));
}
