// The response reader (see SoapDeserializer.h).
#include "vi/client/SoapDeserializer.h"

#include <cstdlib>
#include <cstring>

#include "vi/client/ViTypeRegistry.h"
#include "zrl/zrl.h"

const char* const XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
const char* const XSD_NAMESPACE = "http://www.w3.org/2001/XMLSchema";

// Returns the part after the first colon: "ns:Folder" gives "Folder". A name without a colon comes
// back unchanged.
const char* SoapDeserializer::localName(const char* qualifiedName) {
    const char* colon = strchr(qualifiedName, ':');
    return colon ? colon + 1 : qualifiedName;
}

namespace {

// Attributes looked at per element when resolving a prefix or finding a type attribute. A
// real answer carries a handful; without a bound an answer with many of them would cost
// time in the square of its size.
const int maxAttributesPerElement = 64;
// Prefixed attributes of the wanted local name ("type", "nil") tried per element.
const int maxCandidateAttributes = 4;

}  // namespace

// Walks from the element up through its element ancestors, nearest first, so an inner declaration
// hides an outer one of the same prefix. Only the first prefixLength characters of prefix are
// compared, which lets callers pass a whole qualified name such as "xsi:type" with length 3. The
// terminator check makes "xmlns:xsi" match while "xmlns:xsix" does not. Returns null when no
// declaration is found within the per-element attribute bound.
const char* SoapDeserializer::namespaceUri(pugi::xml_node element, const char* prefix, size_t prefixLength) {
    for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent()) {
        int seen = 0;
        for (pugi::xml_attribute attribute : node.attributes()) {
            if (++seen > maxAttributesPerElement) break;
            const char* name = attribute.name();
            if (strncmp(name, "xmlns", 5) != 0) continue;
            if (prefixLength == 0) {
                if (name[5] == '\0') return attribute.value();
            } else if (name[5] == ':' && strncmp(name + 6, prefix, prefixLength) == 0 &&
                       name[6 + prefixLength] == '\0') {
                return attribute.value();
            }
        }
    }
    return nullptr;
}

namespace {

// The attribute of the XML Schema instance namespace with the given local name.
pugi::xml_attribute xsiAttribute(pugi::xml_node element, const char* local) {
    // Candidates are matched by the local name after the colon, and xmlns declarations such as
    // "xmlns:type" are skipped. An unprefixed "type" attribute has no colon and is never taken.
    // Each candidate's prefix is then resolved at this element, and only the first
    // maxCandidateAttributes candidates are resolved.
    int seen = 0, candidates = 0;
    for (pugi::xml_attribute attribute : element.attributes()) {
        if (++seen > maxAttributesPerElement) break;
        const char* name = attribute.name();
        const char* colon = strchr(name, ':');
        if (!colon || strcmp(colon + 1, local) != 0) continue;
        if (strncmp(name, "xmlns", 5) == 0 && colon == name + 5) continue;  // a declaration
        if (++candidates > maxCandidateAttributes) break;
        const char* uri = SoapDeserializer::namespaceUri(element, name, static_cast<size_t>(colon - name));
        if (uri && strcmp(uri, XSI_NAMESPACE) == 0) return attribute;
    }
    return pugi::xml_attribute();
}

}  // namespace

bool SoapDeserializer::isNil(pugi::xml_node element) {
    pugi::xml_attribute nil = xsiAttribute(element, "nil");
    // Both lexical forms of the schema boolean true count. Any other value, "false" and "0"
    // included, means not nil.
    return nil && (strcmp(nil.value(), "true") == 0 || strcmp(nil.value(), "1") == 0);
}

// The attribute value is a qualified name whose prefix is resolved at this element; an unprefixed
// value uses the default namespace. For example, xsi:type="xsd:string" with xsd bound to
// XSD_NAMESPACE gives "string" and isXsd true. The result is false when there is no attribute or
// the local part is empty, as in "ns:".
bool SoapDeserializer::schemaType(pugi::xml_node element, std::string* typeName, bool* isXsd) {
    pugi::xml_attribute type = xsiAttribute(element, "type");
    if (!type) return false;
    const char* value = type.value();
    const char* colon = strchr(value, ':');
    const char* uri = colon ? namespaceUri(element, value, static_cast<size_t>(colon - value))
                            : namespaceUri(element, "", 0);
    *typeName = colon ? colon + 1 : value;
    *isXsd = uri && strcmp(uri, XSD_NAMESPACE) == 0;
    return !typeName->empty();
}

// The copy is given every xmlns declaration of its ancestors that it does not already carry.
// Because the walk goes nearest first and skips names already present, an inner declaration wins
// over an outer one with the same name. The output is raw, with no XML declaration.
std::string SoapDeserializer::capture(pugi::xml_node element) {
    pugi::xml_document document;
    pugi::xml_node copy = document.append_copy(element);
    for (pugi::xml_node node = element.parent(); node && node.type() == pugi::node_element; node = node.parent()) {
        int seen = 0;
        for (pugi::xml_attribute attribute : node.attributes()) {
            if (++seen > maxAttributesPerElement) break;
            if (strncmp(attribute.name(), "xmlns", 5) != 0) continue;
            if (!copy.attribute(attribute.name())) copy.append_attribute(attribute.name()) = attribute.value();
        }
    }
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return writer.text;
}

anyType* SoapDeserializer::readObject(pugi::xml_node element, const ViTypeInfo& declared) const {
    TRC_ENTER("SoapDeserializer::readObject");
    // Each nested reader's depth is one more than its parent's. With maxDepth 64, a reader at
    // depth 63 can still build a child, since 64 is not above 64, while one at depth 64 returns
    // null.
    if (depth_ + 1 > maxDepth) {
        TRC_ERROR("element <%s> nested too deeply; skipped", localName(element.name()));
        TRC_RETURN(static_cast<anyType*>(nullptr));
    }
    if (isNil(element)) TRC_RETURN(static_cast<anyType*>(nullptr));

    const ViTypeInfo* type = &declared;
    bool unknown = false;
    std::string typeName;
    bool isXsd = false;
    // Schema built-in names are looked up in the registry, and other names through
    // lookupDerivedTypeInfo. A known type that does not derive from the declared one gives null
    // rather than an object of the wrong class.
    if (schemaType(element, &typeName, &isXsd)) {
        const ViTypeInfo* named =
            isXsd ? ViTypeRegistry::instance().findXsd(typeName) : lookupDerivedTypeInfo(typeName.c_str());
        if (named) {
            if (!named->derivesFrom(declared)) {
                TRC_ERROR("element <%s> of type %s where %s was expected; read as absent",
                          localName(element.name()), named->name.c_str(), declared.name.c_str());
                TRC_RETURN(static_cast<anyType*>(nullptr));
            }
            type = named;
        } else if (typeName != declared.name) {
            unknown = true;
        }
    }

    anyType* object = type->classType->make();
    if (type->isAlias()) object->alias_ = type;
    // The raw element and its unknown type name are kept only when the declared type is the
    // generic anyType, the one case where the members give no structure to fill.
    if (unknown && type == &ViTypeRegistry::instance().anyTypeInfo()) {
        object->unknown_ = std::make_unique<anyType::Unknown>();
        object->unknown_->typeName = typeName;
        object->unknown_->xml = capture(element);
    }
    // The child reader carries depth_ + 1. A class with its own read function parses the element
    // itself; any other class is filled member by member.
    SoapDeserializer reader(element, depth_ + 1);
    if (type->classType->read)
        type->classType->read(*object, reader);
    else
        reader.fillMembers(*object);
    TRC_RETURN(object);
}

// Content members are read from this same element first. Then each child element is matched to a
// member by local name, whatever its prefix. Children with no member, or matching a content
// member, are skipped, and a repeated child calls the member's read once per occurrence. Child
// readers keep depth_, because only readObject adds a level.
int SoapDeserializer::fillMembers(anyType& object) const {
    const ViTypeInfo& type = object.typeInfo();
    for (const ViMember* member : type.members) {
        if (member->isContent) member->read(object, const_cast<SoapDeserializer&>(*this));
    }
    for (pugi::xml_node child = element_.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const ViMember* member = type.findMember(localName(child.name()));
        if (!member || member->isContent) continue;
        SoapDeserializer reader(child, depth_);
        member->read(object, reader);
    }
    return AXIS_SUCCESS;
}

namespace {

// Reads exactly count digits, advancing p past each one. It returns -1 at the first non-digit, the
// terminating NUL included, so short input stops without reading past the end. For "2001-", a
// count of 4 gives 2001 and leaves p on the '-'.
int digits(const char*& p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

}  // namespace

bool SoapDeserializer::parseDateTime(const char* text, xsd__dateTime* time) {
    // [-]YYYY-MM-DDThh:mm:ss[.fraction][Z|(+|-)hh:mm], surrounding blanks allowed.
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p == '-') return false;  // years before the era are of no use here
    int year = digits(p, 4);
    if (year < 0 || *p++ != '-') return false;
    int month = digits(p, 2);
    if (month < 1 || month > 12 || *p++ != '-') return false;
    int day = digits(p, 2);
    if (day < 1 || day > 31 || (*p != 'T' && *p != 't')) return false;
    ++p;
    int hour = digits(p, 2);
    // Hour 24 and second 60 are accepted, and day 31 is allowed in every month. timegm later folds
    // them forward: 24:00 becomes 00:00 of the next day, and a second of 60 becomes the next
    // minute.
    if (hour < 0 || hour > 24 || *p++ != ':') return false;
    int minute = digits(p, 2);
    if (minute < 0 || minute > 59 || *p++ != ':') return false;
    int second = digits(p, 2);
    if (second < 0 || second > 60) return false;
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') ++p;  // any precision; not kept
    }
    long offsetSeconds = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        ++p;
        int offsetHours = digits(p, 2);
        // The offset must be hh:mm with a colon, so "+0530" is rejected; hours may go up to 14.
        if (offsetHours < 0 || offsetHours > 14 || *p++ != ':') return false;
        int offsetMinutes = digits(p, 2);
        if (offsetMinutes < 0 || offsetMinutes > 59) return false;
        // An offset of -02:00 gives -7200. Subtracting it adds two hours, so a local 23:30 becomes
        // 01:30 UTC on the next day.
        offsetSeconds = sign * (offsetHours * 3600L + offsetMinutes * 60L);
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    // Any text left after the trailing blanks rejects the whole value.
    if (*p) return false;

    struct tm broken = {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    // Normalised to UTC: the zone is taken off, and timegm folds hour 24 and day overflow.
    time_t utc = timegm(&broken) - offsetSeconds;
    struct tm result = {};
    // Converting back yields normalised UTC fields, with weekday and day of year filled in.
    if (!gmtime_r(&utc, &result)) return false;
    *time = result;
    return true;
}
