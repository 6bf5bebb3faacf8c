// A managed object's reference: made from a type and an identifier, read from and written
// as the attribute "type" plus the identifier as text.
#include <cstdlib>
#include <cstring>

#include "vi/client/SoapDeserializer.h"
#include "vi/client/SoapSerializer.h"
#include "vi/client/ViTypes.h"

namespace {

// Replaces a string field and records whether the object must free it. A string the object owned
// is freed first. With copy set and a non-null text, the field gets its own strdup copy and
// becomes owned. Otherwise it simply points at the caller's text (or null) and is never freed
// here.
void assign(char*& field, bool& owned, char* text, bool copy) {
    if (owned) free(field);
    field = copy && text ? strdup(text) : text;
    owned = copy && text;
}

}  // namespace

ManagedObjectReference::ManagedObjectReference(const std::string& newType, const std::string& newValue) {
    settype(const_cast<char*>(newType.c_str()), true);
    value = strdup(newValue.c_str());
    valueOwned = true;
}

// Both strings are duplicated rather than shared, so each object frees only its own copies.
ManagedObjectReference::ManagedObjectReference(const ManagedObjectReference& other) : anyType(other) {
    settype(other.type, true);
    setvalue(other.value, true);
}

// Only strings the object owns are freed; borrowed pointers are left to whoever holds them.
ManagedObjectReference::~ManagedObjectReference() {
    if (typeOwned) free(type);
    if (valueOwned) free(value);
}

void ManagedObjectReference::settype(char* newType, bool copy) { assign(type, typeOwned, newType, copy); }

void ManagedObjectReference::setvalue(char* newValue, bool copy) { assign(value, valueOwned, newValue, copy); }

// The attribute value and element text point into the pugixml document, so both are copied with
// copy set. A missing type attribute leaves the reference's current type as it was.
int ManagedObjectReference::read(anyType& object, SoapDeserializer& reader) {
    auto& reference = static_cast<ManagedObjectReference&>(object);
    pugi::xml_node element = reader.element();
    if (pugi::xml_attribute type = element.attribute("type")) reference.settype(const_cast<char*>(type.value()), true);
    reference.setvalue(const_cast<char*>(element.child_value()), true);
    return AXIS_SUCCESS;
}

void ManagedObjectReference::write(const anyType& object, SoapSerializer& writer, const char* elementName,
                                   const char* xsiType) {
    auto& reference = static_cast<const ManagedObjectReference&>(object);
    // A null type is written as type="". A null value adds no text, because escape writes nothing
    // for null, so the element is empty.
    writer.openElementWithAttribute(elementName, "type", reference.type ? reference.type : "", xsiType);
    writer.text(reference.value);
    writer.closeElement(elementName);
}
