/*
 * Checks that compressed bodies are complete gzip members by unpacking them with zlib and with the
 * gzip command. The tests share the one process-wide stream, so they also show that a compression
 * leaves nothing behind for the next.
 */
#include "common/gzip-stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "common/fs/fs-test-support.h"

namespace vyr {
namespace {

std::vector<std::uint8_t> Body(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The literal has 30 characters, so index 30 is its terminating zero: the pattern repeats
        // after 31 bytes and contains one zero byte.
        body[i] = static_cast<std::uint8_t>("{\"volume\": \"C:\", \"state\": 3}, "[i % 31]);
    }
    return body;
}

std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& gzip, std::size_t expected) {
    // The 16 spare bytes let output that is longer than expected show up in the comparison, and
    // keep the buffer non-empty when nothing is expected.
    std::vector<std::uint8_t> out(expected + 16);
    z_stream stream{};
    // 31 is 15 window bits plus 16, which makes zlib accept gzip framing and nothing else.
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    stream.next_in = const_cast<Bytef*>(gzip.data());
    stream.avail_in = static_cast<uInt>(gzip.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(GzipStreamTest, EqualInputsGiveEqualCompleteMembers) {
    const auto body = Body(2000);
    const auto first = GzipStream::Instance().Compress(body);
    const auto second = GzipStream::Instance().Compress(body);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(first->size(), 18u);
    EXPECT_EQ((*first)[0], 0x1f);  // gzip magic
    EXPECT_EQ((*first)[1], 0x8b);
    EXPECT_LT(first->size(), body.size());
    EXPECT_EQ(Inflate(*first, body.size()), body);
}

TEST(GzipStreamTest, OutputDecompressesWithGzipTool) {
    fs::testing::TempDirectory dir;
    const auto body = Body(5000);
    const auto packed = GzipStream::Instance().Compress(body);
    ASSERT_TRUE(packed.has_value());
    const auto archive = dir / "body.gz";
    fs::testing::WriteFile(archive, std::string(packed->begin(), packed->end()));
    const std::string command =
        "gzip -d -c '" + archive.string() + "' > '" + (dir / "body").string() + "'";
    // The tool verifies the trailer's checksum and length, so exit status 0 already proves the
    // framing.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string unpacked = fs::testing::ReadFile(dir / "body");
    EXPECT_EQ(unpacked, std::string(body.begin(), body.end()));
}

TEST(GzipStreamTest, EmptyInputIsAValidMember) {
    const auto packed = GzipStream::Instance().Compress({});
    ASSERT_TRUE(packed.has_value());
    EXPECT_TRUE(Inflate(*packed, 0).empty());
}

}  // namespace
}  // namespace vyr
