// The trace layer as the rest of the program relies on it: which flags let which lines
// through, text from outside kept on one line, null texts, dumps, and a sleep that tests
// can replace so that long schedules take no time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TraceRecorder.h"
#include "zrl/zrl.h"

namespace {

// Fixture whose recorder is constructed with the trace flags in force at the start of each test; a
// case that needs other flags sets them with zrl::setTraceFlags.
class TraceTest : public ::testing::Test {
protected:
    // The message part of the only captured line: what follows "function: ".
    std::string onlyMessage(const char* function) {
        // Copies the captured lines and expects exactly one; if there are more, it still goes on
        // with the last one so that the other checks report something useful.
        const std::vector<std::string> lines = trace_.lines();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.empty()) return std::string();
        const std::string& line = lines.back();
        // The first line feed must be the last character: a line with an earlier line feed, or
        // with none at all, fails here.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        std::string marker = std::string(function) + ": ";
        size_t at = line.find(marker);
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) return std::string();
        // Takes the text after "function: " and drops the final line feed, so "… traceText:
        // name=(null)\n" gives "name=(null)".
        return line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
    }
    // The flags stay as they are; the cases that need others set them.
    qdntest::TraceRecorder trace_{zrl::traceFlags()};
};

// One line of each trace class per call. For 41 the exit line is expected as "exit rc=42 (0x2a)",
// which gives the return code in both decimal and hex.
int tracedFunction(int value) {
    TRC_ENTER_UNIT("vlt", "tracedFunction");
    TRC_DETAIL("detail %d", value);
    TRC_ERROR("error %d", value);
    TRC_RETURN(value + 1);
}

void traceText(const char* format, const char* text) {
    TRC_ENTER_UNIT("vlt", "traceText");
    TRC_ALWAYS(format, text);
}

void traceDump(const void* data, long length) {
    TRC_ENTER_UNIT("vlt", "traceDump");
    TRC_DUMP(data, length, "received %d", 7);
}

// Each flag set has to let through exactly the classes it names; entry and exit travel together
// under TRC1_FLOW.
TEST_F(TraceTest, FlagsSelectWhatIsWritten) {
    struct Case {
        int flags;
        bool entryExit;
        bool detail;
        bool error;
    };
    const Case cases[] = {
        {0, false, false, false},
        {TRC1_ERROR, false, false, true},
        {TRC1_DETAIL, false, true, false},
        {TRC1_FLOW, true, false, false},
        {TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR, true, true, true},
        {0x3E, false, false, false},  // bits that are not tested
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        trace_.clear();
        zrl::setTraceFlags(c.flags);
        EXPECT_EQ(tracedFunction(41), 42);
        EXPECT_EQ(trace_.contains("tracedFunction: entry"), c.entryExit);
        EXPECT_EQ(trace_.contains("tracedFunction: exit rc=42 (0x2a)"), c.entryExit);
        EXPECT_EQ(trace_.contains("tracedFunction: detail 41"), c.detail);
        EXPECT_EQ(trace_.contains("tracedFunction: error 41"), c.error);
        // Every written line, whatever its class, has to carry the unit name given to
        // TRC_ENTER_UNIT and the caller's source file, not the trace layer's.
        for (const std::string& line : trace_.lines()) EXPECT_NE(line.find(" vlt TraceTest.cpp:"), std::string::npos) << line;
    }
}

TEST_F(TraceTest, NullTextIsWrittenAsNull) {
    // volatile keeps the null out of the compiler's sight, so it reaches the trace layer at run
    // time.
    const char* volatile nothing = nullptr;
    traceText("name=%s", nothing);
    EXPECT_EQ(onlyMessage("traceText"), "name=(null)");
}

TEST_F(TraceTest, OutsideTextStaysOnOneLine) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Line feed, carriage return and tab become letter escapes, ESC and bytes from 0x7f up become
    // \xNN, and a backslash is doubled so that an escape in the output cannot be confused with
    // text. The angle brackets from the format pass through unchanged.
    const Case cases[] = {
        {"plain", "<plain>"},
        {"two\nlines", "<two\\nlines>"},
        {"cr\r\ttab", "<cr\\r\\ttab>"},
        {"esc\x1b[2J", "<esc\\x1b[2J>"},
        {"back\\slash", "<back\\\\slash>"},
        {"\x7f\xff", "<\\x7f\\xff>"},
    };
    for (const Case& c : cases) {
        trace_.clear();
        traceText("<%s>", c.text);
        EXPECT_EQ(onlyMessage("traceText"), c.written);
    }
}

// The dump line is "message [N bytes] " followed by the escaped data. An embedded NUL appears as
// \x00, so the length is passed explicitly and the dump does not stop at the NUL; empty data still
// yields the header.
TEST_F(TraceTest, DumpIsOneEscapedLine) {
    zrl::setTraceFlags(TRC1_DETAIL);
    struct Case {
        std::string data;
        std::string written;
    };
    const Case cases[] = {
        {"<dataRequest/>\n", "received 7 [15 bytes] <dataRequest/>\\n"},
        {std::string("a\0b\r\n", 5), "received 7 [5 bytes] a\\x00b\\r\\n"},
        {"", "received 7 [0 bytes] "},
    };
    for (const Case& c : cases) {
        trace_.clear();
        traceDump(c.data.data(), static_cast<long>(c.data.size()));
        EXPECT_EQ(onlyMessage("traceDump"), c.written);
    }
    // With only TRC1_ERROR set, no dump is written at all.
    trace_.clear();
    zrl::setTraceFlags(TRC1_ERROR);
    traceDump("x", 1);
    EXPECT_TRUE(trace_.lines().empty());
}

// OSV1_Sleep counts in seconds and OSV1_MilliSleep in milliseconds, and both reach the hook in
// milliseconds: 30 becomes 30000 and 250 stays 250. Finishing in under a second shows that neither
// really slept.
TEST(SleepHookTest, ReplacedSleepTakesNoRealTime) {
    std::vector<unsigned long> slept;
    zrl::setSleepHook([&slept](unsigned long ms) { slept.push_back(ms); });
    auto start = std::chrono::steady_clock::now();
    OSV1_Sleep(30);
    OSV1_MilliSleep(250);
    auto elapsed = std::chrono::steady_clock::now() - start;
    zrl::setSleepHook(nullptr);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(slept, (std::vector<unsigned long>{30000, 250}));

    // Once the hook is cleared with nullptr, a sleep takes real time and nothing more is added to
    // the old hook's vector.
    start = std::chrono::steady_clock::now();
    OSV1_MilliSleep(20);  // the real sleep is back
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(slept.size(), 2u);
}

}  // namespace
