#include "contracts/request-probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::size_t Probe(const std::string& text) {
    return vyr::contracts::ProbeRequestRecords(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size());
}

TEST(RequestProbe, CountsTheRecordsADocumentReadsAs) {
    // Not JSON at all.
    EXPECT_EQ(Probe(""), 0u);
    EXPECT_EQ(Probe("{\"timeout\": "), 0u);
    // Only the ten records without a required member accept an empty object.
    EXPECT_EQ(Probe("{}"), 10u);
    // A bad timeout fails all fourteen.
    EXPECT_EQ(Probe(R"({"timeout": "x"})"), 0u);
    // A restore-point request is also a valid request of every record without required members.
    EXPECT_EQ(Probe(R"({"pointId": "p", "pointType": "TECHNICAL"})"), 11u);
}

TEST(RequestProbe, ReplaysTheFuzzCorpus) {
    const char* root = std::getenv("VYR_SOURCE_DIR");
    const std::filesystem::path corpus =
        root != nullptr ? std::filesystem::path(root) / "contracts/request-corpus"
                        : std::filesystem::path(__FILE__).parent_path() / "request-corpus";
    std::size_t files = 0;
    std::size_t someRead = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const std::size_t read = Probe(bytes);
        EXPECT_LE(read, 14u) << entry.path();
        someRead += read > 10 ? 1 : 0;
        ++files;
    }
    EXPECT_GE(files, 10u);
    EXPECT_GE(someRead, 3u)
        << "the corpus holds documents that records with required members accept";
}

}  // namespace
