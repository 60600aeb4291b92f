/*
 * Resizes a buffer's blob and zeroes what lies past the old end: 8 to 32 clears 24 bytes.
 */
#include "buffers/buffer.h"

#include <cstring>

namespace vyr {

void Buffer::Resize(std::uint64_t size) {
    const std::uint64_t old = mBlob.size();
    mBlob.Resize(size);
    if (size > old) {
        std::memset(mBlob.data() + old, 0, size - old);
    }
}

}  // namespace vyr
