// The record base, the row-column builders and the record list of the metric queries (their
// query frame is in QueryFrame.cpp).
#include "vi/MetricRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrl/zrl.h"

namespace {

// Room for any 32-bit number with sign; the buffer size the rows have always used.
constexpr size_t NUMBER_COLUMN_SIZE = 35;

char* numberColumn(const char* format, long long value) {
    char* text = static_cast<char*>(calloc(NUMBER_COLUMN_SIZE, 1));
    if (text != nullptr) snprintf(text, NUMBER_COLUMN_SIZE, format, value);
    return text;
}

}  // namespace

MetricRecord::~MetricRecord() { free(targetServer); }

void cleanUpMetricRecords(MetricRecord* first) {
    while (first != nullptr) {
        MetricRecord* next = first->next;
        delete first;
        first = next;
    }
}

char** newAttributeRow(int columnCount) {
    return static_cast<char**>(calloc(columnCount > 0 ? columnCount : 1, sizeof(char*)));
}

char* columnText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

char* copyFieldText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

char* columnInt(int32_t value) { return numberColumn("%lld", value); }

char* columnLong(int32_t value) { return numberColumn("%lld", value); }

char* columnUnsignedLong(uint32_t value) { return numberColumn("%lld", static_cast<long long>(value)); }

void MetricList::append(MetricRecord* record) {
    if (record == nullptr) return;
    record->next = nullptr;
    if (tail_ == nullptr)
        head_ = record;
    else
        tail_->next = record;
    tail_ = record;
    size_++;
}

MetricRecord* MetricList::release() {
    MetricRecord* head = head_;
    head_ = tail_ = nullptr;
    size_ = 0;
    return head;
}

void MetricList::clear() { cleanUpMetricRecords(release()); }
