#pragma once
// MD5 message digest (RFC 1321), used for block digests. A context is used by one thread for one
// digest; Finish clears it, so a context can start a new digest afterwards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vyr {

class Md5 {
public:
    static constexpr std::size_t kDigestSize = 16;
    static constexpr std::size_t kBlockSize = 64;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    Md5() { Reset(); }

    // Starts a new digest.
    void Reset();

    // Adds `length` bytes; any length, in any number of calls.
    void Update(const void* data, std::uint32_t length);

    // Pads, writes the 16-byte digest to `out` and clears the whole context (then ready for a new
    // digest).
    void Finish(std::uint8_t* out);

    // Processes one 64-byte block into `state`.
    static void Transform(std::uint32_t (&state)[4], const std::uint8_t* block);

    // The digest of one buffer.
    static Digest Of(std::span<const std::uint8_t> data);

private:
    std::uint32_t mState[4];
    std::uint32_t mCount[2];  // bit count modulo 2^64, low word first
    std::uint8_t mBuffer[kBlockSize];
};

static_assert(sizeof(Md5) == 88);

}  // namespace vyr
