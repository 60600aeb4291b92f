/*
 * Exercises the storage streams on real files in a temporary directory: commit, abandonment,
 * failed rename, failed opening and concurrent use. Output streams commit in their destructor, so
 * the tests end a stream's scope before they look at the target. The opening semaphore is shared
 * by the whole process, and several tests finish by checking that all its permits are back.
 */
#include "common/fs/stream-storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/fs/fs-impl.h"
#include "common/fs/fs-test-support.h"
#include "common/fs/opening-semaphore.h"
#include "common/fs/safe-ofstream.h"
#include "common/ioc-container.h"

namespace vyr::fs {
namespace {

namespace bfs = boost::filesystem;
using testing::CapturingLogger;
using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

class StreamStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GetFs resolves once per process: make sure the container it reads holds an Fs.
        auto& container = GetGlobalIocContainer();
        if (!container) {
            container = std::make_shared<IocContainer>();
        }
        // An Fs that is already registered is kept, so later tests do not replace it.
        if (!container->IsRegistered<Fs>()) {
            container->RegisterInstance<Fs>(std::make_shared<FsImpl>());
        }
        ASSERT_NE(GetFs(), nullptr);
    }

    std::shared_ptr<StreamStorage> Storage(const bfs::path& path) {
        return std::make_shared<StreamStorageImpl>(path, log.logger);
    }

    TempDirectory dir;
    CapturingLogger log;
};

TEST_F(StreamStorageTest, NormalCloseReplacesTargetAndLeavesNoTemporary) {
    const auto target = dir / "settings.json";
    WriteFile(target, "old");
    auto storage = Storage(target);
    {
        // This is the only owner of the stream, so the end of the block destroys it and runs the
        // close and rename.
        auto out = storage->openOutputStream();
        ASSERT_NE(out, nullptr);
        *out << "new content";
        EXPECT_EQ(ReadFile(target), "old");  // nothing visible before the commit
        EXPECT_TRUE(bfs::exists(dir / "settings.json.tmp"));
    }
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_FALSE(bfs::exists(dir / "settings.json.tmp"));
    EXPECT_TRUE(log.backend->Lines().empty());

    auto in = storage->openInputStream();
    ASSERT_NE(in, nullptr);
    std::string text;
    std::getline(*in, text);
    EXPECT_EQ(text, "new content");
}

TEST_F(StreamStorageTest, StreamDestroyedWhileUnwindingKeepsOldTarget) {
    const auto target = dir / "x";
    WriteFile(target, "old");
    auto storage = Storage(target);
    try {
        // The throw destroys this stream while one exception is in flight, against none when it
        // was built, so the destructor skips the rename.
        auto out = storage->openOutputStream();
        *out << "half written";
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ReadFile(target), "old");
    // The destructor closes the stream before it decides about the rename, so the buffered text is
    // in the temporary file even though the write was abandoned.
    EXPECT_EQ(ReadFile(dir / "x.tmp"), "half written");
}

TEST_F(StreamStorageTest, FailedCommitIsLoggedNotThrown) {
    const auto target = dir / "occupied";
    bfs::create_directories(target /
                            "child");  // a non-empty directory cannot be replaced by a file
    auto storage = Storage(target);
    {
        auto out = storage->openOutputStream();
        *out << "data";
    }
    EXPECT_EQ(ReadFile(dir / "occupied.tmp"), "data");
    const auto lines = log.backend->Lines();
    // The log holds a heading followed by the cause. The heading coming first also shows that no
    // retry warning was written before it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text,
              "Destroy safe-stream \"" + target.string() + "\" [\"" + target.string() + ".tmp\"]:");
    EXPECT_NE(lines[1].text.find("Failed to rename"), std::string::npos) << lines[1].text;
    // The rename fails while its guard holds a permit, which must still come back.
    EXPECT_EQ(OpeningSemaphore::Instance().available(), OpeningSemaphore::kPermits);
}

TEST_F(StreamStorageTest, MissingInputIsEmptyAndFailedOpenThrows) {
    auto storage = Storage(dir / "missing");
    EXPECT_EQ(storage->openInputStream(), nullptr);
    auto nowhere = Storage(dir / "no/such/dir/file");
    // Opening creates no parent directories, so the temporary file cannot be made. The exception
    // passes through the opening guard, whose permit is counted below.
    EXPECT_THROW(nowhere->openOutputStream(), SystemException);
    EXPECT_FALSE(bfs::exists(dir / "no"));
    EXPECT_EQ(OpeningSemaphore::Instance().available(), OpeningSemaphore::kPermits);
    EXPECT_EQ(GetFs()->streamStorage(dir / "p", log.logger)->path(), dir / "p");
}

TEST_F(StreamStorageTest, NinthOpeningWaitsForAPermit) {
    auto& semaphore = OpeningSemaphore::Instance();
    ASSERT_EQ(semaphore.available(), OpeningSemaphore::kPermits);
    std::vector<std::unique_ptr<OpeningGuard>> held;
    // Taking every permit here forces the next opening to block.
    for (std::size_t i = 0; i < OpeningSemaphore::kPermits; ++i) {
        held.push_back(std::make_unique<OpeningGuard>(log.logger));
    }
    EXPECT_EQ(semaphore.available(), 0u);

    std::atomic<bool> opened{false};
    auto storage = Storage(dir / "ninth");
    std::thread ninth([&] {
        auto out = storage->openOutputStream();
        opened = true;
    });
    // Waiting until the thread is queued makes the two checks below meaningful; without it they
    // could pass merely because the thread had not started.
    while (semaphore.waiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(opened.load());
    // No temporary file yet: the permit is obtained before the file is created.
    EXPECT_FALSE(bfs::exists(dir / "ninth.tmp"));
    // One free permit is enough for the whole life of the stream, because opening gives it back
    // before the rename takes one again.
    held.pop_back();
    // The thread ends only after its stream is destroyed, so the renamed file must exist after the
    // join.
    ninth.join();
    EXPECT_TRUE(opened.load());
    EXPECT_TRUE(bfs::exists(dir / "ninth"));
    held.clear();
    EXPECT_EQ(semaphore.available(), OpeningSemaphore::kPermits);
}

// Many threads writing their own files at once: every file is complete and no permit is lost.
TEST_F(StreamStorageTest, ConcurrentSafeStreams) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The index t is captured by value because the loop changes it while the threads run; each
        // thread thus keeps its own file name.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // The stream dies at the end of each round, so a thread's rounds commit in order
                // and round 4 is the last to replace the file.
                auto out = Storage(dir / ("f" + std::to_string(t)))->openOutputStream();
                *out << "thread " << t << " round " << i;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(t))),
                  "thread " + std::to_string(t) + " round 4");
    }
    EXPECT_EQ(OpeningSemaphore::Instance().available(), OpeningSemaphore::kPermits);
}

}  // namespace
}  // namespace vyr::fs
