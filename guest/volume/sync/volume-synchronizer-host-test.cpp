// A synchronisation pass against the real driver: the filter host runs in this process on a disk
// whose data volume starts 0x80000 bytes into a 1 MiB block of the disk; the agent's filter client
// reaches the driver over the device socket. The volume was activated (all of it dirty, none of it
// written since), then written in three regions, leaving a 4 MiB range that holds no data. A target
// holds the right BLAKE3 digests for the even 1 MiB blocks of the disk and wrong ones for the odd.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "async/async-context.h"
#include "async/async-mpsc-event.h"
#include "async/async-timers.h"
#include "async/interrupt.h"
#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "filter-api/packet.h"
#include "filter-api/wire.h"
#include "guest/volume/sync/region-reader.h"
#include "guest/volume/sync/volume-synchronizer.h"
#include "host/filter-host-test-support.h"
#include "host/gpt-image.h"
#include "host/machine-model.h"
#include "platform/temp-dir-test-util.h"
#include "replication/traffic-allocator.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

namespace vyr::guest {
namespace synchronizer_host_test {
namespace {

namespace fa = filter_api;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kVolumeStart = 9 * kMiB + 0x80000;  // on the disk
constexpr std::uint64_t kVolumeSize = 24 * kMiB;
constexpr char16_t kVolumePath[] = u"\\\\.\\HarddiskVolume2";

struct Range {
    std::uint64_t offset;
    std::uint64_t size;
};
// Written after activation (volume offsets); [9 MiB, 13 MiB) and the small gaps stay empty.
const Range kWritten[] = {
    {1 * kMiB, 8 * kMiB},
    {13 * kMiB, 7 * kMiB},
    {20 * kMiB + 0x10000, 4 * kMiB - 0x10000 - 4096},
};

// The synchroniser's view of the driver, recorded on the way: which regions were registered under
// which id, and which ids were cleaned and tagged.
class RecordingSource final : public IVolumeSyncSource {
public:
    explicit RecordingSource(IVolumeSyncSource& inner) : mInner(inner) {}

    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<fa::SyncRegion> out) override {
        return mInner.GetDirtyRegions(start, out);
    }
    std::uint64_t BeginSyncRegions(std::uint64_t flags, std::span<const fa::SyncRegion> regions,
                                   std::span<fa::SyncItem> out) override {
        const std::uint64_t n = mInner.BeginSyncRegions(flags, regions, out);
        std::lock_guard lock(mutex);
        for (std::uint64_t i = 0; i < n && i < regions.size(); ++i) {
            if (out[i].itemId != 0) {
                offsets[out[i].itemId] = regions[i].offset;
            }
        }
        return n;
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        if (beforeClean) {
            beforeClean(ids);
        }
        const std::uint64_t n = mInner.CleanSyncRegions(ids);
        Note(cleaned, ids.first(std::min<std::uint64_t>(n, ids.size())));
        return n;
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        Note(dropped, ids);
        return mInner.DropSyncRegions(ids);
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        if (beforeTags) {
            beforeTags(ids);
        }
        const std::uint64_t n = mInner.SendSyncItemTags(ids);
        Note(tagged, ids.first(std::min<std::uint64_t>(n, ids.size())));
        return n;
    }

    std::set<std::uint64_t> Offsets(const std::set<std::uint64_t>& ids) {
        std::lock_guard lock(mutex);
        std::set<std::uint64_t> result;
        for (std::uint64_t id : ids) {
            result.insert(offsets.at(id));
        }
        return result;
    }

    std::uint64_t OffsetOf(std::uint64_t id) {
        std::lock_guard lock(mutex);
        return offsets.at(id);
    }

    // Run on the synchroniser's thread right before the request goes to the driver; set before
    // the pass starts.
    std::function<void(std::span<const std::uint64_t>)> beforeClean;
    std::function<void(std::span<const std::uint64_t>)> beforeTags;
    std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> offsets;  // id -> volume offset
    std::set<std::uint64_t> cleaned;
    std::set<std::uint64_t> tagged;
    std::set<std::uint64_t> dropped;

private:
    void Note(std::set<std::uint64_t>& into, std::span<const std::uint64_t> ids) {
        std::lock_guard lock(mutex);
        for (std::uint64_t id : ids) {
            if (id != 0) {
                into.insert(id);
            }
        }
    }

    IVolumeSyncSource& mInner;
};

// The target: answers each digest request at once through the synchroniser, right for the even
// 1 MiB blocks of the disk, wrong for the odd; or holds every request when told to.
class DigestTarget final : public IVolumeSyncDigestSource {
public:
    DigestTarget(host::IVolumeIo& volume, bool answer) : mVolume(volume), mAnswer(answer) {}

    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool) override {
        std::vector<DigestEntry> entries;
        for (std::uint64_t offset : offsets) {
            {
                std::lock_guard lock(mutex);
                offsetsAsked.push_back(offset);
            }
            requested.fetch_add(1);
            DigestEntry entry{offset, {}};
            std::vector<std::byte> block(kMiB);
            EXPECT_EQ(mVolume.Read(offset, block), 0);
            entry.digest = Blake3Digest(block.data(), block.size());
            if (((kVolumeStart + offset) / kMiB) % 2 == 1) {
                entry.digest[0] ^= 0xFF;
            }
            entries.push_back(entry);
        }
        if (mAnswer) {
            co_await synchronizer->PutDigests(kHashingBlake3, entries);
        }
        co_return true;
    }

    // Not owned: the synchroniser owns the target through its digest fetcher.
    VolumeSynchronizer* synchronizer = nullptr;
    std::atomic<std::uint64_t> requested{0};
    std::mutex mutex;
    std::vector<std::uint64_t> offsetsAsked;

private:
    host::IVolumeIo& mVolume;
    const bool mAnswer;
};

// A target that holds an image of the volume: its digests are those of its own blocks, and the
// agent's side applies to it every write and every sync item that comes through the ring.
class ImageTarget final : public IVolumeSyncDigestSource {
public:
    explicit ImageTarget(std::vector<std::byte> image) : mImage(std::move(image)) {}

    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool) override {
        std::vector<DigestEntry> entries;
        {
            std::lock_guard lock(mMutex);
            for (std::uint64_t offset : offsets) {
                const std::uint64_t size = std::min<std::uint64_t>(kMiB, mImage.size() - offset);
                entries.push_back({offset, Blake3Digest(mImage.data() + offset, size)});
            }
        }
        co_await synchronizer->PutDigests(kHashingBlake3, entries);
        co_return true;
    }
    void Apply(std::uint64_t offset, const void* data, std::uint64_t size) {
        std::lock_guard lock(mMutex);
        ASSERT_LE(offset + size, mImage.size());
        if (data) {
            std::memcpy(mImage.data() + offset, data, size);
        } else {
            std::fill_n(mImage.begin() + static_cast<std::ptrdiff_t>(offset), size, std::byte{0});
        }
    }
    std::vector<std::byte> Bytes(std::uint64_t offset, std::uint64_t size) {
        std::lock_guard lock(mMutex);
        return {mImage.begin() + static_cast<std::ptrdiff_t>(offset),
                mImage.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    VolumeSynchronizer* synchronizer = nullptr;

private:
    std::mutex mMutex;
    std::vector<std::byte> mImage;
};

class SynchronizerHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path dir = mRoot.Path() / "machine";
        std::filesystem::create_directories(dir);
        const std::uint64_t sector = 512;
        host::CreateGptImage((dir / "disk0.img").string(), 64 * kMiB, host::Guid::Random(),
                             {{kMiB / sector, 9 * kMiB / sector - 1, host::BasicDataPartitionType(),
                               host::Guid::Random(), "System"},
                              {kVolumeStart / sector, (kVolumeStart + kVolumeSize) / sector - 1,
                               host::BasicDataPartitionType(), host::Guid::Random(), "Data"}});
        const std::string system = host::Guid::Random().ToString();
        const nlohmann::json description = {
            {"disks", {{{"number", 0}, {"path", "disk0.img"}}}},
            {"volumes",
             {{{"guid", system},
               {"deviceNumber", 1},
               {"disk", 0},
               {"partition", 1},
               {"label", "System"},
               {"fileSystem", "NTFS"},
               {"mountPoints", {"C:\\"}},
               {"boot", true},
               {"system", true}},
              {{"guid", host::Guid::Random().ToString()},
               {"deviceNumber", 2},
               {"disk", 0},
               {"partition", 2},
               {"label", "Data"},
               {"fileSystem", "NTFS"},
               {"mountPoints", {"D:\\"}}}}},
            {"storeVolume", system},
        };
        std::ofstream(dir / "machine.json") << description.dump(2);
        mHost = std::make_unique<host::testing::InProcessFilterHost>(
            (dir / "machine.json").string(), mRoot.Path() / "registry");
        ASSERT_EQ(mHost->Serve(), platform::STATUS_SUCCESS);
        const host::VolumeModel* model = mHost->Machine().FindVolumeByDeviceNumber(2);
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->offset, kVolumeStart);
        mVolume = &mHost->Driver().Volume(*model);

        // Activated: the whole volume is dirty and none of it written since.
        win_guest::ActivateFilter(kVolumePath, 4096);
        for (const Range& range : kWritten) {
            std::vector<std::byte> data(range.size);
            for (std::uint64_t i = 0; i < range.size; i += 512) {
                // Every sector differs from every other, so a misplaced read shows.
                const std::uint64_t at = range.offset + i;
                std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i), 512,
                            std::byte(static_cast<std::uint8_t>((at >> 9) * 37 + 1)));
                data[i] = std::byte(static_cast<std::uint8_t>(at >> 17));
            }
            ASSERT_EQ(mVolume->Write(range.offset, data), 0);
        }
        RunTaskAndWait(MakeTaskContext(mExecutor, "connect"), [this]() -> AsyncTask<Unit> {
            win_guest::FilterConnector connector(mService->io_context(), {});
            mConnection = co_await connector.Connect("data", kVolumePath, 4 << 20);
            mConnection->StartSending(0);
        });
        mSource = std::make_shared<RecordingSource>(*mConnection);
    }

    void TearDown() override {
        mSynchronizer.reset();
        mConnection.reset();
        // Waits still pending on the context (a failed test's) must not hold the threads.
        mService->Stop();
        mPool.Stop();
        if (mHost) {
            mHost->Stop();
        }
    }

    // With `stages` false, the digest and unallocated stages are off.
    template <class Target>
    std::shared_ptr<VolumeSynchronizer> MakeSynchronizer(std::shared_ptr<Target> target,
                                                         bool stages = true) {
        const std::uint64_t current = stages ? 0 : SyncStageSwitch::kOff;
        auto synchronizer = std::make_shared<VolumeSynchronizer>(
            VolumeInfo(kVolumePath, "data", kVolumeStart, kVolumeSize, 12), 45, mTimers,
            mCheckers, mSource, target, mReaders, mAllocator, mTracker,
            SyncStageSwitches{std::make_shared<SyncStageSwitch>(kVolumeSize, current),
                              std::make_shared<SyncStageSwitch>(kVolumeSize, current)},
            mMetrics);
        target->synchronizer = synchronizer.get();
        return synchronizer;
    }

    // Starts the pass in its own task; `ended` is set when Run returned or threw.
    void StartPass() {
        ASSERT_TRUE(mSynchronizer->TryBeginRun());
        AsyncContextPtr context =
            AsyncContext::CreateRoot(mExecutor, "volume-sync-active", mSynchronizer->Interruption());
        LaunchDetached(std::move(context), [this]() -> AsyncTask<Unit> {
            try {
                co_await mSynchronizer->Run();
            } catch (const Interrupt&) {
                mInterrupted = true;
            }
            mEnded = true;
        });
    }

    void StopPass() {
        mSynchronizer->Stop();
        EXPECT_TRUE(testing::SpinUntil([&] { return mEnded.load(); }));
        EXPECT_TRUE(mInterrupted.load());
    }

    // Runs `body` as a task named `name`; a body still running after a minute is interrupted (a
    // hang guard). False when it had to be.
    template <class F>
    bool RunWithinAMinute(const char* name, F body) {
        AsyncContextPtr context = MakeTaskContext(mExecutor, name);
        InterruptionContextRef interruption = context->interruption;
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(doneMutex);
            if (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                interruption->Interrupt();
            }
        });
        bool ended = true;
        try {
            RunTaskAndWait(std::move(context), std::move(body));
        } catch (const Interrupt&) {
            ended = false;
        }
        {
            std::lock_guard lock(doneMutex);
            done = true;
        }
        doneChanged.notify_one();
        watchdog.join();
        return ended;
    }

    std::uint64_t DirtyRegionCount() {
        std::array<fa::SyncRegion, 32> regions{};
        return mConnection->GetDirtyRegions(0, regions);
    }

    std::vector<std::byte> VolumeBytes(std::uint64_t offset, std::uint64_t size) {
        std::vector<std::byte> bytes(size);
        EXPECT_EQ(mVolume->Read(offset, bytes), 0);
        return bytes;
    }

    platform::TempVyrRoot mRoot;
    std::unique_ptr<host::testing::InProcessFilterHost> mHost;
    host::IVolumeIo* mVolume = nullptr;
    std::shared_ptr<AsioService> mService = std::make_shared<AsioService>();
    AsioThreadPool mPool{mService, 4};
    std::shared_ptr<AsioServiceExecutor> mExecutor = std::make_shared<AsioServiceExecutor>(mService);
    std::unique_ptr<IFilterConnection> mConnection;
    std::shared_ptr<RecordingSource> mSource;
    AsyncAsioTimers mTimers{mService->io_context()};
    win_daemon::AsyncFsBitmapUnallocatedCheckers mCheckers;
    win_guest::FilterVolumeDeviceReaders mReaders{mService->io_context()};
    std::shared_ptr<IBuffers> mBuffers = DefaultBuffers::CreateUnlimited(nullptr);
    std::shared_ptr<IAsyncTrafficAllocator> mAllocator =
        std::make_shared<MicrosnapshotBasedAllocator>(std::make_shared<DefaultAllocator>(mBuffers));
    std::shared_ptr<VolumeSyncQuotaTracker> mTracker =
        std::make_shared<VolumeSyncQuotaTracker>(8 * kMiB);
    std::shared_ptr<VolumeSyncMetrics> mMetrics = std::make_shared<VolumeSyncMetrics>("data");
    std::shared_ptr<VolumeSynchronizer> mSynchronizer;
    std::atomic<bool> mEnded{false};
    std::atomic<bool> mInterrupted{false};
};

// The pieces of the volume as the collector cuts them: at every 1 MiB boundary of the disk.
std::vector<Range> Pieces() {
    std::vector<Range> pieces;
    std::uint64_t offset = 0;
    while (offset < kVolumeSize) {
        const std::uint64_t next = ((kVolumeStart + offset) / kMiB + 1) * kMiB - kVolumeStart;
        const std::uint64_t end = std::min(next, kVolumeSize);
        pieces.push_back({offset, end - offset});
        offset = end;
    }
    return pieces;
}

bool Touched(const Range& piece) {
    return std::any_of(std::begin(kWritten), std::end(kWritten), [&](const Range& w) {
        return w.offset < piece.offset + piece.size && piece.offset < w.offset + w.size;
    });
}

// The text of the item the pass made for the piece at `offset`, as its stages log it, from the
// collector's line for it ("" when there is none, or more than one).
std::string ItemTextOf(std::uint64_t offset, std::uint64_t size) {
    std::ostringstream key;
    key << "[data] [VolumeSynchronizer] Dirty item, offset: 0x" << std::hex << offset << std::dec
        << ", size: " << size << ", id: ";
    const std::vector<std::string> lines = testing::LogLines(4, key.str());
    if (lines.size() != 1 || lines[0].rfind(key.str(), 0) != 0) {
        return "";
    }
    std::ostringstream text;
    text << "id: " << lines[0].substr(key.str().size()) << ", offset: 0x" << std::hex << offset
         << std::dec << ", size: " << size;
    return text.str();
}

TEST_F(SynchronizerHostTest, OnePassSendsExactlyTheBlocksTheTargetLacks) {
    auto target = std::make_shared<DigestTarget>(*mVolume, true);
    mSynchronizer = MakeSynchronizer(target);
    ASSERT_TRUE(mSynchronizer->HasCleaner());
    ASSERT_TRUE(mSynchronizer->HasFetcher());

    // What the pass must do with each piece.
    std::set<std::uint64_t> unallocated;  // cleaned unread
    std::set<std::uint64_t> matching;     // the target's digest matches: cleaned
    std::set<std::uint64_t> differing;    // sent
    for (const Range& piece : Pieces()) {
        // The file system's data area starts 1 MiB into the volume; clusters before it are never
        // reported free.
        if (!Touched(piece) && piece.offset >= kMiB) {
            unallocated.insert(piece.offset);
        } else if (piece.size == kMiB && ((kVolumeStart + piece.offset) / kMiB) % 2 == 0) {
            matching.insert(piece.offset);
        } else {
            differing.insert(piece.offset);
        }
    }
    ASSERT_EQ(unallocated.size(), 3u);
    ASSERT_FALSE(differing.empty());

    testing::ClearLog();
    StartPass();
    // The agent's side of the ring: every tag's item data, checked against the volume.
    std::set<std::uint64_t> received;
    // A tag that never comes fails the test instead of hanging it.
    const bool ended = RunWithinAMinute("read", [&]() -> AsyncTask<Unit> {
        auto heads = win_guest::MakeHeapHeadSource();
        auto datas = win_guest::MakeHeapDataSource();
        FilterMessageReader reader = mConnection->ReadMessages();
        while (received.size() < differing.size()) {
            auto message = co_await reader(&heads, &datas);
            if (!message) {
                ADD_FAILURE() << "the packet stream ended";
                co_return;
            }
            const std::uint64_t number = (*message)->PacketNumber();
            if ((*message)->Type() == static_cast<std::uint16_t>(fa::PacketType::SyncItemTag)) {
                const std::uint64_t id = fa::LoadU64((*message)->Head() + 32);
                VolumeSyncItemSender::ItemData data = co_await mSynchronizer->Sender().GetItemData(id);
                EXPECT_TRUE(received.insert(data.offset).second) << data.offset;
                const std::uint64_t size = std::holds_alternative<VolumeSyncZeroData>(data.data)
                                               ? std::get<VolumeSyncZeroData>(data.data).count
                                               : std::get<VolumeSyncBufferData>(data.data).length;
                const std::vector<std::byte> expected = VolumeBytes(data.offset, size);
                if (const auto* view = std::get_if<VolumeSyncBufferData>(&data.data)) {
                    EXPECT_EQ(std::memcmp(view->data, expected.data(), size), 0)
                        << "item at " << data.offset;
                } else {
                    EXPECT_TRUE(IsZeroFilled(expected.data(), size)) << "item at " << data.offset;
                }
            }
            mConnection->ConfirmDelivery(number);
        }
    });
    if (!ended) {
        std::string tail;
        const auto lines = testing::CapturedLog().Lines();
        for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) {
            tail += lines[i].text + "\n";
        }
        ADD_FAILURE() << "no tag for 60 s; " << received.size() << " of " << differing.size()
                      << " items received; the log ends:\n"
                      << tail;
    }
    EXPECT_EQ(received, differing);
    EXPECT_TRUE(testing::SpinUntil([&] { return DirtyRegionCount() == 0; }))
        << "the driver still holds dirty regions after the pass";
    StopPass();

    EXPECT_EQ(mSource->Offsets(mSource->tagged), differing) << "a tag for an item the target had";
    std::set<std::uint64_t> cleaned = unallocated;
    cleaned.insert(matching.begin(), matching.end());
    EXPECT_EQ(mSource->Offsets(mSource->cleaned), cleaned);
    EXPECT_EQ(target->requested.load(), matching.size() + (differing.size() - 2))
        << "digests are asked for the disk-aligned 1 MiB pieces that were not cleaned unread";
    const VolumeSyncMetrics::Snapshot metrics = mMetrics->Read();
    EXPECT_EQ(metrics.previous[sync_metric::kCleaner + sync_metric::kCleanerCleaned], 3u);
    EXPECT_EQ(metrics.previous[sync_metric::kReader + sync_metric::kReaderCleaned],
              matching.size());
    mSynchronizer.reset();
    EXPECT_EQ(mTracker->GetUsedBytes(), 0u) << "quota was not given back";

    // What each stage logs of an item on its way, for a piece of each kind.
    const std::uint64_t unallocatedPiece = *unallocated.begin();
    const std::uint64_t matchingPiece = *matching.begin();
    std::uint64_t differingPiece = 0;
    for (const Range& piece : Pieces()) {
        if (piece.size == kMiB && differing.count(piece.offset) != 0) {
            differingPiece = piece.offset;
            break;
        }
    }
    ASSERT_NE(differingPiece, 0u);
    const Range head = Pieces().front();
    ASSERT_EQ(head.size, kMiB - 0x80000) << "the volume starts inside a disk block";
    const std::string free = ItemTextOf(unallocatedPiece, kMiB);
    const std::string same = ItemTextOf(matchingPiece, kMiB);
    const std::string sent = ItemTextOf(differingPiece, kMiB);
    const std::string shaped = ItemTextOf(head.offset, head.size);
    ASSERT_FALSE(free.empty() || same.empty() || sent.empty() || shaped.empty())
        << "a piece has no single collector line";
    const std::string sentId = sent.substr(4, sent.find(',') - 4);
    const std::string prefix = "[data] [VolumeSynchronizer] ";
    const std::string expected[] = {
        "Started dirty items collector.",
        "Started dirty items collection retry loop.",
        "Fetch digests: Started processing.",
        "Fetch digests: Started retry loop.",
        "Send items: Started.",
        "Clean unallocated: Cleaned item (" + free + ")",
        "Clean unallocated: Skipping item (" + same + "), it has been changed",
        "Fetch digests: Add item (" + same + ")",
        "Fetch digests: Received digest for item (" + same + ")",
        "Read regions: Marking item (" + same + ") to be cleaned",
        "Send items: Cleaned item (" + same + ")",
        "Read regions: Cannot clean item (" + sent + "): digests don't match",
        "Send items: Requested item (" + sentId + ")",
        "Fetch digests: Skipping item (" + shaped + ") because of unsuitable shape",
        "Read regions: Cannot clean item (" + shaped + "): no/unknown digest received",
    };
    const auto lines = testing::CapturedLog().Lines();
    for (const std::string& text : expected) {
        const bool found = std::any_of(lines.begin(), lines.end(),
                                       [&](const auto& line) { return line.text == prefix + text; });
        EXPECT_TRUE(found) << "no line \"" << prefix << text << "\"";
    }
    EXPECT_FALSE(testing::LogLines(4, prefix + "Dirty region offset: 0x").empty());
    EXPECT_EQ(testing::LogLines(3, prefix + "Read regions: Started, io alignment: ").size(), 1u);
}

TEST_F(SynchronizerHostTest, ACancelledPassLeavesTheRegionsOfItsItemsDirty) {
    // A target that never answers: the digest fetcher holds its items until the pass is stopped.
    auto target = std::make_shared<DigestTarget>(*mVolume, false);
    mSynchronizer = MakeSynchronizer(target);
    StartPass();
    EXPECT_TRUE(testing::SpinUntil([&] { return target->requested.load() >= 1; }));
    StopPass();

    std::vector<fa::SyncRegion> dirty;
    for (std::uint64_t from = 0;;) {
        std::array<fa::SyncRegion, 32> regions{};
        const std::uint64_t n = mConnection->GetDirtyRegions(from, regions);
        dirty.insert(dirty.end(), regions.begin(), regions.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0 || regions[n - 1].offset + regions[n - 1].size >= kVolumeSize) {
            break;
        }
        from = regions[n - 1].offset + regions[n - 1].size;
    }
    std::lock_guard lock(target->mutex);
    ASSERT_FALSE(target->offsetsAsked.empty());
    for (std::uint64_t offset : target->offsetsAsked) {
        const bool covered = std::any_of(dirty.begin(), dirty.end(), [&](const fa::SyncRegion& r) {
            return r.offset <= offset && offset + kMiB <= r.offset + r.size;
        });
        EXPECT_TRUE(covered) << "the block at " << offset << " was left clean unsent";
    }
    mSynchronizer.reset();
    EXPECT_EQ(mTracker->GetUsedBytes(), 0u) << "a stopped pass kept quota";
}

// Writes that land on items while the pass holds them: one on a block whose digest matched (after
// the read, before the clean) and one on a block about to be tagged. The driver refuses the clean
// and the tag of the written items, their blocks stay dirty, and the collector's next scan of the
// volume sends them as they are now. The target, built from what came through the ring, ends equal
// to the volume on every block the file system uses.
TEST_F(SynchronizerHostTest, WritesDuringAPassLeaveTheirBlocksDirtyAndTheNextScanSendsThem) {
    std::vector<std::byte> image = VolumeBytes(0, kVolumeSize);
    for (const Range& piece : Pieces()) {
        if (((kVolumeStart + piece.offset) / kMiB) % 2 == 1) {
            // The target's copy of the odd disk blocks is out of date.
            image[piece.offset + piece.size / 2] ^= std::byte{0x5A};
        }
    }
    auto target = std::make_shared<ImageTarget>(std::move(image));
    mSynchronizer = MakeSynchronizer(target);

    auto overwrite = [this](std::uint64_t offset) {
        std::vector<std::byte> data(4096, std::byte{0xC3});
        EXPECT_EQ(mVolume->Write(offset, data), 0);
    };
    std::atomic<std::uint64_t> cleanWritten{kVolumeSize};
    std::atomic<std::uint64_t> tagWritten{kVolumeSize};
    mSource->beforeClean = [&](std::span<const std::uint64_t> ids) {
        for (std::uint64_t id : ids) {
            const std::uint64_t offset = mSource->OffsetOf(id);
            // A piece the reader found equal (the cleaner's pieces were never written).
            if (Touched({offset, kMiB}) && cleanWritten.load() == kVolumeSize) {
                cleanWritten = offset;
                overwrite(offset + 0x1000);
            }
        }
    };
    mSource->beforeTags = [&](std::span<const std::uint64_t> ids) {
        if (!ids.empty() && tagWritten.load() == kVolumeSize) {
            tagWritten = mSource->OffsetOf(ids[0]);
            overwrite(tagWritten.load() + 0x3000);
        }
    };

    StartPass();
    // The agent's side of the ring, until the driver holds nothing dirty and every tag the sender
    // asked for was met.
    AsyncContextPtr readContext = MakeTaskContext(mExecutor, "read");
    InterruptionContextRef readInterruption = readContext->interruption;
    std::atomic<bool> readEnded{false};
    std::atomic<bool> stopReading{false};
    std::mutex sentMutex;
    std::vector<std::uint64_t> sent;  // offsets of the items whose data came through the ring
    LaunchDetached(std::move(readContext), [&]() -> AsyncTask<Unit> {
        try {
            auto heads = win_guest::MakeHeapHeadSource();
            auto datas = win_guest::MakeHeapDataSource();
            FilterMessageReader reader = mConnection->ReadMessages();
            while (!stopReading.load()) {
                auto message = co_await reader(&heads, &datas);
                if (!message) {
                    ADD_FAILURE() << "the packet stream ended";
                    break;
                }
                const std::uint8_t* head = (*message)->Head();
                const auto type = static_cast<fa::PacketType>((*message)->Type());
                if (type == fa::PacketType::Transaction ||
                    type == fa::PacketType::ZeroTransaction) {
                    const auto write = fa::FilterMessageTransaction::Read(head);
                    const void* body = type == fa::PacketType::ZeroTransaction ? nullptr
                                       : (*message)->Data() ? (*message)->Data()
                                                            : head + fa::kTransactionHeaderSize;
                    target->Apply(write.offset, body, write.length);
                } else if (type == fa::PacketType::SyncItemTag) {
                    const std::uint64_t id = fa::FilterMessageTagged::Read(head).id;
                    VolumeSyncItemSender::ItemData data =
                        co_await mSynchronizer->Sender().GetItemData(id);
                    if (const auto* view = std::get_if<VolumeSyncBufferData>(&data.data)) {
                        target->Apply(data.offset, view->data, view->length);
                    } else {
                        target->Apply(data.offset, nullptr,
                                      std::get<VolumeSyncZeroData>(data.data).count);
                    }
                    std::lock_guard lock(sentMutex);
                    sent.push_back(data.offset);
                }
                mConnection->ConfirmDelivery((*message)->PacketNumber());
            }
        } catch (const Interrupt&) {
        }
        readEnded = true;
    });
    EXPECT_TRUE(testing::SpinUntil(
        [&] {
            std::size_t tagged = 0;
            {
                std::lock_guard lock(mSource->mutex);
                tagged = mSource->tagged.size();
            }
            std::lock_guard lock(sentMutex);
            // Every tag the driver queued was applied to the target.
            return DirtyRegionCount() == 0 && sent.size() == tagged &&
                   mSynchronizer->Sender().RequestedCountBlocking() == 0;
        },
        [] {}, std::chrono::seconds(60)))
        << "the pass did not settle";
    // The ring read waits for a packet: one write to free space lets the loop see it should end.
    stopReading = true;
    {
        std::vector<std::byte> data(4096, std::byte{0x11});
        EXPECT_EQ(mVolume->Write(10 * kMiB, data), 0);
    }
    if (!testing::SpinUntil([&] { return readEnded.load(); })) {
        readInterruption->Interrupt();
        ADD_FAILURE() << "the ring reader did not end";
        EXPECT_TRUE(testing::SpinUntil([&] { return readEnded.load(); }));
    }
    StopPass();

    ASSERT_NE(cleanWritten.load(), kVolumeSize) << "no equal block was cleaned";
    ASSERT_NE(tagWritten.load(), kVolumeSize) << "no block was tagged";
    std::lock_guard lock(sentMutex);
    for (const std::uint64_t written : {cleanWritten.load(), tagWritten.load()}) {
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](std::uint64_t offset) {
            return offset >= written && offset < written + kMiB;
        })) << "the block written at " << written << " during the pass was never sent again";
    }
    for (const Range& piece : Pieces()) {
        if (!Touched(piece)) {
            continue;  // free space: the target may hold anything there
        }
        EXPECT_TRUE(target->Bytes(piece.offset, piece.size) == VolumeBytes(piece.offset, piece.size))
            << "the target differs from the volume in the piece at " << piece.offset;
    }
    mSynchronizer.reset();
    EXPECT_EQ(mTracker->GetUsedBytes(), 0u) << "quota was not given back";
}

// Device reads that end only when their pass is stopped: the region reader's workers each hold an
// item when the pass ends.
class StalledReaders final : public IVolumeSyncBlockDeviceReaders {
public:
    std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string, std::u16string) override {
        return std::make_shared<Reader>(reads);
    }

    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

private:
    struct Reader final : IVolumeSyncBlockDeviceReader {
        explicit Reader(std::shared_ptr<std::atomic<int>> count) : reads(std::move(count)) {}
        std::uint64_t GetAccessAlignment() override { return 4096; }
        AsyncTask<std::uint64_t> Read(void*, std::uint64_t, std::uint64_t) override {
            reads->fetch_add(1);
            AsyncMpscEvent never;
            co_await never;
            co_return 0;
        }
        std::shared_ptr<std::atomic<int>> reads;
    };
};

// A replaced synchroniser whose pass ended while its region reader held items in reads: those
// items are freed with the reader, yet retiring still drops in the driver every registration the
// pass was granted, so the driver keeps none that nobody will clean, tag or drop (its small table
// would otherwise give a newer pass's registration away first).
TEST_F(SynchronizerHostTest, RetiringDropsTheRegistrationsOfItemsAStageHeldWhenThePassEnded) {
    mTracker = std::make_shared<VolumeSyncQuotaTracker>(16 * kMiB);
    StalledReaders readers;
    auto target = std::make_shared<DigestTarget>(*mVolume, true);
    mSynchronizer = std::make_shared<VolumeSynchronizer>(
        VolumeInfo(kVolumePath, "data", kVolumeStart, kVolumeSize, 12), 45, mTimers, mCheckers,
        mSource, target, readers, mAllocator, mTracker,
        SyncStageSwitches{std::make_shared<SyncStageSwitch>(kVolumeSize, SyncStageSwitch::kOff),
                          std::make_shared<SyncStageSwitch>(kVolumeSize, SyncStageSwitch::kOff)},
        mMetrics);
    target->synchronizer = mSynchronizer.get();
    StartPass();
    // Eight workers, each stalled in the read of its item; the other items wait for them.
    ASSERT_TRUE(testing::SpinUntil([&] { return readers.reads->load() == 8; }));
    StopPass();
    std::set<std::uint64_t> granted;
    {
        std::lock_guard lock(mSource->mutex);
        for (const auto& [id, offset] : mSource->offsets) {
            granted.insert(id);
        }
        EXPECT_TRUE(mSource->tagged.empty());
    }
    EXPECT_GE(granted.size(), 8u);

    std::shared_ptr<VolumeSyncItemSender> sender;
    RunTaskAndWait(MakeTaskContext(mExecutor, "retire"), [&]() -> AsyncTask<Unit> {
        sender = co_await mSynchronizer->Retire();
    });
    EXPECT_EQ(sender, nullptr) << "no item waits for a tag";
    {
        std::lock_guard lock(mSource->mutex);
        EXPECT_EQ(mSource->dropped, granted) << "registrations left in the driver";
    }
    mSynchronizer.reset();
    EXPECT_EQ(mTracker->GetUsedBytes(), 0u);
}

// A synchroniser replaced while the volume stays dirty keeps only what its tags still need. The
// quota holds the first two pieces (0.5 MiB and 1 MiB) and a quarter MiB more, which the collector
// keeps for a piece that never fits; both items are tagged and wait for their tags, which nobody
// reads before the pass is stopped. Retiring gives the collector's quarter back at once, drops
// every registration in the driver, and the retired sender still hands out both items' data.
TEST_F(SynchronizerHostTest, ARetiredSynchronizerKeepsOnlyTheQuotaOfItemsWaitingForTheirTags) {
    mTracker = std::make_shared<VolumeSyncQuotaTracker>(kMiB + kMiB / 2 + kMiB / 4);
    auto target = std::make_shared<DigestTarget>(*mVolume, true);
    mSynchronizer = MakeSynchronizer(target, false);
    ASSERT_FALSE(mSynchronizer->HasCleaner());
    ASSERT_FALSE(mSynchronizer->HasFetcher());
    StartPass();
    const auto taggedIds = [&] {
        std::lock_guard lock(mSource->mutex);
        return mSource->tagged;
    };
    ASSERT_TRUE(testing::SpinUntil([&] {
        return taggedIds().size() == 2 && mTracker->GetUsedBytes() == mTracker->Total();
    })) << taggedIds().size() << " items tagged, " << mTracker->GetUsedBytes() << " bytes used";
    StopPass();
    const std::set<std::uint64_t> tagged = taggedIds();
    EXPECT_EQ(mSource->Offsets(tagged), (std::set<std::uint64_t>{0, kMiB / 2}));
    EXPECT_EQ(mTracker->GetUsedBytes(), mTracker->Total());

    std::shared_ptr<VolumeSyncItemSender> sender;
    RunTaskAndWait(MakeTaskContext(mExecutor, "retire"), [&]() -> AsyncTask<Unit> {
        sender = co_await mSynchronizer->Retire();
    });
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(mTracker->GetUsedBytes(), kMiB + kMiB / 2) << "beyond the items waiting for tags";
    {
        std::lock_guard lock(mSource->mutex);
        EXPECT_EQ(mSource->dropped, tagged) << "registrations left in the driver";
    }
    mSynchronizer.reset();
    EXPECT_EQ(mTracker->GetUsedBytes(), kMiB + kMiB / 2);

    // The tags come through the ring; the retired sender has each item's data.
    std::set<std::uint64_t> received;
    const bool ended = RunWithinAMinute("read", [&]() -> AsyncTask<Unit> {
        auto heads = win_guest::MakeHeapHeadSource();
        auto datas = win_guest::MakeHeapDataSource();
        FilterMessageReader reader = mConnection->ReadMessages();
        while (received.size() < tagged.size()) {
            auto message = co_await reader(&heads, &datas);
            if (!message) {
                ADD_FAILURE() << "the packet stream ended";
                co_return;
            }
            if ((*message)->Type() != static_cast<std::uint16_t>(fa::PacketType::SyncItemTag)) {
                continue;
            }
            const std::uint64_t id = fa::FilterMessageTagged::Read((*message)->Head()).id;
            std::optional<VolumeSyncItemSender::ItemData> data = co_await sender->TryGetItemData(id);
            if (!data) {
                ADD_FAILURE() << "no data for the tag of item " << id;
                co_return;
            }
            const auto* view = std::get_if<VolumeSyncBufferData>(&data->data);
            const std::uint64_t size =
                view ? view->length : std::get<VolumeSyncZeroData>(data->data).count;
            const std::vector<std::byte> expected = VolumeBytes(data->offset, size);
            if (view) {
                EXPECT_EQ(std::memcmp(view->data, expected.data(), size), 0) << data->offset;
            } else {
                EXPECT_TRUE(IsZeroFilled(expected.data(), size)) << data->offset;
            }
            received.insert(data->offset);
        }
        EXPECT_TRUE((co_await sender->RequestedIds()).empty());
        EXPECT_FALSE(co_await sender->TryGetItemData(*tagged.begin()));
    });
    EXPECT_TRUE(ended) << "no tag for 60 s; " << received.size() << " of 2 items received";
    EXPECT_EQ(received, (std::set<std::uint64_t>{0, kMiB / 2}));
    EXPECT_EQ(mTracker->GetUsedBytes(), 0u);
}

}  // namespace
}  // namespace synchronizer_host_test
}  // namespace vyr::guest
