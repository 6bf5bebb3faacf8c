// Batched property reads and their handling of objects that left the inventory.
#include "vi/ObjectBatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "provider/DataSourceNode.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

bool saysObjectGone(const MissingProperty* missing) {
    const MethodFault* fault = missing != nullptr && missing->fault != nullptr ? missing->fault->fault : nullptr;
    return fault != nullptr && strcmp(fault->getClassName(), "ManagedObjectNotFound") == 0;
}

// The fault text when the answer reports the object itself gone, else null.
const char* missingObjectFault(const ObjectContent& content) {
    for (const MissingProperty* missing : content.missingSet) {
        if (!saysObjectGone(missing)) continue;
        return missing->fault->localizedMessage != nullptr ? missing->fault->localizedMessage
                                                           : "ManagedObjectNotFound";
    }
    return nullptr;
}

// A property the server could not give for another reason (a permission missing on one
// object, a property the object does not support) is left absent, so that the object keeps
// its other values and one object does not empty a whole group; but it is traced, once for
// each entry of the answer, so that the defaults it leaves are explained.
void traceMissingProperties(const ObjectContent& content) {
    TRC_ENTER("qdnWebServices::traceMissingProperties");
    for (const MissingProperty* missing : content.missingSet) {
        if (missing == nullptr || saysObjectGone(missing)) continue;
        const LocalizedMethodFault* fault = missing->fault;
        const char* faultClass =
            fault != nullptr && fault->fault != nullptr ? fault->fault->getClassName() : "unknown fault";
        TRC_ERROR("property \"%s\" of %s %s could not be read: %s (%s); it is taken as absent", orNull(missing->path),
                  orNull(content.obj != nullptr ? content.obj->type : nullptr),
                  orNull(content.obj != nullptr ? content.obj->value : nullptr), faultClass,
                  fault != nullptr ? orNull(fault->localizedMessage) : "NULL");
    }
    TRC_RETURN_VOID;
}

// One property call for the given paths of all the objects.
ObjectContent_Array* retrieveBatch(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                                   const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                                   int pathCount) {
    TRC_ENTER("qdnWebServices::retrieveBatch");
    if (port == nullptr || propCollector == nullptr) {
        TRC_ERROR("port or propCollector is NULL.  cannot get properties");
        TRC_RETURN(static_cast<ObjectContent_Array*>(nullptr));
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
        TRC_RETURN(port->RetrieveProperties(propCollector, &specs));
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        throw;
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during retrieveBatch: %s", e.what());
        throw;
    }
}

}  // namespace

ObjectContent* ObjectBatch::find(const ManagedObjectReference* object) const {
    auto found = contents.find(objectKey(object));
    return found != contents.end() ? found->second : nullptr;
}

const char* ObjectBatch::goneFault(const ManagedObjectReference* object) const {
    auto found = gone.find(objectKey(object));
    return found != gone.end() ? found->second.c_str() : nullptr;
}

void ObjectBatch::merge(ObjectBatch&& other) {
    for (auto& reply : other.replies) replies.push_back(std::move(reply));
    contents.insert(other.contents.begin(), other.contents.end());
    gone.insert(other.gone.begin(), other.gone.end());
    other.replies.clear();
    other.contents.clear();
    other.gone.clear();
}

void ObjectBatch::keep(const std::string& key, ObjectContent* content) {
    if (content == nullptr) return;
    if (const char* fault = missingObjectFault(*content)) {
        gone.emplace(key, fault);
        return;
    }
    traceMissingProperties(*content);
    contents.emplace(key, content);
}

std::string objectKey(const ManagedObjectReference* object) {
    return object != nullptr && object->value != nullptr ? object->value : "";
}

void traceGoneObject(DataSourceNode* node, const char* kind, const char* label, const ManagedObjectReference* object,
                     const char* fault) {
    TRC_ENTER("qdnWebServices::traceGoneObject");
    TRC_ERROR("Caught Axis exception: \" %s \" when getting %s properties from datasource: %s, %s: %s", fault, kind,
              node->host, label, object != nullptr ? orNull(object->value) : "NULL");
    TRC_RETURN_VOID;
}

const char* nameOf(ObjectContent* content) {
    return content != nullptr ? static_cast<const char*>(getPropertyByName(content, "name")) : nullptr;
}

ObjectBatch readObjectBatch(DataSourceNode* node, const char* type,
                            const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                            int pathCount) {
    return readObjectBatch(node->port, node->propCollector, type, objects, paths, pathCount);
}

ObjectBatch readObjectBatch(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                            const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                            int pathCount) {
    TRC_ENTER("qdnWebServices::readObjectBatch");
    ObjectBatch batch;
    try {
        std::unique_ptr<ObjectContent_Array> reply(retrieveBatch(port, propCollector, type, objects, paths, pathCount));
        if (reply != nullptr)
            for (ObjectContent* content : *reply)
                if (content != nullptr && content->obj != nullptr) batch.keep(objectKey(content->obj), content);
        batch.replies.push_back(std::move(reply));
        TRC_RETURN(std::move(batch));
    } catch (const AxisException& e) {
        if (!isObjectGone(e)) throw;
        TRC_DETAIL("--- an object of the batch is gone (%s); reading the batch one object at a time", e.what());
    }
    for (ManagedObjectReference* object : objects) {
        const std::string key = objectKey(object);
        if (batch.contents.count(key) != 0 || batch.gone.count(key) != 0) continue;
        try {
            std::unique_ptr<ObjectContent_Array> reply(
                getObjectProperties(port, propCollector, object, paths, pathCount));
            if (reply != nullptr && !reply->empty()) batch.keep(key, (*reply)[0]);
            batch.replies.push_back(std::move(reply));
        } catch (const AxisException& e) {
            if (!isObjectGone(e)) throw;
            batch.gone.emplace(key, e.what());
        }
    }
    TRC_RETURN(std::move(batch));
}

ObjectBatch readObjects(DataSourceNode* node, const char* type, const std::vector<ManagedObjectReference*>& objects,
                        const char* const* paths, int pathCount) {
    return readObjects(node->port, node->propCollector, type, objects, paths, pathCount);
}

ObjectBatch readObjects(ViApiStub* port, ManagedObjectReference* propCollector, const char* type,
                        const std::vector<ManagedObjectReference*>& objects, const char* const* paths, int pathCount) {
    TRC_ENTER("qdnWebServices::readObjects");
    std::vector<ManagedObjectReference*> unique;
    std::set<std::string> seen;
    for (ManagedObjectReference* object : objects)
        if (object != nullptr && seen.insert(objectKey(object)).second) unique.push_back(object);

    ObjectBatch all;
    for (size_t first = 0; first < unique.size(); first += OBJECTS_PER_CALL) {
        const size_t last = std::min(unique.size(), first + OBJECTS_PER_CALL);
        TRC_DETAIL("--- requesting properties of %s objects %zu to %zu of %zu", type, first + 1, last, unique.size());
        all.merge(readObjectBatch(port, propCollector, type,
                                  std::vector<ManagedObjectReference*>(unique.begin() + first, unique.begin() + last),
                                  paths, pathCount));
    }
    TRC_RETURN(std::move(all));
}

ObjectBatch readObjectsByType(ViApiStub* port, ManagedObjectReference* propCollector,
                              const std::vector<ManagedObjectReference*>& objects, const char* const* paths,
                              int pathCount) {
    TRC_ENTER("qdnWebServices::readObjectsByType");
    std::vector<std::string> types;
    std::map<std::string, std::vector<ManagedObjectReference*>> byType;
    for (ManagedObjectReference* object : objects) {
        if (object == nullptr || object->type == nullptr) continue;
        auto& same = byType[object->type];
        if (same.empty()) types.push_back(object->type);
        same.push_back(object);
    }
    ObjectBatch all;
    for (const std::string& type : types)
        all.merge(readObjects(port, propCollector, type.c_str(), byType[type], paths, pathCount));
    TRC_RETURN(std::move(all));
}

}  // namespace qdnWebServices
