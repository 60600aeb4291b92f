#pragma once
// A read-only view of a REG_MULTI_SZ buffer: NUL-terminated strings one after another, the whole
// closed by one more NUL. The view keeps the buffer's length minus its final terminator; walking it
// yields each string in order and stops at the end of the view, so a last string without its own
// terminator ends there and nothing past the buffer is read.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/exception.h"

namespace vyr {

template <class Char>
class WinMultiStringView {
public:
    // `length` is the buffer's length in characters. A length of 0 throws RuntimeException.
    WinMultiStringView(const Char* data, std::size_t length) : mData(data) {
        if (length == 0) {
            VYR_THROW("Invalid multi-string buffer size");
        }
        mLength = length - 1;
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::basic_string_view<Char>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = value_type;

        Iterator(const Char* data, std::size_t length, std::size_t at) : mData(data), mLength(length), mAt(at) {
            Measure();
        }
        value_type operator*() const { return {mData + mAt, mSize}; }
        Iterator& operator++() {
            mAt = mAt + mSize + 1 < mLength ? mAt + mSize + 1 : mLength;
            Measure();
            return *this;
        }
        bool operator==(const Iterator& other) const { return mAt == other.mAt; }

    private:
        void Measure() {
            mSize = 0;
            while (mAt + mSize < mLength && mData[mAt + mSize] != Char{}) {
                ++mSize;
            }
        }

        const Char* mData;
        std::size_t mLength;
        std::size_t mAt;
        std::size_t mSize = 0;
    };

    Iterator begin() const { return Iterator(mData, mLength, 0); }
    Iterator end() const { return Iterator(mData, mLength, mLength); }

private:
    const Char* mData;
    std::size_t mLength = 0;
};

}  // namespace vyr
