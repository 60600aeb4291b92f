/*
 * Reads a message body field by field and turns a read past its end into a BufferOverrun. Take
 * checks the length, hands out a pointer into the body and moves verified forward, so calls must
 * follow the order of the fields in the record. The field name and byte counts kept along the way
 * make up the error text.
 */
#include "transport/message-validation-state.h"

#include <sstream>

namespace vyr {

const std::uint8_t* MessageValidationState::Take(const char* name, std::uint64_t count) {
    field = name;
    // Comparing with what is left, instead of adding count to verified, keeps a huge count from
    // wrapping. Fail throws, so no pointer is handed out.
    if (count > Remaining()) {
        Fail(name, count, Remaining());
    }
    const std::uint8_t* at = body + verified;
    verified += count;
    return at;
}

ByteRange MessageValidationState::Prefixed(const char* name) {
    const std::uint32_t length = U32(name);
    return {Take(name, length), length};
}

std::uint32_t MessageValidationState::List(const char* name, std::uint64_t width,
                                           const std::uint8_t** elements) {
    const std::uint32_t count = U32(name);
    // count < 2^32 and width is a small constant, so the product cannot wrap.
    *elements = Take(name, count * width);
    return count;
}

DataBlockView MessageValidationState::DataBlock() {
    DataBlockView block;
    block.size = U32("name");
    block.isZeroData = U8("isZeroData");
    // A zero block has a size but no bytes behind it.
    if (block.isZeroData == 0) {
        block.data = Take("data", block.size);
    }
    return block;
}

void MessageValidationState::Minimum(const char* name, std::uint64_t minimum) {
    field = name;
    if (size < minimum) {
        // Reset so that the text reports 0 verified bytes for a body below the minimum.
        verified = 0;
        Fail(name, minimum, size);
    }
}

void MessageValidationState::Fail(const char* name, std::uint64_t expectedBytes,
                                  std::uint64_t foundBytes) {
    field = name;
    expected = expectedBytes;
    found = foundBytes;
    ok = false;
    throw BufferOverrun(OverrunText());
}

std::string MessageValidationState::OverrunText() const {
    std::ostringstream text;
    text << "Buffer overrun while reading " << mRecord << " at " << field << ". Verified "
         << verified << " out of " << size << ". Expected " << expected << ". Found " << found;
    return std::move(text).str();
}

}  // namespace vyr
