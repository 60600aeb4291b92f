/*
 * Runs FsImpl against real files in a temporary directory and checks both the results and the
 * texts of its failures. Messages are compared by prefix, since they end in text from the system.
 * Failures are expected as SystemException, except that fileType and listDirectory let Boost's
 * filesystem_error through. Retries on a busy directory are tested with a fake clock and a
 * subclass that overrides the directory read, so the number of attempts can be checked exactly.
 * Windows-style paths are tested apart, under a root set in the environment.
 */
#include "common/fs/fs-impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "common/exception.h"
#include "common/fs/file-reader.h"
#include "common/fs/file-writer.h"
#include "common/fs/fs-test-support.h"
#include "common/fs/native-path.h"

namespace vyr::fs {
namespace {

namespace bfs = boost::filesystem;
using testing::FakeRetryClock;
using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

// Adds quotes without escaping, so it agrees with QuotePath only for paths free of '"' and '&'.
std::string Quoted(const bfs::path& path) {
    return '"' + path.string() + '"';
}

// The message of the SystemException that `call` throws, or "" when it throws none.
template <typename Call>
std::string FailureText(Call call) {
    // An exception of another type is not caught here and fails the test by itself.
    try {
        call();
    } catch (const SystemException& e) {
        return e.what();
    }
    return "";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class FsImplTest : public ::testing::Test {
protected:
    FsImpl fs;
    TempDirectory dir;
    // A name the file system refuses to look at.
    bfs::path unreadable = dir / std::string(300, 'n');
};

TEST_F(FsImplTest, ExistsAndSize) {
    WriteFile(dir / "file", "12345");
    EXPECT_TRUE(fs.exists(dir / "file"));
    EXPECT_TRUE(fs.exists(dir.path()));
    EXPECT_FALSE(fs.exists(dir / "missing"));
    EXPECT_EQ(fs.size(dir / "file"), 5u);

    // A 300-character name exceeds the 255-byte limit of common Linux file systems. The status
    // call then fails with something other than "not found", so exists throws instead of returning
    // false.
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.exists(unreadable); }),
                           "Failed to get file status: " + Quoted(unreadable)));
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.size(dir / "missing"); }),
                           "Failed to get file size: " + Quoted(dir / "missing")));
}

TEST_F(FsImplTest, RemoveTruncateCreate) {
    // Removing a file that is not there counts as success.
    fs.remove(dir / "missing");
    WriteFile(dir / "file", "0123456789");
    fs.truncate(dir / "file", 4);
    EXPECT_EQ(ReadFile(dir / "file"), "0123");
    fs.remove(dir / "file");
    EXPECT_FALSE(bfs::exists(dir / "file"));

    fs.createFile(dir / "created");
    EXPECT_EQ(bfs::file_size(dir / "created"), 0u);
    WriteFile(dir / "created", "content");
    fs.createFile(dir / "created");
    EXPECT_EQ(bfs::file_size(dir / "created"), 0u);
    fs.createFile(dir / "no/such/dir/file");  // silent

    EXPECT_EQ(FailureText([&] {
                  fs.truncate(dir / "missing", 7);
              }).rfind("Failed to truncate file: " + Quoted(dir / "missing") + " to size: 7", 0),
              0u);
    bfs::create_directories(dir / "full/child");
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.remove(dir / "full"); }),
                           "Failed to remove file: " + Quoted(dir / "full")));
}

TEST_F(FsImplTest, CopyAndRename) {
    WriteFile(dir / "a", "first");
    WriteFile(dir / "b", "second");
    const std::string refused = FailureText([&] { fs.copyFile(dir / "a", dir / "b", false); });
    EXPECT_TRUE(StartsWith(refused, "Failed to copy file. Original location: " + Quoted(dir / "a") +
                                        ". New location: " + Quoted(dir / "b")))
        << refused;
    // The refused copy must leave the target as it was.
    EXPECT_EQ(ReadFile(dir / "b"), "second");
    fs.copyFile(dir / "a", dir / "b", true);
    EXPECT_EQ(ReadFile(dir / "b"), "first");

    WriteFile(dir / "c", "third");
    fs.rename(dir / "c", dir / "b");
    EXPECT_EQ(ReadFile(dir / "b"), "third");
    EXPECT_FALSE(bfs::exists(dir / "c"));
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.rename(dir / "c", dir / "d"); }),
                           "Failed to rename file. Original name: " + Quoted(dir / "c") +
                               ". New name: " + Quoted(dir / "d")));
}

TEST_F(FsImplTest, Directories) {
    fs.createDirectory(dir / "one");
    fs.createDirectory(dir / "one");  // existing: no error
    fs.createDirectories(dir / "two/three/four");
    EXPECT_TRUE(bfs::is_directory(dir / "two/three/four"));
    // createDirectory makes one level only, and the parent `x` is missing.
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.createDirectory(dir / "x/y"); }),
                           "Failed to create directory: " + Quoted(dir / "x/y")));
    WriteFile(dir / "plain", "");
    // `plain` is a regular file, so no directory can be made beneath it.
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.createDirectories(dir / "plain/sub"); }),
                           "Failed to create directories: " + Quoted(dir / "plain/sub")));
}

TEST_F(FsImplTest, Symlinks) {
    WriteFile(dir / "target", "t");
    // The link comes first and its target second, the reverse of bfs::create_symlink as the
    // FileTypes test uses it.
    fs.createSymlink(dir / "link", dir / "target");
    EXPECT_TRUE(fs.isSymlink(dir / "link"));
    EXPECT_FALSE(fs.isSymlink(dir / "target"));
    EXPECT_EQ(fs.readSymlink(dir / "link"), dir / "target");
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.isSymlink(unreadable); }),
                           "Failed to get symlink:" + Quoted(unreadable)));
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.readSymlink(dir / "target"); }),
                           "Failed to read symlink: " + Quoted(dir / "target")));
    EXPECT_TRUE(StartsWith(FailureText([&] { fs.createSymlink(dir / "link", dir / "target"); }),
                           "Failed to create symlink: " + Quoted(dir / "link") +
                               ". Target: " + Quoted(dir / "target")));
}

TEST_F(FsImplTest, FileTypes) {
    WriteFile(dir / "file", "");
    bfs::create_directory(dir / "sub");
    bfs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        FileType type;
    } cases[] = {
        {"missing", kFileTypeNone},  {"file", kFileTypeRegular},
        {"sub", kFileTypeDirectory}, {"link", kFileTypeRegular},  // followed
        {"fifo", kFileTypeFifo},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.fileType(dir / c.name), c.type) << c.name;
    }
    // Unlike a missing path, which yields kFileTypeNone, a status that cannot be read throws, and
    // as Boost's own type instead of SystemException.
    EXPECT_THROW(fs.fileType(unreadable), bfs::filesystem_error);
}

TEST_F(FsImplTest, ListDirectoryFiltersByType) {
    WriteFile(dir / "a.log", "");
    WriteFile(dir / "b.txt", "");
    bfs::create_directory(dir / "c");
    auto files = fs.listDirectory(dir.path(), [](FileType type, const bfs::path& path) {
        return type == kFileTypeRegular && path.extension() == ".log";
    });
    EXPECT_EQ(files, std::vector<bfs::path>{dir / "a.log"});
    auto all = fs.listDirectory(dir.path(), [](FileType, const bfs::path&) { return true; });
    // Directory order is unspecified, so the list is sorted before comparing.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<bfs::path>{dir / "a.log", dir / "b.txt", dir / "c"}));
    EXPECT_THROW(fs.listDirectory(dir / "missing", [](FileType, const bfs::path&) { return true; }),
                 bfs::filesystem_error);
    // The directory has entries, so the empty filter is really called and std::function throws.
    EXPECT_THROW(fs.listDirectory(dir.path(), ListFilter{}), std::bad_function_call);
}

// Fails the directory reads with "busy" for as long as the fake clock says, and can slip in an
// entry that vanishes before its status is read.
class FlakyFs final : public FsImpl {
public:
    explicit FlakyFs(FakeRetryClock& clock) : mClock(clock) {}
    std::chrono::nanoseconds busyFor{0};
    bool addVanishing = false;
    int reads = 0;

protected:
    void ReadDirectory(const bfs::path& native,
                       std::deque<bfs::directory_entry>& entries) override {
        ++reads;
        // Busy while the clock's time since its epoch is below `busyFor`. With 3 s and waits of 50
        // ms, the reads at 0 to 2950 ms fail, which makes 60, and the one at 3000 ms succeeds.
        if (mClock.Now() - std::chrono::steady_clock::time_point{} < busyFor) {
            // An entry is left behind before the throw, like a read that breaks off halfway.
            entries.emplace_back(native / "partial");
            throw bfs::filesystem_error(
                "directory_iterator::operator++", native,
                boost::system::error_code(16, boost::system::system_category()));
        }
        FsImpl::ReadDirectory(native, entries);
        if (addVanishing) {
            // No such file exists, so asking for its status finds nothing; the listing must leave
            // it out instead of failing.
            entries.emplace_back(native / "vanished");
        }
    }

private:
    FakeRetryClock& mClock;
};

TEST_F(FsImplTest, BusyDirectoryIsListedOnceItClears) {
    FakeRetryClock clock;
    // Declared after `clock`, so it is destroyed before the clock it was given.
    ScopedRetryClock installed(clock);
    FlakyFs flaky(clock);
    WriteFile(dir / "one", "");
    WriteFile(dir / "two", "");
    flaky.busyFor = std::chrono::seconds(3);
    flaky.addVanishing = true;
    auto listed = flaky.listDirectory(dir.path(), [](FileType, const bfs::path&) { return true; });
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<bfs::path>{dir / "one", dir / "two"}));
    EXPECT_EQ(flaky.reads, 61);  // 60 busy reads 50 ms apart, then one that works

    // The same clock goes on from where the first listing left it, so it stands at 3 s or later;
    // an hour of busy time still outlasts the 10 s limit.
    FlakyFs stuck(clock);
    stuck.busyFor = std::chrono::hours(1);
    try {
        stuck.listDirectory(dir.path(), [](FileType, const bfs::path&) { return true; });
        FAIL() << "a directory busy for longer than 10 s was listed";
    } catch (const bfs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), 16);
    }
}

TEST_F(FsImplTest, ReadersAndWritersComeFromTheNativeLayer) {
    {
        // The inner block destroys the writer before the file is read back.
        auto writer = fs.openFileWriter(dir / "data", true);
        writer->write("abc", 3);
    }
    auto reader = fs.openFileReader(dir / "data");
    EXPECT_EQ(reader->size(), 3u);
}

TEST(FsWindowsPathTest, WindowsPathsAreTranslatedButShownAsGiven) {
    TempDirectory root;
    // The variable is process-wide, so it is unset again at the end to keep other tests from
    // seeing it.
    ASSERT_EQ(::setenv("VYR_ROOT", root.path().c_str(), 1), 0);
    FsImpl fs;
    fs.createDirectories("C:\\ProgramData\\Vyr\\Logs");
    // C:\ProgramData is found as C/ProgramData below the root; the path without a drive that
    // follows ends up in the same place.
    EXPECT_TRUE(bfs::is_directory(root / "C/ProgramData/Vyr/Logs"));
    EXPECT_TRUE(fs.exists("\\ProgramData\\Vyr\\Logs"));
    EXPECT_TRUE(StartsWith(FailureText([] { FsImpl().size("C:\\ProgramData\\none"); }),
                           "Failed to get file size: \"C:\\ProgramData\\none\""));
    // A path that climbs out with ".." is an error, not a plain false, and the message still shows
    // the Windows form.
    EXPECT_TRUE(StartsWith(FailureText([] { FsImpl().exists("C:\\..\\etc"); }),
                           "Failed to get file status: \"C:\\..\\etc\""));
    ::unsetenv("VYR_ROOT");
}

TEST(QuotePathTest, QuotesAndEscapes) {
    EXPECT_EQ(QuotePath("/a/b"), "\"/a/b\"");
    // '&' is the escape character: it goes before a quote and before another '&', so a"b&c becomes
    // "a&"b&&c".
    EXPECT_EQ(QuotePath("a\"b&c"), "\"a&\"b&&c\"");
    EXPECT_EQ(QuotePath(""), "\"\"");
}

}  // namespace
}  // namespace vyr::fs
