// Batched property reads: the same properties of many objects of one type in one
// RetrieveProperties call, so that a walk over thousands of machines, hosts or pools costs a
// few calls instead of one per object.
//
// An object that left the inventory since its reference was read comes back in one of two
// ways, and both end as an entry of `gone`, never as a failure of the batch:
// - the answer lists it with a missingSet entry whose fault is ManagedObjectNotFound;
// - the server fails the whole call because of it; the batch is then read one object at a
//   time, so that only the objects that are gone are passed over.
// Any other failure (a fault, a lost session, a dead transport) is thrown on at once, so the
// caller's query fails; after a dead transport no further call is made. A missingSet entry
// with any other fault (a permission missing on one property of one object) leaves that
// property absent and is traced.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vi/client/ViForward.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

struct DataSourceNode;

namespace qdnWebServices {

// The most objects one property call asks about.
const int OBJECTS_PER_CALL = 500;

// What the reads of a set of objects gave, by reference value.
struct ObjectBatch {
    std::vector<std::unique_ptr<ObjectContent_Array>> replies;  // own the objects below
    std::map<std::string, ObjectContent*> contents;             // the first object of each counts
    std::map<std::string, std::string> gone;                     // the fault that said so

    // The object's properties; null when the answer has none (nor a fault).
    ObjectContent* find(const ManagedObjectReference* object) const;
    // The fault text when the object is gone, else null.
    const char* goneFault(const ManagedObjectReference* object) const;
    void keep(const std::string& key, ObjectContent* content);
    // Takes over what another batch read; an object both know keeps this batch's answer.
    void merge(ObjectBatch&& other);
};

// The reference's value, "" for none: the key of an object in an ObjectBatch.
std::string objectKey(const ManagedObjectReference* object);

// A property of an object's answer as the expected class, borrowed; null when absent or
// when there is no answer.
template <class T>
T* propertyOf(ObjectContent* content, const char* path) {
    void* value = content != nullptr ? getPropertyByName(content, path) : nullptr;
    return value != nullptr ? viCast<T>(value) : nullptr;
}
// The "name" of an object's answer, borrowed; null when the answer or its name is absent.
const char* nameOf(ObjectContent* content);

// The trace of an object that left the inventory while a query read it; the query passes
// over it alone. `kind` says what it is ("server", "VM", "datastore"), `label` how its
// reference is named ("hostRef", "vmRef", "datastoreRef").
void traceGoneObject(DataSourceNode* node, const char* kind, const char* label, const ManagedObjectReference* object,
                     const char* fault);

// The given paths of at most OBJECTS_PER_CALL objects of one type in one call.
ObjectBatch readObjectBatch(DataSourceNode* node, const char* type,
                            const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                            int pathCount);

ObjectBatch readObjectBatch(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                            const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                            int pathCount);

// The given paths of any number of objects, OBJECTS_PER_CALL to a call; null references
// are passed over, and an object listed twice is asked about once.
ObjectBatch readObjects(DataSourceNode* node, const char* type, const std::vector<ManagedObjectReference*>& objects,
                        const char* const* paths, int pathCount);
ObjectBatch readObjects(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                        const std::vector<ManagedObjectReference*>& objects, const char* const* paths, int pathCount);

// As readObjects, for references of any types (a tree's pools and virtual applications, the
// parents of pools): the objects of each type, in the order the types first appear, are
// asked about under their own type.
ObjectBatch readObjectsByType(ViApiStub* port, ManagedObjectReference* propCollector,
                              const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                              int pathCount);

}  // namespace qdnWebServices
