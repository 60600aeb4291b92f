/*
 * Feeds each file of the corpus directory to ProbeStateFile and compares the count it returns with
 * a table, for the file names the table knows.
 */
#include "guest/disk/state-file-probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vyr::guest {
namespace {

std::filesystem::path Corpus() {
    const char* root = std::getenv("VYR_SOURCE_DIR");
    // The fallback uses the source path the compiler was given, so a relative one resolves only
    // from a matching working directory.
    return root != nullptr ? std::filesystem::path(root) / "guest/disk/state-file-corpus"
                           : std::filesystem::path(__FILE__).parent_path() / "state-file-corpus";
}

// Every input of the corpus reads without a crash; the committed seeds read as the states they
// hold, and the malformed ones as none.
TEST(StateFileProbe, ReplaysTheFuzzCorpus) {
    // The numbers count volume states over all replications of a file, which is how
    // two-replications.cbor comes to 3.
    const std::map<std::string, std::size_t> seeds = {
        {"one-replication.cbor", 1}, {"two-replications.cbor", 3}, {"full-history.cbor", 1},
        {"empty-map.cbor", 0},       {"trailing-byte.cbor", 0},    {"array.cbor", 0},
        {"truncated.cbor", 0},       {"tagged.cbor", 0},           {"deep.cbor", 0},
        {"huge-count.cbor", 0},      {"missing-flag.cbor", 0},     {"broken-sequence.cbor", 0},
    };
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Corpus())) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        const std::size_t states = ProbeStateFile(bytes.data(), bytes.size());
        const auto seed = seeds.find(entry.path().filename().string());
        // Inputs outside the table are still probed, but their count is not checked.
        if (seed != seeds.end()) {
            EXPECT_EQ(states, seed->second) << entry.path();
            ++seen;
        }
    }
    // Without this a seed file that is absent from the directory would go unnoticed.
    EXPECT_EQ(seen, seeds.size());
}

}  // namespace
}  // namespace vyr::guest
