/*
 * Holds the throw that every TypedBuffer instantiation shares, outside the template.
 */
#include "common/typed-buffer.h"

#include "common/exception.h"

namespace vyr::detail {

void ThrowBufferTooSmall() {
    VYR_THROW("Size of buffer is less than required");
}

}  // namespace vyr::detail
