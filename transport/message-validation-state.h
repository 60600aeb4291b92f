#pragma once
// The field-by-field check of a message body. Each read checks that its field fits in what remains
// of the body before touching a byte; a field that does not fit raises BufferOverrun, and the state
// keeps what was found: the field's name, the bytes verified before it, the bytes it needed and the
// bytes that remained.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/little-endian.h"

namespace vyr {

// "Buffer overrun while reading <record> at <field>. Verified <n> out of <size>. Expected <n>.
// Found <n>"
class BufferOverrun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of the body that passed their check, not owned.
struct ByteRange {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::string_view Text() const {
        return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
    }
};

// A DataBlock: u32 size, u8 isZeroData, then size bytes when isZeroData is 0.
struct DataBlockView {
    std::uint32_t size = 0;
    std::uint8_t isZeroData = 0;
    const std::uint8_t* data = nullptr;  // null unless isZeroData is 0
};

class MessageValidationState {
public:
    MessageValidationState(const std::uint8_t* body, std::uint64_t size, const char* record,
                           std::uint16_t type = 0xFFFF)
        : field(record), body(body), size(size), type(type), mRecord(record) {}

    std::uint8_t U8(const char* name) { return *Take(name, 1); }
    std::uint16_t U16(const char* name) { return platform::LoadLe16(Take(name, 2)); }
    std::uint32_t U32(const char* name) { return platform::LoadLe32(Take(name, 4)); }
    std::uint64_t U64(const char* name) { return platform::LoadLe64(Take(name, 8)); }
    const std::uint8_t* Bytes(const char* name, std::uint64_t count) { return Take(name, count); }
    // u32 length n, then n bytes.
    ByteRange Prefixed(const char* name);
    // u32 count c, then c elements of `width` bytes; returns c, the elements start at *elements.
    std::uint32_t List(const char* name, std::uint64_t width, const std::uint8_t** elements);
    DataBlockView DataBlock();
    // Records checked only for a minimum size: the whole body is the one field.
    void Minimum(const char* name, std::uint64_t minimum);
    // Raises the overrun error for `name` with the given figures, without consuming anything.
    [[noreturn]] void Fail(const char* name, std::uint64_t expectedBytes, std::uint64_t foundBytes);

    std::uint64_t Position() const { return verified; }
    std::uint64_t Remaining() const { return size - verified; }
    const std::uint8_t* Cursor() const { return body + verified; }
    // Makes the cursor point at `offset` (not beyond the body): used where a record's parts are
    // checked apart.
    void Seek(std::uint64_t offset) { verified = offset < size ? offset : size; }
    const char* Record() const { return mRecord; }
    std::string OverrunText() const;

    // The running state: the field being checked, bytes verified, the failing field's need and what
    // remained.
    const char* field;
    std::uint64_t verified = 0;
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
    const std::uint8_t* body;
    std::uint64_t size;
    std::uint16_t type;
    bool ok = true;

private:
    const std::uint8_t* Take(const char* name, std::uint64_t count);

    const char* mRecord;
};

}  // namespace vyr
