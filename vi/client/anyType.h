// The root of the VI client layer's data objects and the type information that lets one
// generic reader, writer, copier and destructor serve every VI type: each type is a row
// of the type registry (its XML Schema name, its base and its members in schema order),
// and each member knows how to read, write, copy and release its own field.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

class anyType;
class SoapDeserializer;
class SoapSerializer;
struct ViTypeInfo;

// One member of a complex type: an element in schema order (or the element's own text).
class ViMember {
public:
    ViMember(const char* name, bool isContent) : name(name), isContent(isContent) {}
    virtual ~ViMember() = default;
    ViMember(const ViMember&) = delete;
    ViMember& operator=(const ViMember&) = delete;

    const char* const name;  // element name
    const bool isContent;    // the element's own text rather than a child element

    // One occurrence of the member's element (the reader's current element); an array
    // member appends, any other member replaces.
    virtual void read(anyType& object, SoapDeserializer& reader) const = 0;
    // Writes the member, or nothing when it is absent.
    virtual void write(const anyType& object, SoapSerializer& writer) const = 0;
    // Deep copy into a field that holds nothing yet.
    virtual void copy(anyType& to, const anyType& from) const = 0;
    virtual void release(anyType& object) const = 0;
};

// xsd:dateTime, as a broken-down calendar time in UTC.
using xsd__dateTime = struct tm;

using ReadFunction = int (*)(anyType& object, SoapDeserializer& reader);
// Writes the whole element: its name, the xsi:type when given, and its content.
using WriteFunction = void (*)(const anyType& object, SoapSerializer& writer, const char* elementName,
                               const char* xsiType);

// One VI type (or XML Schema built-in): what the generic code needs to know about it.
struct ViTypeInfo {
    std::string name;                // XML Schema type name, e.g. "HostListSummary"
    const ViTypeInfo* base = nullptr;
    // The type whose C++ class an object of this type is made of: itself, or for a type
    // that the layer knows only by name (an event subclass, a fault), its nearest base.
    const ViTypeInfo* classType = nullptr;
    anyType* (*make)() = nullptr;    // a new, empty object of classType's C++ class
    void* (*create)(int count) = nullptr;               // the derived-type map's create
    void (*destroy)(void* object, int count) = nullptr;  // and delete
    std::vector<std::unique_ptr<ViMember>> ownMembers;  // schema order
    std::vector<const ViMember*> members;               // the base's members first
    // Hand-changed types read and write their content themselves.
    ReadFunction read = nullptr;
    WriteFunction write = nullptr;

    bool isXsd = false;              // an XML Schema built-in (xsd:string ...), not a VI type

    bool derivesFrom(const ViTypeInfo& other) const;
    const ViMember* findMember(const char* localName) const;
    bool isAlias() const { return classType != this; }
};

// Root of every VI data object; also the class of a value whose type the layer does not
// know, which then keeps the element as received so that a caller expecting a known base
// class can still read it (see viCast).
class anyType {
public:
    anyType();
    anyType(const anyType& other);
    anyType& operator=(const anyType&) = delete;
    virtual ~anyType();

    // A deep copy of the whole object, of its own class.
    virtual anyType* clone() const;

    // The XML Schema type this object stands for ("VirtualE1000", never its base's name
    // when the layer knows the type); constant text, not to be freed.
    const char* getClassName() const;
    const ViTypeInfo& typeInfo() const;

    // The received element, when its type attribute named a type this layer does not know.
    const std::string& unknownTypeName() const;
    const std::string& unknownXml() const;

    // Reads the kept element as the given known type; the result stays owned by this object.
    anyType* reinterpretAs(const ViTypeInfo& type) const;

protected:
    virtual const ViTypeInfo& classType() const;

private:
    friend class SoapDeserializer;
    struct Unknown;
    const ViTypeInfo* alias_ = nullptr;  // set when the object stands for a name-only type
    std::unique_ptr<Unknown> unknown_;
};

// The registry of every type of the layer; built once, on first use, never destroyed.
class ViTypeRegistry {
public:
    static const ViTypeRegistry& instance();

    const ViTypeInfo* find(const std::string& name) const;         // VI types
    const ViTypeInfo* findXsd(const std::string& localName) const;  // XML Schema built-ins
    const ViTypeInfo& forClass(std::type_index cppClass) const;     // aborts for an unregistered class
    const ViTypeInfo& anyTypeInfo() const { return *anyType_; }
    const std::vector<const ViTypeInfo*>& all() const { return ordered_; }

    // Building (used by the type table only).
    ViTypeInfo& add(const std::string& name, const ViTypeInfo* base, anyType* (*make)(),
                    std::type_index cppClass, bool xsd = false);
    ViTypeInfo& addAlias(const std::string& name, const ViTypeInfo& base);
    void finish();

private:
    ViTypeRegistry() = default;
    struct Index;
    std::vector<std::unique_ptr<ViTypeInfo>> types_;
    std::vector<const ViTypeInfo*> ordered_;
    std::shared_ptr<Index> index_;
    const ViTypeInfo* anyType_ = nullptr;
};

template <class T>
const ViTypeInfo& viTypeOf() {
    static const ViTypeInfo& type = ViTypeRegistry::instance().forClass(typeid(T));
    return type;
}

void viCopyOwnMembers(anyType& to, const anyType& from, const ViTypeInfo& type);
void viReleaseOwnMembers(anyType& object, const ViTypeInfo& type);

// The checked conversion of a received value to the class the caller expects: the object
// itself when its class derives from T, a reading of its kept element when its type was
// unknown, else null with an error trace (the server sent something else).
anyType* viCastTo(const anyType* value, const ViTypeInfo& type);
template <class T>
T* viCast(const anyType* value) {
    return static_cast<T*>(viCastTo(value, viTypeOf<T>()));
}
// For the value of a property other than "name" (DynamicProperty::val).
template <class T>
T* viCast(const void* value) {
    return viCast<T>(static_cast<const anyType*>(value));
}

// Declares the copy, destruction and type hooks of a VI class; members are listed in the
// type table (ViTypes.cpp).
#define VI_CLASS(Name, Base)                                                            \
public:                                                                                 \
    Name() = default;                                                                   \
    Name(const Name& other) : Base(other) { viCopyOwnMembers(*this, other, viTypeOf<Name>()); } \
    Name& operator=(const Name&) = delete;                                              \
    ~Name() override { viReleaseOwnMembers(*this, viTypeOf<Name>()); }                  \
    anyType* clone() const override { return new Name(*this); }                        \
                                                                                        \
protected:                                                                              \
    const ViTypeInfo& classType() const override { return viTypeOf<Name>(); }          \
                                                                                        \
public:
