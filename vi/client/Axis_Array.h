// The array of the VI client layer: an owning list of element pointers (an element may be
// null), copied deeply. Complex elements keep their own class through a copy; texts are
// C-heap strings; numbers are single heap values so that an absent one can be told apart.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "vi/client/anyType.h"

template <class T>
struct AxisElementOwnership {
    static void release(T* element) { delete element; }
    static T* copy(const T* element) {
        if (!element) return nullptr;
        if constexpr (std::is_base_of_v<anyType, T>)
            return static_cast<T*>(element->clone());
        else
            return new T(*element);
    }
};

template <>
struct AxisElementOwnership<char> {
    static void release(char* element) { free(element); }
    static char* copy(const char* element) { return element ? strdup(element) : nullptr; }
};

template <class T>
class Axis_Array {
public:
    using Element = T;

    Axis_Array() = default;
    Axis_Array(const Axis_Array& other) { copyFrom(other); }
    Axis_Array& operator=(const Axis_Array& other) {
        if (this != &other) {
            clear();
            copyFrom(other);
        }
        return *this;
    }
    Axis_Array(Axis_Array&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
    virtual ~Axis_Array() { clear(); }

    // Takes ownership of the element.
    void addElement(T* element) { items_.push_back(element); }
    // Appends a copy.
    void addCopy(const T* element) { items_.push_back(AxisElementOwnership<T>::copy(element)); }

    int size() const { return static_cast<int>(items_.size()); }
    bool empty() const { return items_.empty(); }
    T* operator[](int index) const { return items_[static_cast<size_t>(index)]; }
    T* get(int index) const {
        return index >= 0 && index < size() ? items_[static_cast<size_t>(index)] : nullptr;
    }
    typename std::vector<T*>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T*>::const_iterator end() const { return items_.end(); }

    void clear() {
        for (T* element : items_) AxisElementOwnership<T>::release(element);
        items_.clear();
    }

private:
    void copyFrom(const Axis_Array& other) {
        items_.reserve(other.items_.size());
        for (const T* element : other.items_) items_.push_back(AxisElementOwnership<T>::copy(element));
    }

    std::vector<T*> items_;
};

class xsd__string_Array : public Axis_Array<char> {};
class xsd__int_Array : public Axis_Array<int> {};
class xsd__long_Array : public Axis_Array<int64_t> {};
