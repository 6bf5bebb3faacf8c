// Row columns as the metric records build them, and the record list that a query builds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vi/MetricRecord.h"

namespace {

// Rises in each TwoColumnRecord constructor and falls in its destructor, so the test can see
// whether a list or cleanUpMetricRecords has deleted the records it held.
int liveRecords = 0;

// A record with one text and one number column, counting its instances.
class TwoColumnRecord : public MetricRecord {
public:
    TwoColumnRecord(const char* server, const char* label, int value) : label(copyFieldText(label)), value(value) {
        targetServer = copyFieldText(server);
        liveRecords++;
    }
    // Frees the label copied in the constructor; the decrement matches the constructor's
    // increment.
    ~TwoColumnRecord() override {
        free(label);
        liveRecords--;
    }
    char** toArray() override {
        char** row = newAttributeRow(3);
        row[0] = columnText(targetServer);
        row[1] = columnText(label);
        row[2] = columnInt(value);
        return row;
    }
    char* label;
    int value;
};

// Turns a column into a std::string and frees it; a null column becomes "(null)", so it never
// compares equal to an empty column.
std::string take(char* text) {
    std::string copy = text != nullptr ? text : "(null)";
    free(text);
    return copy;
}

}  // namespace

TEST(RowColumns, NumbersInTheirFormats) {
    struct Case {
        const char* what;
        char* text;
        const char* expected;
    } cases[] = {
        {"%d of 0", columnInt(0), "0"},
        {"%d of -1", columnInt(-1), "-1"},
        {"%d of INT_MIN", columnInt(INT_MIN), "-2147483648"},
        {"%ld is 32 bits", columnLong(INT_MAX), "2147483647"},
        {"%ld of a negative", columnLong(-7), "-7"},
        {"%lu of the largest value", columnUnsignedLong(UINT32_MAX), "4294967295"},
        {"%lu of -1", columnUnsignedLong(static_cast<uint32_t>(-1)), "4294967295"},
        {"%lu of 0", columnUnsignedLong(0), "0"},
    };
    // Each column was made when the array was built, and take frees it here.
    for (Case& c : cases) EXPECT_EQ(take(c.text), c.expected) << c.what;
}

// A copy is a different pointer with equal contents, a null source gives a null column, and ""
// gives an empty column rather than null.
TEST(RowColumns, TextsAreCopiesAndNullStaysNull) {
    const char* source = "esx01.example.com";
    char* column = columnText(source);
    ASSERT_NE(column, nullptr);
    EXPECT_NE(column, source);
    EXPECT_STREQ(column, source);
    free(column);
    EXPECT_EQ(columnText(nullptr), nullptr);
    EXPECT_EQ(take(columnText("")), "");
}

TEST(MetricList, KeepsCreationOrderAndFreesWhatItHolds) {
    {
        MetricList list;
        EXPECT_EQ(list.head(), nullptr);
        list.append(new TwoColumnRecord("a", "one", 1));
        list.append(new TwoColumnRecord("b", nullptr, 2));
        list.append(new TwoColumnRecord("c", "three", 3));
        EXPECT_EQ(liveRecords, 3);
        EXPECT_EQ(list.size(), 3);
        int expected = 1;
        for (MetricRecord* r = list.head(); r != nullptr; r = r->next)
            EXPECT_EQ(static_cast<TwoColumnRecord*>(r)->value, expected++);

        // head()->next is the second record appended, "b", whose label is null.
        char** row = list.head()->next->toArray();
        EXPECT_STREQ(row[0], "b");
        EXPECT_EQ(row[1], nullptr);  // a null text is a null column, not an empty one
        EXPECT_STREQ(row[2], "2");
        for (int i = 0; i < 3; i++) free(row[i]);
        free(row);
    }
    EXPECT_EQ(liveRecords, 0);  // a list that goes out of scope frees its records

    MetricList list;
    list.append(new TwoColumnRecord("a", "one", 1));
    // release hands the chain to the caller and empties the list, so liveRecords stays at 1 until
    // cleanUpMetricRecords deletes the chain.
    MetricRecord* head = list.release();
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(liveRecords, 1);
    cleanUpMetricRecords(head);
    EXPECT_EQ(liveRecords, 0);
    // A null head is accepted.
    cleanUpMetricRecords(nullptr);
}
