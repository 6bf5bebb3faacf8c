// Growable array of untyped pointers, used as a list (add at the end, walk by index or
// iterator) and as a stack (add, then last or pop). The list never owns its items.
#pragma once

class PtrList;

// Forward walk: while (it.hasNext()) item = it.next();
class PtrListIterator {
public:
    explicit PtrListIterator(PtrList* list) : list(list), index(0) {}

    bool hasNext();
    void* next();  // the item at the index, then the index moves on; ask hasNext first

    PtrList* list;  // walked, not owned
    int index;      // index of the next item
};

class PtrList {
public:
    PtrList();
    virtual ~PtrList();  // frees the item array only

    PtrList(const PtrList&) = delete;
    PtrList& operator=(const PtrList&) = delete;

    PtrList* add(void* item);
    // At or past the end: appends; negative: ignored; otherwise inserts before that index.
    void insertAt(int index, void* item);
    // Null when the index is outside 0..count-1.
    void* removeAt(int index);
    // First index whose item compares equal (compare returns 0), or holds the same pointer
    // when no compare function is given; -1 when none.
    int indexOf(void* item, int (*compare)(const void* stored, const void* item) = nullptr);
    int size();
    void* get(int index);  // unchecked: callers stay within 0..count-1
    void* last();
    void* pop();
    void clear();  // keeps the capacity
    PtrListIterator iterator();

    int count;
    int capacity;  // 0 until the first add, then grows 10 slots at a time
    void** items;

private:
    bool makeRoom();
};
