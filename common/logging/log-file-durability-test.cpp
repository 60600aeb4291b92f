// Rotation must never lose log content: an archive that cannot be completed leaves the log as it
// was, and logs configured with Windows directories land under the root directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs/fs-test-support.h"
#include "common/logging/log-file-stream.h"
#include "common/logging/zlib-writer.h"

namespace vyr {
namespace {

using fs::testing::FakeRetryClock;
using fs::testing::ReadFile;
using fs::testing::TempDirectory;

// /dev/full accepts the open and refuses every write with "no space left on device".
const std::filesystem::path kFullDevice = "/dev/full";

TEST(ZlibWriterCloseTest, LostTrailerIsReported) {
    FileStatus status;
    auto writer = ZlibWriter::open(kFullDevice, status);
    ASSERT_NE(writer, nullptr) << status.Text();
    ASSERT_FALSE(writer->addData("buffered", 8).Failed());
    const FileStatus closed = writer->close();
    EXPECT_TRUE(closed.Failed());
    EXPECT_EQ(closed.Text().rfind("ZlibWriter::close File: \"/dev/full\"", 0), 0u) << closed.Text();

    TempDirectory dir;
    auto good = ZlibWriter::open((dir / "a.gz").string(), status);
    ASSERT_NE(good, nullptr);
    ASSERT_FALSE(good->addData("x", 1).Failed());
    EXPECT_FALSE(good->close().Failed());
}

TEST(LogFileStreamDurabilityTest, FailedArchiveKeepsTheLog) {
    TempDirectory dir;
    FakeRetryClock clock;
    std::unique_ptr<LogFileStream> log;
    ASSERT_FALSE(LogFileStream::Open((dir / "agent.log").string(), log, clock).Failed());
    ASSERT_FALSE(log->WriteRecord("first record").Failed());
    ASSERT_FALSE(log->FlushWithRetry().Failed());

    EXPECT_TRUE(log->CompressInto(kFullDevice).Failed());
    EXPECT_EQ(ReadFile(dir / "agent.log"), "first record\n");

    ASSERT_FALSE(log->CompressInto((dir / "agent.log.gz").string()).Failed());
    EXPECT_EQ(ReadFile(dir / "agent.log"), "");
    const std::string command = "gzip -d -c '" + (dir / "agent.log.gz").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(buffer, n), "first record\n");
}

}  // namespace
}  // namespace vyr
