/*
 * Checks a buffer in pieces of shrinking size: a byte-wise head up to alignment, then 64, 32 and
 * 16 byte vector steps, then a byte-wise tail. The pointer and the remaining count advance
 * together, and the first non-zero piece ends the walk.
 */
#include "win-filter/memory/is-zero-buffer.h"

#include <emmintrin.h>

#include <cstdint>

namespace vyr::win_filter {
namespace {

// Byte test for short pieces (fewer than 32 bytes).
bool ShortIsZero(const uint8_t* p, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) {
        any |= p[i];
    }
    return any == 0;
}

bool VectorIsZero(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

bool IsZeroBuffer(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t n = length;
    if (n < 32) {
        return ShortIsZero(p, n);
    }
    // The 32-byte minimum above lets the head, at most 15 bytes, fit with room to spare. An
    // address ending in 3 gets a head of 13; the aligned loads below depend on this step.
    const size_t misalignment = reinterpret_cast<uintptr_t>(p) & 15;
    if (misalignment != 0) {
        const size_t head = 16 - misalignment;
        if (!ShortIsZero(p, head)) {
            return false;
        }
        p += head;
        n -= head;
    }
    while (n >= 64) {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_load_si128(v), _mm_load_si128(v + 1)),
                                         _mm_or_si128(_mm_load_si128(v + 2), _mm_load_si128(v + 3)));
        if (!VectorIsZero(any)) {
            return false;
        }
        p += 64;
        n -= 64;
    }
    if (n >= 32) {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        if (!VectorIsZero(_mm_or_si128(_mm_load_si128(v), _mm_load_si128(v + 1)))) {
            return false;
        }
        p += 32;
        n -= 32;
    }
    if (n >= 16) {
        if (!VectorIsZero(_mm_load_si128(reinterpret_cast<const __m128i*>(p)))) {
            return false;
        }
        p += 16;
        n -= 16;
    }
    // An aligned length of 100 is taken as 64, 32 and these last 4.
    return ShortIsZero(p, n);
}

}  // namespace vyr::win_filter
