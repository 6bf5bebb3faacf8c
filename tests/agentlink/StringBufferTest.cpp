// StringBuffer: how much each operation grows the storage (the answers' memory depends on
// it), the searches and their range checks, upper-casing, and the out-of-memory state that
// callers detect through a null data pointer.
#include "agentlink/StringBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace {

std::string text(int n, char c = 'x') { return std::string(static_cast<size_t>(n), c); }

// Each case builds a fresh buffer, applies its operations and checks capacity and length, which
// sets how much memory the answers hold. Worked from the table: an append whose result reaches
// capacity grows by the appended length, so 256 with 100+100+56 ends at 312. Below capacity it
// stays put, so 9 characters in 10 keep 10. The default constructor starts at 31, and 32
// appendChar calls end at 63. reserve adds growthPercent, rounding half up: 101 at 50 percent is
// 151.5, giving 152. assign and setLength grow only by the missing amount.
TEST(StringBufferTest, GrowthOfEachOperation) {
    struct Case {
        const char* name;
        // Buffers are made on the heap so that each case can call a different constructor; the
        // loop deletes them.
        std::function<StringBuffer*()> make;
        std::function<void(StringBuffer&)> apply;
        int capacity;
        int length;
    };
    const Case cases[] = {
        {"appends 100+100 fit in 256", [] { return new StringBuffer(256); },
         [](StringBuffer& b) { b.append(text(100).c_str()); b.append(text(100).c_str()); }, 256, 200},
        {"append that exactly fills grows by its length", [] { return new StringBuffer(256); },
         [](StringBuffer& b) {
             // Three appends are needed: after the first two (200 of 256) there is still room, and
             // only the third reaches capacity and triggers growth.
             b.append(text(100).c_str());
             b.append(text(100).c_str());
             b.append(text(56).c_str());
         },
         312, 256},
        {"append below capacity", [] { return new StringBuffer(10); },
         [](StringBuffer& b) { b.append("123456789"); }, 10, 9},
        {"append with count", [] { return new StringBuffer(4); },
         [](StringBuffer& b) { b.append("abcdef", 4); }, 8, 4},
        {"appendChar on a full default buffer", [] { return new StringBuffer(); },
         [](StringBuffer& b) {
             // With the default capacity of 31, the 31st character fills the buffer and the 32nd
             // goes past it; the expected 63 is what both steps leave together.
             for (int i = 0; i < 32; ++i) b.appendChar('a');
         },
         63, 32},
        {"appendChar below capacity", [] { return new StringBuffer(); },
         [](StringBuffer& b) { b.appendChar('a'); }, 31, 1},
        {"reserve 1000 with 100 percent", [] { return new StringBuffer(10); },
         [](StringBuffer& b) { b.setGrowthPercent(100); b.reserve(1000); }, 2000, 0},
        {"reserve 1000 with 0 percent", [] { return new StringBuffer(10); },
         [](StringBuffer& b) { b.reserve(1000); }, 1000, 0},
        {"reserve 101 with 50 percent rounds half up", [] { return new StringBuffer(10); },
         [](StringBuffer& b) { b.setGrowthPercent(50); b.reserve(101); }, 152, 0},
        {"reserve not above capacity", [] { return new StringBuffer(256); },
         [](StringBuffer& b) { b.setGrowthPercent(100); b.reserve(256); b.reserve(-3); }, 256, 0},
        {"negative growth percent counts as 0", [] { return new StringBuffer(10); },
         [](StringBuffer& b) { b.setGrowthPercent(-20); b.reserve(50); }, 50, 0},
        {"setLength beyond capacity grows by the difference", [] { return new StringBuffer(); },
         [](StringBuffer& b) { b.setLength(40); }, 40, 40},
        {"setLength 0 keeps capacity", [] { return new StringBuffer("some text"); },
         [](StringBuffer& b) { b.setLength(0); }, 9, 0},
        {"assign grows by the missing amount", [] { return new StringBuffer(5); },
         [](StringBuffer& b) { b.assign("abcdefgh"); }, 8, 8},
        {"assign shorter keeps capacity", [] { return new StringBuffer("abcdefgh"); },
         [](StringBuffer& b) { b.assign("ab"); }, 8, 2},
        {"assign with count", [] { return new StringBuffer(2); },
         [](StringBuffer& b) { b.assign("abcdefgh", 5); }, 5, 5},
        {"null text", [] { return new StringBuffer(static_cast<const char*>(nullptr)); },
         [](StringBuffer& b) { b.append(nullptr); b.append(nullptr, 3); }, 0, 0},
    };
    // Each case is checked independently, with its own buffer.
    for (const Case& c : cases) {
        // Names the failing case in gtest output, since the cases share one test.
        SCOPED_TRACE(c.name);
        StringBuffer* b = c.make();
        c.apply(*b);
        // A null data pointer is how exhaustion shows, so it is checked before data is read at
        // data[length].
        ASSERT_NE(b->data, nullptr);
        EXPECT_EQ(b->capacity, c.capacity);
        EXPECT_EQ(b->length, c.length);
        // Every operation must leave a terminating NUL just past the length, including a null-text
        // buffer of capacity 0.
        EXPECT_EQ(b->data[b->length], '\0');
        delete b;
    }
}

TEST(StringBufferTest, ConstructorsAndCopies) {
    StringBuffer fromText("hello");
    EXPECT_STREQ(fromText.data, "hello");
    // Capacity equals the text length, so the terminator's byte is not counted in it.
    EXPECT_EQ(fromText.capacity, 5);
    EXPECT_EQ(fromText.growthPercent, 0);

    StringBuffer counted("hello", 3);
    EXPECT_STREQ(counted.data, "hel");
    EXPECT_EQ(counted.length, 3);
    // A count larger than the text stops at its NUL: "hi" with 10 gives length 2.
    StringBuffer overCounted("hi", 10);
    EXPECT_STREQ(overCounted.data, "hi");
    EXPECT_EQ(overCounted.length, 2);

    StringBuffer source(64);
    source.append("copied");
    source.setGrowthPercent(100);
    // A copy gets its own storage and the source's capacity, but growthPercent starts again at 0
    // instead of being taken over.
    StringBuffer copy(source);
    EXPECT_STREQ(copy.data, "copied");
    EXPECT_NE(copy.data, source.data);
    EXPECT_EQ(copy.capacity, 64);
    EXPECT_EQ(copy.growthPercent, 0);

    // Assigning into a buffer smaller than the source grows it to the source's capacity, 2 to 64.
    StringBuffer small(2);
    small = source;
    EXPECT_STREQ(small.data, "copied");
    EXPECT_EQ(small.capacity, 64);
    // A target larger than the source keeps its own capacity, 100, and takes only the text.
    StringBuffer large(100);
    large = source;
    EXPECT_EQ(large.capacity, 100);
    EXPECT_EQ(large.length, 6);
    // Self-assignment must leave the text intact, even though the operation reads and writes the
    // same storage.
    const StringBuffer& itself = large;  // through a reference, as a self-assignment happens
    large = itself;
    EXPECT_STREQ(large.data, "copied");
}

TEST(StringBufferTest, AppendOfItsOwnText) {
    StringBuffer b("abc");
    b.append(b.data);  // the storage moves while the text is copied
    EXPECT_STREQ(b.data, "abcabc");
    // data + 4 points at "bc" in "abcabc", so two characters from the buffer's own storage are
    // appended, giving "abcabcbc".
    b.append(b.data + 4, 2);
    EXPECT_STREQ(b.data, "abcabcbc");
}

// The searches return an index into the text or -1. Their start index must lie in 0..length-1:
// from 6 in a 6-character text, or from -1, gives -1 even for an empty pattern. An empty pattern
// from 0 matches at 0, except in an empty buffer, where no start index is valid. The terminator is
// never matched by indexOf('\0'). findFirstNotOf with an empty set returns its start index, 5.
TEST(StringBufferTest, Searches) {
    StringBuffer abc("abcabc");
    // A buffer with capacity 16 but no text, showing that searches go by length, not by capacity.
    StringBuffer empty(16);
    struct Case {
        const char* name;
        StringBuffer* buffer;
        std::function<int(StringBuffer&)> search;
        int expected;
    };
    const Case cases[] = {
        {"find c", &abc, [](StringBuffer& b) { return b.find("c"); }, 2},
        {"find x", &abc, [](StringBuffer& b) { return b.find("x"); }, -1},
        {"find longer than text", &abc, [](StringBuffer& b) { return b.find("abcabca"); }, -1},
        {"find from 3", &abc, [](StringBuffer& b) { return b.find("abc", 3); }, 3},
        {"find from 4", &abc, [](StringBuffer& b) { return b.find("abc", 4); }, -1},
        {"find from length", &abc, [](StringBuffer& b) { return b.find("", 6); }, -1},
        {"find from -1", &abc, [](StringBuffer& b) { return b.find("a", -1); }, -1},
        {"find empty text", &abc, [](StringBuffer& b) { return b.find(""); }, 0},
        {"find null", &abc, [](StringBuffer& b) { return b.find(nullptr); }, -1},
        {"empty buffer finds nothing", &empty, [](StringBuffer& b) { return b.find(""); }, -1},
        {"indexOf b", &abc, [](StringBuffer& b) { return b.indexOf('b'); }, 1},
        {"indexOf b from 2", &abc, [](StringBuffer& b) { return b.indexOf('b', 2); }, 4},
        {"indexOf z", &abc, [](StringBuffer& b) { return b.indexOf('z'); }, -1},
        {"indexOf from length", &abc, [](StringBuffer& b) { return b.indexOf('a', 6); }, -1},
        {"indexOf NUL", &abc, [](StringBuffer& b) { return b.indexOf('\0'); }, -1},
        {"firstOf", &abc, [](StringBuffer& b) { return b.findFirstOf("xc", 0); }, 2},
        {"firstOf from 3", &abc, [](StringBuffer& b) { return b.findFirstOf("ab", 3); }, 3},
        {"firstOf none", &abc, [](StringBuffer& b) { return b.findFirstOf("xyz", 0); }, -1},
        {"firstOf out of range", &abc, [](StringBuffer& b) { return b.findFirstOf("a", 9); }, -1},
        {"firstNotOf", &abc, [](StringBuffer& b) { return b.findFirstNotOf("ab", 0); }, 2},
        {"firstNotOf all", &abc, [](StringBuffer& b) { return b.findFirstNotOf("abc", 0); }, -1},
        {"firstNotOf empty set", &abc, [](StringBuffer& b) { return b.findFirstNotOf("", 5); }, 5},
    };
    // Cases are labelled through the streamed name instead of SCOPED_TRACE, because the check is a
    // single line.
    for (const Case& c : cases) EXPECT_EQ(c.search(*c.buffer), c.expected) << c.name;
}

// substring(from, n) copies up to n characters from `from`; n of -1 runs to the end, and an n past
// the end is clipped (6 with 100 gives "world"). The result's capacity is the exact copied length,
// but an empty result from a start at or past the length, or a negative one, has the default
// capacity of 31.
TEST(StringBufferTest, Substring) {
    StringBuffer b("hello world");
    struct Case {
        int from;
        int n;
        const char* expected;
        int capacity;
    };
    const Case cases[] = {
        {6, -1, "world", 5}, {0, 5, "hello", 5}, {6, 100, "world", 5},
        {10, 1, "d", 1},     {11, 1, "", 31},    {-1, 3, "", 31},
    };
    for (const Case& c : cases) {
        // Identifies the case by its start index alone, which is unique across the table.
        SCOPED_TRACE(c.from);
        StringBuffer part = b.substring(c.from, c.n);
        EXPECT_STREQ(part.data, c.expected);
        EXPECT_EQ(part.capacity, c.capacity);
    }
    StringBuffer shortText("abc");
    // A start past the end of a short text, with n left at its default, also gives an empty
    // default-capacity buffer.
    StringBuffer none = shortText.substring(5);
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(none.capacity, 31);
}

// Only ASCII letters change case; digits, punctuation, blanks and bytes above 0x7F come back
// unchanged, and an empty text stays empty.
TEST(StringBufferTest, ToUpper) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"true", "TRUE"}, {"tRuE", "TRUE"}, {"TRUE", "TRUE"}, {"a1-b_2 z", "A1-B_2 Z"},
        {"caf\xC3\xA9", "CAF\xC3\xA9"},  // bytes above 0x7F are passed as unsigned char
        {"", ""},
    };
    for (const Case& c : cases) {
        StringBuffer b(c.in);
        b.toUpper();
        EXPECT_STREQ(b.data, c.out);
    }
}

// Sizes that do not fit the int fields count as memory that cannot be had.
TEST(StringBufferTest, OverflowLeavesAnExhaustedBuffer) {
    // Each case pushes a size past what the int capacity can hold. INT_MAX / 2 + 1 is 1073741824,
    // and doubling it at 100 percent gives 2147483648, one above INT_MAX. Requests of INT_MAX
    // itself end the same way. The buffer must then hold a null data pointer and length 0.
    struct Case {
        const char* name;
        std::function<void(StringBuffer&)> apply;
    };
    const Case cases[] = {
        {"reserve with growth past INT_MAX",
         [](StringBuffer& b) { b.setGrowthPercent(100); b.reserve(INT_MAX / 2 + 1); }},
        {"reserve INT_MAX", [](StringBuffer& b) { b.reserve(INT_MAX); }},
        {"setLength INT_MAX", [](StringBuffer& b) { b.setLength(INT_MAX); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty start shows that the text already held is dropped, not kept.
        StringBuffer b("abc");
        c.apply(b);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.length, 0);
        // Once exhausted, every operation leaves the buffer alone.
        b.append("more");
        // Each call on an exhausted buffer must stay a no-op, without dereferencing the null data
        // or allocating new storage.
        b.appendChar('x');
        b.assign("again");
        b.setLength(0);
        b.reserve(10);
        b.toUpper();
        EXPECT_EQ(b.data, nullptr);
        // Searches on an exhausted buffer report not found, the same as for an empty text.
        EXPECT_EQ(b.find("a"), -1);
        EXPECT_EQ(b.indexOf('a'), -1);
        // Copying and assigning carry the exhausted state over; the target's old text "kept" is
        // not kept.
        StringBuffer copy(b);
        EXPECT_EQ(copy.data, nullptr);
        StringBuffer target("kept");
        target = b;
        EXPECT_EQ(target.data, nullptr);
    }
    // A negative initial capacity yields the exhausted state straight from the constructor.
    StringBuffer negative(-1);
    EXPECT_EQ(negative.data, nullptr);
    EXPECT_EQ(negative.length, 0);
}

}  // namespace
