// XMLParser: the events of each kind of line, every error message with the point at which
// parsing stops, reference decoding (UTF-8 for numeric references), and the parser's state
// after a parse.
#include "agentlink/XMLParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes every event as one text: "start a{k=v,...}", "end a", "text ...", "error ...".
class RecordingHandler : public XMLDocumentHandler {
public:
    // Attribute pairs are sorted before they are recorded, so expected strings do not depend on
    // the HashMap's iteration order.
    void startElement(const char* name, HashMap* attributes) override {
        std::vector<std::string> pairs;
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            pairs.push_back(std::string(it.key()) + "=" + static_cast<const char*>(it.value()));
        }
        std::sort(pairs.begin(), pairs.end());
        std::string event = std::string("start ") + name;
        if (!pairs.empty()) {
            event += "{";
            for (size_t i = 0; i < pairs.size(); ++i) event += (i ? "," : "") + pairs[i];
            event += "}";
        }
        events.push_back(event);
        // An element without attributes must be handed the shared emptyAttributes map itself, not
        // a map of its own.
        if (pairs.empty()) {
            EXPECT_EQ(attributes, &emptyAttributes) << name;
        }
    }
    void endElement(const char* name) override { events.push_back(std::string("end ") + name); }
    void characters(const char* text) override { events.push_back(std::string("text ") + text); }
    void fatalError(const char* message) override { events.push_back(std::string("error ") + message); }

    // Events are recorded in arrival order; fatal errors land in the same list, so their position
    // relative to other events is checked.
    std::vector<std::string> events;
};

struct ParseCase {
    const char* line;
    bool ok;
    std::vector<std::string> events;
    // An int instead of a bool, to hold three states: -1 follows ok, 0 expects failure and any
    // other value success. Text decoding errors surface only when a handler is present.
    int okWithoutHandler = -1;  // -1: as ok; text is not decoded when there is no handler
};

// Each line is parsed twice, once with a RecordingHandler and once without a handler. Between them
// the two parses check events, result and the parser's state after the parse.
void runCases(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        RecordingHandler handler;
        XMLParser parser(&handler);
        // The line is passed as writable storage because parse writes into it, decoding references
        // in place.
        EXPECT_EQ(parser.parse(&text[0]), c.ok);
        EXPECT_EQ(handler.events, c.events);
        // Even after an error, the element stack and the attribute map must be emptied, and the
        // shared emptyAttributes must stay empty for later parses.
        EXPECT_EQ(parser.elementStack.size(), 0);
        EXPECT_EQ(parser.attributes.count, 0);
        EXPECT_EQ(emptyAttributes.count, 0);

        // Without a handler the same line gives the same outcome.
        std::string again = c.line;
        XMLParser silent(nullptr);
        // Without a handler nothing is recorded, so only the success flag is compared.
        EXPECT_EQ(silent.parse(&again[0]), c.okWithoutHandler < 0 ? c.ok : c.okWithoutHandler != 0);
    }
}

// An element left open with nothing after it passes, while text after the root element gives no
// event. The blank in "x =" belongs to the attribute name, and a repeated attribute keeps its
// later value. A DOCTYPE is not handled and fails with the same message as "<a x>". Comments and
// the XML declaration are skipped.
TEST(XMLParserTest, WellFormedLines) {
    runCases({
        {"<a x=\"1\" y=\"2\"/>", true, {"start a{x=1,y=2}", "end a"}},
        {"<a/>", true, {"start a", "end a"}},
        {"<a></a>", true, {"start a", "end a"}},
        {"<a><b/><c k=\"v\"></c></a>", true, {"start a", "start b", "end b", "start c{k=v}", "end c", "end a"}},
        {"<a>some text</a>", true, {"start a", "text some text", "end a"}},
        {"<a>x &amp; y</a>", true, {"start a", "text x & y", "end a"}},
        {"<a>", true, {"start a"}},  // left open at the very end
        {"<a x=\"1\">", true, {"start a{x=1}"}},
        {"<a/>trailing text", true, {"start a", "end a"}},
        {"leading<a/>", true, {"text leading", "start a", "end a"}},
        {"<!-- a comment --><a/>", true, {"start a", "end a"}},
        {"<?xml version=\"1.0\"?><a/><!---->", true, {"start a", "end a"}},
        {"<!DOCTYPE a>", false, {"error Cannot find start of attribute value"}},
        {"<a x =\"1\"/>", true, {"start a{x =1}", "end a"}},  // the blank belongs to the name
        {"<a x=\"1\"y=\"2\"/>", true, {"start a{x=1,y=2}", "end a"}},
        {"<a x=\"1\" x=\"2\"/>", true, {"start a{x=2}", "end a"}},
        {"<a   x=\"\"   />", true, {"start a{x=}", "end a"}},
        {"<a v=\"&lt;&gt;&amp;&quot;&apos;\"/>", true, {"start a{v=<>&\"'}", "end a"}},
        {"", true, {}},
        {"no tags at all", true, {}},
    });
}

// Parsing stops at the first error; events before it are still delivered, and nothing after it. An
// open element with text or a newline after it reports a missing end tag. Only double quotes start
// attribute values. Text content is decoded only with a handler, so "&bogus;" in text fails only
// then, while attribute values are decoded either way: the last line fails in both runs.
TEST(XMLParserTest, ErrorsStopAtTheFirstOne) {
    runCases({
        {"<a>abc", false, {"start a", "error Missing end tag for element: a"}},
        {"<a>\n", false, {"start a", "error Missing end tag for element: a"}},
        {"<a><b>abc", false, {"start a", "start b", "error Missing end tag for element: b"}},
        {"</a>", false, {"error Unbalanced end tag found:"}},
        {"<a></b>", false, {"start a", "error Mismatched end tag found: b != a"}},
        {"<a x=1/>", false, {"error Attribute value does not start with quote"}},
        {"<a x='1'/>", false, {"error Attribute value does not start with quote"}},
        {"<a x=", false, {"error Attribute value does not start with quote"}},
        {"<!-- open", false, {"error Unfinished comment found"}},
        {"<!-->", false, {"error Unfinished comment found"}},
        {"<?xml", false, {"error Unfinished declaration found"}},
        {"<abc", false, {"error Cannot find end of tag"}},
        {"<a/>x<", false, {"start a", "end a", "text x", "error Cannot find end of tag"}},
        {"<a/ >", false, {"error Incorrect end of tag"}},
        {"<a/", false, {"error Incorrect end of tag"}},
        {"</a x=\"1\">", false, {"error Element ending tags cannot have attributes"}},
        {"</a", false, {"error Element ending tags cannot have attributes"}},
        {"<a x=\"1\"", false, {"error Cannot find end of tag or start of attribute"}},
        {"<a ", false, {"error Cannot find end of tag or start of attribute"}},
        {"<a x=\"1\"/ >", false, {"error Incorrect end of tag found"}},
        {"<a x>", false, {"error Cannot find start of attribute value"}},
        {"<a x=\"1>", false, {"error Cannot find end of attribute value"}},
        {"<a x=\"&;\"/>", false, {"error Entity name cannot be empty"}},
        {"<a x=\"&two words;\"/>", false, {"error Unrecognized entity: two words"}},
        {"<a>&bogus;</a>", false, {"start a", "error Unrecognized entity: bogus"}, true},
        {"<b/><a x=\"1\" y=\"&x;\"/><c/>", false, {"start b", "end b", "error Unrecognized entity: x"}},
    });
}

// decodeEntities rewrites the text in place and returns false on the first bad reference,
// reporting it only when a handler is given. A reference runs from its "&" to the next ";", so
// "&&&;" names "&&". An "&" with no ";" after it is left as it is. Numeric references are written
// as UTF-8: the table's boundaries 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000 give one to four
// bytes. Zero, surrogates such as 0xD800 and values above 0x10FFFF are rejected, as is an overlong
// decimal number.
TEST(XMLParserTest, DecodeEntities) {
    struct Case {
        const char* in;
        const char* out;    // null: an error
        const char* error;  // the message reported
    };
    const Case cases[] = {
        {"&lt;", "<", nullptr},
        {"a&gt;b&amp;c", "a>b&c", nullptr},
        {"&#65;", "A", nullptr},
        {"&#x41;", "A", nullptr},
        {"&#0065;&#x041;", "AA", nullptr},
        {"&#65abc;", "A", nullptr},       // the leading digits count
        {"&#x41zz;", "A", nullptr},
        {"&amp;lt;", "&lt;", nullptr},    // a decoded "&" starts nothing
        {"&amp;amp;", "&amp;", nullptr},
        {"a & b", "a & b", nullptr},      // no ";" anywhere after
        {"x&", "x&", nullptr},
        {"&#233;", "\xC3\xA9", nullptr},  // UTF-8, not the low byte
        {"&#x20AC;", "\xE2\x82\xAC", nullptr},
        {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", nullptr},
        {"&#x1F600;", "\xF0\x9F\x98\x80", nullptr},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF", nullptr},
        {"&#1114111;", "\xF4\x8F\xBF\xBF", nullptr},
        {"&#0;", nullptr, "Unrecognized entity: #0"},
        {"&#x0;", nullptr, "Unrecognized entity: #x0"},
        {"&#X41;", nullptr, "Unrecognized entity: #X41"},  // upper-case X reads as decimal 0
        {"&#x;", nullptr, "Unrecognized entity: #x"},
        {"&#abc;", nullptr, "Unrecognized entity: #abc"},
        {"&#x110000;", nullptr, "Unrecognized entity: #x110000"},
        {"&#1114112;", nullptr, "Unrecognized entity: #1114112"},
        {"&#99999999999999999999999;", nullptr, "Unrecognized entity: #99999999999999999999999"},
        {"&#xD800;", nullptr, "Unrecognized entity: #xD800"},
        {"&#;", nullptr, "Unrecognized entity: #"},
        {"&x;", nullptr, "Unrecognized entity: x"},
        {"&LT;", nullptr, "Unrecognized entity: LT"},
        {"&;", nullptr, "Entity name cannot be empty"},
        {"ok &lt; then &bad; never &gt;", nullptr, "Unrecognized entity: bad"},
        // The decoded text moves up behind the references; what follows the last one stays.
        {"a;b;&lt;c", "a;b;<c", nullptr},
        {"&lt;;;&gt;x;y", "<;;>x;y", nullptr},
        {"&amp;&amp;&amp; tail & more", "&&& tail & more", nullptr},
        {"&lt;& no end", "<& no end", nullptr},
        {"&&&;", nullptr, "Unrecognized entity: &&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        RecordingHandler handler;
        // The static form is called directly, so the same decoding can be checked apart from
        // parse.
        bool ok = XMLParser::decodeEntities(&handler, &text[0]);
        EXPECT_EQ(ok, c.out != nullptr);
        if (c.out) {
            EXPECT_STREQ(text.c_str(), c.out);
            // A successful decode reports nothing to the handler.
            EXPECT_TRUE(handler.events.empty());
        } else {
            EXPECT_EQ(handler.events, std::vector<std::string>{std::string("error ") + c.error});
        }
        std::string silent = c.in;
        // Without a handler the result must be the same, because the error is only reported, not
        // what decides success.
        EXPECT_EQ(XMLParser::decodeEntities(nullptr, &silent[0]), c.out != nullptr);
    }
}

// The name and attribute value handed to the handler are pointers into the caller's text, written
// there by the parser, so they are only valid while that text is. Here "item" starts at text + 1
// and the value at text + 9, where "&#65;b" has become "Ab".
TEST(XMLParserTest, NamesAndValuesPointIntoTheText) {
    struct PointerHandler : XMLDocumentHandler {
        void startElement(const char* name, HashMap* attributes) override {
            names.push_back(name);
            values.push_back(static_cast<const char*>(attributes->get("v")));
        }
        std::vector<const char*> names;
        std::vector<const char*> values;
    } handler;
    char text[] = "<item v=\"&#65;b\"/>";
    XMLParser parser(&handler);
    // ASSERT is used because the index checks below would read past an empty vector.
    ASSERT_TRUE(parser.parse(text));
    ASSERT_EQ(handler.names.size(), 1u);
    EXPECT_EQ(handler.names[0], text + 1);
    EXPECT_EQ(handler.values[0], text + 9);
    EXPECT_STREQ(text + 9, "Ab");  // decoded in place
}

// The base handler's callbacks do nothing. Parsing still returns its result, and an error still
// clears the element stack.
TEST(XMLParserTest, BaseHandlerIgnoresEverything) {
    XMLDocumentHandler handler;
    std::string good = "<a x=\"1\">t</a>";
    std::string bad = "<a></b>";
    XMLParser parser(&handler);
    EXPECT_TRUE(parser.parse(&good[0]));
    EXPECT_FALSE(parser.parse(&bad[0]));
    EXPECT_EQ(parser.elementStack.size(), 0);
}

// reportError is printf-style: its arguments are inserted as plain text, so "%s%n%x" inside an
// argument is not read as further directives. A 2000-character argument is passed on whole, not
// cut at any buffer size.
TEST(XMLParserTest, ReportErrorFormatsWithoutInterpretingTheTexts) {
    RecordingHandler handler;
    handler.reportError("Missing end tag for element: %s", "%s%n%x");
    handler.reportError("Mismatched end tag found: %s != %s", "b", std::string(2000, 'x').c_str());
    ASSERT_EQ(handler.events.size(), 2u);
    EXPECT_EQ(handler.events[0], "error Missing end tag for element: %s%n%x");
    EXPECT_EQ(handler.events[1], "error Mismatched end tag found: b != " + std::string(2000, 'x'));
}

}  // namespace
