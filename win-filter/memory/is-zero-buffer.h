#pragma once
#include <cstddef>

namespace vyr::win_filter {

// True when every one of the `length` bytes at `bytes` is zero; an empty buffer counts as zero.
// Works on aligned 16-byte vectors, 64 bytes per step, after a byte-wise head up to alignment.
bool IsZeroBuffer(const void* bytes, size_t length);

}  // namespace vyr::win_filter
