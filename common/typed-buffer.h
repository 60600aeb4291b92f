#pragma once
// A zero-filled byte buffer read as a fixed-layout record at its start, for records with a variable
// tail (drive layouts, volume extents, device interface details). Its size never drops below the
// record's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vyr {

namespace detail {
// Throws RuntimeException "Size of buffer is less than required".
[[noreturn]] void ThrowBufferTooSmall();
}  // namespace detail

template <class Record>
class TypedBuffer {
    static_assert(std::is_trivially_copyable_v<Record>, "records are read from raw bytes");

public:
    explicit TypedBuffer(std::size_t size = sizeof(Record)) : TypedBuffer(size, 0) {}

    TypedBuffer(std::size_t size, std::uint8_t fill) {
        if (size < sizeof(Record)) {
            detail::ThrowBufferTooSmall();
        }
        mBytes.assign(size, fill);
    }

    // Keeps the existing bytes and zero-fills new ones.
    void Resize(std::size_t size) {
        if (size < sizeof(Record)) {
            detail::ThrowBufferTooSmall();
        }
        mBytes.resize(size, 0);
    }

    // The record at the start. The bytes are suitably aligned for any fundamental type (operator
    // new).
    Record* get() { return reinterpret_cast<Record*>(mBytes.data()); }
    const Record* get() const { return reinterpret_cast<const Record*>(mBytes.data()); }
    Record* operator->() { return get(); }
    const Record* operator->() const { return get(); }
    Record& operator*() { return *get(); }
    const Record& operator*() const { return *get(); }

    std::uint8_t* data() { return mBytes.data(); }
    const std::uint8_t* data() const { return mBytes.data(); }
    std::size_t size() const { return mBytes.size(); }

private:
    std::vector<std::uint8_t> mBytes;
};

}  // namespace vyr
