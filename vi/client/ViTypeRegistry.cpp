// The type registry, the generic copy, release and checked conversion of VI objects, and
// the derived-type map that the reader consults.
#include "vi/client/ViTypeRegistry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "zrl/zrl.h"

// The type table (ViTypes.cpp).
void buildViTypeTable(ViTypeRegistry& registry);

// Three lookups: VI type names (aliases included), XML Schema built-ins by local name, and C++
// classes. The first two are kept apart so that one name can exist in both.
struct ViTypeRegistry::Index {
    std::unordered_map<std::string, const ViTypeInfo*> names;
    std::unordered_map<std::string, const ViTypeInfo*> xsd;
    std::unordered_map<std::type_index, const ViTypeInfo*> classes;
};

const ViTypeRegistry& ViTypeRegistry::instance() {
    // Built on first use and never destroyed, so objects freed at exit still find it.
    static const ViTypeRegistry* registry = [] {
        auto* built = new ViTypeRegistry;
        built->index_ = std::make_shared<Index>();
        // The table is built completely before finish runs, because finish flattens every type's
        // members at once.
        buildViTypeTable(*built);
        built->finish();
        return built;
    }();
    return *registry;
}

ViTypeInfo& ViTypeRegistry::add(const std::string& name, const ViTypeInfo* base, anyType* (*make)(),
                                 std::type_index cppClass, bool xsd) {
    // Each type is allocated separately, so references to it stay valid as the vector grows.
    // Adding a name a second time repoints the index, but the earlier type stays in types_.
    types_.push_back(std::make_unique<ViTypeInfo>());
    ViTypeInfo& type = *types_.back();
    type.name = name;
    type.base = base;
    // Points to itself; only an alias points elsewhere.
    type.classType = &type;
    type.make = make;
    type.isXsd = xsd;
    (xsd ? index_->xsd : index_->names)[name] = &type;
    index_->classes[cppClass] = &type;
    if (name == "anyType") anyType_ = &type;
    return type;
}

ViTypeInfo& ViTypeRegistry::addAlias(const std::string& name, const ViTypeInfo& base) {
    // An alias shares its base's class and factory functions but has no own members, so finish
    // gives it exactly the base's members. It is left out of the classes index, so forClass still
    // returns the real class.
    types_.push_back(std::make_unique<ViTypeInfo>());
    ViTypeInfo& type = *types_.back();
    type.name = name;
    type.base = &base;
    type.classType = base.classType;
    type.make = base.make;
    type.create = base.create;
    type.destroy = base.destroy;
    index_->names[name] = &type;
    return type;
}

// Each type's list is its base's full list followed by its own members. For example, a base with
// [a, b] and own members [c] gives [a, b, c].
void ViTypeRegistry::finish() {
    // Bases are added before their subclasses, so one pass in order sees each base done.
    for (auto& type : types_) {
        if (type->base) type->members = type->base->members;
        for (auto& member : type->ownMembers) type->members.push_back(member.get());
        if (!type->isXsd) ordered_.push_back(type.get());
    }
}

const ViTypeInfo* ViTypeRegistry::find(const std::string& name) const {
    auto found = index_->names.find(name);
    return found == index_->names.end() ? nullptr : found->second;
}

const ViTypeInfo* ViTypeRegistry::findXsd(const std::string& localName) const {
    auto found = index_->xsd.find(localName);
    return found == index_->xsd.end() ? nullptr : found->second;
}

// An unregistered class aborts the process instead of returning null, so a gap in the table shows
// at first use.
const ViTypeInfo& ViTypeRegistry::forClass(std::type_index cppClass) const {
    auto found = index_->classes.find(cppClass);
    if (found == index_->classes.end()) {
        fprintf(stderr, "VI class %s is missing from the type table\n", cppClass.name());
        abort();
    }
    return *found->second;
}

bool ViTypeInfo::derivesFrom(const ViTypeInfo& other) const {
    // Walks the base chain from the type itself, so a type derives from itself, and an alias
    // derives from its base.
    for (const ViTypeInfo* type = this; type; type = type->base)
        if (type == &other) return true;
    return false;
}

const ViMember* ViTypeInfo::findMember(const char* localName) const {
    // A linear search that returns the first match. Base members come first, so a base member
    // shadows an own member of the same name.
    for (const ViMember* member : members)
        if (strcmp(member->name, localName) == 0) return member;
    return nullptr;
}

// --- anyType -------------------------------------------------------------------------

anyType::anyType() = default;

// Copies the alias, the unknown type name and the XML, but not the cached readings, which are
// rebuilt when asked for.
anyType::anyType(const anyType& other) : alias_(other.alias_) {
    if (other.unknown_) {
        unknown_ = std::make_unique<Unknown>();
        unknown_->typeName = other.unknown_->typeName;
        unknown_->xml = other.unknown_->xml;
    }
}

anyType::~anyType() = default;

anyType* anyType::clone() const { return new anyType(*this); }

const ViTypeInfo& anyType::classType() const { return ViTypeRegistry::instance().anyTypeInfo(); }

const ViTypeInfo& anyType::typeInfo() const { return alias_ ? *alias_ : classType(); }

const char* anyType::getClassName() const { return typeInfo().name.c_str(); }

const std::string& anyType::unknownTypeName() const {
    static const std::string none;
    return unknown_ ? unknown_->typeName : none;
}

const std::string& anyType::unknownXml() const {
    static const std::string none;
    return unknown_ ? unknown_->xml : none;
}

anyType* anyType::reinterpretAs(const ViTypeInfo& type) const {
    // The kept XML is parsed once per target type, and the result is cached in readings; it is
    // owned by this object and lives as long as it. A failed parse is not cached, so the next call
    // tries again. parse_ws_pcdata_single keeps a whitespace-only text that is an element's only
    // child.
    if (!unknown_) return nullptr;
    auto& reading = unknown_->readings[&type];
    if (!reading) {
        pugi::xml_document document;
        if (!document.load_buffer(unknown_->xml.data(), unknown_->xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single))
            return nullptr;
        std::unique_ptr<anyType> object(type.classType->make());
        if (type.isAlias()) object->alias_ = &type;
        SoapDeserializer reader(document.document_element(), 1);
        if (type.classType->read)
            type.classType->read(*object, reader);
        else
            reader.fillMembers(*object);
        reading = std::move(object);
    }
    return reading.get();
}

void viCopyOwnMembers(anyType& to, const anyType& from, const ViTypeInfo& type) {
    // Touches only the type's own members; inherited members are left to other calls.
    for (auto& member : type.ownMembers) member->copy(to, from);
}

void viReleaseOwnMembers(anyType& object, const ViTypeInfo& type) {
    for (auto& member : type.ownMembers) member->release(object);
}

// Order: null gives null; a value of the type or a subtype is returned as the same pointer, with
// no copy; otherwise kept unknown XML is re-read as the target. Anything else is logged and taken
// as absent.
anyType* viCastTo(const anyType* value, const ViTypeInfo& type) {
    TRC_ENTER("viCastTo");
    if (!value) TRC_RETURN(static_cast<anyType*>(nullptr));
    if (value->typeInfo().derivesFrom(type)) TRC_RETURN(const_cast<anyType*>(value));
    if (!value->unknownXml().empty()) TRC_RETURN(value->reinterpretAs(type));
    TRC_ERROR("value of type %s where %s was expected; taken as absent", value->getClassName(),
              type.name.c_str());
    TRC_RETURN(static_cast<anyType*>(nullptr));
}

// --- derived-type map ----------------------------------------------------------------

namespace {

// The atomic lets threads store and load the pointer without tearing. The map itself is borrowed
// and must outlive every lookup.
std::atomic<const DerivedTypeMap*> registeredMap{nullptr};

int deserializeObject(void* object, SoapDeserializer* reader) {
    auto* value = static_cast<anyType*>(object);
    // Dispatches on the object's runtime type info, alias included. The class's own reader is used
    // when it has one, and the generic member fill otherwise.
    const ViTypeInfo& type = value->typeInfo();
    if (type.classType->read) return type.classType->read(*value, *reader);
    return reader->fillMembers(*value);
}

}  // namespace

void registerDerivedTypes(DerivedTypeMap& map) {
    // Adds every listed type except anyType, keyed by type name; an existing entry with the same
    // name is overwritten.
    for (const ViTypeInfo* type : ViTypeRegistry::instance().all()) {
        if (type == &ViTypeRegistry::instance().anyTypeInfo()) continue;
        map[type->name] = DerivedTypeFunctions{type->create, deserializeObject, type->destroy, type};
    }
}

void setDerivedTypeMap(const DerivedTypeMap* map) { registeredMap.store(map); }

const ViTypeInfo* lookupDerivedTypeInfo(const char* typeName) {
    const DerivedTypeMap* map = registeredMap.load();
    // Returns null when no map is set, when the name is null, or when the name is unknown.
    if (!map || !typeName) return nullptr;
    auto found = map->find(typeName);
    return found == map->end() ? nullptr : found->second.type;
}

int lookupDerivedType(const char* typeName, CreateFunction* create, DeserializeFunction* deserialize,
                      DeleteFunction* destroy) {
    const DerivedTypeMap* map = registeredMap.load();
    // Each out pointer is optional. Returns 1 when found and 0 otherwise, in which case the
    // outputs are left untouched.
    if (!map || !typeName) return 0;
    auto found = map->find(typeName);
    if (found == map->end()) return 0;
    if (create) *create = found->second.create;
    if (deserialize) *deserialize = found->second.deserialize;
    if (destroy) *destroy = found->second.destroy;
    return 1;
}
