// Growable character buffer. Sizes are computed in 64 bits and checked against the int
// fields, so a size that cannot be represented is treated like memory that cannot be had:
// the buffer drops its storage and data becomes null.
#include "agentlink/StringBuffer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const int kDefaultCapacity = 31;
const int kCharGrowth = 32;

int boundedLength(const char* text, int n) {
    if (!text || n <= 0) return 0;
    return static_cast<int>(strnlen(text, static_cast<size_t>(n)));
}

int textLength(const char* text, long long limit = INT_MAX) {
    if (!text) return 0;
    size_t n = strlen(text);
    return n > static_cast<size_t>(limit) ? -1 : static_cast<int>(n);
}

}  // namespace

StringBuffer::StringBuffer() : data(nullptr), length(0), capacity(0), growthPercent(0) {
    allocate(kDefaultCapacity);
}

StringBuffer::StringBuffer(int capacity) : data(nullptr), length(0), capacity(0), growthPercent(0) {
    allocate(capacity);
}

StringBuffer::StringBuffer(const char* text) : data(nullptr), length(0), capacity(0), growthPercent(0) {
    int n = textLength(text);
    allocate(n);  // a text too long for the int fields fails here (n is -1)
    store(0, text, n);
}

StringBuffer::StringBuffer(const char* text, int count)
    : data(nullptr), length(0), capacity(0), growthPercent(0) {
    int n = boundedLength(text, count);
    allocate(n);
    store(0, text, n);
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : data(nullptr), length(0), capacity(0), growthPercent(0) {
    if (!other.data) return;  // a copy of an exhausted buffer is exhausted too
    allocate(other.capacity);
    store(0, other.data, other.length);
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this == &other || !data) return *this;
    if (!other.data) {
        fail();
        return *this;
    }
    if (capacity < other.capacity) grow(static_cast<long long>(other.capacity) - capacity);
    store(0, other.data, other.length);
    return *this;
}

StringBuffer::~StringBuffer() { free(data); }

// Fresh storage of the given capacity, zero-filled so no byte is ever indeterminate.
void StringBuffer::allocate(long long newCapacity) {
    if (newCapacity < 0 || newCapacity > INT_MAX - 1) {
        fail();
        return;
    }
    data = static_cast<char*>(calloc(static_cast<size_t>(newCapacity) + 1, 1));
    if (!data) {
        fail();
        return;
    }
    capacity = static_cast<int>(newCapacity);
    length = 0;
}

void StringBuffer::fail() {
    free(data);
    data = nullptr;
    length = 0;
    capacity = 0;
}

void StringBuffer::grow(long long amount) { resize(static_cast<long long>(capacity) + amount); }

// Reallocates to newCapacity + 1 bytes keeping the text; the new room is zero-filled.
void StringBuffer::resize(long long newCapacity) {
    if (!data) return;
    if (newCapacity < capacity || newCapacity > INT_MAX - 1) {
        fail();
        return;
    }
    char* grown = static_cast<char*>(realloc(data, static_cast<size_t>(newCapacity) + 1));
    if (!grown) {
        fail();  // frees the old storage, which realloc left in place
        return;
    }
    memset(grown + capacity + 1, 0, static_cast<size_t>(newCapacity - capacity));
    data = grown;
    capacity = static_cast<int>(newCapacity);
}

// Writes n characters at position at (room already made) and ends the text after them.
void StringBuffer::store(int at, const char* text, int n) {
    if (!data || n < 0) return;
    if (n > 0) memmove(data + at, text, static_cast<size_t>(n));
    length = at + n;
    data[length] = '\0';
}

void StringBuffer::setGrowthPercent(int percent) { growthPercent = percent < 0 ? 0 : percent; }

void StringBuffer::setLength(int n) {
    if (!data || n < 0) return;
    if (capacity < n) grow(static_cast<long long>(n) - capacity);
    if (!data) return;
    length = n;
    data[n] = '\0';
}

void StringBuffer::assign(const char* text) {
    if (!data) return;
    int n = textLength(text);
    if (n < 0) {
        fail();
        return;
    }
    assign(text, n);
}

void StringBuffer::assign(const char* text, int n) {
    if (!data) return;
    n = boundedLength(text, n);
    // A text longer than the capacity cannot lie inside this buffer, so growing first is safe.
    if (capacity < n) grow(static_cast<long long>(n) - capacity);
    store(0, text, n);
}

void StringBuffer::append(const char* text) {
    if (!data || !text) return;
    int n = textLength(text);
    if (n < 0) {
        fail();
        return;
    }
    append(text, n);
}

void StringBuffer::append(const char* text, int n) {
    if (!data || !text) return;
    n = boundedLength(text, n);
    // The text may be part of this buffer; keep its offset across a reallocation.
    uintptr_t start = reinterpret_cast<uintptr_t>(data);
    uintptr_t at = reinterpret_cast<uintptr_t>(text);
    bool inside = at >= start && at <= start + static_cast<uintptr_t>(capacity);
    size_t offset = inside ? at - start : 0;
    if (static_cast<long long>(length) + n >= capacity) grow(n);
    if (!data) return;
    store(length, inside ? data + offset : text, n);
}

void StringBuffer::appendChar(char c) {
    if (!data) return;
    if (length == capacity) grow(kCharGrowth);
    if (!data) return;
    data[length++] = c;
    data[length] = '\0';
}

void StringBuffer::reserve(int size) {
    if (!data || capacity >= size) return;
    long long wanted = static_cast<long long>(size);
    resize(wanted + (wanted * growthPercent + 50) / 100);
}

int StringBuffer::find(const char* text) { return find(text, 0); }

int StringBuffer::find(const char* text, int from) {
    if (!data || !text || from < 0 || from >= length) return -1;
    const char* begin = data + from;
    const char* end = data + length;
    const char* hit = std::search(begin, end, text, text + strlen(text));
    return hit == end && *text ? -1 : static_cast<int>(hit - data);
}

int StringBuffer::indexOf(char c, int from) {
    if (!data || from < 0 || from >= length) return -1;
    const void* hit = memchr(data + from, c, static_cast<size_t>(length - from));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - data) : -1;
}

int StringBuffer::findFirstOf(const char* chars, int from) {
    if (!data || !chars || from < 0 || from >= length) return -1;
    size_t setLength = strlen(chars);
    for (int i = from; i < length; ++i)
        if (memchr(chars, data[i], setLength)) return i;
    return -1;
}

int StringBuffer::findFirstNotOf(const char* chars, int from) {
    if (!data || !chars || from < 0 || from >= length) return -1;
    size_t setLength = strlen(chars);
    for (int i = from; i < length; ++i)
        if (!memchr(chars, data[i], setLength)) return i;
    return -1;
}

StringBuffer StringBuffer::substring(int from, int n) {
    if (!data || from < 0 || from >= length) return StringBuffer();
    int rest = length - from;
    int count = n < 0 || n > rest ? rest : n;
    StringBuffer part(count);
    part.store(0, data + from, count);
    return part;
}

void StringBuffer::toUpper() {
    if (!data) return;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (islower(c)) data[i] = static_cast<char>(toupper(c));
    }
}
