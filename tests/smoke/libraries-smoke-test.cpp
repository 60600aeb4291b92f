// Each library the system links answers one trivial call, so a broken package or link line shows here first.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <mimalloc.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

TEST(LibrariesSmoke, MimallocAllocates) {
    void* p = mi_malloc(100);
    ASSERT_NE(p, nullptr);
    // The allocator may round a request up, so the usable size is checked as a lower bound.
    EXPECT_GE(mi_usable_size(p), 100u);
    mi_free(p);
}

TEST(LibrariesSmoke, AsioRunsPostedHandler) {
    boost::asio::io_context context;
    int ran = 0;
    boost::asio::post(context, [&] { ++ran; });
    // post only queues the handler, so it runs inside run(), which returns the number of handlers
    // it ran and ends once no work is left.
    EXPECT_EQ(context.run(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(LibrariesSmoke, OpenSslDigestAndTlsContext) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(len, 32u);
    // The first and last bytes of the well-known SHA-256 digest of "abc" stand for the whole.
    EXPECT_EQ(md[0], 0xba);
    EXPECT_EQ(md[31], 0xad);
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

TEST(LibrariesSmoke, ZstdRoundTrip) {
    std::string input(10000, 'v');
    // The bound is the worst-case compressed size, so compression cannot fail for lack of room.
    std::vector<char> packed(ZSTD_compressBound(input.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), input.data(), input.size(), 3);
    ASSERT_FALSE(ZSTD_isError(n));
    EXPECT_LT(n, input.size());
    std::string output(input.size(), '\0');
    // Only the n bytes written are passed, since the unused tail of packed is not part of the
    // frame. An error comes back as a size_t code that differs from the input size, so the next
    // assertion catches it too.
    size_t m = ZSTD_decompress(output.data(), output.size(), packed.data(), n);
    ASSERT_EQ(m, input.size());
    EXPECT_EQ(output, input);
}

TEST(LibrariesSmoke, ZlibCrc32) {
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits; the length leaves out
    // the terminating zero.
    auto crc = crc32(0L, reinterpret_cast<const Bytef*>("123456789"), 9);
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(LibrariesSmoke, LibarchiveWritesTarWithZstd) {
    std::vector<char> out(64 * 1024);
    size_t used = 0;
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "m.cbor");
    // The size goes into the header ahead of the data, so it must match the four bytes written
    // below.
    archive_entry_set_size(e, 4);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, "abcd", 4), 4);
    archive_entry_free(e);
    // Closing flushes the compressor and the end of the archive into out; used and the leading
    // bytes are read only after it.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    ASSERT_GT(used, 4u);
    // zstd frame magic
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x28);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xB5);
}

TEST(LibrariesSmoke, JsonAndCbor) {
    // object() is spelled out because a bare {} here would make args null instead of an empty
    // object.
    nlohmann::json j = {{"method", "getVersion"}, {"args", nlohmann::json::object()}};
    auto cbor = nlohmann::json::to_cbor(j);
    EXPECT_EQ(nlohmann::json::from_cbor(cbor), j);
}

}  // namespace
