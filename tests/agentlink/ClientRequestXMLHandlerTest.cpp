// ClientRequestXMLHandler on the lines the agent sends: what each element and attribute
// records, which later element wins, what a parse error leaves, and the handler's traces.
#include "agentlink/ClientRequestXMLHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TraceRecorder.h"
#include "zrl/zrl.h"

namespace {

// Bit flags, one per boolean getter of the handler, combined with OR in the expectations; for
// example, <shutdown/> expects SHUTDOWN | SHUTTING_DOWN, which is 48, and 0 expects every getter
// to be false.
enum Flags : unsigned { DATA = 1, TASK = 2, START = 4, STOP = 8, SHUTDOWN = 16, SHUTTING_DOWN = 32 };

// NONE means the getter must return a null pointer, which differs from "", where the handler must
// have recorded an empty text, as in the id="" case.
const char* const NONE = nullptr;

// The fields follow the handler's getters; requestInfo lists the name and value pairs in list
// order, with NONE where the element lacked that attribute.
struct Expected {
    const char* attrGroup;
    const char* command;
    const char* id;
    const char* requestStartedID;
    const char* subnode;
    unsigned flags;
    std::vector<std::pair<const char*, const char*>> requestInfo;
};

struct Case {
    const char* line;
    Expected expected;
};

// With a null expectation, actual must also be null. Otherwise ASSERT_NE returns from this helper
// only, so EXPECT_STREQ is never handed a null pointer, and the remaining fields of expectRecorded
// are still checked.
void expectText(const char* field, const char* actual, const char* expected) {
    if (!expected) {
        EXPECT_EQ(actual, nullptr) << field << " = \"" << actual << "\"";
    } else {
        ASSERT_NE(actual, nullptr) << field;
        EXPECT_STREQ(actual, expected) << field;
    }
}

void expectRecorded(ClientRequestXMLHandler& h, const Expected& e) {
    expectText("attrGroup", h.getAttrGroup(), e.attrGroup);
    expectText("command", h.getCommand(), e.command);
    expectText("id", h.getId(), e.id);
    expectText("requestStartedID", h.getRequestStartedID(), e.requestStartedID);
    expectText("subnode", h.getSubnode(), e.subnode);
    EXPECT_EQ(h.isDataRequest(), (e.flags & DATA) != 0);
    EXPECT_EQ(h.isTaskRequest(), (e.flags & TASK) != 0);
    EXPECT_EQ(h.isStartRequest(), (e.flags & START) != 0);
    EXPECT_EQ(h.isStopRequest(), (e.flags & STOP) != 0);
    EXPECT_EQ(h.isShutdownRequest(), (e.flags & SHUTDOWN) != 0);
    EXPECT_EQ(h.isShuttingDown(), (e.flags & SHUTTING_DOWN) != 0);
    // n counts the nodes walked so far and also indexes the expected pairs.
    size_t n = 0;
    for (RequestInfoNode* node = h.getRequestInfo(); node; node = node->next, ++n) {
        // This stops a list longer than expected before e.requestInfo is indexed past its end; the
        // check after the loop catches a list that is shorter.
        ASSERT_LT(n, e.requestInfo.size());
        expectText("requestInfo name", node->name, e.requestInfo[n].first);
        expectText("requestInfo value", node->value, e.requestInfo[n].second);
    }
    EXPECT_EQ(n, e.requestInfo.size());
}

// Every case gets a fresh handler and parser, so nothing recorded carries over between cases, and
// SCOPED_TRACE labels any failure with the input line.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The text is copied because parse takes a writable char pointer. For the empty case,
        // &text[0] still points at the terminating null.
        std::string text = c.line;
        ClientRequestXMLHandler handler;
        XMLParser parser(&handler);
        parser.parse(&text[0]);  // the agent link reads what was recorded whatever the result
        expectRecorded(handler, c.expected);
    }
}

TEST(ClientRequestXMLHandlerTest, RequestsOfTheAgent) {
    runCases({
        {"<dataRequest id=\"17\" requestStartedID=\"4\"><attrGroup name=\"Monitored_Servers\"/></dataRequest>",
         {"Monitored_Servers", NONE, "17", "4", NONE, DATA, {}}},
        {"<dataRequest id=\"18\" subnode=\"inst-esx1\"><attrGroup name=\"Server\"/></dataRequest>",
         {"Server", NONE, "18", NONE, "inst-esx1", DATA, {}}},
        {"<taskRequest id=\"9\"><task command=\"QDNVISTART esx1.example.com vm 1\"/></taskRequest>",
         {NONE, "QDNVISTART esx1.example.com vm 1", "9", NONE, NONE, TASK, {}}},
        {"<startRequestInfo requestStartedID=\"4\" ag=\"Server\"><requestInfo name=\"_REQ_TYPE\" "
         "value=\"DEMAND\"/></startRequestInfo>",
         {"Server", NONE, NONE, "4", NONE, START, {{"_REQ_TYPE", "DEMAND"}}}},
        {"<startRequestInfo requestStartedID=\"5\" ag=\"Topology\"><requestInfo name=\"a\" value=\"1\"/>"
         "<requestInfo name=\"b\"/><requestInfo value=\"3\"/></startRequestInfo>",
         {"Topology", NONE, NONE, "5", NONE, START, {{"a", "1"}, {"b", NONE}, {NONE, "3"}}}},
        {"<stopRequestInfo requestStartedID=\"4\" ag=\"Server\"/>", {"Server", NONE, NONE, "4", NONE, STOP, {}}},
        {"<shutdown/>", {NONE, NONE, NONE, NONE, NONE, SHUTDOWN | SHUTTING_DOWN, {}}},
        {"<shutdown></shutdown>", {NONE, NONE, NONE, NONE, NONE, SHUTDOWN | SHUTTING_DOWN, {}}},
    });
}

// Only the attribute's value is matched without regard to case. A trailing space, another word or
// a differently cased attribute name reads as false, while the character reference is decoded
// before the comparison and so reads as true.
TEST(ClientRequestXMLHandlerTest, ShuttingDownReadsTrueInAnyCase) {
    struct Flag {
        const char* attribute;
        bool shuttingDown;
    };
    const Flag flags[] = {
        {" shuttingDown=\"TRUE\"", true}, {" shuttingDown=\"true\"", true}, {" shuttingDown=\"tRuE\"", true},
        {" shuttingDown=\"false\"", false}, {" shuttingDown=\"\"", false}, {" shuttingDown=\"yes\"", false},
        {" shuttingDown=\"true \"", false}, {" shuttingDown=\"&#116;rue\"", true}, {"", false},
        {" shuttingdown=\"true\"", false},
    };
    for (const Flag& f : flags) {
        // line outlives the runCases call in each iteration, so the c_str pointer stays valid
        // while the case runs.
        std::string line = std::string("<stopRequestInfo requestStartedID=\"4\" ag=\"Server\"") + f.attribute + "/>";
        runCases({{line.c_str(), {"Server", NONE, NONE, "4", NONE, STOP | (f.shuttingDown ? SHUTTING_DOWN : 0u), {}}}});
    }
}

// These cases show that each element overwrites the fields it carries and leaves the others alone;
// an absent attribute on a recognised element resets its field to null.
TEST(ClientRequestXMLHandlerTest, LaterElementsAndEscapes) {
    runCases({
        // A data request without requestStartedID.
        {"<dataRequest id=\"1\"><attrGroup name=\"VM_CPU\"/></dataRequest>",
         {"VM_CPU", NONE, "1", NONE, NONE, DATA, {}}},
        // The second subnode wins; an element without one keeps the earlier.
        {"<dataRequest id=\"1\" subnode=\"first\"><attrGroup name=\"g\" subnode=\"second\"/><x/></dataRequest>",
         {"g", NONE, "1", NONE, "second", DATA, {}}},
        // A later element replaces the same field: ag of stopRequestInfo after attrGroup.
        {"<a><attrGroup name=\"one\"/><stopRequestInfo ag=\"two\" shuttingDown=\"true\"/><shutdown/></a>",
         {"two", NONE, NONE, NONE, NONE, STOP | SHUTDOWN | SHUTTING_DOWN, {}}},
        // shutdown, then a stop without the flag: the stop sets it back to false.
        {"<a><shutdown/><stopRequestInfo ag=\"g\"/></a>", {"g", NONE, NONE, NONE, NONE, STOP | SHUTDOWN, {}}},
        // A missing attribute clears what an earlier element of the same kind recorded.
        {"<a><dataRequest id=\"1\" requestStartedID=\"2\"/><dataRequest id=\"3\"/></a>",
         {NONE, NONE, "3", NONE, NONE, DATA, {}}},
        // Names are compared exactly.
        {"<DataRequest id=\"1\"/><datarequest id=\"2\"/>", {NONE, NONE, NONE, NONE, NONE, 0, {}}},
        // Unknown elements and text change nothing.
        {"<rqli><unknown name=\"x\" id=\"5\">text</unknown></rqli>", {NONE, NONE, NONE, NONE, NONE, 0, {}}},
        // Entities in values are decoded; empty values are kept as empty texts.
        {"<taskRequest id=\"\"><task command=\"QDNVISTOP h &quot;my &amp; vm&quot; &#x20AC;\"/></taskRequest>",
         {NONE, "QDNVISTOP h \"my & vm\" \xE2\x82\xAC", "", NONE, NONE, TASK, {}}},
    });
}

// In each case, whatever was recorded before the parser hit the fault stays. In the first case the
// mismatched end tag comes after attrGroup, so "Server" is kept. In the next two the faulty
// element's own attribute is never recorded, but the id of the enclosing request is.
TEST(ClientRequestXMLHandlerTest, ParseErrorKeepsWhatWasRecorded) {
    runCases({
        {"<dataRequest id=\"7\" subnode=\"s\"><attrGroup name=\"Server\"/></dataReq>",
         {"Server", NONE, "7", NONE, "s", DATA, {}}},
        {"<dataRequest id=\"7\"><attrGroup name=\"&bad;\"/></dataRequest>", {NONE, NONE, "7", NONE, NONE, DATA, {}}},
        {"<taskRequest id=\"8\"><task command=\"unterminated/></taskRequest>", {NONE, NONE, "8", NONE, NONE, TASK, {}}},
        {"garbage without tags", {NONE, NONE, NONE, NONE, NONE, 0, {}}},
        {"", {NONE, NONE, NONE, NONE, NONE, 0, {}}},
    });
}

// With 500 elements, the node list must come back in document order, with n0 first and n499 last.
TEST(ClientRequestXMLHandlerTest, ManyRequestInfoElementsKeepTheirOrder) {
    std::string line = "<startRequestInfo requestStartedID=\"1\" ag=\"g\">";
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        names.push_back("n" + std::to_string(i));
        line += "<requestInfo name=\"" + names.back() + "\" value=\"v\"/>";
    }
    line += "</startRequestInfo>";
    ClientRequestXMLHandler handler;
    XMLParser parser(&handler);
    // Unlike runCases, this test requires the parse to succeed, so a failure here is not confused
    // with a truncated list.
    ASSERT_TRUE(parser.parse(&line[0]));
    size_t n = 0;
    for (RequestInfoNode* node = handler.getRequestInfo(); node; node = node->next, ++n) {
        ASSERT_LT(n, names.size());
        EXPECT_STREQ(node->name, names[n].c_str());
    }
    EXPECT_EQ(n, names.size());
}

class ClientRequestXMLHandlerTraceTest : public ::testing::Test {
protected:
    // The handler is thrown away after parsing; these tests look only at the trace lines that
    // construction, parsing and destruction produce.
    void parse(const char* line) {
        std::string text = line;
        ClientRequestXMLHandler handler;
        XMLParser parser(&handler);
        parser.parse(&text[0]);
    }
    // Each case sets the flags it needs.
    qdntest::TraceRecorder trace_{zrl::traceFlags()};
};

// With every trace flag cleared, the fatal parse error must still be traced exactly once, and it
// must be the only trace line.
TEST_F(ClientRequestXMLHandlerTraceTest, ParseErrorIsTracedWhateverTheFlags) {
    zrl::setTraceFlags(0);
    parse("<dataRequest id=\"1\"></attrGroup>");
    EXPECT_EQ(trace_.count("ClientRequestXMLHandler::fatalError: Client request parse error found: "
                           "Mismatched end tag found: attrGroup != dataRequest\\n"),
              1);
    EXPECT_EQ(trace_.lines().size(), 1u);
}

TEST_F(ClientRequestXMLHandlerTraceTest, UnknownElementAtDetailLevel) {
    zrl::setTraceFlags(TRC1_DETAIL);
    // Both the root element and the one containing the control byte are unknown. The trace shows
    // that byte escaped as \x1b.
    parse("<rqli><bogus\x1b x=\"1\"/></rqli>");
    EXPECT_EQ(trace_.count("startElement: unknown element:<rqli>"), 1);
    EXPECT_EQ(trace_.count("startElement: unknown element:<bogus\\x1b>"), 1);
    // Clearing the trace here means the zero count below sees only the second parse, which runs at
    // error level.
    trace_.clear();
    zrl::setTraceFlags(TRC1_ERROR);
    parse("<rqli/>");
    EXPECT_EQ(trace_.count("unknown element"), 0);
}

// The inner block makes both handlers go out of scope before the counts are taken, so their exit
// traces are already recorded.
TEST_F(ClientRequestXMLHandlerTraceTest, FlowTracesAndTheGroupOnExit) {
    zrl::setTraceFlags(TRC1_FLOW);
    {
        std::string text = "<dataRequest id=\"1\"><attrGroup name=\"Server\"/></dataRequest>";
        ClientRequestXMLHandler handler;
        XMLParser parser(&handler);
        parser.parse(&text[0]);
        EXPECT_STREQ(handler.getAttrGroup(), "Server");
        // This second handler is only constructed and queried, which accounts for the counts of 2
        // for the constructor and destructor and for the "(null)" line.
        ClientRequestXMLHandler empty;
        EXPECT_EQ(empty.getAttrGroup(), nullptr);
    }
    EXPECT_EQ(trace_.count("ClientRequestXMLHandler::ClientRequestXMLHandler: entry"), 2);
    EXPECT_EQ(trace_.count("ClientRequestXMLHandler::~ClientRequestXMLHandler: exit"), 2);
    // There are two start elements, dataRequest and attrGroup, and each has a matching endElement.
    EXPECT_EQ(trace_.count("ClientRequestXMLHandler::startElement: entry"), 2);
    EXPECT_EQ(trace_.count("ClientRequestXMLHandler::endElement: exit"), 2);
    // getAttrGroup is called once on each handler, giving one line with "Server" and one with
    // "(null)".
    EXPECT_EQ(trace_.count("getAttrGroup: exit attrGroup=Server"), 1);
    EXPECT_EQ(trace_.count("getAttrGroup: exit attrGroup=(null)"), 1);
}

}  // namespace
