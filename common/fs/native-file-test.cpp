/*
 * Exercises the reader, the writer and the native calls below them against real files in temporary
 * directories. Where a test needs starting content, a helper writes it; the test then compares
 * positions, sizes, error codes and the bytes left on disk. Sharing is tested by opening one file
 * several times within the process, and Windows path translation by pointing VYR_ROOT at a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/exception.h"
#include "common/fs/fs-test-support.h"
#include "common/fs/native-file-reader.h"
#include "common/fs/native-file-writer.h"
#include "common/fs/native-file.h"
#include "common/memory/nocpplib/crt-allocator.h"

namespace vyr {
namespace {

using fs::testing::ReadFile;
using fs::testing::TempDirectory;
using fs::testing::WriteFile;

std::string Quoted(const boost::filesystem::path& path) {
    return '"' + path.string() + '"';
}

TEST(NativeFileReaderTest, MissingFileIsNotFound) {
    TempDirectory dir;
    const auto path = dir / "missing";
    try {
        NativeFileReader reader(path);
        FAIL() << "opened a missing file";
    } catch (const SystemException& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
        // rfind with position 0 can match only at the start, so this is a prefix test and
        // tolerates whatever the exception adds after the path.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open file: " + Quoted(path), 0), 0u)
            << e.what();
    }
}

TEST(NativeFileReaderTest, ReadsAtPositionAndRefusesReadsPastTheEnd) {
    TempDirectory dir;
    const auto path = dir / "four";
    WriteFile(path, "abcd");
    NativeFileReader reader(path);
    EXPECT_EQ(reader.size(), 4u);

    char buffer[10] = {};
    try {
        // The file has 4 bytes, so the native read meets the end before the count is reached; the
        // message reports the size asked for, not the bytes delivered.
        reader.read(buffer, 10);
        FAIL() << "read past the end";
    } catch (const SystemException& e) {
        EXPECT_EQ(e.code().value(), nocpplib::kEndOfFile);
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Failed to read file: " + Quoted(path) + ". Offset: 0. Size: 10", 0),
                  0u)
            << e.what();
    }
    // A failed read must not move the position.
    EXPECT_EQ(reader.pos(), 0u);

    reader.setPos(1);
    reader.read(buffer, 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");
    EXPECT_EQ(reader.pos(), 3u);
    reader.skip(1);
    EXPECT_EQ(reader.pos(), 4u);
    EXPECT_THROW(reader.eof(), RuntimeException);
}

TEST(NativeFileReaderTest, DirectoryIsNotAFile) {
    TempDirectory dir;
    // The system lets a directory be opened for reading, so this covers the separate directory
    // check in NativeFileOpen.
    EXPECT_THROW(NativeFileReader reader(dir.path()), SystemException);
}

TEST(NativeFileWriterTest, OpensForAppendingWithoutTruncation) {
    TempDirectory dir;
    const auto path = dir / "hundred";
    WriteFile(path, std::string(100, 'x'));
    NativeFileWriter writer(path, false);
    EXPECT_EQ(writer.pos(), 100u);
    EXPECT_EQ(writer.size(), 100u);
    EXPECT_EQ(writer.fileSize(), 100u);

    writer.setPos(50);
    EXPECT_EQ(writer.pos(), 50u);
    try {
        // 101 is one past the size; 100 itself would be accepted, since that is where appending
        // starts.
        writer.setPos(101);
        FAIL() << "position past the end accepted";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Attempted to set write position beyond current file size for " + Quoted(path) +
                      ". Offset: 101. Size: 100");
    }
    EXPECT_EQ(writer.pos(), 50u);

    // From position 50, 60 bytes replace the second half and extend the file by 10, giving 110.
    const std::string tail(60, 'y');
    writer.write(tail.data(), tail.size());
    EXPECT_EQ(writer.pos(), 110u);
    EXPECT_EQ(writer.size(), 110u);
    writer.flush();
    EXPECT_EQ(ReadFile(path), std::string(50, 'x') + std::string(60, 'y'));
}

TEST(NativeFileWriterTest, TruncateClampsPosition) {
    TempDirectory dir;
    const auto path = dir / "file";
    WriteFile(path, std::string(100, 'x'));
    NativeFileWriter writer(path, false);
    writer.setPos(50);
    writer.truncate(10);
    EXPECT_EQ(writer.size(), 10u);
    EXPECT_EQ(writer.pos(), 10u);
    EXPECT_EQ(boost::filesystem::file_size(path), 10u);
    // Growing fills bytes 10 to 19 with zeros and leaves the position at min(10, 20) = 10.
    writer.truncate(20);
    EXPECT_EQ(writer.pos(), 10u);
    EXPECT_EQ(ReadFile(path), std::string(10, 'x') + std::string(10, '\0'));
}

TEST(NativeFileWriterTest, TruncatingOpenEmptiesAndCreates) {
    TempDirectory dir;
    const auto existing = dir / "existing";
    WriteFile(existing, "old content");
    NativeFileWriter writer(existing, true);
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_EQ(writer.pos(), 0u);
    EXPECT_EQ(boost::filesystem::file_size(existing), 0u);

    const auto created = dir / "created";
    NativeFileWriter fresh(created, false);
    EXPECT_TRUE(boost::filesystem::exists(created));
    EXPECT_EQ(fresh.size(), 0u);
}

// Other openers may read a file being read, but nobody may open a file being written.
TEST(NativeFileWriterTest, WriterExcludesOtherOpeners) {
    TempDirectory dir;
    const auto path = dir / "shared";
    WriteFile(path, "data");
    {
        // Two shared locks coexist, but a writer needs an exclusive one. The block ends both
        // readers so that the next writer can open the file.
        NativeFileReader first(path);
        NativeFileReader second(path);
        EXPECT_THROW(NativeFileWriter writer(path, false), SystemException);
    }
    NativeFileWriter writer(path, false);
    try {
        NativeFileReader reader(path);
        FAIL() << "opened a file that is being written";
    } catch (const SystemException& e) {
        // The code holds EBUSY in the system category, which compares equal to this portable
        // condition.
        EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
    }
}

// An emptying open is refused like any other writer while the file is held, and leaves the content alone.
TEST(NativeFileTest, EmptyingOpenChecksTheShareModeFirst) {
    using namespace nocpplib;
    struct Case {
        const char* label;
        NativeFileCreation creation;
        bool held;
        int expectedRc;
        std::string expectedContent;
    };
    const Case cases[] = {
        {"create always, held by a writer", kCreateAlways, true, EBUSY, "precious"},
        {"truncate existing, held by a writer", kTruncateExisting, true, EBUSY, "precious"},
        {"create always, free", kCreateAlways, false, kOk, ""},
        {"truncate existing, free", kTruncateExisting, false, kOk, ""},
    };
    for (const Case& c : cases) {
        TempDirectory dir;
        const auto path = dir / "held";
        WriteFile(path, "precious");
        std::optional<NativeFileWriter> holder;
        if (c.held) {
            holder.emplace(path, false);
        }
        NativeFile* file = nullptr;
        // Called directly because NativeFileWriter opens with kOpenAlways and doesn't reach these
        // creation modes. On failure the slot stays null, which NativeFileClose ignores.
        const int rc = NativeFileOpen(&file, GetCrtAllocator(), path.c_str(), {c.creation, kAccessWrite, 0});
        EXPECT_EQ(rc, c.expectedRc) << c.label;
        NativeFileClose(file);
        holder.reset();
        EXPECT_EQ(ReadFile(path), c.expectedContent) << c.label;
    }
}

TEST(NativeFileTest, WindowsPathsOpenUnderTheRoot) {
    TempDirectory root;
    ASSERT_EQ(::setenv("VYR_ROOT", root.path().c_str(), 1), 0);
    // Opening creates a file but no directories, and the drive letter becomes a directory under
    // the root.
    boost::filesystem::create_directories(root / "C/data");
    {
        // The scope closes the writer, whose exclusive lock would otherwise make the reader below
        // fail.
        NativeFileWriter writer("C:\\data\\x.bin", true);
        writer.write("12345", 5);
        EXPECT_EQ(writer.path(), boost::filesystem::path("C:\\data\\x.bin"));
    }
    EXPECT_EQ(ReadFile(root / "C/data/x.bin"), "12345");
    NativeFileReader reader("C:\\data\\x.bin");
    EXPECT_EQ(reader.size(), 5u);
    // A path with a ".." component has no place under the root, so translation fails and the
    // constructor throws.
    EXPECT_THROW(NativeFileReader("C:\\..\\escape"), SystemException);
    ::unsetenv("VYR_ROOT");
}

}  // namespace
}  // namespace vyr
