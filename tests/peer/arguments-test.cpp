#include "tests/peer/arguments.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp-dir-test-util.h"

namespace vyr::peer {
namespace {

TEST(ArgumentsTest, RangesReadWholeAndInsideTheImage) {
    using Ranges = std::vector<ImageRange>;
    EXPECT_EQ(ParseRanges("1M:64K,0x100:512", 8 << 20), (Ranges{{1 << 20, 64 << 10}, {256, 512}}));
    EXPECT_EQ(ParseRanges("0:8M", 8 << 20), (Ranges{{0, 8 << 20}}));
    for (const char* bad : {"", "1M", "1M:", ":1M", "1M:0", "8M:1", "7M:2M", "1M:1M,", ",1M:1M",
                            "1M:1M;2M:1M", "-1:5", "1M:1M,2M"}) {
        EXPECT_EQ(ParseRanges(bad, 8 << 20), std::nullopt) << "'" << bad << "'";
    }
}

TEST(ArgumentsTest, NumbersReadWholeAndWithinTheirRange) {
    struct Case {
        std::string text;
        std::uint64_t most;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"0", 10, 0},
        {"65535", 65535, 65535},
        {"0x0D00", 0xFFFF, 0x0D00},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"65536", 65535, std::nullopt},  // a port beyond 16 bits is not cut to another port
        {"0x10000", 0xFFFF, std::nullopt},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},  // not read as the largest number
        {"+5", UINT64_MAX, std::nullopt},
        {" 5", UINT64_MAX, std::nullopt},
        {"5 ", UINT64_MAX, std::nullopt},
        {"12x", UINT64_MAX, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"0x", UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNumber(c.text, c.most), c.expected) << "'" << c.text << "'";
    }
}

TEST(ArgumentsTest, SizesTakeAUnitAndNeverWrap) {
    constexpr std::uint64_t kMost = INT64_MAX;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"4096", 4096},
        {"64M", 64ull << 20},
        {"3K", 3ull << 10},
        {"2G", 2ull << 30},
        {"0x10M", 16ull << 20},
        {"8589934591G", 8589934591ull << 30},  // the most whole GiB below 2^63
        {"8589934592G", std::nullopt},         // 2^63 bytes: beyond the most a file can hold
        {"17179869184G", std::nullopt},        // 2^64 bytes would wrap to 0
        {"-1", std::nullopt},
        {"M", std::nullopt},
        {"64T", std::nullopt},
        {"64m", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseSize(c.text, kMost), c.expected) << "'" << c.text << "'";
    }
}

// The replica node's program refuses a number it cannot hold with its usage text (exit code 2)
// before it creates anything, instead of serving with a cut or wrapped value.
TEST(ArgumentsTest, TheReplicaProgramRefusesNumbersItCannotHold) {
    platform::TempDir dir;
    const std::string image = (dir.Path() / "image").string();
    const std::string state = (dir.Path() / "state").string();
    const auto run = [&](const std::string& options) {
        const std::string command = std::string("'") + VYR_TEST_PEER_PROGRAM + "' --replica '" +
                                    image + "' --state '" + state + "' " + options +
                                    " </dev/null >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const char* options : {"--port 70000", "--size 17179869184G", "--size -1", "--after -1",
                                "--versions 0x10D00", "--stale-packet 1x"}) {
        EXPECT_EQ(run(options), 2) << options;
        EXPECT_FALSE(std::filesystem::exists(image)) << options;
    }
    // The same program with sound numbers serves and ends when its input closes.
    EXPECT_EQ(run("--port 0 --size 1M --after 5 --versions 0x0C00,0x0D00"), 0);
    EXPECT_EQ(std::filesystem::file_size(image), 1u << 20);
}

// --help shows both modes with their options and every scenario of the replica node.
TEST(ArgumentsTest, HelpShowsTheReplicaNodeItsOptionsAndScenarios) {
    for (const char* flag : {"--help", "-h", "--replica x --help"}) {
        const std::string command = std::string("'") + VYR_TEST_PEER_PROGRAM + "' " + flag;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            text.append(chunk, n);
        }
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << flag;
        EXPECT_EQ(WEXITSTATUS(status), 0) << flag;
        for (const char* word :
             {"--replica", "--state", "--size", "--port", "--scenario", "--after", "--stale-packet",
              "--beyond", "--start-sending", "--gate", "--versions", "--cert", "--key",
              "     normal", "     drop", "     stale", "     v12", "     nodie", "     wipe",
              "     oversize", "     beyond"}) {
            EXPECT_NE(text.find(word), std::string::npos) << flag << ": " << word;
        }
    }
}

}  // namespace
}  // namespace vyr::peer
