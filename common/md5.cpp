/*
 * Computes MD5 as a stream: Update counts the bits and passes each full 64-byte block to
 * Transform, which folds it into the four state words, while a partial block waits in mBuffer. The
 * bit count also gives the buffer's fill level, so no separate index is kept. Finish pads through
 * Update itself, writes out the state and resets the context. Of runs the whole sequence for one
 * buffer.
 */
#include "common/md5.h"

#include <algorithm>
#include <cstring>

namespace vyr {
namespace {

// Additive constants: the integer part of 2^32 * |sin(i + 1)|.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, as a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
constexpr std::uint32_t RotateLeft(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Built byte by byte, so neither the alignment of p nor the host's byte order matters: bytes 01 02
// 03 04 give 0x04030201.
std::uint32_t LoadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

void Md5::Reset() {
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mCount[0] = mCount[1] = 0;
    std::memset(mBuffer, 0, sizeof(mBuffer));
}

void Md5::Transform(std::uint32_t (&state)[4], const std::uint8_t* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = LoadLe32(block + 4 * i);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // One step: mix in word g with constant i, rotate by s, and shift the four registers along.
    const auto step = [&](std::uint32_t f, unsigned i, unsigned g, unsigned s) {
        const std::uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], s);
        a = d;
        d = c;
        c = b;
        b = next;
    };
    for (unsigned i = 0; i < 16; ++i) {
        step((b & c) | (~b & d), i, i, kShift[0][i % 4]);
    }
    // The later rounds take the 16 words in other orders; this one starts with 1, 6, 11, 0.
    for (unsigned i = 16; i < 32; ++i) {
        step((d & b) | (~d & c), i, (5 * i + 1) % 16, kShift[1][i % 4]);
    }
    for (unsigned i = 32; i < 48; ++i) {
        step(b ^ c ^ d, i, (3 * i + 5) % 16, kShift[2][i % 4]);
    }
    for (unsigned i = 48; i < 64; ++i) {
        step(c ^ (b | ~d), i, (7 * i) % 16, kShift[3][i % 4]);
    }
    // Adding to the old state, not replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5::Update(const void* data, std::uint32_t length) {
    const auto* input = static_cast<const std::uint8_t*>(data);
    std::size_t used = (mCount[0] >> 3) & 0x3f;

    const std::uint32_t bits = length << 3;
    mCount[0] += bits;
    // A sum smaller than what was added means the low word wrapped, so one is carried.
    if (mCount[0] < bits) {
        ++mCount[1];
    }
    // These are the three bits that length << 3 loses: a length of 2^30 adds 0 to the low word and
    // 2 here.
    mCount[1] += length >> 29;

    std::size_t offset = 0;
    if (used != 0) {
        const std::size_t take = std::min<std::size_t>(kBlockSize - used, length);
        std::memcpy(mBuffer + used, input, take);
        offset = take;
        used += take;
        if (used < kBlockSize) {
            return;
        }
        Transform(mState, mBuffer);
    }
    for (; offset + kBlockSize <= length; offset += kBlockSize) {
        Transform(mState, input + offset);
    }
    // The buffer is free at this point: it was empty on entry or its block has just been
    // transformed.
    if (offset < length) {
        std::memcpy(mBuffer, input + offset, length - offset);
    }
}

void Md5::Finish(std::uint8_t* out) {
    // Saved before padding, because Update counts the padding bytes as well.
    std::uint8_t bit_count[8];
    StoreLe32(bit_count, mCount[0]);
    StoreLe32(bit_count + 4, mCount[1]);

    // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the bit count.
    static constexpr std::uint8_t kPadding[kBlockSize] = {0x80};
    const std::uint32_t used = (mCount[0] >> 3) & 0x3f;
    // After "abc", used is 3 and pad is 53: 3 + 53 + 8 = 64. With used at 60 the count no longer
    // fits, so pad is 60 and the data ends at 128. pad stays within 1 to 64, the size of kPadding.
    const std::uint32_t pad = used < 56 ? 56 - used : 120 - used;
    Update(kPadding, pad);
    // These 8 bytes complete a block, so the last Transform has run before the state is written
    // out.
    Update(bit_count, 8);

    for (int i = 0; i < 4; ++i) {
        StoreLe32(out + 4 * i, mState[i]);
    }
    // Clear the context so that no digest input lingers in it.
    std::memset(mState, 0, sizeof(mState));
    std::memset(mCount, 0, sizeof(mCount));
    std::memset(mBuffer, 0, sizeof(mBuffer));
    // All zeros is not a valid starting state; this puts the initial values back.
    Reset();
}

Md5::Digest Md5::Of(std::span<const std::uint8_t> data) {
    Md5 md5;
    // Update takes 32-bit lengths; feed larger buffers in chunks.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    // An empty span skips the loop, and Finish alone gives the digest of no bytes.
    for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
        md5.Update(data.data() + offset,
                   static_cast<std::uint32_t>(std::min(kChunk, data.size() - offset)));
    }
    Digest digest;
    md5.Finish(digest.data());
    return digest;
}

}  // namespace vyr
