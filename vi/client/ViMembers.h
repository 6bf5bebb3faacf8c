// How each kind of field of a VI class is read, written, copied and released, and the
// helpers with which the type table lists a class's members. One codec per field kind:
// texts (C heap, null when absent), numbers and booleans, optional numbers, times, complex
// values (owned pointers, built by their type attribute) and arrays of any of these.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "vi/client/Axis_Array.h"
#include "vi/client/SoapDeserializer.h"
#include "vi/client/SoapSerializer.h"
#include "vi/client/anyType.h"

namespace vimembers {

// pugixml's child_value gives the first text child, or "" when there is none, so the parsers below
// never see null.
inline const char* elementText(const SoapDeserializer& reader) { return reader.element().child_value(); }

// Scalars: parse and format; a text that does not parse leaves the value absent.
inline bool onlyBlanks(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    // Only space, tab, newline and carriage return count as blanks. For example, "12 \n" is
    // accepted after the number, but "12x" is not.
    return *text == '\0';
}

// Leading blanks are skipped, and *value is written only on success. Booleans accept exactly
// "true", "1", "false" or "0", surrounded by blanks, so "True" and "yes" fail.
template <class T>
bool parseScalar(const char* text, T* value) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    if constexpr (std::is_same_v<T, bool>) {
        for (const char* word : {"true", "1"})
            if (strncmp(text, word, strlen(word)) == 0 && onlyBlanks(text + strlen(word))) return *value = true, true;
        for (const char* word : {"false", "0"})
            if (strncmp(text, word, strlen(word)) == 0 && onlyBlanks(text + strlen(word))) return *value = false, true;
        return false;
    } else if constexpr (std::is_floating_point_v<T>) {
        char* end = nullptr;
        // errno is cleared first so that only this call's range error is seen. For example,
        // "1e400" overflows and is rejected.
        errno = 0;
        double parsed = strtod(text, &end);
        if (end == text || errno || !onlyBlanks(end)) return false;
        *value = static_cast<T>(parsed);
        return true;
    } else {
        char* end = nullptr;
        errno = 0;
        // Integers are parsed as long long and then checked against T's own range. For example,
        // "-1" is rejected for an unsigned int, and "70000" for a short.
        long long parsed = strtoll(text, &end, 10);
        if (end == text || errno || !onlyBlanks(end)) return false;
        if (parsed < static_cast<long long>(std::numeric_limits<T>::min()) ||
            parsed > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        *value = static_cast<T>(parsed);
        return true;
    }
}

// Produces text that parseScalar reads back: "true"/"false" for booleans, and decimal for
// integers. Doubles use 17 significant digits so they survive a round trip, e.g. 0.1 becomes
// "0.10000000000000001".
template <class T>
std::string formatScalar(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        char text[40];
        snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
        return text;
    } else {
        return std::to_string(value);
    }
}

// Left undefined, so a field of a kind with no specialization fails to compile. The Enable slot
// lets the specializations below select themselves through enable_if.
template <class T, class Enable = void>
struct Codec;

// Text: a C-heap copy; an element marked nil is absent, an empty element is "".
template <>
struct Codec<char*> {
    static void read(char*& field, const SoapDeserializer& reader) {
        // The previous text is freed first, so reading the same field again does not leak.
        free(field);
        field = SoapDeserializer::isNil(reader.element()) ? nullptr : strdup(elementText(reader));
    }
    static void write(const char* name, char* const& field, SoapSerializer& writer) {
        if (field) writer.textElement(name, field);
    }
    static void copy(char*& to, char* const& from) { to = from ? strdup(from) : nullptr; }
    static void release(char*& field) {
        free(field);
        field = nullptr;
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
    static void read(T& field, const SoapDeserializer& reader) {
        T value{};
        if (parseScalar(elementText(reader), &value)) field = value;
    }
    static void write(const char* name, const T& field, SoapSerializer& writer) {
        writer.textElement(name, formatScalar(field).c_str());
    }
    static void copy(T& to, const T& from) { to = from; }
    static void release(T&) {}
};

template <class T>
struct Codec<std::optional<T>, std::enable_if_t<std::is_arithmetic_v<T>>> {
    static void read(std::optional<T>& field, const SoapDeserializer& reader) {
        T value{};
        if (!SoapDeserializer::isNil(reader.element()) && parseScalar(elementText(reader), &value))
            field = value;
        else
            field.reset();
    }
    static void write(const char* name, const std::optional<T>& field, SoapSerializer& writer) {
        if (field) writer.textElement(name, formatScalar(*field).c_str());
    }
    static void copy(std::optional<T>& to, const std::optional<T>& from) { to = from; }
    static void release(std::optional<T>&) {}
};

template <>
struct Codec<xsd__dateTime> {
    // As with plain numbers, an unreadable time keeps the field's previous value.
    static void read(xsd__dateTime& field, const SoapDeserializer& reader) {
        xsd__dateTime value{};
        if (SoapDeserializer::parseDateTime(elementText(reader), &value)) field = value;
    }
    static void write(const char* name, const xsd__dateTime& field, SoapSerializer& writer) {
        writer.textElement(name, SoapSerializer::formatDateTime(field).c_str());
    }
    static void copy(xsd__dateTime& to, const xsd__dateTime& from) { to = from; }
    static void release(xsd__dateTime&) {}
};

template <>
struct Codec<std::optional<xsd__dateTime>> {
    // A nil or unreadable time resets the field. Writing leaves the element out when it is empty.
    static void read(std::optional<xsd__dateTime>& field, const SoapDeserializer& reader) {
        xsd__dateTime value{};
        if (!SoapDeserializer::isNil(reader.element()) &&
            SoapDeserializer::parseDateTime(elementText(reader), &value))
            field = value;
        else
            field.reset();
    }
    static void write(const char* name, const std::optional<xsd__dateTime>& field, SoapSerializer& writer) {
        if (field) writer.textElement(name, SoapSerializer::formatDateTime(*field).c_str());
    }
    static void copy(std::optional<xsd__dateTime>& to, const std::optional<xsd__dateTime>& from) { to = from; }
    static void release(std::optional<xsd__dateTime>&) {}
};

// A complex value, owned; built as the class its type attribute names.
template <class T>
struct Codec<T*, std::enable_if_t<std::is_base_of_v<anyType, T>>> {
    // The old object is deleted, then readObject builds a new one, with T's type as the declared
    // type. The static_cast relies on readObject returning a T or a subclass of it.
    static void read(T*& field, const SoapDeserializer& reader) {
        delete field;
        field = static_cast<T*>(reader.readObject(reader.element(), viTypeOf<T>()));
    }
    static void write(const char* name, T* const& field, SoapSerializer& writer) {
        writer.writeObject(name, field, viTypeOf<T>());
    }
    // Deep copy through clone; null stays null.
    static void copy(T*& to, T* const& from) { to = from ? static_cast<T*>(from->clone()) : nullptr; }
    static void release(T*& field) {
        delete field;
        field = nullptr;
    }
};

// One element of an array, read from its own element.
template <class E>
E* readElement(const SoapDeserializer& reader) {
    // Each array item becomes its own heap object: strdup for text, new E for numbers. A nil
    // element, or a number that does not parse, yields a null item, so the slot is kept rather
    // than dropped.
    if constexpr (std::is_base_of_v<anyType, E>) {
        return static_cast<E*>(reader.readObject(reader.element(), viTypeOf<E>()));
    } else if constexpr (std::is_same_v<E, char>) {
        return SoapDeserializer::isNil(reader.element()) ? nullptr : strdup(elementText(reader));
    } else {
        E value{};
        if (SoapDeserializer::isNil(reader.element()) || !parseScalar(elementText(reader), &value)) return nullptr;
        return new E(value);
    }
}

template <class E>
void writeElement(const char* name, const E* element, SoapSerializer& writer) {
    // Null items are skipped, so an array that holds nulls writes fewer elements than it contains.
    if (!element) return;
    if constexpr (std::is_base_of_v<anyType, E>)
        writer.writeObject(name, element, viTypeOf<E>());
    else if constexpr (std::is_same_v<E, char>)
        writer.textElement(name, element);
    else
        writer.textElement(name, formatScalar(*element).c_str());
}

// An array member: one element per occurrence, in order. Null elements are kept when read
// (a nil item) and skipped when written.
template <class A>
struct Codec<A, std::enable_if_t<std::is_base_of_v<Axis_Array<typename A::Element>, A>>> {
    using E = typename A::Element;
    // Appends one item per call and never clears first, so reading into a non-empty array adds to
    // it.
    static void read(A& field, const SoapDeserializer& reader) { field.addElement(readElement<E>(reader)); }
    static void write(const char* name, const A& field, SoapSerializer& writer) {
        for (const E* element : field) writeElement(name, element, writer);
    }
    static void copy(A& to, const A& from) { to = from; }
    // Releasing empties the array through clear.
    static void release(A& field) { field.clear(); }
};

// Binds a codec to one field of C through a pointer-to-member. The static_cast is valid because
// the member sits in the type info of C, which subclasses of C inherit.
template <class C, class T>
class Member final : public ViMember {
public:
    // content marks a member that holds the element's own text rather than a child element.
    Member(const char* name, T C::*field, bool content) : ViMember(name, content), field_(field) {}
    void read(anyType& object, SoapDeserializer& reader) const override {
        Codec<T>::read(static_cast<C&>(object).*field_, reader);
    }
    void write(const anyType& object, SoapSerializer& writer) const override {
        Codec<T>::write(name, static_cast<const C&>(object).*field_, writer);
    }
    void copy(anyType& to, const anyType& from) const override {
        Codec<T>::copy(static_cast<C&>(to).*field_, static_cast<const C&>(from).*field_);
    }
    void release(anyType& object) const override { Codec<T>::release(static_cast<C&>(object).*field_); }

private:
    T C::*field_;
};

// The items of an ArrayOfX type, which is itself the array (the class derives from it).
template <class C>
class ArrayItems final : public ViMember {
public:
    using A = Axis_Array<typename C::Element>;
    // Casts through C down to its Axis_Array base, so the array codec works on the object itself.
    explicit ArrayItems(const char* name) : ViMember(name, false) {}
    void read(anyType& object, SoapDeserializer& reader) const override {
        Codec<A>::read(static_cast<A&>(static_cast<C&>(object)), reader);
    }
    void write(const anyType& object, SoapSerializer& writer) const override {
        Codec<A>::write(name, static_cast<const A&>(static_cast<const C&>(object)), writer);
    }
    void copy(anyType& to, const anyType& from) const override {
        Codec<A>::copy(static_cast<A&>(static_cast<C&>(to)), static_cast<const A&>(static_cast<const C&>(from)));
    }
    void release(anyType& object) const override { Codec<A>::release(static_cast<A&>(static_cast<C&>(object))); }
};

template <class C>
anyType* make() {
    return new C;
}
// A count of zero or less makes one object; otherwise it makes an array of count objects.
template <class C>
void* create(int count) {
    if (count <= 0) return new C;
    return new C[count];
}
template <class C>
void destroy(void* object, int count) {
    if (count <= 0)
        delete static_cast<C*>(object);
    else
        delete[] static_cast<C*>(object);
}

}  // namespace vimembers

template <class C, class T>
std::unique_ptr<ViMember> viMember(const char* name, T C::*field) {
    return std::make_unique<vimembers::Member<C, T>>(name, field, false);
}
// The element's own text (the value of an XML Schema built-in).
template <class C, class T>
std::unique_ptr<ViMember> viContent(T C::*field) {
    // The empty name keeps this member from matching any child element.
    return std::make_unique<vimembers::Member<C, T>>("", field, true);
}

// Registers class C (of type name `name`, derived from Base) with its own members.
template <class C, class Base, class... Members>
ViTypeInfo& viRegister(ViTypeRegistry& registry, const char* name, Members&&... members) {
    // The base is found by its C++ class, and forClass aborts if Base is not yet in the table.
    // Classes must therefore be registered base-first; anyType itself gets no base.
    const ViTypeInfo* base = std::is_same_v<C, anyType> ? nullptr : &registry.forClass(typeid(Base));
    ViTypeInfo& type = registry.add(name, base, vimembers::make<C>, typeid(C));
    type.create = vimembers::create<C>;
    type.destroy = vimembers::destroy<C>;
    (type.ownMembers.push_back(std::forward<Members>(members)), ...);
    return type;
}

// Registers an XML Schema built-in (found by the type attribute's local name in the XML
// Schema namespace).
template <class C, class... Members>
ViTypeInfo& viRegisterXsd(ViTypeRegistry& registry, const char* name, Members&&... members) {
    // Flagged as XML Schema, so the type goes into the schema index rather than the names index,
    // and finish leaves it out of the ordered list.
    ViTypeInfo& type = registry.add(name, &registry.anyTypeInfo(), vimembers::make<C>, typeid(C), true);
    type.create = vimembers::create<C>;
    type.destroy = vimembers::destroy<C>;
    (type.ownMembers.push_back(std::forward<Members>(members)), ...);
    return type;
}
