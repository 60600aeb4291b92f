/*
 * These tests check how the guest service prepares its store folder, its memory limit and its
 * event storage limits. The folder tests redirect the code to a temporary tree through VYR_ROOT
 * and then look at the real disk beneath it. The other tests write values into the process-wide
 * configuration and read back what the code derives from them. That configuration outlives a test,
 * so whatever a test changes it must put back before the next one runs.
 */
#include "win-guest/service/guest-service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>

#include "buffers/memory-limit.h"
#include "common/fs/fs-impl.h"
#include "metrics/registry.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/test-log-capture.h"
#include "win-guest/service/guest-event-storage-config.h"

namespace vyr::win_daemon {
namespace {

using Record = VyrGuestContracts::Config;

// Points VYR_ROOT at a fresh folder for one test.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = ::getenv("VYR_ROOT");
        // Copied into a string before setenv runs, because setenv may invalidate the pointer that
        // getenv returned. An unset variable is kept apart from an empty one, so TearDown can
        // restore either state.
        mPrevious = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("VYR_ROOT", mRoot.Path().c_str(), 1);
    }
    void TearDown() override {
        if (mPrevious) {
            ::setenv("VYR_ROOT", mPrevious->c_str(), 1);
        } else {
            ::unsetenv("VYR_ROOT");
        }
    }
    // Paths here are written as they lie on disk: a store path such as \ProgramData\... is found
    // under the folder C of the temporary root.
    std::filesystem::path Mapped(const std::string& relative) const { return mRoot.Path() / relative; }

    platform::TempDir mRoot;
    std::optional<std::string> mPrevious;
    fs::FsImpl mFs;
};

using StoreDirectoryTest = RootFixture;

TEST_F(StoreDirectoryTest, AMissingFolderIsCreatedWithItsParents) {
    CreateStoreDirectory(mFs, kFilterStoreDirectory);
    EXPECT_TRUE(std::filesystem::is_directory(Mapped("C/ProgramData/Kelvo/Halvane/Filter")));
}

TEST_F(StoreDirectoryTest, AnExistingFolderIsLeftAsItIs) {
    std::filesystem::create_directories(Mapped("C/ProgramData/Kelvo/Halvane/Filter"));
    // One word without spaces, since the check below reads it back with >>, which stops at white
    // space.
    std::ofstream(Mapped("C/ProgramData/Kelvo/Halvane/Filter/Device_1.vyr")) << "store";
    CreateStoreDirectory(mFs, kFilterStoreDirectory);
    std::ifstream kept(Mapped("C/ProgramData/Kelvo/Halvane/Filter/Device_1.vyr"));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "store");
}

TEST_F(StoreDirectoryTest, AFileInItsPlaceIsAnInvalidDirectory) {
    std::filesystem::create_directories(Mapped("C/ProgramData/Kelvo/Halvane"));
    std::ofstream(Mapped("C/ProgramData/Kelvo/Halvane/Filter")) << "not a folder";
    try {
        CreateStoreDirectory(mFs, kFilterStoreDirectory);
        FAIL() << "a file is no store folder";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to initialize filter driver store \\ProgramData\\Kelvo\\Halvane\\Filter");
        try {
            // Does nothing when no exception is nested, so control then reaches FAIL. The outer
            // message names the folder and the nested one gives the cause.
            std::rethrow_if_nested(e);
            FAIL() << "the cause is nested";
        } catch (const std::exception& inner) {
            EXPECT_STREQ(inner.what(), "Invalid directory.");
        }
    }
}

// Sets MemoryLimitMb for one test and puts the default back.
class GuestMemoryLimitTest : public ::testing::Test {
protected:
    void SetMegabytes(std::uint32_t megabytes) {
        Record change;
        change.MemoryLimitMb = megabytes;
        service::config::ServiceConfig::Instance()->Set(change);
    }
    // Runs after a failed expectation too, so a test that sets 0 or 8192 does not pass its limit
    // on to later tests.
    void TearDown() override { SetMegabytes(1024); }
};

TEST_F(GuestMemoryLimitTest, TheLimitIsComputedIn64BitsAndLogged) {
    // Megabytes are multiplied by 1048576: 1024 gives 2^30 and 8192 gives 2^33. The low 32 bits of
    // 2^33 are all zero, so a 32-bit product would turn the 8192 case into 0.
    const struct {
        std::uint32_t megabytes;
        std::uint64_t total;
        std::string line;
    } cases[] = {
        {1024, 1073741824ull, "[GuestService::Start] Memory limit: 1024 MB"},
        // 8 GiB does not fit in 32 bits.
        {8192, 8589934592ull, "[GuestService::Start] Memory limit: 8192 MB"},
        // No limit at all, not 4 GiB.
        {0, std::numeric_limits<std::uint64_t>::max(), "[GuestService::Start] Memory limit: unlimited"},
    };
    for (const auto& c : cases) {
        SetMegabytes(c.megabytes);
        ::vyr::testing::ClearLog();
        const MemoryLimit limit = CreateMemoryLimit();
        EXPECT_EQ(limit.total->load(), c.total) << c.megabytes;
        // Compares the whole list, so a second matching line would fail as well; this is why the
        // log is cleared before each case.
        EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "Memory limit:"), std::vector<std::string>{c.line});
    }
}

// The limit's values hang under general/buffer_alloc/memory.
TEST_F(GuestMemoryLimitTest, TheLimitIsCheckedIntoTheMetrics) {
    const MemoryLimit limit = CreateMemoryLimit();
    metrics::Registry::LockedBranch branch(metrics::Registry::Instance(), false);
    // The branch stops at the parent, so the presence of the child named memory is itself what is
    // tested.
    branch.extend(metrics::Registry::Path{"general", "buffer_alloc"});
    EXPECT_EQ(branch.Children().count("memory"), 1u);
}

TEST(GuestEventStorageConfigTest, TheLimitsComeFromTheConfiguration) {
    const GuestEventStorageConfig config;
    // Expects the defaults, 1000 events and 86400 seconds (one day), so no earlier test may leave
    // other values behind.
    EXPECT_EQ(config.GetCount(), 1000u);
    EXPECT_EQ(config.GetTtl(), std::chrono::seconds(86400));
    Record change;
    change.EventStorageCount = 5;
    change.EventStorageTtl = 60;
    service::config::ServiceConfig::Instance()->Set(change);
    // The same object now returns the new values, which shows that it did not keep those it read
    // before.
    EXPECT_EQ(config.GetCount(), 5u);
    EXPECT_EQ(config.GetTtl(), std::chrono::seconds(60));
    // The expectations above do not end the test when they fail, so this reset is still reached.
    change.EventStorageCount = 1000;
    change.EventStorageTtl = 86400;
    service::config::ServiceConfig::Instance()->Set(change);
}

}  // namespace
}  // namespace vyr::win_daemon
