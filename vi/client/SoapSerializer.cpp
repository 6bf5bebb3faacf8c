// The request writer (see SoapSerializer.h).
#include "vi/client/SoapSerializer.h"

#include <cstdio>

// Null writes nothing. The five XML special characters become entity references, and tab, newline
// and carriage return become character references. Other bytes below 0x20 are dropped. Bytes of
// 0x80 and above pass through unchanged, so UTF-8 sequences survive intact.
void SoapSerializer::escape(std::string& out, const char* text) {
    if (!text) return;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // Kept as references so that no parser normalises them away.
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                // Other control characters cannot be carried by XML 1.0 at all.
                if (c >= 0x20 || c == 0) out += static_cast<char>(c);
                break;
        }
    }
}

// The fields are written as UTC with a Z and no fraction, so the time must already be in UTC, as
// parseDateTime leaves it. tm_year counts from 1900 and tm_mon from zero, hence the +1900 and +1.
std::string SoapSerializer::formatDateTime(const xsd__dateTime& time) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", time.tm_year + 1900,
             time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    return text;
}

// The element name is inserted as given; only the type name is escaped. The xsi prefix is not
// declared here and relies on the enclosing envelope.
void SoapSerializer::beginStartTag(const char* name, const char* xsiType) {
    out_ += '<';
    out_ += name;
    if (xsiType) {
        out_ += " xsi:type=\"";
        escape(out_, xsiType);
        out_ += '"';
    }
}

void SoapSerializer::openElement(const char* name, const char* xsiType) {
    beginStartTag(name, xsiType);
    out_ += '>';
}

void SoapSerializer::openElementWithAttribute(const char* name, const char* attribute,
                                              const char* value, const char* xsiType) {
    beginStartTag(name, xsiType);
    out_ += ' ';
    out_ += attribute;
    out_ += "=\"";
    escape(out_, value);
    out_ += "\">";
}

void SoapSerializer::closeElement(const char* name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
}

void SoapSerializer::text(const char* text) { escape(out_, text); }

void SoapSerializer::textElement(const char* name, const char* value) {
    openElement(name);
    escape(out_, value);
    closeElement(name);
}

// The type infos are compared by address: xsi:type is written only when the object's own type is
// not the declared one. A class with its own write function produces the whole element.
void SoapSerializer::writeObject(const char* name, const anyType* object, const ViTypeInfo& declared) {
    if (!object) return;
    const ViTypeInfo& type = object->typeInfo();
    const char* xsiType = &type == &declared ? nullptr : type.name.c_str();
    if (type.classType->write) {
        type.classType->write(*object, *this, name, xsiType);
        return;
    }
    openElement(name, xsiType);
    writeMembers(*object);
    closeElement(name);
}

// Members are written in the order of the type's members list.
void SoapSerializer::writeMembers(const anyType& object) {
    for (const ViMember* member : object.typeInfo().members) member->write(object, *this);
}
