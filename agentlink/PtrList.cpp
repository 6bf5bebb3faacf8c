// Growable pointer array. It grows ten slots at a time, which suits the short lists of the
// provider (data sources, rows, requests waiting on a stack).
#include "agentlink/PtrList.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
const int kGrowth = 10;
}

bool PtrListIterator::hasNext() { return index < list->count; }

void* PtrListIterator::next() { return list->items[index++]; }

PtrList::PtrList() : count(0), capacity(0), items(nullptr) {}

PtrList::~PtrList() { free(items); }

// Makes room for one more item; false (list unchanged) when memory cannot be had.
bool PtrList::makeRoom() {
    if (count < capacity) return true;
    // Refuses growth that would push the capacity past INT_MAX, so the int fields never wrap.
    if (capacity > INT_MAX - kGrowth) return false;
    int newCapacity = capacity + kGrowth;
    // On first use items is null and realloc acts as malloc; on failure the old array is kept, so
    // add and insertAt leave the list unchanged and drop the item.
    void** grown = static_cast<void**>(realloc(items, static_cast<size_t>(newCapacity) * sizeof(void*)));
    if (!grown) return false;
    items = grown;
    capacity = newCapacity;
    return true;
}

PtrList* PtrList::add(void* item) {
    if (makeRoom()) items[count++] = item;
    return this;
}

void PtrList::insertAt(int index, void* item) {
    if (index < 0) return;
    if (index >= count) {
        add(item);
        return;
    }
    if (!makeRoom()) return;
    // Shifts from the end toward the index so each item moves before its slot is overwritten:
    // inserting x at 1 into a, b, c gives a, x, b, c.
    for (int i = count; i > index; --i) items[i] = items[i - 1];
    items[index] = item;
    ++count;
}

void* PtrList::removeAt(int index) {
    if (index < 0 || index >= count) return nullptr;
    void* item = items[index];
    for (int i = index; i < count - 1; ++i) items[i] = items[i + 1];
    // The vacated last slot is nulled so the list keeps no copy of the removed pointer.
    items[--count] = nullptr;
    return item;
}

int PtrList::indexOf(void* item, int (*compare)(const void* stored, const void* item)) {
    for (int i = 0; i < count; ++i) {
        if (compare ? compare(items[i], item) == 0 : items[i] == item) return i;
    }
    return -1;
}

int PtrList::size() { return count; }

void* PtrList::get(int index) { return items[index]; }

void* PtrList::last() { return count > 0 ? items[count - 1] : nullptr; }

void* PtrList::pop() {
    if (count == 0) return nullptr;
    void* item = items[--count];
    items[count] = nullptr;
    return item;
}

void PtrList::clear() {
    // Zeroes every allocated slot, not only those in use; the items themselves are not freed.
    if (items) memset(items, 0, static_cast<size_t>(capacity) * sizeof(void*));
    count = 0;
}

PtrListIterator PtrList::iterator() { return PtrListIterator(this); }
