// In-place XML reader for one agent line. Positions are kept as pointers into the caller's
// text; every NUL the parser writes lies behind the read position, so the unread rest of the
// text is never cut short. Character references decode to UTF-8, which is never longer than
// the reference it replaces.
#include "agentlink/XMLParser.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

HashMap emptyAttributes;

namespace {

const char kBlank = ' ';
const uint32_t kMaxCodePoint = 0x10FFFF;

// Formats with the parser's own constant formats; the texts are only ever arguments.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number of a reference such as "#65" or "#x41": its leading digits, 0 when there are
// none. Saturates above the Unicode range so that long digit runs cannot overflow.
uint32_t referenceNumber(const char* name, size_t length) {
    uint32_t number = 0;
    bool hex = length >= 2 && name[1] == 'x';
    for (size_t i = hex ? 2 : 1; i < length; ++i) {
        int digit = hex ? hexValue(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
        if (digit < 0) break;
        number = number * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        if (number > kMaxCodePoint) return kMaxCodePoint + 1;
    }
    return number;
}

// Writes the UTF-8 form of a code point; 0 for a number that is not a character.
size_t encodeUtf8(uint32_t code, char* out) {
    if (code == 0 || code > kMaxCodePoint || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

struct NamedEntity {
    const char* name;
    char character;
};
const NamedEntity kNamedEntities[] = {
    {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''},
};

}  // namespace

XMLDocumentHandler::~XMLDocumentHandler() = default;
void XMLDocumentHandler::startElement(const char*, HashMap*) {}
void XMLDocumentHandler::endElement(const char*) {}
void XMLDocumentHandler::characters(const char*) {}
void XMLDocumentHandler::fatalError(const char*) {}

void XMLDocumentHandler::reportError(const char* fmt, const char* text) {
    fatalError(format(fmt, text).c_str());
}

void XMLDocumentHandler::reportError(const char* fmt, const char* text1, const char* text2) {
    fatalError(format(fmt, text1, text2).c_str());
}

XMLParser::XMLParser(XMLDocumentHandler* handler) : handler(handler) {}

XMLParser::~XMLParser() = default;

void XMLParser::fail(const char* message) {
    if (handler) handler->fatalError(message);
}

bool XMLParser::parse(char* text) {
    bool ok = text ? parseElements(text) : true;
    elementStack.clear();
    return ok;
}

bool XMLParser::parseElements(char* text) {
    char* p = text;
    char* end = text + strlen(text);
    while (p < end) {
        char* open = strchr(p, '<');
        if (!open) {
            if (elementStack.size() == 0) return true;  // trailing text outside any element
            if (handler)
                handler->reportError("Missing end tag for element: %s", static_cast<char*>(elementStack.last()));
            return false;
        }
        if (open != p && handler) {
            *open = '\0';
            if (!decodeEntities(handler, p)) return false;
            handler->characters(p);
        }
        p = open + 1;

        if (strncmp(p, "!--", 3) == 0) {
            char* close = strstr(p + 3, "-->");
            if (!close) {
                fail("Unfinished comment found");
                return false;
            }
            p = close + 3;
            continue;
        }
        if (*p == '?') {
            char* close = strstr(p + 1, "?>");
            if (!close) {
                fail("Unfinished declaration found");
                return false;
            }
            p = close + 2;
            continue;
        }

        char* e = p + strcspn(p, " />");
        if (e == end) {
            fail("Cannot find end of tag");
            return false;
        }
        if (e == p) e = p + strcspn(p, " >");

        if (*e == '/') {
            if (e + 1 >= end || e[1] != '>') {
                fail("Incorrect end of tag");
                return false;
            }
            *e = '\0';
            if (handler) {
                handler->startElement(p, &emptyAttributes);
                handler->endElement(p);
            }
            p = e + 2;
            continue;
        }

        if (*e == '>') {
            *e = '\0';
            char* name = p;
            p = e + 1;
            if (name[0] == '/') {
                if (elementStack.size() == 0) {
                    fail("Unbalanced end tag found:");
                    return false;
                }
                char* open = static_cast<char*>(elementStack.pop());
                if (strcmp(name + 1, open) != 0) {
                    if (handler) handler->reportError("Mismatched end tag found: %s != %s", name + 1, open);
                    return false;
                }
                if (handler) handler->endElement(name + 1);
            } else {
                if (handler) handler->startElement(name, &emptyAttributes);
                elementStack.add(name);
            }
            continue;
        }

        // A blank (or, only for a name starting with "/", the end) after the name: attributes.
        *e = '\0';
        if (p[0] == '/') {
            fail("Element ending tags cannot have attributes");
            return false;
        }
        char* name = p;
        p = e + 1;
        bool ok = parseAttributes(name, p, end);
        attributes.clear();
        if (!ok) return false;
    }
    return true;
}

// Reads the attributes of the tag called name from p up to and including its ">" or "/>".
bool XMLParser::parseAttributes(char* name, char*& p, char* end) {
    for (;;) {
        while (p < end && *p == kBlank) ++p;
        if (p >= end) {
            fail("Cannot find end of tag or start of attribute");
            return false;
        }
        if (*p == '>') {
            if (handler) handler->startElement(name, &attributes);
            elementStack.add(name);
            ++p;
            return true;
        }
        if (*p == '/') {
            if (p + 1 < end && p[1] == '>') {
                if (handler) {
                    handler->startElement(name, &attributes);
                    handler->endElement(name);
                }
                p += 2;
                return true;
            }
            fail("Incorrect end of tag found");
            return false;
        }
        char* equals = strchr(p, '=');
        if (!equals) {
            fail("Cannot find start of attribute value");
            return false;
        }
        *equals = '\0';
        char* attributeName = p;  // blanks before the "=" belong to the name
        if (equals[1] != '"') {
            fail("Attribute value does not start with quote");
            return false;
        }
        char* value = equals + 2;
        char* close = strchr(value, '"');
        if (!close) {
            fail("Cannot find end of attribute value");
            return false;
        }
        *close = '\0';
        if (!decodeEntities(handler, value)) return false;
        attributes.put(attributeName, value);
        p = close + 1;
    }
}

bool XMLParser::decodeEntities(XMLDocumentHandler* handler, char* text) {
    // One pass: decoded text is written behind the read position (a reference is never
    // shorter than what replaces it), and the ";" that ends a reference is looked for only
    // once per stretch of text, so a value full of "&" or of "&amp;" costs time linear in
    // its length.
    char* read = text;
    char* write = text;
    char* semi = strchr(text, ';');  // the first ";" at or after read; null when none is left
    for (;;) {
        char* amp = strchr(read, '&');
        // Without a ";" after it, no "&" from here on starts a reference: the rest stays.
        if (!amp || !semi) {
            if (write != read) memmove(write, read, strlen(read) + 1);
            return true;
        }
        if (semi < amp) semi = strchr(amp + 1, ';');
        if (!semi) continue;  // handled above: the rest is copied unchanged
        size_t kept = static_cast<size_t>(amp - read);
        if (write != read) memmove(write, read, kept);
        write += kept;
        const char* name = amp + 1;
        size_t length = static_cast<size_t>(semi - name);
        if (length == 0) {
            if (handler) handler->fatalError("Entity name cannot be empty");
            return false;
        }
        char decoded[4];
        size_t decodedLength = 0;
        for (const NamedEntity& entity : kNamedEntities) {
            if (strlen(entity.name) == length && strncmp(entity.name, name, length) == 0) {
                decoded[0] = entity.character;
                decodedLength = 1;
                break;
            }
        }
        if (decodedLength == 0 && length >= 2 && name[0] == '#')
            decodedLength = encodeUtf8(referenceNumber(name, length), decoded);
        if (decodedLength == 0) {
            if (handler) handler->reportError("Unrecognized entity: %s", std::string(name, length).c_str());
            return false;
        }
        memcpy(write, decoded, decodedLength);
        write += decodedLength;
        read = semi + 1;
        semi = strchr(read, ';');
    }
}
