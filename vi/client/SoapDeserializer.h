// The response reader: builds VI objects from the elements of an answer. Elements are
// matched by local name whatever their namespace; the XML Schema type attribute is found
// by its namespace URI (servers spell the prefix as they like); a type name that the layer
// does not know falls back to the declared type; unknown elements are skipped; nesting is
// bounded so that no answer can exhaust the stack.
#pragma once

#include <pugixml.hpp>

#include <string>

#include "vi/client/anyType.h"

enum { AXIS_SUCCESS = 0, AXIS_FAIL = -1 };

extern const char* const XSI_NAMESPACE;  // "http://www.w3.org/2001/XMLSchema-instance"
extern const char* const XSD_NAMESPACE;  // "http://www.w3.org/2001/XMLSchema"

class SoapDeserializer {
public:
    static constexpr int maxDepth = 64;

    explicit SoapDeserializer(pugi::xml_node element, int depth = 0) : element_(element), depth_(depth) {}

    // The element being read.
    pugi::xml_node element() const { return element_; }
    int depth() const { return depth_; }

    // Builds a child element of the current one as a value of the declared type: of the
    // class that its type attribute names when that class derives from the declared one,
    // of the declared type when the name is unknown, null when the element is nil, when the
    // named class does not fit (traced), or when the nesting is too deep.
    anyType* readObject(pugi::xml_node element, const ViTypeInfo& declared) const;
    template <class T>
    T* read(pugi::xml_node element) const {
        return static_cast<T*>(readObject(element, viTypeOf<T>()));
    }

    // The generic deserialize: fills the object's members from the current element.
    int fillMembers(anyType& object) const;

    static const char* localName(const char* qualifiedName);
    static bool isNil(pugi::xml_node element);
    // The type attribute's local name; isXsd tells whether it is an XML Schema built-in.
    static bool schemaType(pugi::xml_node element, std::string* typeName, bool* isXsd);
    // The namespace URI that a prefix (empty: the default namespace) has at the element.
    static const char* namespaceUri(pugi::xml_node element, const char* prefix, size_t prefixLength);
    // The element as a standalone document text, with the namespaces in scope declared.
    static std::string capture(pugi::xml_node element);

    static bool parseDateTime(const char* text, xsd__dateTime* time);

private:
    pugi::xml_node element_;
    int depth_;
};

// The functions of one VI type that the runtime uses to build received objects.
using CreateFunction = void* (*)(int count);            // one object for count <= 0, else an array
using DeserializeFunction = int (*)(void* object, SoapDeserializer* reader);
using DeleteFunction = void (*)(void* object, int count);
