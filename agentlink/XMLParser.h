// The small event-driven XML reader for the agent's request lines. It works in place: it
// ends names and values with NULs written into the caller's text and decodes references by
// moving the rest of a value up, so every name, value and text it reports points into that
// text and is valid only during the handler call. It accepts a narrow subset (elements with
// double-quoted attributes, text, skipped comments and declarations, five named and the
// numeric character references) and stops at the first error.
#pragma once

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"

// Receives what the parser finds; the base versions ignore everything.
class XMLDocumentHandler {
public:
    virtual ~XMLDocumentHandler();
    virtual void startElement(const char* name, HashMap* attributes);
    virtual void endElement(const char* name);
    virtual void characters(const char* text);
    virtual void fatalError(const char* message);

    // Formats a message with one or two texts (which may come from outside and are never
    // used as a format) and passes it to fatalError.
    void reportError(const char* format, const char* text);
    void reportError(const char* format, const char* text1, const char* text2);
};

// The attribute map of every tag that has no attributes; never modified.
extern HashMap emptyAttributes;

class XMLParser {
public:
    explicit XMLParser(XMLDocumentHandler* handler);
    ~XMLParser();

    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Parses the whole writable text; true when no error was found. The element stack is
    // empty again afterwards, whatever the outcome.
    bool parse(char* text);

    // Decodes the references of one NUL-terminated piece in place; false after reporting an
    // error through the handler (when there is one).
    static bool decodeEntities(XMLDocumentHandler* handler, char* text);

    XMLDocumentHandler* handler;  // not owned; may be null
    PtrList elementStack;         // names of the open elements, innermost last
    HashMap attributes;           // of the tag being read; cleared after every such tag

private:
    bool parseElements(char* text);
    bool parseAttributes(char* name, char*& p, char* end);
    void fail(const char* message);
};
