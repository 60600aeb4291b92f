// Replays the fuzz target's checked-in corpus through the same harness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "filter-api/record-check-harness.h"

namespace vyr::filter_api {
namespace {

// An empty corpus file passes, because the harness returns before it reads anything. The source
// root must be checked with ASSERT, since building a path from a null pointer is undefined.
TEST(RecordCorpus, EveryInputKeepsTheChecksPromises) {
    const char* root = std::getenv("VYR_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "VYR_SOURCE_DIR names the source tree";
    const std::filesystem::path dir = std::filesystem::path(root) / "filter-api" / "fuzz-corpus";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        EXPECT_TRUE(ExerciseRecordChecks(bytes.data(), bytes.size())) << entry.path();
        ++files;
    }
    // Without this floor an empty corpus directory would pass with no input replayed. Removing
    // corpus files below 16 fails here.
    EXPECT_GE(files, 16u);
}

}  // namespace
}  // namespace vyr::filter_api
