// Replays the fuzz target's checked-in corpus through the same harness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "transport/message-fuzz-harness.h"

namespace vyr {
namespace {

TEST(MessageCorpusTest, EveryInputKeepsTheChecksPromises) {
    const char* root = std::getenv("VYR_SOURCE_DIR");
    // An ASSERT ends the test here, before a null pointer could reach the path constructor.
    ASSERT_NE(root, nullptr) << "VYR_SOURCE_DIR names the source tree";
    const std::filesystem::path dir = std::filesystem::path(root) / "transport" / "fuzz-corpus";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // EXPECT lets the loop go on after a failure, so one run reports each failing input by its
        // path.
        EXPECT_TRUE(ExerciseMessageValidators(bytes.data(), bytes.size())) << entry.path();
        ++files;
    }
    // Without this floor, an empty corpus directory would let the test pass having checked
    // nothing.
    EXPECT_GE(files, 12u);
}

}  // namespace
}  // namespace vyr
