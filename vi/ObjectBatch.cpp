// Batched property reads and their handling of objects that left the inventory.
#include "vi/ObjectBatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "provider/DataSourceNode.h"
#include "vi/MetricRecord.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

// Gives the text "NULL" for a null pointer, so that traces and the tally's map keys never receive
// a null text.
const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

// The fault text of an object that the answer left out.
const char* const LEFT_OUT = "left out of the server's answer";

// An entry of the missing set means the object itself is gone only when its fault's class is
// ManagedObjectNotFound; any other fault only denies that one property.
bool saysObjectGone(const MissingProperty* missing) {
    const MethodFault* fault = missing != nullptr && missing->fault != nullptr ? missing->fault->fault : nullptr;
    return fault != nullptr && strcmp(fault->getClassName(), "ManagedObjectNotFound") == 0;
}

// The fault text when the answer reports the object itself gone, else null.
const char* missingObjectFault(const ObjectContent& content) {
    // The first entry that says gone decides; its localized message is used, else the fault class
    // name.
    for (const MissingProperty* missing : content.missingSet) {
        if (!saysObjectGone(missing)) continue;
        return missing->fault->localizedMessage != nullptr ? missing->fault->localizedMessage
                                                           : "ManagedObjectNotFound";
    }
    return nullptr;
}

// The tally that the reads of this thread report to; null outside any.
thread_local MissingProperties* openTally = nullptr;

// One property call for the given paths of all the objects.
ObjectContent_Array* retrieveBatch(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                                   const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                                   int pathCount) {
    // Every object in the call shares one PropertySpec (same type, the given paths, all false),
    // and each gets its own ObjectSpec holding a copy of its reference.
    TRC_ENTER("qdnWebServices::retrieveBatch");
    if (port == nullptr || propCollector == nullptr) {
        // Not a missing answer: the objects would otherwise all be taken as gone.
        TRC_ERROR("port or propCollector is NULL.  cannot get properties");
        // ReadFailure fails the whole query, whereas a null answer would make readCall mark every
        // object LEFT_OUT.
        throw ReadFailure("property read failed");
    }
    auto* property = new PropertySpec;
    property->type = strdup(type);
    property->all = false;
    for (int i = 0; i < pathCount; i++) property->pathSet.addElement(strdup(paths[i]));
    auto* filter = new PropertyFilterSpec;
    filter->propSet.addElement(property);
    for (ManagedObjectReference* object : objects) {
        auto* spec = new ObjectSpec;
        spec->obj = new ManagedObjectReference(*object);
        filter->objectSet.addElement(spec);
    }
    PropertyFilterSpec_Array specs;
    specs.addElement(filter);
    try {
        // Both handlers rethrow the caught exception with its own type after tracing it, so
        // readCall can still test an AxisException with isObjectGone.
        TRC_RETURN(port->RetrieveProperties(propCollector, &specs));
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during retrieveBatch: %s", e.what());
        throw;
    }
}

// Takes the objects of an answer into the batch: each present or gone.
void keepReply(ObjectBatch& batch, std::unique_ptr<ObjectContent_Array> reply) {
    // A null reply adds nothing, so readCall later marks each asked object LEFT_OUT.
    if (reply == nullptr) return;
    for (ObjectContent* content : *reply) {
        if (content == nullptr || content->obj == nullptr) continue;
        const std::string key = objectKey(content->obj);
        // An object reported gone goes only into gone; emplace keeps the first fault recorded for
        // a key.
        if (const char* fault = missingObjectFault(*content)) {
            batch.gone.emplace(key, fault);
            continue;
        }
        MissingProperties::note(*content);
        batch.contents.emplace(key, content);
    }
    // The reply is kept in the batch because every pointer stored in contents points into it;
    // freeing it earlier would leave contents dangling.
    batch.replies.push_back(std::move(reply));
}

// The paths of at most OBJECTS_PER_CALL distinct objects of one type, in one call unless an
// object of several is gone in a way that fails the call.
ObjectBatch readCall(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                     const std::vector<ManagedObjectReference*>& objects, const char* const* paths, int pathCount) {
    TRC_ENTER("qdnWebServices::readCall");
    ObjectBatch batch;
    try {
        keepReply(batch, std::unique_ptr<ObjectContent_Array>(
                             retrieveBatch(port, propCollector, type, objects, paths, pathCount)));
    } catch (const AxisException& e) {
        // Only a gone-object fault is handled here; any other AxisException ends the whole read.
        if (!isObjectGone(e)) throw;
        if (objects.size() == 1) {
            // The call was about this object alone: asking again would only say so again.
            batch.gone.emplace(objectKey(objects.front()), e.what());
            TRC_RETURN(std::move(batch));
        }
        // Example: objects A, B and C, with B gone, make the batched call fail; read one at a
        // time, A and C are kept and B is recorded gone with its own fault text.
        TRC_DETAIL("--- an object of the batch is gone (%s); reading the batch one object at a time", e.what());
        for (ManagedObjectReference* object : objects) {
            try {
                keepReply(batch, std::unique_ptr<ObjectContent_Array>(
                                     retrieveBatch(port, propCollector, type, {object}, paths, pathCount)));
            } catch (const AxisException& single) {
                if (!isObjectGone(single)) throw;
                batch.gone.emplace(objectKey(object), single.what());
            }
        }
    }
    // Any asked object that has no content by now is marked LEFT_OUT; emplace does not overwrite a
    // fault already recorded for it from an exception or the missing set.
    for (ManagedObjectReference* object : objects) {
        const std::string key = objectKey(object);
        if (batch.contents.count(key) == 0) batch.gone.emplace(key, LEFT_OUT);
    }
    TRC_RETURN(std::move(batch));
}

}  // namespace

// The lookup uses the reference value alone, so an object that readObjects skipped (null, or null
// type) has neither content nor a gone fault here.
ObjectContent* ObjectBatch::find(const ManagedObjectReference* object) const {
    auto found = contents.find(objectKey(object));
    return found != contents.end() ? found->second : nullptr;
}

const char* ObjectBatch::goneFault(const ManagedObjectReference* object) const {
    auto found = gone.find(objectKey(object));
    return found != gone.end() ? found->second.c_str() : nullptr;
}

// insert keeps an existing entry when a key is already present. The replies are moved rather than
// copied, so the content pointers taken over stay valid.
void ObjectBatch::merge(ObjectBatch&& other) {
    for (auto& reply : other.replies) replies.push_back(std::move(reply));
    contents.insert(other.contents.begin(), other.contents.end());
    gone.insert(other.gone.begin(), other.gone.end());
    other.replies.clear();
    other.contents.clear();
    other.gone.clear();
}

// A null reference, or one with a null value, maps to the empty key.
std::string objectKey(const ManagedObjectReference* object) {
    return object != nullptr && object->value != nullptr ? object->value : "";
}

void traceGoneObject(const char* dataSource, const char* kind, const char* label, const ManagedObjectReference* object,
                     const char* fault) {
    TRC_ENTER("qdnWebServices::traceGoneObject");
    // A LEFT_OUT fault goes to the tally of the open query when there is one, and appears only in
    // its summary at the end; any other fault, or no open tally, is traced at once.
    if (fault != nullptr && strcmp(fault, LEFT_OUT) == 0 &&
        MissingProperties::noteLeftOut(dataSource, kind, label, object))
        TRC_RETURN_VOID;
    TRC_ERROR("%s left the inventory of datasource: %s, %s: %s (%s); it is passed over", kind, orNull(dataSource),
              label, object != nullptr ? orNull(object->value) : "NULL", orNull(fault));
    TRC_RETURN_VOID;
}

const char* nameOf(ObjectContent* content) {
    // Null for null content; otherwise the value of the object's "name" property as
    // getPropertyByName returns it.
    return content != nullptr ? static_cast<const char*>(getPropertyByName(content, "name")) : nullptr;
}

// ---- properties the server would not give ----

struct MissingProperties::Denial {
    // The set counts distinct objects; the fields after it keep only the first object's details
    // and message for the summary trace.
    std::set<std::string> objects;  // "type value" of each object, counted once however often read
    std::string type, value;        // the first object
    std::string message;            // what the server said of it
};

// Grouped by data source, kind and label; first is the value that the summary names.
struct MissingProperties::LeftOut {
    std::set<std::string> objects;  // reference values, each counted once however often traced
    std::string first;              // the first object traced
};

// Only the first tally opened on a thread collects and traces. Nested ones leave their maps null
// and do nothing, so a query's tally also covers the readObjects calls made inside it.
MissingProperties::MissingProperties() : outermost_(openTally == nullptr) {
    if (!outermost_) return;
    denials_ = std::make_unique<std::map<std::pair<std::string, std::string>, Denial>>();
    leftOut_ = std::make_unique<std::map<std::tuple<std::string, std::string, std::string>, LeftOut>>();
    openTally = this;
}

MissingProperties::~MissingProperties() {
    TRC_ENTER("qdnWebServices::traceMissingProperties");
    if (!outermost_) TRC_RETURN_VOID;
    // The thread's tally is cleared before tracing, so any read done after this opens a fresh
    // outermost tally.
    openTally = nullptr;
    // A property left absent for a reason other than a gone object keeps the object's other
    // values, so that one object does not empty a whole group; traced so that the defaults
    // it leaves are explained.
    for (const auto& [key, denial] : *denials_) {
        // Example: three objects denied the same path with the same fault class give "3 objects,
        // among them <type> <value>," in the trace.
        const std::string among =
            denial.objects.size() == 1 ? denial.type + " " + denial.value
                                       : std::to_string(denial.objects.size()) + " objects, among them " +
                                             denial.type + " " + denial.value + ",";
        TRC_ERROR("property \"%s\" of %s could not be read: %s (%s); it is taken as absent", key.first.c_str(),
                  among.c_str(), key.second.c_str(), denial.message.c_str());
    }
    // One object reads as its own gone trace would; more are counted, the first one named.
    for (const auto& [key, left] : *leftOut_) {
        const auto& [dataSource, kind, label] = key;
        if (left.objects.size() == 1)
            TRC_ERROR("%s left the inventory of datasource: %s, %s: %s (%s); it is passed over", kind.c_str(),
                      dataSource.c_str(), label.c_str(), left.first.c_str(), LEFT_OUT);
        else
            TRC_ERROR("%zu %ss left the inventory of datasource: %s, among them %s: %s (%s); they are passed over",
                      left.objects.size(), kind.c_str(), dataSource.c_str(), label.c_str(), left.first.c_str(),
                      LEFT_OUT);
    }
    TRC_RETURN_VOID;
}

bool MissingProperties::noteLeftOut(const char* dataSource, const char* kind, const char* label,
                                    const ManagedObjectReference* object) {
    // Returns false when no tally is open, so traceGoneObject traces the object itself.
    if (openTally == nullptr) return false;
    const std::string value = object != nullptr ? orNull(object->value) : "NULL";
    LeftOut& left = (*openTally->leftOut_)[{orNull(dataSource), orNull(kind), orNull(label)}];
    // The first value noted becomes the name that the summary shows; the set ignores repeats of
    // the same value.
    if (left.objects.empty()) left.first = value;
    left.objects.insert(value);
    return true;
}

void MissingProperties::note(const ObjectContent& content) {
    if (openTally == nullptr) return;
    const char* type = orNull(content.obj != nullptr ? content.obj->type : nullptr);
    const char* value = orNull(content.obj != nullptr ? content.obj->value : nullptr);
    for (const MissingProperty* missing : content.missingSet) {
        // Gone entries are skipped because keepReply already records the object in gone; only
        // denials of single properties are tallied.
        if (missing == nullptr || saysObjectGone(missing)) continue;
        const LocalizedMethodFault* fault = missing->fault;
        const char* faultClass =
            fault != nullptr && fault->fault != nullptr ? fault->fault->getClassName() : "unknown fault";
        // Keyed by property path and fault class, so one path denied for many objects gives one
        // trace line.
        Denial& denial = (*openTally->denials_)[{orNull(missing->path), faultClass}];
        if (denial.objects.empty()) {
            denial.type = type;
            denial.value = value;
            denial.message = fault != nullptr ? orNull(fault->localizedMessage) : "NULL";
        }
        denial.objects.insert(std::string(type) + " " + value);
    }
}

// ---- the reader ----

ObjectBatch readObjects(DataSourceNode* node, const std::vector<ManagedObjectReference*>& objects,
                        const char* const* paths, int pathCount) {
    // Forwards the node's port and property collector.
    return readObjects(node->port, node->propCollector, objects, paths, pathCount);
}

ObjectBatch readObjects(ViApiStub* port, ManagedObjectReference* propCollector,
                        const std::vector<ManagedObjectReference*>& objects, const char* const* paths, int pathCount) {
    TRC_ENTER("qdnWebServices::readObjects");
    // Opened for the whole read, so every reply noted below reports to it or to a tally the caller
    // already has open.
    const MissingProperties tally;  // traces at the end unless the caller's query has one open
    std::vector<std::string> types;
    std::map<std::string, std::vector<ManagedObjectReference*>> byType;
    std::set<std::string> seen;
    for (ManagedObjectReference* object : objects) {
        // Skips null references and those with a null type. A value seen before is skipped under
        // any type, so each key is asked for once.
        if (object == nullptr || object->type == nullptr || !seen.insert(objectKey(object)).second) continue;
        auto& same = byType[object->type];
        // types keeps the order in which each type first appears, so calls go out in that order.
        if (same.empty()) types.push_back(object->type);
        same.push_back(object);
    }
    ObjectBatch all;
    for (const std::string& type : types) {
        const std::vector<ManagedObjectReference*>& same = byType[type];
        // Each type is read in slices of at most OBJECTS_PER_CALL objects; if it were 100, 250
        // objects would be asked for as 1–100, 101–200 and 201–250.
        for (size_t first = 0; first < same.size(); first += OBJECTS_PER_CALL) {
            const size_t last = std::min(same.size(), first + OBJECTS_PER_CALL);
            TRC_DETAIL("--- requesting properties of %s objects %zu to %zu of %zu", type.c_str(), first + 1, last,
                       same.size());
            all.merge(readCall(port, propCollector, type.c_str(),
                               std::vector<ManagedObjectReference*>(same.begin() + first, same.begin() + last), paths,
                               pathCount));
        }
    }
    TRC_RETURN(std::move(all));
}

ObjectContent* readObject(DataSourceNode* node, ManagedObjectReference* object, const char* const* paths,
                          int pathCount, const char* kind, const char* label, ObjectBatch& answer) {
    // The answer is assigned to the caller's batch because the returned content points into its
    // replies and must stay alive there.
    answer = readObjects(node, {object}, paths, pathCount);
    // A gone object is traced (or tallied) and gives null; an object skipped by readObjects also
    // gives null, since find has no entry for it.
    if (const char* fault = answer.goneFault(object)) {
        traceGoneObject(node->host, kind, label, object, fault);
        return nullptr;
    }
    return answer.find(object);
}

std::map<std::string, std::string> goneAmong(DataSourceNode* node, const std::exception& fault,
                                             const std::vector<ManagedObjectReference*>& asked) {
    TRC_ENTER("qdnWebServices::goneAmong");
    std::map<std::string, std::string> gone;
    const auto* soapFault = dynamic_cast<const SoapFaultException*>(&fault);
    const std::string named = soapFault != nullptr ? soapFault->getFaultObject() : "";
    // When the fault names an object, only that object is reported, and only if it was among those
    // asked; no read is made, so a named object outside the list gives an empty map.
    if (!named.empty()) {
        for (const ManagedObjectReference* object : asked)
            if (objectKey(object) == named) gone.emplace(named, fault.what());
        TRC_RETURN(std::move(gone));
    }
    // Every object of the inventory has a name, so only a gone one lacks an answer.
    static const char* const namePath[] = {"name"};
    // Without a named object, a fresh read of "name" decides: each asked object that it finds
    // gone, or finds left out, is returned with its reason.
    const ObjectBatch answer = readObjects(node, asked, namePath, 1);
    for (const ManagedObjectReference* object : asked)
        if (const char* reason = answer.goneFault(object)) gone.emplace(objectKey(object), reason);
    TRC_RETURN(std::move(gone));
}

}  // namespace qdnWebServices
