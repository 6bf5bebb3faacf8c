// Growable NUL-terminated character buffer of the agent link: every message to the agent
// is composed in one and every line from the agent is received into one. A plain append
// grows the storage by exactly what is appended; reserve adds a growth percentage so that
// the row writers do not reallocate per row. A buffer whose data is null ran out of memory:
// every operation then leaves it alone and callers test data.
#pragma once

class StringBuffer {
public:
    StringBuffer();                     // capacity 31
    explicit StringBuffer(int capacity);
    explicit StringBuffer(const char* text);
    StringBuffer(const char* text, int count);
    StringBuffer(const StringBuffer& other);
    StringBuffer& operator=(const StringBuffer& other);
    virtual ~StringBuffer();

    void setGrowthPercent(int percent);
    void setLength(int n);
    void assign(const char* text);
    void assign(const char* text, int n);
    void append(const char* text);
    void append(const char* text, int n);
    void appendChar(char c);
    void reserve(int size);
    int find(const char* text);
    int find(const char* text, int from);
    int indexOf(char c, int from = 0);
    int findFirstOf(const char* chars, int from);
    int findFirstNotOf(const char* chars, int from);
    StringBuffer substring(int from, int n = -1);  // n < 0: up to the end
    void toUpper();

    char* data;         // capacity + 1 bytes, always NUL-terminated; null after a failed allocation
    int length;         // characters before the NUL
    int capacity;       // characters the storage holds, not counting the NUL
    int growthPercent;  // extra room that reserve adds, in percent

private:
    void allocate(long long capacity);
    void grow(long long amount);
    void resize(long long newCapacity);
    void fail();
    void store(int at, const char* text, int n);
};
