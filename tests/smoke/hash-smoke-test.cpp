// Checks that the hashing libraries we build or link produce the published digests and agree with the
// command-line tools on the same bytes.
#include <blake3.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes the high half of each byte first, so 0xaf becomes "af" and 0x05 keeps its leading zero as
// "05". The result has exactly two lowercase digits per byte, which lets it be compared as text
// with the tools' output.
std::string ToHex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

std::string Blake3Hex(const void* data, size_t size) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, size);
    std::array<uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return ToHex(out.data(), out.size());
}

// Returns the command's standard output with newlines kept. A failed popen gives an empty string,
// and the exit status is dropped, so callers must check the text before they parse it.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    // fgets stops at a newline or at 511 characters; appending the pieces rejoins a longer line.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        // mkstemp overwrites the six X characters in place, so the name must be a writable array,
        // not a pointer to a literal.
        char name[] = "/tmp/vyr-smoke-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a tool opens it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The standard fixes the mt19937 sequence, so a size and seed give the same bytes on each run and
// a failure can be reproduced.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

TEST(Blake3Smoke, PublishedDigests) {
    EXPECT_EQ(Blake3Hex("", 0), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(Blake3Hex("abc", 3), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3Smoke, AgreesWithB3sumOnRandomInputs) {
    // Sizes straddle the chunk (1 KiB) and SIMD batch boundaries so every dispatch path is exercised.
    for (size_t size : {size_t{1}, size_t{1023}, size_t{1025}, size_t{64} * 1024 + 3, size_t{8} << 20}) {
        auto bytes = RandomBytes(size, static_cast<uint32_t>(size));
        TempFile file(bytes);
        std::string line = RunCommand("b3sum --no-names " + file.Path());
        ASSERT_GE(line.size(), 64u) << "b3sum gave no output for size " << size;
        // The 32-byte digest takes 64 hex digits; the cut drops the newline that follows them.
        EXPECT_EQ(Blake3Hex(bytes.data(), bytes.size()), line.substr(0, 64)) << "size " << size;
    }
}

TEST(Xxh3Smoke, PublishedAndToolDigests) {
    EXPECT_EQ(XXH3_64bits("", 0), 0x2d06800538d394c2ULL);
    EXPECT_EQ(XXH3_64bits("abc", 3), 0x78af5f94892f3950ULL);
    // XXH3 picks its algorithm by length: 17 is the first size past its short-input path and 240
    // the last before its long-input path.
    for (size_t size : {size_t{17}, size_t{240}, size_t{4096}, size_t{1} << 20}) {
        auto bytes = RandomBytes(size, static_cast<uint32_t>(size) + 7);
        TempFile file(bytes);
        std::string line = RunCommand("xxhsum -H3 " + file.Path());
        // The digest follows the last "= "; searching from the end skips the file name printed
        // before it. The 16 digits taken there hold the 64-bit value.
        auto pos = line.rfind("= ");
        ASSERT_NE(pos, std::string::npos) << "unexpected xxhsum output: " << line;
        uint64_t expected = std::strtoull(line.substr(pos + 2, 16).c_str(), nullptr, 16);
        EXPECT_EQ(XXH3_64bits(bytes.data(), bytes.size()), expected) << "size " << size;
    }
}

}  // namespace
