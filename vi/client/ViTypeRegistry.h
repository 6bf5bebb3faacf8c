// The derived-type map: the runtime's hook for building a received element as the class
// that its XML Schema type attribute names. registerDerivedTypes fills a map with one
// entry per type of the layer; every ViApiStub records the map it was given, and the
// reader asks lookupDerivedType. Without a registered map every element is built as its
// declared type.
#pragma once

#include <map>
#include <string>

#include "vi/client/SoapDeserializer.h"
#include "vi/client/anyType.h"

struct DerivedTypeFunctions {
    CreateFunction create = nullptr;
    DeserializeFunction deserialize = nullptr;
    DeleteFunction destroy = nullptr;
    const ViTypeInfo* type = nullptr;  // the type the three functions belong to
};

// Ordered and matched by exact C string comparison.
using DerivedTypeMap = std::map<std::string, DerivedTypeFunctions>;

// Fills the map with every VI type of the layer (the ArrayOf and fault types included).
void registerDerivedTypes(DerivedTypeMap& map);

// Makes the map the one the reader consults (the ViApiStub constructor calls it); the map
// must outlive every stub. Null unregisters.
void setDerivedTypeMap(const DerivedTypeMap* map);

// 1 with the type's three functions when the name is in the registered map; 0 when it is
// not, or when no map is registered.
int lookupDerivedType(const char* typeName, CreateFunction* create, DeserializeFunction* deserialize,
                      DeleteFunction* destroy);
// The same lookup, giving the type itself (null for 0).
const ViTypeInfo* lookupDerivedTypeInfo(const char* typeName);

// The kept element of a value whose type the layer does not know.
struct anyType::Unknown {
    std::string typeName;
    std::string xml;
    mutable std::map<const ViTypeInfo*, std::unique_ptr<anyType>> readings;
};
