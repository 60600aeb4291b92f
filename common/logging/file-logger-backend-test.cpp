/*
 * Tests file logging from the lowest layer up: the gzip writer, error texts, the retry loop, the
 * log stream, archive names, and then the back end that rotates and archives. Files are read back
 * through zlib or plain streams and compared with what was written. Retry tests run on a fake
 * clock, so minutes of waiting cost nothing. Back-end tests hand over a memory back end as the
 * reserve, and its lines show whether a record or an error was diverted there.
 */
#include "common/logging/file-logger-backend.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/logging/log-attributes.h"
#include "common/logging/log-file-stream.h"
#include "common/logging/memory-logger-backend.h"
#include "common/logging/zlib-writer.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace file_logger_backend_test {
namespace {

namespace fs = std::filesystem;

// A retry clock whose sleeps only move its time on.
class FakeRetryClock final : public IRetryClock {
public:
    std::chrono::steady_clock::time_point Now() override { return now; }
    void SleepUntil(std::chrono::steady_clock::time_point deadline) override {
        ++sleeps;
        now = deadline;
    }

    // Public so that a test can move time on inside an operation and read how far the pauses
    // advanced it.
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
};

// gzread hands back a file without a gzip header unchanged, so this shows the content of an
// archive but does not by itself prove that it is compressed.
std::string ReadGzip(const fs::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    // EXPECT does not end the function, so the null handle is turned away here before gzread sees
    // it.
    if (file == nullptr) {
        return {};
    }
    std::string content;
    char buffer[4096];
    int count = 0;
    while ((count = gzread(file, buffer, sizeof(buffer))) > 0) {
        content.append(buffer, static_cast<std::size_t>(count));
    }
    // The loop ends with 0 at the end of the data and with a negative count on an error.
    EXPECT_EQ(count, 0) << "gzip stream of " << path << " is damaged";
    gzclose(file);
    return content;
}

// A file that cannot be opened reads as empty, so a test that expects "" does not prove that the
// file exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Returns a set because directory_iterator gives entries in no particular order. Subdirectories
// are listed by name but not entered.
std::set<std::string> FileNames(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(ZlibWriterTest, OpenFailsInAMissingDirectory) {
    platform::TempDir dir;
    const fs::path path = dir.Path() / "missing" / "a.gz";
    FileStatus status;
    EXPECT_EQ(ZlibWriter::open(path, status), nullptr);
    EXPECT_TRUE(status.Failed());
    EXPECT_EQ(status.code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(status.Text(), "ZlibWriter::open File: \"" + path.string() + "\" Error: " +
                                 std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(ZlibWriterTest, PiecesDecompressToTheirConcatenation) {
    platform::TempDir dir;
    std::string expected;
    {
        // The inner scope destroys the writer, which finishes the gzip file, before the file is
        // read below.
        FileStatus status;
        auto writer = ZlibWriter::open(dir.Path() / "a.gz", status);
        ASSERT_NE(writer, nullptr);
        for (int piece = 0; piece < 5; ++piece) {
            std::string bytes(1024, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // The factor 7 is odd, so within 256 bytes every byte value occurs, zeros and line
                // feeds included; the piece number shifts the pattern, so swapped pieces would be
                // noticed.
                bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(piece)) & 0xFF);
            }
            EXPECT_FALSE(writer->addData(bytes.data(), bytes.size()).Failed());
            expected += bytes;
        }
        FileStatus emptyStatus;
        // The returned writer is a temporary, so this file is finished at once with no data added.
        EXPECT_NE(ZlibWriter::open(dir.Path() / "empty.gz", emptyStatus), nullptr);
    }
    EXPECT_EQ(ReadGzip(dir.Path() / "a.gz"), expected);
    EXPECT_EQ(ReadGzip(dir.Path() / "empty.gz"), "");
}

TEST(FileStatusTest, Texts) {
    // The text is made of context, " Error: " and the system's message. Without a system error
    // code the context stands alone, and without a context the message does.
    EXPECT_EQ((FileStatus{std::error_code(5, std::generic_category()), 0, "Failed to flush file: \"x\""}).Text(),
              "Failed to flush file: \"x\" Error: " + std::generic_category().message(5));
    EXPECT_EQ((FileStatus{{}, -3, "ZlibWriter::addData: data error"}).Text(), "ZlibWriter::addData: data error");
    EXPECT_EQ((FileStatus{std::error_code(2, std::generic_category()), 0, ""}).Text(),
              std::generic_category().message(2));
    // The ampersand is the escape character: a quote becomes &" and an ampersand becomes &&.
    EXPECT_EQ(QuotePath("a \"b\" & c"), "\"a &\"b&\" && c\"");
    EXPECT_FALSE(FileStatus{}.Failed());
}

TEST(RetryTest, TransientErrorsAreRetried) {
    struct Case {
        std::errc error;
        int failuresBeforeSuccess;
        int expectedRuns;
        bool expectedFailure;
        int expectedPauses;
    };
    // 1000 failures stand for an error that never clears. A full disk is not transient and gets
    // one run; the persistent transient errors get a first run plus 100 retries, hence 101 runs
    // and 100 pauses.
    const Case cases[] = {
        {std::errc::no_space_on_device, 1000, 1, true, 0},
        {std::errc::device_or_resource_busy, 1000, 101, true, 100},
        {std::errc::not_enough_memory, 3, 4, false, 3},
        {std::errc::resource_unavailable_try_again, 1000, 101, true, 100},
        {std::errc::timed_out, 1, 2, false, 1},
    };
    for (const auto& c : cases) {
        FakeRetryClock clock;
        int runs = 0;
        const FileStatus status = RetryOnTransientError(
            [&] {
                ++runs;
                // With three failures before success, runs 1 to 3 fail and run 4 succeeds.
                return runs > c.failuresBeforeSuccess ? FileStatus{} : FileStatus{std::make_error_code(c.error), 0, "op"};
            },
            clock);
        EXPECT_EQ(runs, c.expectedRuns) << static_cast<int>(c.error);
        EXPECT_EQ(status.Failed(), c.expectedFailure);
        // Each retry waited 100 ms first.
        EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{},
                  std::chrono::milliseconds(100) * c.expectedPauses);
    }
}

TEST(RetryTest, StopsAfterThreeHundredSeconds) {
    FakeRetryClock clock;
    int runs = 0;
    RetryOnTransientError(
        [&] {
            ++runs;
            // Each run takes 10 seconds: past the window after 30 runs (plus their pauses).
            clock.now += std::chrono::seconds(10);
            return FileStatus{std::make_error_code(std::errc::device_or_resource_busy), 0, "busy"};
        },
        clock);
    // After 29 runs and 28 pauses the clock stands at 292.8 seconds, so the loop goes on; after
    // the 30th run it stands at 302.9, past the 300-second window and far below the limit of 101
    // runs.
    EXPECT_EQ(runs, 30);
}

TEST(LogFileStreamTest, WrittenCountsRecordsWithTheirLineFeeds) {
    platform::TempDir dir;
    const fs::path path = dir.Path() / "a.log";
    // Content from before the opening must survive, yet Written() starts at 0, because it counts
    // what this stream wrote and not the file's size.
    std::ofstream(path) << std::string(5000, 'o');
    std::unique_ptr<LogFileStream> stream;
    ASSERT_FALSE(LogFileStream::Open(path, stream).Failed());
    EXPECT_EQ(stream->Written(), 0U);
    struct Case {
        std::string text;
        std::uint64_t added;
    };
    // A record gets a line feed unless it ends with one already: "ab\n" stays at 3 bytes, "abc"
    // becomes 4 and the empty record becomes 1.
    const Case cases[] = {{"ab\n", 3}, {"abc", 4}, {"", 1}, {std::string(99, 'x'), 100}};
    std::uint64_t total = 0;
    for (const auto& c : cases) {
        EXPECT_FALSE(stream->WriteRecord(c.text).Failed());
        total += c.added;
        EXPECT_EQ(stream->Written(), total) << c.text;
    }
    EXPECT_FALSE(stream->Flush().Failed());
    // The records add 3 + 4 + 1 + 100 = 108 bytes, so the file ends at 5108. The flush must come
    // first, since records may still be in the stream's buffer.
    EXPECT_EQ(fs::file_size(path), 5000U + total);
}

TEST(LogFileStreamTest, CompressIntoEmptiesTheLog) {
    platform::TempDir dir;
    const fs::path path = dir.Path() / "a.log";
    std::unique_ptr<LogFileStream> stream;
    ASSERT_FALSE(LogFileStream::Open(path, stream).Failed());
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string line(123, static_cast<char>('a' + i));
        ASSERT_FALSE(stream->WriteRecord(line).Failed());
        expected += line + "\n";
    }
    // There is no flush before this call, so CompressInto has to bring buffered records into the
    // archive itself.
    ASSERT_FALSE(stream->CompressInto(dir.Path() / "a.log.gz").Failed());
    EXPECT_EQ(ReadGzip(dir.Path() / "a.log.gz"), expected);
    // 20 lines of 123 characters and a line feed make 20 * 124 = 2480 bytes.
    EXPECT_EQ(expected.size(), 2480U);
    EXPECT_EQ(fs::file_size(path), 0U);
    EXPECT_EQ(stream->Written(), 0U);
    // New records go to the start of the emptied file.
    ASSERT_FALSE(stream->WriteRecord("next").Failed());
    ASSERT_FALSE(stream->Flush().Failed());
    EXPECT_EQ(ReadFile(path), "next\n");
}

TEST(LogFileStreamTest, ReadAtTheEndOfTheFile) {
    platform::TempDir dir;
    std::unique_ptr<LogFileStream> stream;
    ASSERT_FALSE(LogFileStream::Open(dir.Path() / "a.log", stream).Failed());
    char buffer[16];
    // The count goes in as the buffer's size and comes back as the number of bytes read.
    std::size_t count = sizeof(buffer);
    const FileStatus status = stream->Read(buffer, count);
    EXPECT_EQ(count, 0U);
    // The end of the file is reported as code -1 in the generic category, which is no real errno
    // value. The write below shows that reaching the end does not leave the stream in a failed
    // state.
    EXPECT_EQ(status.code, std::error_code(-1, std::generic_category()));
    EXPECT_FALSE(stream->WriteRecord("still usable").Failed());
}

TEST(LogFileStreamTest, DiskFullIsNotRetried) {
    // This Linux device opens normally and fails writes with "no space left on device", which
    // gives a full disk without filling one.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    FakeRetryClock clock;
    std::unique_ptr<LogFileStream> stream;
    ASSERT_FALSE(LogFileStream::Open("/dev/full", stream, clock).Failed());
    // 100 bytes fit in the stream's buffer, so the error appears at the flush and not here.
    ASSERT_FALSE(stream->WriteRecord(std::string(100, 'x')).Failed());  // buffered
    const FileStatus status = stream->FlushWithRetry();
    EXPECT_EQ(status.code, std::errc::no_space_on_device);
    EXPECT_EQ(status.context, "Failed to flush file: \"/dev/full\"");
    // No sleep means that the error was passed on after the first attempt.
    EXPECT_EQ(clock.sleeps, 0);
}

TEST(LogFileStreamTest, OpenFailureNamesThePath) {
    platform::TempDir dir;
    std::unique_ptr<LogFileStream> stream;
    const FileStatus status = LogFileStream::Open(dir.Path() / "no" / "a.log", stream);
    EXPECT_EQ(stream, nullptr);
    // The space before the colon is part of the expected message.
    EXPECT_EQ(status.context, "Failed to open file : \"" + (dir.Path() / "no" / "a.log").string() + "\"");
    EXPECT_EQ(status.code, std::errc::no_such_file_or_directory);
}

TEST(IndexedLogNameTest, Shapes) {
    struct Case {
        const char* name;
        const char* extension;
        std::uint32_t n;
        const char* expected;
    };
    // The number goes in front of the extension, and 0 leaves the name as it is. A name that does
    // not end in the given extension gets the number at its end, and a trailing dot is used
    // instead of doubled, so "name." becomes "name.2".
    const Case cases[] = {
        {"D/P.log.gz", ".log.gz", 0, "D/P.log.gz"},  {"D/P.log.gz", ".log.gz", 3, "D/P.3.log.gz"},
        {"name", ".gz", 2, "name.2"},                {"name.", ".gz", 2, "name.2"},
        {"a.b.gz", ".gz", 4, "a.b.4.gz"},            {"a.txt", ".gz", 5, "a.txt.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IndexedLogName(c.name, c.extension, c.n), c.expected) << c.name;
    }
}

class TestConfig final : public IFileLoggerBackendConfig {
public:
    // With the default flush level of 3, records of levels 0 to 3 are on disk when Write returns,
    // so tests can read the file straight away.
    TestConfig(fs::path directory, std::uint32_t maxSize, std::uint32_t maxCount, std::uint32_t flushLevel = 3)
        : mDirectory(std::move(directory)), mMaxSize(maxSize), mMaxCount(maxCount), mFlushLevel(flushLevel) {}
    std::uint32_t GetMaxLogSize() const override { return mMaxSize; }
    std::uint32_t GetMaxLogCount() const override { return mMaxCount; }
    std::u16string GetLogDirectory() const override { return mDirectory.u16string(); }
    std::string GetFilenamePrefix() const override { return "Svc.KelvoVyrAgent"; }
    std::uint32_t GetFlushLoggingLevel() const override { return mFlushLevel; }

private:
    fs::path mDirectory;
    std::uint32_t mMaxSize;
    std::uint32_t mMaxCount;
    std::uint32_t mFlushLevel;
};

struct BackendFixture {
    BackendFixture(std::uint32_t maxSize, std::uint32_t maxCount, std::uint32_t flushLevel = 3)
        : reserved(std::make_shared<MemoryLoggerBackend>()),
          backend(CreateFileLoggerBackend(std::make_shared<TestConfig>(dir.Path() / "logs", maxSize, maxCount,
                                                                       flushLevel),
                                          reserved, clock)) {}

    fs::path Log() const { return dir.Path() / "logs" / "Svc.KelvoVyrAgent.log"; }
    // Archive 0 is the newest and has no number in its name; higher numbers are older, as in
    // "Svc.KelvoVyrAgent.3.log.gz".
    fs::path Archive(int n) const {
        return dir.Path() / "logs" /
               (n == 0 ? std::string("Svc.KelvoVyrAgent.log.gz") : "Svc.KelvoVyrAgent." + std::to_string(n) + ".log.gz");
    }

    // Members are initialised in this order, whatever the constructor's list says. The back end is
    // built from the other three, so it must stay last; it is then also destroyed first, while the
    // clock it was given still exists.
    platform::TempDir dir;
    FakeRetryClock clock;
    std::shared_ptr<MemoryLoggerBackend> reserved;
    std::shared_ptr<ILoggerBackend> backend;
};

TEST(FileLoggerBackendTest, SizeZeroPutsEveryRecordInAnArchiveOfItsOwn) {
    BackendFixture f(0, 10);
    // Getting the reserve back would mean that the file back end could not be created.
    ASSERT_NE(f.backend, f.reserved);
    for (const char* text : {"first", "second", "third"}) {
        f.backend->Write(3, text);
    }
    // Each rotation pushes the older archives up by one number, so the records appear in reverse
    // order of writing.
    EXPECT_EQ(ReadGzip(f.Archive(0)), "third\n");
    EXPECT_EQ(ReadGzip(f.Archive(1)), "second\n");
    EXPECT_EQ(ReadGzip(f.Archive(2)), "first\n");
    // The archive made at construction holds the empty log.
    EXPECT_EQ(ReadGzip(f.Archive(3)), "");
    EXPECT_EQ(fs::file_size(f.Log()), 0U);
    EXPECT_TRUE(f.reserved->Lines().empty());
}

TEST(FileLoggerBackendTest, CountZeroKeepsOneArchive) {
    BackendFixture f(0, 0);
    f.backend->Write(3, "a");
    f.backend->Write(3, "b");
    // Even a count of 0 keeps the unnumbered archive; the second rotation replaces it, so "a" is
    // gone.
    EXPECT_EQ(FileNames(f.dir.Path() / "logs"),
              (std::set<std::string>{"Svc.KelvoVyrAgent.log", "Svc.KelvoVyrAgent.log.gz"}));
    EXPECT_EQ(ReadGzip(f.Archive(0)), "b\n");
}

TEST(FileLoggerBackendTest, TwelveRotationsLeaveElevenArchives) {
    BackendFixture f(10, 10);
    for (int i = 0; i < 12; ++i) {
        // Even the shortest of these lines takes 16 bytes with its line feed, over the limit of
        // 10, so each write causes a rotation.
        f.backend->Write(3, "record number " + std::to_string(i));
    }
    std::set<std::string> expected = {"Svc.KelvoVyrAgent.log", "Svc.KelvoVyrAgent.log.gz"};
    // A count of 10 allows the numbers 1 to 10 next to the unnumbered archive, eleven in all.
    // Twelve records were archived, so "record number 0" has dropped off the end.
    for (int n = 1; n <= 10; ++n) {
        expected.insert("Svc.KelvoVyrAgent." + std::to_string(n) + ".log.gz");
    }
    EXPECT_EQ(FileNames(f.dir.Path() / "logs"), expected);
    EXPECT_EQ(ReadGzip(f.Archive(0)), "record number 11\n");
    EXPECT_EQ(ReadGzip(f.Archive(10)), "record number 1\n");
}

TEST(FileLoggerBackendTest, OldContentGoesIntoTheFirstArchive) {
    platform::TempDir dir;
    fs::create_directories(dir.Path() / "logs");
    // The temporary stream closes at the end of the statement, so the old line is on disk before
    // the back end opens the file.
    std::ofstream(dir.Path() / "logs" / "Svc.KelvoVyrAgent.log") << "old line\n";
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    FakeRetryClock clock;
    auto backend = CreateFileLoggerBackend(std::make_shared<TestConfig>(dir.Path() / "logs", 20, 3), reserved, clock);
    backend->Write(3, "new line one");
    // The file now holds 9 + 13 = 22 bytes, over the limit of 20, but only the 13 bytes written
    // since the opening count. The second record raises that to 26 and triggers the rotation,
    // which takes the old line along.
    EXPECT_FALSE(fs::exists(dir.Path() / "logs" / "Svc.KelvoVyrAgent.log.gz"));
    backend->Write(3, "new line two");
    EXPECT_EQ(ReadGzip(dir.Path() / "logs" / "Svc.KelvoVyrAgent.log.gz"), "old line\nnew line one\nnew line two\n");
}

TEST(FileLoggerBackendTest, FlushLevel) {
    // The large size limit rules out a rotation, which would also empty the buffer and hide what
    // the flush level does.
    BackendFixture f(1'000'000, 3, 3);
    f.backend->Write(4, "verbose");
    f.backend->Write(5, "trivia");
    // Records above the flush level may wait in the buffer; one at or below it brings everything to disk.
    f.backend->Write(3, "info");
    EXPECT_EQ(ReadFile(f.Log()), "verbose\ntrivia\ninfo\n");
}

// Settings whose size limit, read by every write under the back end's lock, can be made to wait: a writer
// stuck inside the back end for as long as the test wants.
class StallingConfig final : public IFileLoggerBackendConfig {
public:
    explicit StallingConfig(fs::path directory) : mDirectory(std::move(directory)) {}
    std::uint32_t GetMaxLogSize() const override {
        if (stall.load()) {
            // A promise can be set once, and a second call would throw, so a test must let no more
            // than one write find stall switched on.
            entered.set_value();
            released.wait();
        }
        return 1'000'000;
    }
    std::uint32_t GetMaxLogCount() const override { return 3; }
    std::u16string GetLogDirectory() const override { return mDirectory.u16string(); }
    std::string GetFilenamePrefix() const override { return "Svc.KelvoVyrAgent"; }
    // Nothing is flushed as it is written.
    std::uint32_t GetFlushLoggingLevel() const override { return 0; }

    // Atomic because the test switches it while the writer's thread reads it.
    std::atomic<bool> stall{false};
    // Mutable because the size getter that signals it is const.
    mutable std::promise<void> entered;
    // Must be assigned before stall is switched on, since waiting on a future without shared state
    // is undefined.
    std::shared_future<void> released;

private:
    fs::path mDirectory;
};

// A flush writes out the buffered records; one that meets a writer stuck inside the back end gives up
// after its wait, writing nothing, and works again once the writer has gone.
TEST(FileLoggerBackendTest, TryFlushWritesTheBufferButNeverWaitsOutAStuckWriter) {
    platform::TempDir dir;
    auto config = std::make_shared<StallingConfig>(dir.Path());
    std::promise<void> release;
    config->released = release.get_future().share();
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<ILoggerBackend> backend = CreateFileLoggerBackend(config, reserved);
    ASSERT_NE(backend, reserved);
    const fs::path log = dir.Path() / "Svc.KelvoVyrAgent.log";

    backend->Write(kLogInfo, "buffered");
    // The file is still empty, which shows that the record sits in the buffer; otherwise the flush
    // below would prove nothing.
    EXPECT_EQ(ReadFile(log), "");
    EXPECT_TRUE(backend->TryFlush(std::chrono::seconds(30)));
    EXPECT_EQ(ReadFile(log), "buffered\n");

    config->stall = true;
    std::thread writer([&] { backend->Write(kLogInfo, "stuck"); });
    // The flush must not start until the writer is inside and holds the lock, or it could get in
    // first and succeed.
    const bool entered = config->entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // terminates the process.
    EXPECT_TRUE(entered) << "the writer never reached the back end";
    EXPECT_FALSE(backend->TryFlush(std::chrono::milliseconds(1)));
    EXPECT_EQ(ReadFile(log), "buffered\n");
    // Switched off before the release, so that later reads of the size limit neither signal the
    // promise again nor wait.
    config->stall = false;
    release.set_value();
    writer.join();
    EXPECT_TRUE(backend->TryFlush(std::chrono::seconds(30)));
    // The stuck record was delayed and not lost, and the flush that gave up caused no duplicate.
    EXPECT_EQ(ReadFile(log), "buffered\nstuck\n");
    EXPECT_TRUE(reserved->Lines().empty());
}

TEST(FileLoggerBackendTest, MissingDirectoryIsCreated) {
    platform::TempDir dir;
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    auto backend = CreateFileLoggerBackend(std::make_shared<TestConfig>(dir.Path() / "a" / "b" / "c", 100, 3), reserved);
    EXPECT_NE(backend, reserved);
    // The log file exists right after creation, before a record is written.
    EXPECT_TRUE(fs::exists(dir.Path() / "a" / "b" / "c" / "Svc.KelvoVyrAgent.log"));
}

TEST(FileLoggerBackendTest, UnusableDirectorySwitchesToTheReservedBackend) {
    platform::TempDir dir;
    // A regular file stands where a parent directory is needed, so creating "logs" below it fails
    // whatever the user's permissions.
    std::ofstream(dir.Path() / "file") << "x";
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    auto backend = CreateFileLoggerBackend(std::make_shared<TestConfig>(dir.Path() / "file" / "logs", 100, 3), reserved);
    // The factory returns the reserve object itself and not a wrapper, so the caller always has a
    // back end to log to.
    EXPECT_EQ(backend, reserved);
    const auto lines = reserved->Lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, 1);
    // The system's message in the middle varies, so the test checks the start and the end of the
    // line.
    EXPECT_EQ(lines[0].text.rfind("Failed to create directory \"" + (dir.Path() / "file" / "logs").string() + "\" Error: ", 0), 0U);
    EXPECT_TRUE(lines[0].text.ends_with(". Logger switched to reserved backend"));
}

TEST(FileLoggerBackendTest, ARecordThatCannotBeWrittenGoesToTheReservedBackend) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    platform::TempDir dir;
    fs::create_directories(dir.Path() / "logs");
    // The back end opens its usual file name, and the link leads its writes to the device that is
    // always full.
    fs::create_symlink("/dev/full", dir.Path() / "logs" / "Svc.KelvoVyrAgent.log");
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    FakeRetryClock clock;
    auto backend =
        CreateFileLoggerBackend(std::make_shared<TestConfig>(dir.Path() / "logs", 1'000'000'000, 3), reserved, clock);
    ASSERT_NE(backend, reserved);
    // Larger than any stream buffer, so the write reaches the device at once.
    const std::string big(1 << 20, 'x');
    backend->Write(2, big);
    const auto lines = reserved->Lines();
    ASSERT_EQ(lines.size(), 1U);
    // The diverted record keeps its own level and its complete text.
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, big);
    EXPECT_EQ(clock.sleeps, 0);
}

// Sets VYR_ROOT for the scope of one test and restores it.
class RootScope {
public:
    explicit RootScope(const fs::path& root) {
        if (const char* old = std::getenv("VYR_ROOT")) {
            // Copied at once, because the pointer from getenv may become invalid when setenv
            // changes the variable.
            mOld = old;
            mHadOld = true;
        }
        ::setenv("VYR_ROOT", root.c_str(), 1);
    }
    ~RootScope() {
        if (mHadOld) {
            ::setenv("VYR_ROOT", mOld.c_str(), 1);
        } else {
            ::unsetenv("VYR_ROOT");
        }
    }

private:
    std::string mOld;
    // Tells a variable that was unset from one that was set to an empty value, so the destructor
    // restores the right state.
    bool mHadOld = false;
};

class WindowsDirectoryConfig final : public IFileLoggerBackendConfig {
public:
    explicit WindowsDirectoryConfig(std::u16string directory) : mDirectory(std::move(directory)) {}
    // 0x8000000 is 134,217,728 bytes, or 128 MiB, so the short line in the test causes no
    // rotation.
    std::uint32_t GetMaxLogSize() const override { return 0x8000000; }
    std::uint32_t GetMaxLogCount() const override { return 10; }
    std::u16string GetLogDirectory() const override { return mDirectory; }
    std::string GetFilenamePrefix() const override { return "Svc.KelvoVyrAgent.Env"; }
    std::uint32_t GetFlushLoggingLevel() const override { return 3; }

private:
    std::u16string mDirectory;
};

TEST(FileLoggerBackendTest, WindowsDirectoriesLiveUnderTheRoot) {
    platform::TempDir dir;
    // Set before the back end is created, since the Windows path is mapped below this root at that
    // point. The drive "C:" becomes a directory named "C".
    RootScope root(dir.Path());
    auto reserved = std::make_shared<MemoryLoggerBackend>();
    auto backend = CreateFileLoggerBackend(
        std::make_shared<WindowsDirectoryConfig>(u"C:\\ProgramData\\Kelvo\\Backup"), reserved);
    ASSERT_NE(backend, reserved);
    backend->Write(1, "line");
    EXPECT_EQ(ReadFile(dir.Path() / "C" / "ProgramData" / "Kelvo" / "Backup" / "Svc.KelvoVyrAgent.Env.log"), "line\n");

    // A path with no place under the root is refused, named as configured.
    auto refused = CreateFileLoggerBackend(std::make_shared<WindowsDirectoryConfig>(u"\\\\server\\share"), reserved);
    EXPECT_EQ(refused, reserved);
    // Both back ends were given the same reserve, so a single line also shows that the first one
    // diverted nothing.
    ASSERT_EQ(reserved->Lines().size(), 1U);
    EXPECT_EQ(reserved->Lines()[0].text.rfind("Failed to create directory \"\\\\server\\share\" Error: ", 0), 0U)
        << reserved->Lines()[0].text;
}

TEST(FileLoggerBackendTest, FirstLineOfAnArchiveHasTheLineFormat) {
    // The formatted line is 81 bytes with its line feed, over the limit of 50, so this one record
    // goes straight into archive 0.
    BackendFixture f(50, 3);
    FormatLogger log(std::make_shared<LoggerFrontendStaticConfig>(
                         3, 0,
                         std::vector<std::shared_ptr<LogRecordAttribute>>{
                             std::make_shared<LogDatetimeAttribute>(), std::make_shared<LogThreadIdAttribute>(),
                             std::make_shared<LogSeverityAttribute>()}),
                     f.backend);
    log.LogFormat(3, "[AsioThreadPool] Creating %1% IO threads", 8);
    const std::string archive = ReadGzip(f.Archive(0));
    const std::string firstLine = archive.substr(0, archive.find('\n'));
    // Digits become N so that the time and thread number, which differ from run to run, compare
    // equal; the argument 8 is masked as well.
    std::string shape = firstLine;
    for (char& c : shape) {
        if (c >= '0' && c <= '9') {
            c = 'N';
        }
    }
    EXPECT_EQ(shape, "NNNN-NN-NNTNN:NN:NN.NNNZ [NNNNNNNNNN] (I) [AsioThreadPool] Creating N IO threads");
}

TEST(FileLoggerBackendStressTest, ConcurrentRecordsSurviveRotationIntact) {
    constexpr int kThreads = 4;
    constexpr int kRecordsPerThread = 500;
    // Room for every archive, so that the whole output can be read back.
    BackendFixture f(4096, 1000);
    auto log = std::make_unique<FormatLogger>(
        std::make_shared<LoggerFrontendStaticConfig>(
            5, 10, std::vector<std::shared_ptr<LogRecordAttribute>>{std::make_shared<LogThreadIdAttribute>()}),
        f.backend);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kRecordsPerThread; ++i) {
                log->LogFormat(4, "thread %1% record %2% end", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Records above the flush level may still be buffered: closing the log writes them.
    log.reset();
    // The logger and the fixture each hold a reference to the back end, so both must be released
    // before it closes its file.
    f.backend.reset();
    std::string all = ReadFile(f.Log());
    // Archives are appended in name order and not by age, which does not matter because the check
    // below ignores the order of records.
    for (const auto& name : FileNames(f.dir.Path() / "logs")) {
        if (name.ends_with(".gz")) {
            all += ReadGzip(f.dir.Path() / "logs" / name);
        }
    }
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        char tail[8] = {};
        // The starred field skips the thread id without counting it, so 3 stands for thread,
        // record and tail. Two records mixed within one line would break the pattern, and ASSERT
        // stops at the first such line.
        ASSERT_EQ(std::sscanf(line.c_str(), "[%*10d] thread %d record %d %3s", &t, &i, tail), 3) << line;
        EXPECT_STREQ(tail, "end");
        // A failed insertion means that a record appears twice, for example in an archive and in
        // the log.
        EXPECT_TRUE(seen.insert({t, i}).second) << line;
    }
    // With duplicates excluded above, the full number of distinct pairs means that no record was
    // lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));

    EXPECT_TRUE(f.reserved->Lines().empty());
}

}  // namespace
}  // namespace file_logger_backend_test
}  // namespace vyr
