// PtrList: growth ten slots at a time, the bounds of insertAt and removeAt, identity versus
// comparison in indexOf, and the stack operations on an empty list.
#include "agentlink/PtrList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Turns a number into a distinct pointer that is only compared, never dereferenced.
void* val(long n) { return reinterpret_cast<void*>(n); }

std::vector<long> contents(PtrList& list) {
    std::vector<long> items;
    PtrListIterator it = list.iterator();
    while (it.hasNext()) items.push_back(reinterpret_cast<long>(it.next()));
    return items;
}

// Appends the items in order and returns the same list.
PtrList* listOf(PtrList* list, std::initializer_list<long> items) {
    for (long i : items) list->add(val(i));
    return list;
}

// A new list has no storage at all. The first add allocates ten slots, and an add to a full list
// adds ten more, so the 11th add gives 20 and the 21st gives 30.
TEST(PtrListTest, GrowsTenSlotsAtATime) {
    PtrList list;
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.items, nullptr);
    struct Step {
        int adds;
        int capacity;
    };
    const Step steps[] = {{1, 10}, {10, 10}, {11, 20}, {20, 20}, {21, 30}};
    int added = 0;
    for (const Step& s : steps) {
        while (added < s.adds) list.add(val(++added));
        EXPECT_EQ(list.capacity, s.capacity) << "after " << s.adds << " adds";
        EXPECT_EQ(list.size(), s.adds);
    }
    for (int i = 0; i < list.size(); ++i) EXPECT_EQ(list.get(i), val(i + 1));
}

TEST(PtrListTest, AddReturnsTheListForChaining) {
    PtrList list;
    EXPECT_EQ(list.add(val(1))->add(val(2)), &list);
    EXPECT_EQ(contents(list), (std::vector<long>{1, 2}));
}

// Indexes 0 to count insert and shift the rest up. An index past count appends, as 8 does on a
// list of 3, and a negative index leaves the list unchanged.
TEST(PtrListTest, InsertAt) {
    struct Case {
        int index;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {0, {9, 1, 2, 3}}, {1, {1, 9, 2, 3}}, {2, {1, 2, 9, 3}}, {3, {1, 2, 3, 9}},
        {8, {1, 2, 3, 9}},  // count + 5 appends
        {-1, {1, 2, 3}},    // ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        PtrList list;
        listOf(&list, {1, 2, 3});
        list.insertAt(c.index, val(9));
        EXPECT_EQ(contents(list), c.expected);
    }
}

TEST(PtrListTest, InsertAtGrowsAFullList) {
    PtrList list;
    for (long i = 1; i <= 10; ++i) list.add(val(i));
    // Inserting at 0 into a full list of ten grows it to 20 and shifts all ten items, so 10 ends
    // at index 10.
    list.insertAt(0, val(99));
    EXPECT_EQ(list.capacity, 20);
    EXPECT_EQ(list.size(), 11);
    EXPECT_EQ(list.get(0), val(99));
    EXPECT_EQ(list.get(10), val(10));
}

// removeAt returns the item and closes the gap. An index outside 0..count-1 returns null and
// changes nothing, and capacity never shrinks below 10.
TEST(PtrListTest, RemoveAt) {
    struct Case {
        int index;
        long removed;  // 0: null
        std::vector<long> expected;
    };
    const Case cases[] = {
        {0, 1, {2, 3}}, {1, 2, {1, 3}}, {2, 3, {1, 2}},
        {-1, 0, {1, 2, 3}}, {3, 0, {1, 2, 3}}, {100, 0, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        PtrList list;
        listOf(&list, {1, 2, 3});
        EXPECT_EQ(list.removeAt(c.index), val(c.removed));
        EXPECT_EQ(contents(list), c.expected);
        EXPECT_EQ(list.capacity, 10);
    }
}

TEST(PtrListTest, StackOperations) {
    PtrList list;
    // On an empty list, pop and last both return null.
    EXPECT_EQ(list.pop(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    listOf(&list, {1, 2, 3});
    EXPECT_EQ(list.last(), val(3));
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(list.pop(), val(3));
    EXPECT_EQ(list.pop(), val(2));
    EXPECT_EQ(list.last(), val(1));
    EXPECT_EQ(list.pop(), val(1));
    EXPECT_EQ(list.pop(), nullptr);
    EXPECT_EQ(list.size(), 0);
}

TEST(PtrListTest, IndexOfByIdentityOrByComparison) {
    char first[] = "alpha";
    char second[] = "beta";
    char again[] = "beta";  // equal text, distinct pointer
    PtrList list;
    list.add(first)->add(second)->add(second);
    // The comparison returns 0 on a match, as strcmp does.
    auto byText = [](const void* stored, const void* item) {
        return strcmp(static_cast<const char*>(stored), static_cast<const char*>(item));
    };
    struct Case {
        void* item;
        bool compare;
        int expected;
    };
    // Without a comparison, only the same pointer matches. With one, equal text matches. In both
    // cases the first match wins, so the twice-added "beta" gives 1. A null pointer is not found.
    const Case cases[] = {
        {first, false, 0}, {second, false, 1}, {again, false, -1},
        {again, true, 1},  {first, true, 0},   {nullptr, false, -1},
    };
    for (const Case& c : cases) {
        // The unary plus turns the capture-less lambda into a function pointer, so both arms of ?:
        // have the same type.
        EXPECT_EQ(list.indexOf(c.item, c.compare ? +byText : nullptr), c.expected);
    }
}

TEST(PtrListTest, ClearKeepsCapacityAndEmptiesSlots) {
    PtrList list;
    for (long i = 1; i <= 12; ++i) list.add(val(i));
    // clear keeps the 20 slots and sets every one of them to null.
    list.clear();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.capacity, 20);
    for (int i = 0; i < list.capacity; ++i) EXPECT_EQ(list.items[i], nullptr) << i;
    EXPECT_FALSE(list.iterator().hasNext());
    list.add(val(5));
    EXPECT_EQ(contents(list), (std::vector<long>{5}));
    EXPECT_EQ(list.capacity, 20);
}

}  // namespace
