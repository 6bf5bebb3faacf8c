// The request writer: builds the SOAP body text of one call. Every text is escaped, members
// are written in schema order, absent optional members are left out, and a value whose
// class differs from the declared type carries an xsi:type with the bare type name.
#pragma once

#include <string>

#include "vi/client/anyType.h"

class SoapSerializer {
public:
    std::string& out() { return out_; }

    // <name> or <name xsi:type="T">
    void openElement(const char* name, const char* xsiType = nullptr);
    // <name attribute="value"> (value escaped)
    void openElementWithAttribute(const char* name, const char* attribute, const char* value,
                                  const char* xsiType = nullptr);
    void closeElement(const char* name);
    void text(const char* text);
    // <name>text</name>, the text escaped
    void textElement(const char* name, const char* text);
    // A complex value, or nothing when it is null.
    void writeObject(const char* name, const anyType* object, const ViTypeInfo& declared);
    void writeMembers(const anyType& object);

    static void escape(std::string& out, const char* text);
    static std::string formatDateTime(const xsd__dateTime& time);

private:
    // "<name" and the xsi:type attribute when there is one; the caller ends the tag.
    void beginStartTag(const char* name, const char* xsiType);

    std::string out_;
};
