/*
 * Checks the digest against known answers, against itself when the input arrives in pieces, and
 * for reuse of one context. The first test covers the one-shot Of, which the chunk test then takes
 * as its reference. Small helpers convert between the tests' strings and the byte types of Md5.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vyr {
namespace {

std::string Hex(const Md5::Digest& digest) {
    std::string text;
    // Two hex digits and the terminating null; the format keeps a leading zero, so 0x0c prints as
    // "0c".
    char byte[3];
    for (const std::uint8_t b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Md5Case {
    std::string input;
    const char* digest;
};

// The test suite published with the algorithm.
const Md5Case kPublishedCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, PublishedDigests) {
    for (const Md5Case& c : kPublishedCases) {
        EXPECT_EQ(Hex(Md5::Of(Bytes(c.input))), c.digest) << '"' << c.input << '"';
    }
}

// Feeding the same bytes in chunks of every size around the block and padding boundaries gives the
// one-shot digest.
TEST(Md5Test, ChunkedUpdatesMatchOneShot) {
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // As 7 is odd, the byte values repeat only after 256 bytes, so bytes misplaced within a
        // block would show up in the digest.
        input.push_back(static_cast<char>(i * 7 + 3));
    }
    // 55 bytes leave room in one block for the 0x80 byte and the 8-byte count (55 + 1 + 8 = 64);
    // 56 need a second block. 119 and 120 repeat this one block later.
    for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        const std::string part = input.substr(0, length);
        const Md5::Digest expected = Md5::Of(Bytes(part));
        for (const std::uint32_t chunk : {1u, 3u, 63u, 64u, 65u}) {
            Md5 md5;
            for (std::size_t offset = 0; offset < part.size(); offset += chunk) {
                const auto count =
                    static_cast<std::uint32_t>(std::min<std::size_t>(chunk, part.size() - offset));
                md5.Update(part.data() + offset, count);
            }
            Md5::Digest digest;
            md5.Finish(digest.data());
            EXPECT_EQ(digest, expected) << "length " << length << ", chunk " << chunk;
        }
    }
}

TEST(Md5Test, FinishLeavesAFreshContext) {
    Md5 md5;
    md5.Update("abc", 3);
    Md5::Digest first;
    md5.Finish(first.data());
    // No Reset in between: state or count left over from the first digest would make the second
    // differ.
    md5.Update("abc", 3);
    Md5::Digest second;
    md5.Finish(second.data());
    EXPECT_EQ(Hex(first), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace vyr
