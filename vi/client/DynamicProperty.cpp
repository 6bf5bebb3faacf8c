// One property of an object content. The value of a property called "name" is kept as
// plain text; every other value is built as the class its type attribute names.
#include <cstdlib>
#include <cstring>

#include "vi/client/SoapDeserializer.h"
#include "vi/client/SoapSerializer.h"
#include "vi/client/ViTypes.h"

namespace {

bool isName(const char* name) { return name && strcmp(name, "name") == 0; }

// Matches on the local name only, so any namespace prefix is ignored. Returns a null node, which
// tests false, when no element child has that name.
pugi::xml_node child(pugi::xml_node element, const char* localName) {
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && strcmp(SoapDeserializer::localName(node.name()), localName) == 0)
            return node;
    return pugi::xml_node();
}

}  // namespace

// The name is duplicated only when the source owned it; a borrowed name stays shared. The value
// follows the destructor's split: a name property's val is a C string copied with strdup, and any
// other value is cloned, keeping its class.
DynamicProperty::DynamicProperty(const DynamicProperty& other) : anyType(other) {
    if (other.nameOwned)
        setname(other.name, true);
    else
        name = other.name;
    if (other.val) {
        if (other.isNameProperty())
            val = strdup(static_cast<const char*>(other.val));
        else
            val = static_cast<const anyType*>(other.val)->clone();
    }
}

DynamicProperty::~DynamicProperty() {
    // The kind of val depends on the name, so the test must run before the name is freed;
    // afterwards it would read freed memory.
    const bool nameProperty = isNameProperty();  // decided before the name goes
    if (nameOwned) free(name);
    name = nullptr;
    if (nameProperty)
        free(val);
    else
        delete static_cast<anyType*>(val);
    val = nullptr;
}

bool DynamicProperty::isNameProperty() const { return isName(name); }

// With copy false, or a null name, the property only borrows newName and never frees it.
void DynamicProperty::setname(char* newName, bool copy) {
    if (nameOwned) free(name);
    name = copy && newName ? strdup(newName) : newName;
    nameOwned = copy && newName;
}

int DynamicProperty::read(anyType& object, SoapDeserializer& reader) {
    auto& property = static_cast<DynamicProperty&>(object);
    pugi::xml_node nameElement = child(reader.element(), "name");
    // child_value points into the parsed document, so the name is copied to outlive it.
    if (nameElement) property.setname(const_cast<char*>(nameElement.child_value()), true);
    pugi::xml_node valElement = child(reader.element(), "val");
    if (!valElement) return AXIS_SUCCESS;  // an empty property: absent
    if (property.isNameProperty()) {
        // A nil value leaves val null; the name text is copied for the same reason as the name.
        if (!SoapDeserializer::isNil(valElement)) property.val = strdup(valElement.child_value());
    } else {
        // Any other value is built through the registry as the class its type attribute names.
        property.val = reader.readObject(valElement, ViTypeRegistry::instance().anyTypeInfo());
    }
    return AXIS_SUCCESS;
}

void DynamicProperty::write(const anyType& object, SoapSerializer& writer, const char* elementName,
                            const char* xsiType) {
    // The provider never sends a property; the shape is kept for completeness.
    auto& property = static_cast<const DynamicProperty&>(object);
    writer.openElement(elementName, xsiType);
    if (property.name) writer.textElement("name", property.name);
    writer.openElement("val");
    // The value is always written empty.
    writer.closeElement("val");
    writer.closeElement(elementName);
}

// A count of 0 or less gives one object and a positive count gives an array, matching destroy's
// choice between delete and delete[]; both must be given the same count.
void* DynamicProperty::create(int count) {
    if (count <= 0) return new DynamicProperty;
    return new DynamicProperty[count];
}

int DynamicProperty::deserialize(void* object, SoapDeserializer* reader) {
    return read(*static_cast<DynamicProperty*>(object), *reader);
}

void DynamicProperty::destroy(void* object, int count) {
    if (count <= 0)
        delete static_cast<DynamicProperty*>(object);
    else
        delete[] static_cast<DynamicProperty*>(object);
}
