// Batched property reads: the same properties of many objects in one RetrieveProperties
// call, so that a walk over thousands of machines, hosts or pools costs a few calls instead
// of one per object. Every family reads its objects through readObjects, one object or
// thousands, so that they all see an answer alike.
//
// Every object asked about ends as exactly one of:
// - present: an entry of `contents` (its properties; some may be absent);
// - gone: an entry of `gone`, never a failure of the read. An object left the inventory
//   when the answer lists it with a missingSet entry whose fault is ManagedObjectNotFound,
//   when the server fails the whole call because of it (a batch of several is then read one
//   object at a time, so that only the objects that are gone are passed over; a batch of one
//   is not asked again), or when the answer leaves it out (a server leaves out what the user
//   may not see, and an object removed during the call): a caller never makes a row of
//   defaults for an object the server did not describe. The objects left out are traced
//   once per query for each kind of object (see MissingProperties), as thousands of them
//   may be left out for one missing permission.
// Any other failure (a fault, a lost session, a dead transport) is thrown on at once, so the
// caller's query fails; after a dead transport no further call is made. A missingSet entry
// with any other fault (a permission missing on one property) leaves that property absent
// and is traced once per query for each path and fault (see MissingProperties).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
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

    // The object's properties; null when it is gone (or was not asked about).
    ObjectContent* find(const ManagedObjectReference* object) const;
    // The fault text when the object is gone, else null.
    const char* goneFault(const ManagedObjectReference* object) const;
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

// The one trace of an object that left the inventory while a query read it; the query
// passes over it alone. `dataSource` is the data source's host (null: not known here),
// `kind` says what the object is ("server", "VM", "datastore"), `label` how its reference
// is named ("hostRef", "vmRef", "datastoreRef"). An object that the answer left out is
// noted in the query's open tally instead (see MissingProperties), and traced at its close.
void traceGoneObject(const char* dataSource, const char* kind, const char* label, const ManagedObjectReference* object,
                     const char* fault);

// Gathers over one query what the server's answers left unsaid: the properties that it
// would not give (a missingSet entry other than "gone") and the objects that it left out
// of its answers (what the user may not see; an object removed during the call). A
// permission missing on thousands of objects leaves thousands of properties absent or
// objects out, so each is one trace line for each path and fault, or for each kind of
// object, with the number of objects and one of them named, instead of a line per object.
// While one is open on a thread, every read and every gone trace on that thread reports to
// it and the outermost one traces when it closes; a read or gone trace made outside any
// traces its own at once.
class MissingProperties {
public:
    MissingProperties();
    ~MissingProperties();
    MissingProperties(const MissingProperties&) = delete;
    MissingProperties& operator=(const MissingProperties&) = delete;

    // Notes the content's missingSet entries that do not say the object is gone.
    static void note(const ObjectContent& content);
    // Notes an object left out of an answer; false when no tally is open on this thread.
    static bool noteLeftOut(const char* dataSource, const char* kind, const char* label,
                            const ManagedObjectReference* object);

private:
    struct Denial;
    struct LeftOut;
    bool outermost_;
    std::unique_ptr<std::map<std::pair<std::string, std::string>, Denial>> denials_;  // by path and fault class
    // by data source, kind and label
    std::unique_ptr<std::map<std::tuple<std::string, std::string, std::string>, LeftOut>> leftOut_;
};

// The given paths of any number of objects of any types, in as few calls as they allow:
// each type's objects under their own type, in the order the types first appear,
// OBJECTS_PER_CALL to a call. Null references and references without a type are passed
// over, and an object listed twice is asked about once.
ObjectBatch readObjects(DataSourceNode* node, const std::vector<ManagedObjectReference*>& objects,
                        const char* const* paths, int pathCount);
ObjectBatch readObjects(ViApiStub* port, ManagedObjectReference* propCollector,
                        const std::vector<ManagedObjectReference*>& objects, const char* const* paths, int pathCount);

// One object's paths, read as above: its answer, or null when it left the inventory, which
// is traced with `kind` and `label` (see traceGoneObject). `answer` owns what the result
// points into.
ObjectContent* readObject(DataSourceNode* node, ManagedObjectReference* object, const char* const* paths,
                          int pathCount, const char* kind, const char* label, ObjectBatch& answer);

// The objects of a call (`asked`) that its ManagedObjectNotFound fault says are gone, by
// key, with what said so: the one the fault names when it is among them; when the fault
// names no object, those that a batched read of them finds gone. Empty when neither tells
// of one of them. A failed read is thrown on.
std::map<std::string, std::string> goneAmong(DataSourceNode* node, const std::exception& fault,
                                             const std::vector<ManagedObjectReference*>& asked);

}  // namespace qdnWebServices
