// The property-collector reads of the data-source access: the filter specifications (the
// whole-inventory host specification, the folder traversals, one-object reads), the reads
// that discovery, the collector and take action use, and the lookup of one property in a
// returned object. Each read is one RetrieveProperties round trip; nothing is cached.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

// A null text stays null instead of reaching strdup, which must not be given null; any other text
// becomes a heap copy, so each spec field holds its own string and the caller's string need not
// outlive the spec.
char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

// Only the name is set: in a property-collector request a SelectionSpec refers to the
// TraversalSpec of the same name, which is how a traversal can list itself and recurse.
SelectionSpec* selection(const char* name) {
    auto* spec = new SelectionSpec;
    spec->name = copyText(name);
    return spec;
}

// The traversal applies to objects of the given managed type and follows the named property of
// each one (for example a Datacenter's hostFolder) to the objects it holds.
TraversalSpec* traversal(const char* name, const char* type, const char* path) {
    auto* spec = new TraversalSpec;
    spec->name = copyText(name);
    spec->type = copyText(type);
    spec->path = copyText(path);
    return spec;
}

// The traversals of the whole-inventory host specification, in order.
struct TraversalRow {
    const char* name;
    const char* type;
    const char* path;
    // Names of the traversals applied to each object this row reaches. A row that lists itself
    // (TraverseFolder, TraverseRP1) recurses through nested folders or pools, and an empty list
    // stops the walk at that object.
    std::vector<const char*> selectSet;
};
// The walk from the root folder to a host: TraverseFolder reaches a Datacenter through
// childEntity, TraverseDC1 follows hostFolder back into TraverseFolder, that reaches a
// ComputeResource, and TraverseCR2 follows host to the HostSystem objects. The VM and pool
// branches are also walked, but the filter type in buildAllPropertySpec returns properties of
// hosts only.
const TraversalRow inventoryTraversals[] = {
    {"TraverseDC1", "Datacenter", "hostFolder", {"TraverseFolder"}},
    {"TraverseDC2", "Datacenter", "vmFolder", {"TraverseFolder"}},
    {"TraverseFolder", "Folder", "childEntity",
     {"TraverseFolder", "TraverseDC1", "TraverseDC2", "TraverseCR1", "TraverseCR2"}},
    {"TraverseCR1", "ComputeResource", "resourcePool", {"TraverseRP1", "TraverseRP2"}},
    {"TraverseCR2", "ComputeResource", "host", {}},
    {"TraverseRP1", "ResourcePool", "resourcePool", {"TraverseRP1", "TraverseRP2"}},
    {"TraverseRP2", "ResourcePool", "vm", {}},
};
// Only what discovery uses: a whole summary is tens of KB per host (its sensor readings
// among them), which would put a large site's answer over the size cap.
const char* const inventoryHostPaths[] = {"summary.config.name", "summary.runtime.connectionState", "summary.host"};

// The count that getContentsRecursively passes comes from std::size of this array, so adding a
// path here needs no other edit. getPropertyByName matches the returned name exactly, so a reader
// must look a value up by the path as it is written here.
const char* const vmPaths[] = {"runtime", "summary", "summary.config", "guest", "summary.quickStats", "config",
                               "config.memoryAllocation", "config.memoryAllocation.shares",
                               "config.cpuAllocation.shares", "guest.disk", "config.hardware", "resourcePool"};
// Read the same way as vmPaths, for ClusterComputeResource objects, with the count also taken from
// std::size.
const char* const clusterPaths[] = {"summary", "resourcePool", "name", "host", "parent", "configuration.dasConfig",
                                    "configuration.drsConfig"};

// The one-filter request of a read: one property specification, one object specification.
PropertyFilterSpec_Array* oneFilter(const char* type, const char* const* paths, int count,
                                    const ManagedObjectReference* object, const SelectionSpec_Array* selectSet) {
    auto* property = new PropertySpec;
    property->type = copyText(type);
    // A positive count asks for the listed paths only. A count of zero or less sets all to true
    // and ignores paths, so (nullptr, 0) asks for every property of the type.
    if (count > 0) {
        property->all = false;
        for (int i = 0; i < count; ++i) property->pathSet.addElement(copyText(paths[i]));
    } else {
        property->all = true;
    }
    auto* objectSpec = new ObjectSpec;
    // The filter holds its own copy of the reference, so the caller's object is not owned by the
    // request. A null object leaves obj null.
    objectSpec->obj = object ? new ManagedObjectReference(*object) : nullptr;
    // Without a select set only the object itself is read; with one, the traversals start from
    // that object.
    if (selectSet) objectSpec->selectSet = *selectSet;
    auto* filter = new PropertyFilterSpec;
    filter->propSet.addElement(property);
    filter->objectSet.addElement(objectSpec);
    // The caller owns the returned array, which holds one filter with one property spec and one
    // object spec.
    auto* specs = new PropertyFilterSpec_Array;
    specs->addElement(filter);
    return specs;
}

// The class that getObjectSingleProperty copies for each property kind.
const ViTypeInfo* kindType(int kind) {
    // An unknown kind gives null. getObjectSingleProperty checks this only after its round trip
    // and then returns null.
    switch (kind) {
        case PROPERTY_MOREF: return &viTypeOf<ManagedObjectReference>();
        case PROPERTY_MOREF_ARRAY: return &viTypeOf<ArrayOfManagedObjectReference>();
        case PROPERTY_RESOURCE_POOL_SUMMARY: return &viTypeOf<ResourcePoolSummary>();
        case PROPERTY_VM_RUNTIME: return &viTypeOf<VirtualMachineRuntimeInfo>();
        case PROPERTY_VM_QUICK_STATS: return &viTypeOf<VirtualMachineQuickStats>();
        case PROPERTY_HOST_HARDWARE: return &viTypeOf<HostHardwareSummary>();
        case PROPERTY_HOST_QUICK_STATS: return &viTypeOf<HostListSummaryQuickStats>();
        default: return nullptr;
    }
}

// A recursive read from the root with the given traversals. A failed call is traced and
// thrown on: only an answer without objects means there are none.
ObjectContent_Array* readFromRoot(ViApiStub* port, ManagedObjectReference* propCollector, ManagedObjectReference* root,
                                  SelectionSpec_Array* selectSet, const char* type, const char* const* paths,
                                  int count) {
    // Both recursive reads come here, so they are traced under the one name.
    TRC_ENTER("qdnWebServices::getContentsRecursively");
    // Null arguments give null without a call, and no exception is raised.
    if (!port || !propCollector || !root) {
        TRC_ERROR("port, propCollector or root is NULL.  cannot get properties");
        TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
    }
    // The request is freed when the function leaves, whether it returns or throws. The answer
    // belongs to the caller.
    std::unique_ptr<PropertyFilterSpec_Array> specs(oneFilter(type, paths, count, root, selectSet));
    try {
        TRC_RETURN(port->RetrieveProperties(propCollector, specs.get()));
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        // Each branch rethrows after tracing, so collectFromRoot's catch-all sees the failure and
        // logs the data source out.
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during getContentsRecursively: %s", e.what());
        throw;
    } catch (...) {
        TRC_ALWAYS("Exception at getContentsRecursively");
        throw;
    }
}

// Connects first; "ConnectionError" when no session can be made.
void connectOrThrow(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::connectOrThrow");
    if (!connectToDataSource(node)) {
        TRC_ERROR("Failed to connect to data source. Returning NULL");
        // A string literal is thrown, not a std::exception, so only a catch (...) or a catch of
        // const char* stops it.
        throw "ConnectionError";
    }
    TRC_RETURN_VOID;
}

// A recursive read of a connected data source; a failed read logs the data source out (no
// Logout goes over a broken connection) and gives null, and the next piece of work logs in again.
ObjectContent_Array* collectFromRoot(DataSourceNode* node, SelectionSpec_Array* selectSet, bool clusters) {
    TRC_ENTER("qdnWebServices::collectFromRoot");
    // Called outside the try, so a failed connection reaches the caller as "ConnectionError" and
    // is not turned into a logout and null.
    connectOrThrow(node);
    try {
        ManagedObjectReference* root = node->serviceContent->rootFolder;
        TRC_RETURN(clusters ? getClusterContentsRecursively(node->port, node->propCollector, root, selectSet)
                            : getContentsRecursively(node->port, node->propCollector, root, selectSet));
    } catch (...) {
        // Any failure of the read ends here. Execution falls through to the null return below.
        logoutFromDataSource(node);
    }
    TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
}

}  // namespace

// The caller owns the returned spec, which collectHostProperties sends as is. A null svc gives
// null.
PropertyFilterSpec_Array* buildAllPropertySpec(ServiceContent* svc) {
    TRC_ENTER("qdnWebServices::buildAllPropertySpec");
    if (!svc) {
        TRC_ERROR("svc was NULL. Returning NULL");
        TRC_RETURN(static_cast<PropertyFilterSpec_Array*>(nullptr));
    }
    SelectionSpec_Array selectSet;
    for (const TraversalRow& row : inventoryTraversals) {
        TraversalSpec* spec = traversal(row.name, row.type, row.path);
        // Each name becomes a separate name-only SelectionSpec owned by this traversal's list.
        for (const char* name : row.selectSet) spec->selectSet.addElement(selection(name));
        selectSet.addElement(spec);
    }
    // The 3 is the length of inventoryHostPaths and has to change with that array. It makes
    // oneFilter set all to false, which the next line undoes.
    PropertyFilterSpec_Array* specs = oneFilter("HostSystem", inventoryHostPaths, 3, svc->rootFolder, &selectSet);
    (*specs)[0]->propSet[0]->all.reset();  // left out of the request rather than sent as false
    TRC_RETURN(specs);
}

namespace {

// Starting from the root folder, folderTraversalSpec recurses through childEntity; at a Datacenter
// the first traversal follows the given path (vmFolder or hostFolder) back into
// folderTraversalSpec. For buildVmTraversalSpec the walk is root, datacenter, vmFolder, any nested
// folders, and then the VMs. The caller owns the array.
SelectionSpec_Array* folderTraversal(const char* firstName, const char* path) {
    SelectionSpec* folder = selection("folderTraversalSpec");
    TraversalSpec* fromDataCenter = traversal(firstName, "Datacenter", path);
    fromDataCenter->selectSet.addElement(folder);
    // The traversal takes the selection's own name, so the "folderTraversalSpec" references
    // resolve to it.
    TraversalSpec* throughFolders = traversal(folder->name, "Folder", "childEntity");
    throughFolders->selectSet.addElement(selection("folderTraversalSpec"));
    // A clone, so the returned list and the folder traversal each own a separate datacenter
    // traversal.
    throughFolders->selectSet.addElement(static_cast<SelectionSpec*>(fromDataCenter->clone()));
    auto* list = new SelectionSpec_Array;
    list->addElement(fromDataCenter);
    list->addElement(throughFolders);
    return list;
}

}  // namespace

SelectionSpec_Array* buildVmTraversalSpec() { return folderTraversal("dataCenterToVm", "vmFolder"); }

SelectionSpec_Array* buildHostTraversalSpec() { return folderTraversal("dataCenterToHost", "hostFolder"); }

// A connection failure throws. A failed read is only traced, and then the data source is logged
// out and null is returned, unlike readFromRoot, which rethrows. specs is neither changed nor
// freed here.
ObjectContent_Array* collectHostProperties(DataSourceNode* node, PropertyFilterSpec_Array* specs) {
    TRC_ENTER("qdnWebServices::collectHostProperties");
    connectOrThrow(node);
    try {
        TRC_DETAIL("--- requesting selected host properties for all hosts on data source: %s", node->host);
        ObjectContent_Array* contents = node->port->RetrieveProperties(node->propCollector, specs);
        TRC_DETAIL("--- received selected host properties for all hosts on data source: %s", node->host);
        TRC_RETURN(contents);
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during collectHostProperties: %s", e.what());
    } catch (...) {
        TRC_ALWAYS("Exception at collectHostProperties");
    }
    // Reached only from the catch blocks, because the try always returns.
    logoutFromDataSource(node);
    TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
}

ObjectContent_Array* collectVMProperties(DataSourceNode* node, SelectionSpec_Array* selectSet) {
    return collectFromRoot(node, selectSet, false);
}

ObjectContent_Array* collectClusterProperties(DataSourceNode* node, SelectionSpec_Array* selectSet) {
    return collectFromRoot(node, selectSet, true);
}

ObjectContent_Array* getContentsRecursively(ViApiStub* port, ManagedObjectReference* propCollector,
                                            ManagedObjectReference* root, SelectionSpec_Array* selectSet) {
    return readFromRoot(port, propCollector, root, selectSet, "VirtualMachine", vmPaths,
                        static_cast<int>(std::size(vmPaths)));
}

ObjectContent_Array* getClusterContentsRecursively(ViApiStub* port, ManagedObjectReference* propCollector,
                                                   ManagedObjectReference* root, SelectionSpec_Array* selectSet) {
    return readFromRoot(port, propCollector, root, selectSet, "ClusterComputeResource", clusterPaths,
                        static_cast<int>(std::size(clusterPaths)));
}

// The object's own type is the property type, so every path must be a property of that type.
// Exceptions other than the two caught below pass to the caller without a trace.
ObjectContent_Array* getObjectProperties(ViApiStub* port, ManagedObjectReference* propCollector,
                                         ManagedObjectReference* moRef, const char* const* paths, int count) {
    TRC_ENTER("qdnWebServices::getObjectProperties");
    if (!moRef) {
        TRC_ERROR("managed object reference is NULL.  cannot get properties");
        TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
    }
    if (!port || !propCollector) {
        TRC_ERROR("port or propCollector is NULL.  cannot get properties");
        TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
    }
    // No select set, so only moRef itself is read and there is no traversal.
    std::unique_ptr<PropertyFilterSpec_Array> specs(oneFilter(moRef->type, paths, count, moRef, nullptr));
    try {
        TRC_RETURN(port->RetrieveProperties(propCollector, specs.get()));
    } catch (const AxisException& e) {
        // A failed read is not a missing property: the caller's frame decides what it costs.
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during getObjectProperties: %s", e.what());
        throw;
    }
}

// A linear scan that returns the first property whose name equals path. The pointer belongs to
// content and is invalid once content is freed. A missing property and a property whose value is
// null both give null.
void* getPropertyByName(ObjectContent* content, const char* path) {
    TRC_ENTER("qdnWebServices::getPropertyByName");
    if (!content) TRC_ERROR("object contents was NULL. cannot return property");
    if (!path) TRC_ERROR("property name was NULL. cannot return property");
    if (!content || !path) TRC_RETURN(static_cast<void*>(nullptr));
    for (const DynamicProperty* property : content->propSet)
        if (property && property->name && strcmp(property->name, path) == 0) TRC_RETURN(property->val);
    TRC_RETURN(static_cast<void*>(nullptr));
}

// Reads one path of one object and returns a clone of its value as the class that kindType gives
// for propertyKind. For example, "runtime" with PROPERTY_VM_RUNTIME gives a
// VirtualMachineRuntimeInfo that the caller owns. When the cast gives null, so does this. Read
// exceptions propagate.
anyType* getObjectSingleProperty(ViApiStub* port, ManagedObjectReference* propCollector,
                                 ManagedObjectReference* moRef, const char* path, int propertyKind) {
    TRC_ENTER("qdnWebServices::getObjectSingleProperty");
    if (!port || !propCollector || !moRef || !path) {
        if (!moRef)
            TRC_ERROR("managed object reference is NULL.  cannot get properties");
        else
            TRC_ERROR("port, propCollector or targetProp is NULL.  cannot get properties");
        TRC_RETURN(static_cast<anyType*>(nullptr));
    }
    // &path serves as a one-element path array. The answer is freed when the function returns.
    std::unique_ptr<ObjectContent_Array> contents(getObjectProperties(port, propCollector, moRef, &path, 1));
    const ViTypeInfo* type = kindType(propertyKind);
    if (!contents || contents->empty() || !type) TRC_RETURN(static_cast<anyType*>(nullptr));
    ObjectContent* content = (*contents)[0];
    // A name is read with the three-argument overload instead.
    if (!content || strcmp(path, "name") == 0)
        TRC_RETURN(static_cast<anyType*>(nullptr));  // a "name" value is text, never an object
    const anyType* value = viCastTo(static_cast<const anyType*>(getPropertyByName(content, path)), *type);
    // A clone, because the value lives inside contents, which is freed on return.
    TRC_RETURN(value ? value->clone() : nullptr);
}

// Returns the object's "name" as a strdup copy that the caller frees with free. A missing name
// gives null.
char* getObjectSingleProperty(ViApiStub* port, ManagedObjectReference* propCollector, ManagedObjectReference* moRef) {
    TRC_ENTER("qdnWebServices::getObjectSingleProperty(name)");
    if (!port) TRC_ERROR("port was NULL. Cannot perform query");
    if (!propCollector) TRC_ERROR("propCollector was NULL. Cannot perform query");
    if (!moRef) TRC_ERROR("managed object reference was NULL. Cannot perform query");
    if (!port || !propCollector || !moRef) TRC_RETURN(static_cast<char*>(nullptr));
    const char* path = "name";
    std::unique_ptr<ObjectContent_Array> contents(getObjectProperties(port, propCollector, moRef, &path, 1));
    if (!contents || contents->empty() || !(*contents)[0]) TRC_RETURN(static_cast<char*>(nullptr));
    TRC_RETURN(copyText(static_cast<const char*>(getPropertyByName((*contents)[0], "name"))));
}

// The caller's tm is copied because mktime may normalise the struct it is given. A local time 90
// seconds in the past gives 90, and null gives 0.
long secondsSince(const struct tm* localTime) {
    if (!localTime) return 0;
    struct tm copy = *localTime;
    return static_cast<long>(difftime(time(nullptr), mktime(&copy)));
}

}  // namespace qdnWebServices
