// The volume replicator against the real driver: the filter host's driver and device server run in
// this process on the default machine under a temporary root, writes go through the host's volume
// stack, and the replicator reads the volume's ring through the agent's filter connection. Covered:
// a stream CLEAN from the start, a DIRTY stream synchronised to CLEAN by the synchroniser (sync
// item tags become transactions or zero transactions that keep the tag's number), the pause behind
// the active sync tag, and a transaction beyond the volume.
#include "guest/volume/volume-replicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/async-task.h"
#include "common/windows/win-exception.h"
#include "filter-api/packet.h"
#include "guest/guest-error.h"
#include "guest/volume/sync/sync-test-support.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"
#include "guest/volume/multiplexer-harness.h"
#include "guest/volume/volume-multiplexer-actions.h"
#include "guest/volume/volume-multiplexer.h"
#include "guest/volume/volume-replicator-connector.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "host/default-machine.h"
#include "host/filter-host-test-support.h"
#include "platform/temp-dir-test-util.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/filter/whole-volume-sync.h"

namespace vyr::guest {
namespace volume_replicator_test {
namespace {

namespace fa = filter_api;
namespace wg = win_guest;
using replicator_testing::Fields;
using replicator_testing::PacketFields;

constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";
constexpr std::uint64_t kBlockSize = 16384;
// Packets read before a test gives up waiting for the one it expects.
constexpr int kReadLimit = 100000;

// Every region is allocated: the synchroniser's partial passes never ask.
// Every range counts as in use: an unallocated cleaner passes every item on.
class AllAllocated final : public IVolumeSyncUnallocatedCheckers {
public:
    std::unique_ptr<IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const VolumeSyncVolumeInfo>) override {
        return std::make_unique<Checker>();
    }

private:
    struct Checker final : IVolumeSyncUnallocatedChecker {
        AsyncTask<Unit> CheckItems(UnallocatedCheckBatch&, std::span<bool> result) override {
            std::fill(result.begin(), result.end(), true);
            co_return;
        }
    };
};

class VolumeReplicatorDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        mHost = std::make_unique<host::testing::InProcessFilterHost>(
            host::EnsureDefaultMachine(mRoot.Path().string()), mRoot.Path() / "registry");
        ASSERT_EQ(mHost->Serve(), platform::STATUS_SUCCESS);
        mIo = mHost->Volume(2);
        ASSERT_NE(mIo, nullptr);
        capacity = mIo->Size();
        wg::ActivateFilter(kVolume, kBlockSize);
        ::vyr::testing::ClearLog();
    }

    void TearDown() override {
        StopReplicator();
        mExecutor.reset();
        mPool.Stop();
        if (mHost) {
            mHost->Stop();
        }
    }

    template <class F>
    void RunTask(F body) {
        RunTaskAndWait(MakeTaskContext(mExecutor, "test-task"), std::move(body));
    }

    void Write(std::uint64_t offset, std::size_t length, std::uint8_t fill) {
        std::vector<std::byte> data(length, std::byte{fill});
        ASSERT_EQ(mIo->Write(offset, data), 0);
    }

    // Declares the replica equal to the volume through a connection of its own and confirms
    // everything it sent; returns the last packet number, from which a replicator goes on.
    std::uint64_t MakeClean() {
        std::uint64_t last = 0;
        WhileTheDeviceIsBusy([&] {
            RunTask([&]() -> AsyncTask<Unit> {
                auto connection = co_await FilterConnector()->Connect("data", kVolume,
                                                                      VolumeReplicator::kRingCapacity);
                connection->StartSending(0);
                wg::MarkWholeVolumeCopied(*connection);
                auto heads = wg::MakeHeapHeadSource();
                auto datas = wg::MakeHeapDataSource();
                auto reader = connection->ReadMessages();
                for (int i = 0; i < kReadLimit; ++i) {
                    auto message = co_await reader(&heads, &datas);
                    last = (*message)->PacketNumber();
                    if ((*message)->Type() == 1 && (*message)->Traffic() == 2) {
                        break;
                    }
                }
                connection->ConfirmDelivery(last);
            });
        });
        return last;
    }

    std::shared_ptr<IFilterConnector> FilterConnector() {
        wg::FilterConnectorOptions options;
        options.connectionTimeoutMs = 1000;
        return std::make_shared<wg::FilterConnector>(mService->io_context(), options);
    }

    VolumeReplicatorConnector MakeConnector(std::uint64_t volumeCapacity, std::uint8_t blockShift = 14) {
        return VolumeReplicatorConnector(
            VolumeInfo(kVolume, "data", 0, volumeCapacity, blockShift), 45, {},
            std::make_shared<AsyncAsioTimers>(mService->io_context()), FilterConnector(),
            std::make_shared<AllAllocated>(),
            std::make_shared<wg::FilterVolumeDeviceReaders>(mService->io_context()), allocator,
            quota, nullptr);
    }

    // The device server closes a handle after its client has let go of it, and the driver lets one
    // handle at a time control a volume: opening the control interface right after another
    // connection (the fixture's activation, MakeClean) may find the previous handle still open, and is
    // made again (as the disk replicator does after its pause).
    template <class F>
    void WhileTheDeviceIsBusy(F attempt) {
        for (int tries = 1;; ++tries) {
            try {
                attempt();
                return;
            } catch (const WinException& e) {
                if (tries == 100 || std::string(e.what()).find("Access is denied") == std::string::npos) {
                    throw;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void Connect(VolumeReplicatorConnector& connector, IVolumeReplicator::SynchronizationConfig config,
                 std::shared_ptr<IVolumeSyncDigestSource> digests = nullptr) {
        WhileTheDeviceIsBusy([&] {
            RunTask([&]() -> AsyncTask<Unit> {
                auto connection = co_await connector.Connect(digests, config);
                replicator = std::move(connection.replicator);
                state = connection.state;
            });
        });
    }

    // Runs the replication as a detached task until StopReplicator or its failure.
    void StartReplicator() {
        AsyncContextPtr context = MakeTaskContext(mExecutor, "volume-replication");
        mRunInterruption = context->interruption;
        mOutcome = std::make_unique<std::promise<std::exception_ptr>>();
        mEnded = mOutcome->get_future();
        LaunchDetached(std::move(context), [this]() -> AsyncTask<Unit> {
            std::exception_ptr error;
            try {
                co_await replicator->Start();
            } catch (...) {
                error = std::current_exception();
            }
            mOutcome->set_value(error);
        });
    }

    // How the replication ended.
    std::exception_ptr WaitForEnd() {
        std::exception_ptr error = mEnded.get();
        mRunInterruption.reset();
        return error;
    }

    void StopReplicator() {
        if (mRunInterruption) {
            mRunInterruption->Interrupt();
            WaitForEnd();
        }
        mReader.reset();
        replicator.reset();
    }

    void Call(AsyncTask<Unit> (IVolumeReplicator::*operation)(std::uint64_t), std::uint64_t value) {
        RunTask([&]() -> AsyncTask<Unit> { co_await (replicator.get()->*operation)(value); });
    }

    // Reads packets until `done` says the last one ends the batch (at most kReadLimit). A stream
    // that stops before that packet fails the test within a minute instead of hanging it: the read
    // is interrupted and an exception ends the test body (a hang guard only).
    template <class Done>
    std::vector<FilterMessagePtr> ReadUntil(Done done) {
        std::vector<FilterMessagePtr> messages;
        AsyncContextPtr context = MakeTaskContext(mExecutor, "test-read");
        InterruptionContextRef interruption = context->interruption;
        auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
        std::future<std::exception_ptr> ended = outcome->get_future();
        LaunchDetached(std::move(context), [&, outcome]() -> AsyncTask<Unit> {
            std::exception_ptr error;
            try {
                if (!mReader) {
                    mReader = std::make_unique<IVolumeReplicator::MessageReader>(replicator->ReadMessage());
                }
                for (int i = 0; i < kReadLimit; ++i) {
                    auto message = co_await (*mReader)();
                    messages.push_back(std::move(*message));
                    if (done(*messages.back())) {
                        break;
                    }
                }
            } catch (...) {
                error = std::current_exception();
            }
            outcome->set_value(error);
        });
        if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            interruption->Interrupt();
            ended.wait();
            mReader.reset();
            throw std::runtime_error("The awaited packet did not come within a minute (" +
                                     std::to_string(messages.size()) + " packets read)");
        }
        if (std::exception_ptr error = ended.get()) {
            std::rethrow_exception(error);
        }
        return messages;
    }
    std::vector<FilterMessagePtr> Read(std::size_t count) {
        std::size_t n = 0;
        return ReadUntil([&](const wg::FilterLocalMessage&) { return ++n == count; });
    }

    // Waits for a log line the replicator's tasks write on their own threads.
    static bool WaitForLog(int level, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::vyr::testing::LogLines(level, text).empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    platform::TempVyrRoot mRoot;
    std::unique_ptr<host::testing::InProcessFilterHost> mHost;
    host::IVolumeIo* mIo = nullptr;
    std::uint64_t capacity = 0;
    std::shared_ptr<AsioService> mService = std::make_shared<AsioService>();
    AsioThreadPool mPool{mService, 4};
    std::shared_ptr<AsioServiceExecutor> mExecutor = std::make_shared<AsioServiceExecutor>(mService);
    std::shared_ptr<replicator_testing::FencedAllocator> allocator =
        std::make_shared<replicator_testing::FencedAllocator>();
    std::shared_ptr<VolumeSyncQuotaTracker> quota = std::make_shared<VolumeSyncQuotaTracker>(128 << 20);
    std::unique_ptr<IVolumeReplicator> replicator;
    VolumeReplicationState state;
    std::unique_ptr<IVolumeReplicator::MessageReader> mReader;
    InterruptionContextRef mRunInterruption;
    std::unique_ptr<std::promise<std::exception_ptr>> mOutcome;
    std::future<std::exception_ptr> mEnded;
};

bool IsTransactionAt(const wg::FilterLocalMessage& m, std::uint64_t offset) {
    return m.Type() == 3 && fa::LoadU64(m.Head() + 32) == offset;
}

TEST_F(VolumeReplicatorDriverTest, ACleanStreamNeverStartsASynchronizer) {
    const std::uint64_t last = MakeClean();
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    Connect(connector, {true, true});
    EXPECT_FALSE(state.mappingActive);
    EXPECT_EQ(state.session.size(), 36u);
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, last);
    Write(1 << 20, 4096, 0x5A);
    auto messages = ReadUntil([](const wg::FilterLocalMessage& m) { return IsTransactionAt(m, 1 << 20); });
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front()->Type(), 1);
    for (const auto& m : messages) {
        EXPECT_EQ(m->Traffic(), 2) << m->PacketNumber();
    }
    const PacketFields transaction = Fields(*messages.back());
    EXPECT_EQ(transaction.field40, 4096u);
    ASSERT_EQ(messages.back()->DataLength(), 4096u);
    EXPECT_EQ(std::count(messages.back()->Data(), messages.back()->Data() + 4096, 0x5A), 4096);
    EXPECT_TRUE(allocator->FencesIntact());
    EXPECT_TRUE(::vyr::testing::LogLines(4, "[data] [VolumeReplicator] Traffic switched to DIRTY").empty());
    EXPECT_EQ(::vyr::testing::LogLines(4, "[data] [VolumeReplicator] Traffic switched to CLEAN").size(), 1u);
    EXPECT_EQ(::vyr::testing::LogLines(4, "[data] [VolumeReplicator] Synchronizer stopped").size(), 1u);
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    EXPECT_FALSE(connector.Switches().unallocated->IsOn());
    EXPECT_EQ(replicator->GetSyncState(), (std::pair<std::uint64_t, std::uint64_t>{capacity, 0}));
}

// A fresh volume is wholly dirty: the synchroniser sends all of it through sync item tags, each
// turned into a transaction (or a 48-byte zero transaction) with the tag's own number, until the
// driver's stream turns CLEAN and the synchroniser is stopped. The quota is larger than the volume:
// the test keeps every message.
TEST_F(VolumeReplicatorDriverTest, ADirtyStreamIsSynchronisedUntilItTurnsClean) {
    Write(2 << 20, (1 << 20) + 4096, 0x5A);
    Write(7 << 20, 512, 0xA5);
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    Connect(connector, {false, false});
    EXPECT_TRUE(state.mappingActive);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 1u);
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);

    std::vector<std::uint8_t> replica(capacity, 0xCC);
    std::uint64_t expectedNumber = 0;
    int zeroTransactions = 0;
    int dataTransactions = 0;
    bool sawDirty = false;
    auto messages = ReadUntil([&](const wg::FilterLocalMessage& m) {
        EXPECT_TRUE(expectedNumber == 0 || m.PacketNumber() == expectedNumber) << m.PacketNumber();
        expectedNumber = m.PacketNumber() + 1;
        EXPECT_NE(m.Type(), 7) << "a sync item tag reached the queue while DIRTY";
        const std::uint64_t offset = m.HeadLength() >= 48 ? fa::LoadU64(m.Head() + 32) : 0;
        if (m.Type() == 3) {
            ++dataTransactions;
            std::memcpy(replica.data() + offset, m.Data(), m.DataLength());
        } else if (m.Type() == 5) {
            ++zeroTransactions;
            EXPECT_EQ(m.HeadLength(), 48u);
            EXPECT_EQ(fa::LoadU32(m.Head() + 8), 48u);
            EXPECT_EQ(m.DataLength(), 0u);
            std::memset(replica.data() + offset, 0, fa::LoadU64(m.Head() + 40));
        } else if (m.Type() == 1) {
            sawDirty = sawDirty || m.Traffic() == 1;
        }
        // The driver's class turns CLEAN with the tag of the last dirty item.
        return m.Traffic() == 2;
    });
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(sawDirty);
    EXPECT_TRUE(messages.back()->Type() == 3 || messages.back()->Type() == 5);
    EXPECT_GT(dataTransactions, 0);
    EXPECT_GT(zeroTransactions, 0);
    std::vector<std::byte> volume(capacity);
    ASSERT_EQ(mIo->Read(0, volume), 0);
    EXPECT_EQ(std::memcmp(replica.data(), volume.data(), capacity), 0);
    EXPECT_TRUE(allocator->FencesIntact());

    // The CLEAN switch waited for the pass to end before it reported the synchroniser stopped.
    std::vector<std::string> order;
    for (const auto& line : ::vyr::testing::CapturedLog().Lines()) {
        for (const char* part : {"Traffic switched to DIRTY", "Started synchronization.",
                                 "Stopped synchronization.", "Synchronizer stopped"}) {
            if (line.text.find(std::string("[data] [VolumeReplicator] ") + part) != std::string::npos) {
                order.emplace_back(part);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Traffic switched to DIRTY", "Started synchronization.",
                                               "Stopped synchronization.", "Synchronizer stopped"}));
    EXPECT_EQ(replicator->GetSyncState(), (std::pair<std::uint64_t, std::uint64_t>{capacity, 0}));

    // Every byte of synchronisation quota comes back once the data messages and the replication
    // are gone: each converted message released what its item held.
    EXPECT_GT(quota->GetUsedBytes(), 0u);
    messages.clear();
    StopReplicator();
    EXPECT_EQ(quota->GetUsedBytes(), 0u);
}

// A start below the packet the driver last confirmed (an agent resumed from an older state file)
// makes the driver mark the whole volume dirty after the connector chose a partial synchronisation:
// the pass that follows runs the stages the configuration allows, as a first synchronisation does.
// The disk's side of the volume's digest requests, played on the test's thread: a real multiplexer
// (the volume is its only one, at disk offset 0) decides every request and every answer of the
// target. What it hands the volume goes to the volume's current connection, or waits for the next
// one while there is none, as the disk replicator does.
class MultiplexedDigests final : public IVolumeSyncDigestSource {
public:
    explicit MultiplexedDigests(VolumeInfo volume) {
        std::vector<VolumeMultiplexer::EntrySpec> entries(1);
        entries[0].volume = std::move(volume);
        mMux = std::make_unique<VolumeMultiplexer>(mActions, mActions, "disk", std::move(entries));
    }

    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool retry) override {
        std::lock_guard lock(mMutex);
        const bool sent = mMux->OnSourceCalcHashes(0, {offsets.begin(), offsets.end()}, retry);
        TakeActions();
        co_return sent;
    }

    // Runs `event` on the multiplexer.
    void Do(const std::function<void(VolumeMultiplexer&)>& event) {
        std::lock_guard lock(mMutex);
        event(*mMux);
        TakeActions();
    }
    // The target answers for these disk offsets (a digest the volume's data never has).
    void Answer(const std::vector<std::uint64_t>& offsets) {
        std::vector<DigestEntry> entries;
        for (std::uint64_t offset : offsets) {
            entries.push_back({offset, {}});
            entries.back().digest.fill(0xEE);
        }
        Do([&](VolumeMultiplexer& mux) { mux.PutHashes(kHashingBlake3, std::move(entries)); });
    }
    // The offsets the target was asked for, in order.
    std::vector<std::uint64_t> Asked() {
        std::lock_guard lock(mMutex);
        return mAsked;
    }
    // The digest lists handed to the volume and not taken yet.
    std::vector<std::vector<DigestEntry>> TakeForVolume() {
        std::lock_guard lock(mMutex);
        return std::exchange(mForVolume, {});
    }

private:
    void TakeActions() {
        for (auto& any : mActions.Queue()) {
            if (auto* calc = std::get_if<action::CalcHashes>(&any)) {
                mAsked.insert(mAsked.end(), calc->offsets.begin(), calc->offsets.end());
            } else if (auto* put = std::get_if<action::PutDigests>(&any)) {
                mForVolume.push_back(std::move(put->digests));
            }
        }
        mActions.Queue().clear();
    }

    std::mutex mMutex;
    VolumeMultiplexerActions mActions;
    std::unique_ptr<VolumeMultiplexer> mMux;
    std::vector<std::uint64_t> mAsked;
    std::vector<std::vector<DigestEntry>> mForVolume;
};

// A connection of a fully dirty volume ends while its pass waits for the digests of 16 blocks; the
// target answers them only then. The answers still settle those requests, so when the next
// connection's pass asks again for the block the last one got to, the target's answer is taken at
// once instead of being held for an older request's (which would wait out a digest request
// timeout before asking once more).
TEST_F(VolumeReplicatorDriverTest, AnswersArrivingWhileTheVolumeIsAwaySettleTheirRequests) {
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    auto digests = std::make_shared<MultiplexedDigests>(VolumeInfo(kVolume, "data", 0, capacity, 14));
    Connect(connector, {true, false}, digests);
    ASSERT_TRUE(state.mappingActive);
    ASSERT_GE(capacity, 32u << 20);
    digests->Do([&](VolumeMultiplexer& mux) {
        mux.OnSourceConnected(0, std::string(state.session), true);
        mux.OnTargetStartSending(0);
    });
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);
    ASSERT_TRUE(::vyr::testing::SpinUntil([&] { return digests->Asked().size() >= 16; }));
    StopReplicator();
    const std::vector<std::uint64_t> asked = digests->Asked();
    ASSERT_EQ(asked.size(), 16u);
    const std::uint64_t reached = connector.Switches().digest->Current();
    ASSERT_EQ(reached, 15u << 20);
    digests->Do([](VolumeMultiplexer& mux) { mux.OnSourceDisconnected(0); });
    digests->Answer(asked);

    Connect(connector, {true, false}, digests);
    ASSERT_TRUE(state.mappingActive);
    const std::vector<std::vector<DigestEntry>> meanwhile = digests->TakeForVolume();
    EXPECT_EQ(meanwhile.size(), 1u) << "the answers never reached the volume";
    for (const auto& list : meanwhile) {
        RunTask([&]() -> AsyncTask<Unit> { co_await replicator->PutDigests(kHashingBlake3, list); });
    }
    digests->Do([&](VolumeMultiplexer& mux) { mux.OnSourceConnected(0, std::string(state.session), true); });
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);
    ASSERT_TRUE(::vyr::testing::SpinUntil([&] { return digests->Asked().size() > asked.size(); }));
    EXPECT_EQ(digests->Asked()[asked.size()], reached) << "the new pass examines the block again";
    digests->Answer({reached});
    for (const auto& list : digests->TakeForVolume()) {
        RunTask([&]() -> AsyncTask<Unit> { co_await replicator->PutDigests(kHashingBlake3, list); });
    }
    const std::string received = "Fetch digests: Received digest for item";
    const std::string ignored = "Fetch digests: Ignoring received digest for " + std::to_string(reached);
    const auto receivedAt = [&] {
        std::size_t n = 0;
        for (const std::string& line : ::vyr::testing::LogLines(4, received)) {
            n += line.find("offset: 0xf00000,") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(::vyr::testing::SpinUntil(
        [&] { return receivedAt() != 0 || !::vyr::testing::LogLines(4, ignored).empty(); }));
    EXPECT_EQ(receivedAt(), 1u);
    EXPECT_TRUE(::vyr::testing::LogLines(4, ignored).empty()) << "the answer was held for an older request";
    EXPECT_EQ(connector.Switches().digest->Unanswered(reached), 0u);
}

TEST_F(VolumeReplicatorDriverTest, AStartBelowTheConfirmedPacketResumesAFullSync) {
    const std::uint64_t last = MakeClean();
    ASSERT_GT(last, 0u);
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    Connect(connector, {false, true});
    EXPECT_FALSE(state.mappingActive);
    EXPECT_FALSE(connector.Switches().unallocated->IsOn());
    EXPECT_TRUE(
        ::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").empty());
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);

    bool sawDirty = false;
    auto messages = ReadUntil([&](const wg::FilterLocalMessage& m) {
        sawDirty = sawDirty || m.Traffic() == 1;
        return m.Traffic() == 2;
    });
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(sawDirty);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(
                  3, "[data] [VolumeSynchronizer] Clean unallocated: Started processing.")
                  .size(),
              1u);
    // Digests stay off, as configured.
    EXPECT_TRUE(
        ::vyr::testing::LogLines(3, "[data] [VolumeSynchronizer] Fetch digests: Started.").empty());
    // The stream turned CLEAN: both stages are off again.
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    EXPECT_FALSE(connector.Switches().unallocated->IsOn());
    messages.clear();
    StopReplicator();
}

// Holds the synchroniser's sync item tag requests once a number of them has passed, so that the
// driver cleans nothing while a test looks at its counters. A wait longer than a minute gives up
// (a hang guard only).
class TagGate {
public:
    void AllowOnly(int count) {
        std::lock_guard lock(mMutex);
        mAllowed = count;
    }
    void Open() {
        {
            std::lock_guard lock(mMutex);
            mAllowed = -1;
        }
        mChanged.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mMutex);
        ++mHeld;
        mChanged.notify_all();
        mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mAllowed != 0; });
        --mHeld;
        if (mAllowed > 0) {
            --mAllowed;
        }
    }
    // Waits until a request is held (the synchroniser tags items one request at a time, so the
    // requests before it have ended).
    bool WaitUntilHeld() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return mAllowed == 0 && mHeld > 0; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mAllowed = -1;  // -1: no limit
    int mHeld = 0;
};

class VolumeReplicatorResumeTest : public VolumeReplicatorDriverTest {
protected:
    void TearDown() override {
        gate.Open();
        VolumeReplicatorDriverTest::TearDown();
    }

    // A connector whose connections run the hooks of `hooked`; its synchronisers open their
    // device readers through `readers` when given.
    VolumeReplicatorConnector MakeHookedConnector(
        std::shared_ptr<IVolumeSyncBlockDeviceReaders> readers = nullptr) {
        if (!readers) {
            readers = std::make_shared<wg::FilterVolumeDeviceReaders>(mService->io_context());
        }
        return VolumeReplicatorConnector(
            VolumeInfo(kVolume, "data", 0, capacity, 14), 45, {},
            std::make_shared<AsyncAsioTimers>(mService->io_context()), hooked,
            std::make_shared<AllAllocated>(), std::move(readers), allocator, quota, nullptr);
    }

    // Writes the data of every transaction in `messages` into `image`.
    static void Apply(const std::vector<FilterMessagePtr>& messages, std::vector<std::byte>& image) {
        for (const auto& m : messages) {
            if (m->Type() != 3 && m->Type() != 5) {
                continue;
            }
            const std::uint64_t offset = fa::LoadU64(m->Head() + 32);
            if (m->Type() == 3) {
                std::memcpy(image.data() + offset, m->Data(), m->DataLength());
            } else {
                std::memset(image.data() + offset, 0, fa::LoadU64(m->Head() + 40));
            }
        }
    }

    // Makes the volume clean, keeps its content in `replica`, then writes its first 24 MiB while
    // no replicator is connected. Returns the last packet number the driver sent.
    std::uint64_t CleanThenWriteWhileAway() {
        const std::uint64_t last = MakeClean();
        EXPECT_GT(last, 0u);
        replica.assign(capacity, std::byte{0});
        EXPECT_EQ(mIo->Read(0, replica), 0);
        Write(0, 24 << 20, 0x3C);
        return last;
    }

    std::vector<std::byte> replica;  // what the target holds, as the tests build it
    std::shared_ptr<replicator_testing::HookedFilterConnector> hooked =
        std::make_shared<replicator_testing::HookedFilterConnector>(FilterConnector());
    TagGate gate;
};

// The message a resumed full synchronisation starts from is marked for the reader (which makes the
// volume's mapping state active from there), and the connector takes the resumption into its state:
// a connection made again during that pass continues it with its stages instead of choosing a
// partial one. The quota holds less than the data written, so the pass cannot end while the test
// keeps what it read.
TEST_F(VolumeReplicatorResumeTest, AResumedFullSyncIsMarkedAndContinuesOnTheNextConnection) {
    Write(0, 8 << 20, 0x3C);
    const std::uint64_t last = MakeClean();
    ASSERT_GT(last, 0u);
    quota = std::make_shared<VolumeSyncQuotaTracker>(2 << 20);
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    Connect(connector, {false, true});
    ASSERT_FALSE(state.mappingActive);
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);

    std::vector<std::size_t> marked;
    std::size_t index = 0;
    std::optional<std::size_t> firstDirty;
    auto messages = ReadUntil([&](const wg::FilterLocalMessage& m) {
        if (replicator->TakeFullSyncStart()) {
            marked.push_back(index);
        }
        if (m.Traffic() == 1 && !firstDirty) {
            firstDirty = index;
        }
        ++index;
        return m.Type() == 3;  // the pass has sent (and the driver cleaned) a region
    });
    ASSERT_TRUE(firstDirty);
    EXPECT_EQ(marked, std::vector<std::size_t>{*firstDirty});
    EXPECT_FALSE(replicator->TakeFullSyncStart());
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 1u);
    StopReplicator();
    messages.clear();

    Connect(connector, {false, true});
    EXPECT_TRUE(state.mappingActive);
    EXPECT_TRUE(connector.Switches().unallocated->IsOn());
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 1u);
}

// A configuration that forbids the stages while the driver answers the resumption's counters
// request decides: no stage is turned on.
TEST_F(VolumeReplicatorResumeTest, AResumedFullSyncTurnsOnOnlyStagesStillAllowedAfterTheDriverAnswered) {
    const std::uint64_t last = MakeClean();
    ASSERT_GT(last, 0u);
    VolumeReplicatorConnector connector = MakeHookedConnector();
    Connect(connector, {false, true});
    ASSERT_FALSE(connector.Switches().unallocated->IsOn());
    IVolumeReplicator* target = replicator.get();
    *hooked->onMetrics = [target] { target->SetSynchronizationConfig({false, false}); };
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, 0);
    auto messages = ReadUntil([](const wg::FilterLocalMessage& m) { return m.Traffic() == 2; });
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").empty());
    EXPECT_TRUE(::vyr::testing::LogLines(
                    3, "[data] [VolumeSynchronizer] Clean unallocated: Started processing.")
                    .empty());
    EXPECT_FALSE(connector.Switches().unallocated->IsOn());
    messages.clear();
    StopReplicator();
}

// A start below the driver's confirmed packet while a partial pass runs (a replica that reconnected
// after a gap in the numbers) makes the driver mark every block dirty without a traffic switch: the
// pass is restarted with the stages the configuration allows, once, and the tags of the items the
// replaced pass had sent still carry their data. The tag requests are held from the second one on
// until the start has been made, so that nothing is cleaned before the counters are read.
TEST_F(VolumeReplicatorResumeTest, AStartBelowTheConfirmedPacketWhileDirtyRestartsThePassWithItsStages) {
    const std::uint64_t last = CleanThenWriteWhileAway();
    VolumeReplicatorConnector connector = MakeHookedConnector();
    Connect(connector, {false, true});
    ASSERT_FALSE(state.mappingActive);
    ASSERT_FALSE(connector.Switches().unallocated->IsOn());
    gate.AllowOnly(1);
    *hooked->onTags = [this] { gate.Pass(); };
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, last);

    int marks = 0;
    auto partial = ReadUntil([&](const wg::FilterLocalMessage& m) {
        marks += replicator->TakeFullSyncStart() ? 1 : 0;
        return m.Type() == 3 || m.Type() == 5;
    });
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(partial.back()->Traffic(), 1);
    EXPECT_EQ(marks, 0);
    Apply(partial, replica);
    partial.clear();

    ASSERT_TRUE(gate.WaitUntilHeld());
    Call(&IVolumeReplicator::StartSending, 0);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 1u);
    EXPECT_TRUE(connector.Switches().unallocated->IsOn());
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    gate.Open();

    int cleanBeforeEnd = 0;
    auto full = ReadUntil([&](const wg::FilterLocalMessage& m) {
        marks += replicator->TakeFullSyncStart() ? 1 : 0;
        return m.Traffic() == 2;
    });
    for (std::size_t i = 0; i + 1 < full.size(); ++i) {
        cleanBeforeEnd += full[i]->Traffic() == 2 ? 1 : 0;
    }
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(cleanBeforeEnd, 0);
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 1u);
    EXPECT_EQ(::vyr::testing::LogLines(
                  3, "[data] [VolumeSynchronizer] Clean unallocated: Started processing.")
                  .size(),
              1u);
    Apply(full, replica);
    std::vector<std::byte> volume(capacity);
    ASSERT_EQ(mIo->Read(0, volume), 0);
    EXPECT_TRUE(replica == volume);
    full.clear();
    StopReplicator();
}

// Opens the synchronisers' device readers through the real ones and tells `onCreate` the number of
// each synchroniser (1 for the first), from its constructor, before it builds its stages.
class CountingReaders final : public IVolumeSyncBlockDeviceReaders {
public:
    explicit CountingReaders(std::shared_ptr<IVolumeSyncBlockDeviceReaders> inner)
        : mInner(std::move(inner)) {}

    std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string name,
                                                         std::u16string volumePath) override {
        const int number = ++created;
        if (onCreate) {
            onCreate(number);
        }
        return mInner->Create(std::move(name), std::move(volumePath));
    }

    std::function<void(int)> onCreate;  // set before the first synchroniser is made
    std::atomic<int> created{0};

private:
    std::shared_ptr<IVolumeSyncBlockDeviceReaders> mInner;
};

// Two starts below the driver's confirmed packet in a row, each while the pass they replace still
// has tags in the ring. The first replaces pass A, held in its second tag request; the second
// replaces pass B, made without its stages (the configuration forbade them while A stopped) after
// it had tags requested. The stream waits behind sync tag 7 meanwhile, so every tag of A and B is
// still unread when B is replaced, and a tag 9 queued right behind tag 7 lets the second
// replacement happen before any of A's remaining tags is read. Each tag then finds its item's
// data, A's first, then B's, then those of pass C; nothing fails, and a replica built from the
// stream ends equal to the volume. The quota is 20 MiB: room for a pass beside the at most 16 MiB
// of items a replaced pass may leave waiting, and little more.
TEST_F(VolumeReplicatorResumeTest, TwoRestartsInARowServeTheTagsOfEveryReplacedPassInOrder) {
    const std::uint64_t last = CleanThenWriteWhileAway();
    quota = std::make_shared<VolumeSyncQuotaTracker>(20 << 20);
    auto readers = std::make_shared<CountingReaders>(
        std::make_shared<wg::FilterVolumeDeviceReaders>(mService->io_context()));
    VolumeReplicatorConnector connector = MakeHookedConnector(readers);
    Connect(connector, {false, true});
    ASSERT_FALSE(connector.Switches().unallocated->IsOn());
    auto tagRequests = std::make_shared<std::atomic<int>>(0);
    auto requestsBeforeB = std::make_shared<std::atomic<int>>(-1);
    IVolumeReplicator* target = replicator.get();
    readers->onCreate = [target, tagRequests, requestsBeforeB](int number) {
        if (number == 2) {
            requestsBeforeB->store(tagRequests->load());
            target->SetSynchronizationConfig({false, false});
        }
    };
    gate.AllowOnly(1);
    *hooked->onTags = [this, tagRequests] {
        ++*tagRequests;
        gate.Pass();
    };
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, last);
    auto messages = ReadUntil([](const wg::FilterLocalMessage& m) { return m.Type() == 3; });
    Apply(messages, replica);
    messages.clear();
    ASSERT_TRUE(gate.WaitUntilHeld());

    // First restart: A's remaining tags queue behind tags 7 and 9.
    Call(&IVolumeReplicator::EnterSyncTag, 7);
    Call(&IVolumeReplicator::StartSending, 0);
    wg::FilterControl().SendSyncTag(7);
    wg::FilterControl().SendSyncTag(9);
    gate.Open();
    ASSERT_TRUE(WaitForLog(4, "[data] [VolumeReplicator] Pausing data transfer for sync tag 7..."));
    ASSERT_EQ(readers->created.load(), 2);
    EXPECT_FALSE(connector.Switches().unallocated->IsOn());
    // What A's first request sent holds quota until it is read.
    messages = ReadUntil([](const wg::FilterLocalMessage& m) { return m.Type() == 8; });
    Apply(messages, replica);
    messages.clear();
    ASSERT_TRUE(::vyr::testing::SpinUntil(
        [&] { return tagRequests->load() > requestsBeforeB->load(); }, [] {},
        std::chrono::seconds(60)))
        << "pass B asked for no tag; quota used: " << quota->GetUsedBytes();

    // Second restart, taken on tag 9, right behind tag 7.
    replicator->SetSynchronizationConfig({false, true});
    Call(&IVolumeReplicator::StartSending, 0);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Starting full sync").size(), 2u);
    Call(&IVolumeReplicator::ExitSyncTag, 7);
    // Read and applied a few at a time: a message holds its item's quota until it goes.
    for (bool clean = false; !clean;) {
        int n = 0;
        messages = ReadUntil([&](const wg::FilterLocalMessage& m) {
            clean = m.Traffic() == 2;
            return clean || ++n == 8;
        });
        Apply(messages, replica);
        messages.clear();
    }
    EXPECT_EQ(readers->created.load(), 3);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[data] [VolumeReplicator] Started synchronization.").size(),
              3u);
    EXPECT_TRUE(::vyr::testing::LogLines(2, "No tag came for").empty());
    std::vector<std::byte> volume(capacity);
    ASSERT_EQ(mIo->Read(0, volume), 0);
    EXPECT_TRUE(replica == volume);
    StopReplicator();
    EXPECT_EQ(quota->GetUsedBytes(), 0u);
}

// The stream pauses behind the active tag's own packet only: a tag of an earlier creation passes.
TEST_F(VolumeReplicatorDriverTest, TheStreamPausesBehindTheActiveSyncTagUntilItIsExited) {
    const std::uint64_t last = MakeClean();
    VolumeReplicatorConnector connector = MakeConnector(capacity);
    Connect(connector, {true, true});
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, last);
    Read(1);
    Call(&IVolumeReplicator::EnterSyncTag, 7);
    wg::FilterControl().SendSyncTag(5);
    Write(4 << 20, 4096, 1);
    wg::FilterControl().SendSyncTag(7);
    Write(5 << 20, 4096, 2);
    auto before = Read(3);
    EXPECT_EQ(Fields(*before[0]).type, 8);
    EXPECT_EQ(Fields(*before[0]).field32, 5u);
    EXPECT_TRUE(IsTransactionAt(*before[1], 4 << 20));
    EXPECT_EQ(Fields(*before[2]).type, 8);
    EXPECT_EQ(Fields(*before[2]).field32, 7u);
    EXPECT_EQ(::vyr::testing::LogLines(2, "[data] [VolumeReplicator] Unexpected sync tag, id: 5, expected: 7")
                  .size(),
              1u);
    ASSERT_TRUE(WaitForLog(4, "[data] [VolumeReplicator] Pausing data transfer for sync tag 7..."));

    Call(&IVolumeReplicator::ExitSyncTag, 8);
    EXPECT_EQ(::vyr::testing::LogLines(
                  2, "[data] [VolumeReplicator] Unexpected sync tag exit, id: 8; currently active: 7")
                  .size(),
              1u);
    EXPECT_TRUE(::vyr::testing::LogLines(4, "Resuming data transfer after sync tag 7.").empty());
    Call(&IVolumeReplicator::ExitSyncTag, 7);
    auto after = Read(1);
    EXPECT_TRUE(IsTransactionAt(*after[0], 5 << 20));
    EXPECT_EQ(::vyr::testing::LogLines(4, "[data] [VolumeReplicator] Resuming data transfer after sync tag 7.")
                  .size(),
              1u);

    // A tag while none is active is queued without a pause.
    wg::FilterControl().SendSyncTag(9);
    Write(6 << 20, 4096, 3);
    auto unpaused = Read(2);
    EXPECT_EQ(Fields(*unpaused[0]).type, 8);
    EXPECT_TRUE(IsTransactionAt(*unpaused[1], 6 << 20));
    EXPECT_EQ(::vyr::testing::LogLines(4, "[data] [VolumeReplicator] Ignoring unexpected sync tag 9").size(),
              1u);

    // Entering: 0 is no tag, and a second tag while one is active is refused with the active one.
    const auto enterError = [&](std::uint64_t id) {
        try {
            Call(&IVolumeReplicator::EnterSyncTag, id);
        } catch (const RuntimeException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(enterError(0), "Invalid synchronization tag ID: 0");
    EXPECT_EQ(enterError(5), "");
    EXPECT_EQ(enterError(5), "Invalid synchronization tag ID. Received: 5. Expected: 5");
    EXPECT_EQ(enterError(6), "Invalid synchronization tag ID. Received: 6. Expected: 5");
}

TEST_F(VolumeReplicatorDriverTest, ATransactionBeyondTheVolumeEndsTheReplication) {
    const std::uint64_t last = MakeClean();
    VolumeReplicatorConnector connector = MakeConnector(1 << 20);
    Connect(connector, {true, true});
    StartReplicator();
    Call(&IVolumeReplicator::StartSending, last);
    // Ending exactly at the capacity passes.
    Write((1 << 20) - 4096, 4096, 1);
    auto inside = ReadUntil([](const wg::FilterLocalMessage& m) { return IsTransactionAt(m, (1 << 20) - 4096); });
    Write(2 << 20, 4096, 2);
    std::exception_ptr error = WaitForEnd();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to access sectors beyond disk \"\\\\.\\HarddiskVolume2\" boundary. Disk "
                     "capacity: 1048576. Message type: TRANSACTION. Offset: 2097152. Message size: 4096");
    } catch (...) {
        ADD_FAILURE() << "another error ended the replication";
    }
}

TEST_F(VolumeReplicatorDriverTest, AnAgentBlockSizeOtherThanTheDriversIsRefused) {
    VolumeReplicatorConnector connector = MakeConnector(capacity, 12);
    try {
        Connect(connector, {true, true});
        ADD_FAILURE() << "connected";
    } catch (const GuestError& e) {
        EXPECT_EQ(e.code(), MakeErrorCode(GuestErrorCode::InvalidFilterState));
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Block size mismatch between filter driver and VYR agent for volume"
                      "\"\\\\.\\HarddiskVolume2\". Filter driver block size: 16384. VYR agent block "
                      "size: 4096.",
                      0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(connector.State(), VolumeReplicationState{});
}

// A connection whose driver takes every delivery request and reports nothing; the stream and the
// sync requests are the test's.
class QuietDriverConnection : public IFilterConnection {
public:
    void StartSending(std::uint64_t) override {}
    void ConfirmDelivery(std::uint64_t) override {}
    void EndInterval(std::uint64_t) override {}
    std::vector<fa::FilterMetricEntry> GetMetrics() override { return {}; }
    Guid GetSessionId() override { return {}; }
    std::uint64_t GetBlockSize() override { return kBlockSize; }
};

// A connection whose stream is `count` traffic markers, DIRTY and CLEAN in turn, and then nothing
// more. The driver holds no dirty region, so every pass finds nothing to do.
class FlippingConnection final : public QuietDriverConnection {
public:
    explicit FlippingConnection(std::uint64_t count) : mCount(count) {}

    std::uint64_t GetDirtyRegions(std::uint64_t, std::span<fa::SyncRegion>) override { return 0; }
    std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const fa::SyncRegion>,
                                   std::span<fa::SyncItem>) override {
        return 0;
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t>) override { return 0; }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override { return ids.size(); }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t>) override { return 0; }
    FilterMessageReader ReadMessages() override { return Flips(mCount); }

private:
    static FilterMessageReader Flips(std::uint64_t count) {
        co_await AsyncGenArgs{};
        for (std::uint64_t n = 1; n <= count; ++n) {
            co_yield trace::MakePacket(fa::PacketType::TrafficMarker, n, n % 2 == 1, 0, 0);
        }
        AsyncMpscEvent never;
        co_await never;
        throw std::runtime_error("the stream went on");
    }

    const std::uint64_t mCount;
};

// Device readers of one kind for the passes of a test.
template <class Reader>
class ReadersOf final : public IVolumeSyncBlockDeviceReaders {
public:
    std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string, std::u16string) override {
        return std::make_shared<Reader>();
    }
};

// For passes that never read.
struct UnusedReader final : IVolumeSyncBlockDeviceReader {
    std::uint64_t GetAccessAlignment() override { return 4096; }
    AsyncTask<std::uint64_t> Read(void*, std::uint64_t, std::uint64_t) override {
        throw std::runtime_error("no read was expected");
        co_return 0;
    }
};
using UnusedReaders = ReadersOf<UnusedReader>;

// The stream turns DIRTY and CLEAN again thousands of times in a row. Each DIRTY marker makes a
// synchroniser that the synchronisation loop, on another thread, picks up while the next CLEAN
// marker may already be stopping it; one stopped between the loop's look and its run is passed
// over, never taken for a pass that ran already: the replication goes on, and every marker comes
// through.
TEST(VolumeReplicatorTraffic, SynchronizersStoppedBeforeTheyRunLeaveTheReplicationRunning) {
    constexpr std::uint64_t kFlips = 4000;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 4);
    auto executor = std::make_shared<AsioServiceExecutor>(service);
    {
        const std::uint64_t capacity = 64 << 20;
        auto replicator = std::make_unique<VolumeReplicator>(
            VolumeInfo(kVolume, "data", 0, capacity, 14), 45,
            std::make_shared<AsyncAsioTimers>(service->io_context()),
            std::make_shared<FlippingConnection>(kFlips), nullptr, std::make_shared<AllAllocated>(),
            std::make_shared<UnusedReaders>(), std::make_shared<replicator_testing::FencedAllocator>(),
            std::make_shared<VolumeSyncQuotaTracker>(16 << 20), IVolumeReplicator::SynchronizationConfig{},
            SyncStageSwitches{std::make_shared<SyncStageSwitch>(capacity, SyncStageSwitch::kOff),
                              std::make_shared<SyncStageSwitch>(capacity, SyncStageSwitch::kOff)},
            nullptr);
        // Either end is announced here; the test waits for the first.
        std::mutex mutex;
        std::condition_variable changed;
        bool replicationEnded = false;
        bool readingEnded = false;
        std::exception_ptr error;
        AsyncContextPtr context = MakeTaskContext(executor, "volume-replication");
        InterruptionContextRef replication = context->interruption;
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            std::exception_ptr failure;
            try {
                co_await replicator->Start();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex);
            error = failure;
            replicationEnded = true;
            changed.notify_all();
        });
        std::uint64_t read = 0;
        bool inOrder = true;
        context = MakeTaskContext(executor, "test-read");
        InterruptionContextRef reading = context->interruption;
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            try {
                IVolumeReplicator::MessageReader reader = replicator->ReadMessage();
                while (read < kFlips) {
                    auto message = co_await reader();
                    ++read;
                    inOrder = inOrder && (*message)->PacketNumber() == read;
                }
            } catch (...) {
            }
            std::lock_guard lock(mutex);
            readingEnded = true;
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // A minute at most: a hang guard only.
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return readingEnded || replicationEnded; });
            EXPECT_FALSE(replicationEnded) << "the replication ended";
        }
        replication->Interrupt();
        reading->Interrupt();
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return readingEnded && replicationEnded; });
        }
        EXPECT_EQ(read, kFlips);
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(error != nullptr);
    }
    executor.reset();
    service->Stop();
    pool.Stop();
}

// A connection whose stream turns DIRTY, and CLEAN again as soon as the pass has registered its
// first regions with the driver (a model that records what it granted and what was dropped).
class CleanWhileRegisteredConnection final : public QuietDriverConnection {
public:
    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<fa::SyncRegion> out) override {
        return driver.GetDirtyRegions(start, out);
    }
    std::uint64_t BeginSyncRegions(std::uint64_t flags, std::span<const fa::SyncRegion> regions,
                                   std::span<fa::SyncItem> out) override {
        const std::uint64_t n = driver.BeginSyncRegions(flags, regions, out);
        mBegun.Set();
        return n;
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        return driver.CleanSyncRegions(ids);
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        return driver.DropSyncRegions(ids);
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        return driver.SendSyncItemTags(ids);
    }
    FilterMessageReader ReadMessages() override { return Stream(mBegun); }

    sync_testing::FakeSyncSource driver;

private:
    static FilterMessageReader Stream(AsyncMpscEvent& begun) {
        co_await AsyncGenArgs{};
        co_yield trace::MakePacket(fa::PacketType::TrafficMarker, 1, true, 0, 0);
        co_await begun;
        co_yield trace::MakePacket(fa::PacketType::TrafficMarker, 2, false, 0, 0);
        AsyncMpscEvent never;
        co_await never;
        throw std::runtime_error("the stream went on");
    }

    AsyncMpscEvent mBegun;
};

// Reads that end only when their pass is stopped.
struct StalledReader final : IVolumeSyncBlockDeviceReader {
    std::uint64_t GetAccessAlignment() override { return 4096; }
    AsyncTask<std::uint64_t> Read(void*, std::uint64_t, std::uint64_t) override {
        co_await timer.Wait(1000);
        throw std::runtime_error("a stalled read ended");
    }
    sync_testing::ManualTimer timer;
};
using StalledReaders = ReadersOf<StalledReader>;

// The traffic turns CLEAN while the pass holds registrations in the driver (its items are being
// read). The stopped pass drops every one of them: the driver's table is small, and a registration
// nobody cleans, tags or drops would take a slot from the next pass.
TEST(VolumeReplicatorTraffic, ACleanSwitchDropsTheRegistrationsOfTheStoppedPass) {
    constexpr std::uint64_t kMiB = 1 << 20;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 2);
    auto executor = std::make_shared<AsioServiceExecutor>(service);
    {
        const std::uint64_t capacity = 64 << 20;
        auto connection = std::make_shared<CleanWhileRegisteredConnection>();
        connection->driver.dirty = {{0, 2 * kMiB}, {8 * kMiB, kMiB}};
        auto replicator = std::make_unique<VolumeReplicator>(
            VolumeInfo(kVolume, "data", 0, capacity, 14), 45,
            std::make_shared<AsyncAsioTimers>(service->io_context()), connection, nullptr,
            std::make_shared<AllAllocated>(), std::make_shared<StalledReaders>(),
            std::make_shared<replicator_testing::FencedAllocator>(),
            std::make_shared<VolumeSyncQuotaTracker>(16 << 20), IVolumeReplicator::SynchronizationConfig{},
            SyncStageSwitches{std::make_shared<SyncStageSwitch>(capacity, SyncStageSwitch::kOff),
                              std::make_shared<SyncStageSwitch>(capacity, SyncStageSwitch::kOff)},
            nullptr);
        std::promise<void> replicationEnded;
        AsyncContextPtr context = MakeTaskContext(executor, "volume-replication");
        InterruptionContextRef replication = context->interruption;
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            try {
                co_await replicator->Start();
            } catch (...) {
            }
            replicationEnded.set_value();
        });
        std::promise<std::vector<bool>> markers;
        context = MakeTaskContext(executor, "test-read");
        InterruptionContextRef reading = context->interruption;
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            std::vector<bool> read;
            try {
                IVolumeReplicator::MessageReader reader = replicator->ReadMessage();
                while (read.size() < 2) {
                    auto message = co_await reader();
                    read.push_back((*message)->PacketNumber() == read.size() + 1);
                }
            } catch (...) {
            }
            markers.set_value(std::move(read));
        });
        // The CLEAN marker is handed on once the switch has stopped the pass.
        std::future<std::vector<bool>> read = markers.get_future();
        // A minute at most: a hang guard only.
        const bool bothRead = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(bothRead) << "the markers did not come through";
        if (bothRead) {
            EXPECT_EQ(read.get(), (std::vector<bool>{true, true}));
            std::lock_guard lock(connection->driver.mutex);
            EXPECT_EQ(connection->driver.nextId, 4u) << "three 1 MiB items were registered";
            EXPECT_TRUE(connection->driver.registered.empty())
                << connection->driver.registered.size() << " registrations were left in the driver";
            EXPECT_TRUE(connection->driver.tags.empty());
            EXPECT_TRUE(connection->driver.cleans.empty());
        }
        // Both tasks end once interrupted; the test's frame outlives them.
        replication->Interrupt();
        reading->Interrupt();
        replicationEnded.get_future().wait();
        if (!bothRead) {
            read.wait();
        }
    }
    executor.reset();
    service->Stop();
    pool.Stop();
}

}  // namespace
}  // namespace volume_replicator_test
}  // namespace vyr::guest
