// Strict reader of the provider's message lines. Each form is matched literally, piece by
// piece, so that a blank, a missing quote or a stray line feed shows up as a malformed line
// rather than being tolerated the way a general XML parser would tolerate it.
#include "tools/fakeagent/AgentMessage.h"

#include <cctype>
#include <cstdlib>

namespace qdntest {

namespace {

// A cursor over one line; every match either advances past the text or leaves a reason.
class Cursor {
public:
    // Keeps a reference to the line, so the line must outlive the cursor; parseAgentMessage keeps
    // its argument alive for the whole parse.
    explicit Cursor(const std::string& text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    // Looks ahead without moving. pos_ only ever moves past text that has matched, so it never
    // goes beyond the end.
    bool startsWith(const char* literal) const { return text_.compare(pos_, std::string(literal).size(), literal) == 0; }

    bool expect(const char* literal) {
        std::string l(literal);
        // A mismatch leaves pos_ where it was, so the reported offset points at the first
        // character that did not match.
        if (text_.compare(pos_, l.size(), l) != 0) return fail("expected '" + l + "'");
        pos_ += l.size();
        return true;
    }

    // The quoted value of an attribute, decoded; the opening quote is the next character.
    bool quoted(std::string& value) {
        if (!expect("\"")) return false;
        // The value runs up to the next double quote; a raw double quote is not allowed inside a
        // value, so the first one closes it. A decoding error is reported at the offset where the
        // value starts.
        size_t close = text_.find('"', pos_);
        if (close == std::string::npos) return fail("unterminated attribute value");
        std::string reason;
        if (!decodeAttributeValue(text_.substr(pos_, close - pos_), value, reason)) return fail(reason);
        pos_ = close + 1;
        return true;
    }

    // name="value" after a blank.
    bool attribute(const char* name, std::string& value) {
        // Exactly one blank before the name and no blanks around "=": "  ver=" or " ver = " fails
        // here.
        std::string prefix = std::string(" ") + name + "=";
        return expect(prefix.c_str()) && quoted(value);
    }

    bool number(const char* name, long& value) {
        std::string text;
        if (!attribute(name, text)) return false;
        // Accepts an optional minus followed by decimal digits only: "-12" gives -12, while "",
        // "-", "+5" and " 5" are rejected.
        size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
        if (i == text.size()) return fail(std::string("empty number in ") + name);
        for (size_t k = i; k < text.size(); ++k)
            if (!isdigit(static_cast<unsigned char>(text[k]))) return fail(std::string("not a number in ") + name);
        value = strtol(text.c_str(), nullptr, 10);
        return true;
    }

    bool fail(const std::string& reason) {
        // Only the first reason is kept, because a failure inside expect or quoted passes false up
        // through attribute, number and the readers, each of which might otherwise overwrite it.
        if (error_.empty()) error_ = reason + " at offset " + std::to_string(pos_);
        return false;
    }
    const std::string& error() const { return error_; }

private:
    const std::string& text_;
    size_t pos_ = 0;
    std::string error_;
};

// A row is "<in><al>", then any number of <a v="…"/> cells (zero included), then "</al></in>".
// Anything else beginning with "<a " fails on expect rather than ending the row.
bool readRow(Cursor& c, std::vector<std::string>& row) {
    if (!c.expect("<in><al>")) return false;
    while (c.startsWith("<a ")) {
        std::string value;
        if (!c.expect("<a v=") || !c.quoted(value) || !c.expect("/>")) return false;
        row.push_back(std::move(value));
    }
    return c.expect("</al></in>");
}

bool readRegistration(Cursor& c, AgentMessage& m) {
    long version = 0;
    // ver comes first, then a group list that may be empty; groups are stored in the order they
    // appear.
    if (!c.expect("<rqliRegister") || !c.number("ver", version) || !c.expect("><attrGroupList>")) return false;
    m.protocolVersion = static_cast<int>(version);
    while (c.startsWith("<attrGroup ")) {
        std::string name;
        long groupVersion = 0;
        if (!c.expect("<attrGroup") || !c.attribute("name", name) || !c.number("ver", groupVersion) ||
            !c.expect("/>"))
            return false;
        m.groups.emplace_back(std::move(name), static_cast<int>(groupVersion));
    }
    if (!c.expect("</attrGroupList></rqliRegister>")) return false;
    m.kind = AgentMessage::Registration;
    return true;
}

// After the group element there is either one error element carrying rc or any number of rows,
// none included, never both.
bool readDataResponse(Cursor& c, AgentMessage& m) {
    if (!c.expect("<dataResponse") || !c.attribute("id", m.id) || !c.expect("><attrGroup") ||
        !c.attribute("name", m.group) || !c.expect(">"))
        return false;
    if (c.startsWith("<error ")) {
        if (!c.expect("<error") || !c.number("rc", m.rc) || !c.expect("/>")) return false;
        m.kind = AgentMessage::DataError;
    } else {
        while (c.startsWith("<in>")) {
            m.rows.emplace_back();
            if (!readRow(c, m.rows.back())) return false;
        }
        m.kind = AgentMessage::DataAnswer;
    }
    return c.expect("</attrGroup></dataResponse>");
}

// subnode is optional and, when present, must come straight after "<pureEvent". An event without
// an error carries exactly one row.
bool readEvent(Cursor& c, AgentMessage& m) {
    if (!c.expect("<pureEvent")) return false;
    if (c.startsWith(" subnode=")) {
        std::string subnode;
        if (!c.attribute("subnode", subnode)) return false;
        // Only a present subnode is stored, so subnode="" stays distinguishable from no subnode at
        // all.
        m.subnode = std::move(subnode);
    }
    if (!c.expect("><attrGroup") || !c.attribute("name", m.group) || !c.expect(">")) return false;
    if (c.startsWith("<error ")) {
        if (!c.expect("<error") || !c.number("rc", m.rc) || !c.expect("/>")) return false;
        m.kind = AgentMessage::EventError;
    } else {
        m.rows.emplace_back();
        if (!readRow(c, m.rows.back())) return false;
        m.kind = AgentMessage::Event;
    }
    return c.expect("</attrGroup></pureEvent>");
}

// The form is id then rc in a self-closing element; nothing may come between them or after.
bool readTaskResponse(Cursor& c, AgentMessage& m) {
    if (!c.expect("<taskResponse") || !c.attribute("id", m.id) || !c.number("rc", m.rc) || !c.expect("/>"))
        return false;
    m.kind = AgentMessage::TaskResult;
    return true;
}

// name is the text between '&' and ';'. Besides the five named references, it accepts "#" with 1
// to 6 decimal digits or "#x" with 1 to 6 hex digits, only a lowercase x. For example "#x41"
// appends 'A', while "#256" and "#0" fall outside 1..255.
bool appendReference(const std::string& name, std::string& out, std::string& error) {
    static const struct {
        const char* name;
        char c;
    } named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& n : named) {
        if (name == n.name) {
            out += n.c;
            return true;
        }
    }
    // Covers the empty name from "&;" and a lone "#".
    if (name.size() < 2 || name[0] != '#') {
        error = "unknown entity '" + name + "'";
        return false;
    }
    bool hex = name[1] == 'x';
    std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6) {
        error = "bad character reference '" + name + "'";
        return false;
    }
    for (char d : digits) {
        if (hex ? !isxdigit(static_cast<unsigned char>(d)) : !isdigit(static_cast<unsigned char>(d))) {
            error = "bad character reference '" + name + "'";
            return false;
        }
    }
    // With at most six digits the number always fits in a long, so strtol cannot overflow here.
    long code = strtol(digits.c_str(), nullptr, hex ? 16 : 10);
    if (code <= 0 || code > 255) {
        error = "character reference out of range '" + name + "'";
        return false;
    }
    // XML has no such character, not even as a reference: an agent's parser refuses it.
    if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') {
        error = "reference to a control character '" + name + "'";
        return false;
    }
    // A code from 128 to 255 is appended as that single byte.
    out += static_cast<char>(code);
    return true;
}

}  // namespace

// Malformed leaves the switch, and so does any value outside the enum, so both are named
// "malformed".
const char* kindName(AgentMessage::Kind kind) {
    switch (kind) {
    case AgentMessage::Registration: return "registration";
    case AgentMessage::DataAnswer: return "data";
    case AgentMessage::DataError: return "data-error";
    case AgentMessage::Event: return "event";
    case AgentMessage::EventError: return "event-error";
    case AgentMessage::TaskResult: return "task-result";
    case AgentMessage::Malformed: break;
    }
    return "malformed";
}

// The prefix picks the reader, and each reader fills m as it goes. On failure a fresh message is
// returned that carries only raw and error, so fields half-filled by a failed reader never reach
// the caller.
AgentMessage parseAgentMessage(const std::string& line) {
    AgentMessage m;
    m.raw = line;
    Cursor c(line);
    bool ok;
    if (c.startsWith("<rqliRegister"))
        ok = readRegistration(c, m);
    else if (c.startsWith("<dataResponse"))
        ok = readDataResponse(c, m);
    else if (c.startsWith("<pureEvent"))
        ok = readEvent(c, m);
    else if (c.startsWith("<taskResponse"))
        ok = readTaskResponse(c, m);
    else
        ok = c.fail("unknown message");
    // Anything left after a complete form, even a single carriage return before the stripped line
    // feed, makes the line malformed.
    if (ok && !c.atEnd()) ok = c.fail("text after the message");
    if (!ok) {
        AgentMessage bad;
        bad.raw = line;
        bad.error = c.error();
        return bad;
    }
    return m;
}

bool decodeAttributeValue(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (ch) {
        case '&': {
            size_t semi = text.find(';', i + 1);
            // The ';' must be within ten characters of the '&'; otherwise the '&' counts as bare,
            // so in "a & b; c" the text " b" is not taken as a reference name.
            if (semi == std::string::npos || semi - i > 10) {
                error = "bare '&' in value";
                return false;
            }
            if (!appendReference(text.substr(i + 1, semi - i - 1), out, error)) return false;
            i = semi;
            break;
        }
        // Besides the characters XML forbids in a double-quoted value, a raw '>' and a raw
        // apostrophe are rejected too; they have to arrive as references.
        case '<':
        case '>':
        case '\'':
        case '"':
        case '\n':
        case '\r':
            error = std::string("unescaped character ") + std::to_string(static_cast<unsigned char>(ch)) + " in value";
            return false;
        default:
            // A raw control character is not XML; a raw tab would be read back as a blank.
            if (static_cast<unsigned char>(ch) < 0x20) {
                error = std::string("raw control character ") + std::to_string(static_cast<unsigned char>(ch)) +
                        " in value";
                return false;
            }
            out += ch;
        }
    }
    return true;
}

// Only the five markup characters, line feed and carriage return are replaced, the last two by
// numeric references so that a request stays on one line. Every other byte, tab included, is
// copied as it is: a"b becomes a&quot;b.
std::string escapeAttributeValue(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += ch;
        }
    }
    return out;
}

}  // namespace qdntest
