// The disk replicator with fake volumes and a fake target on a real thread pool: the road of a
// write to the target and of a confirmation back, the target's failures and the end of a run,
// reconnection of a volume, the checks of the target's messages, restore points and settings, and a
// management call that must not stall the event loop.
#include "guest/disk/disk-replicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "common/management-error-category.h"
#include "events/coordinator.h"
#include "filter-api/packet.h"
#include "guest/disk/disk-replicator-test-support.h"
#include "guest/guest-error.h"
#include "guest/volume/multiplexer-harness.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "platform/little-endian.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-wait.h"
#include "transport/message-builders.h"

namespace vyr::guest {
namespace disk_replicator_test {
namespace {

using disk_testing::BodyBytes;
using disk_testing::FakeTargetConnector;
using disk_testing::FakeTimers;
using disk_testing::FakeVolumeConnector;
using disk_testing::Recorder;
using disk_testing::TargetMessage;
using disk_testing::TargetScript;

constexpr std::uint64_t kMiB = 1048576;
// Restore points are passed by name: a temporary in an awaited call's arguments is avoided.
const RestorePoint kShortTerm = ShortTermRestorePoint{};
const RestorePoint kLongTermP1 = LongTermRestorePoint{"p1", RestorePointType::CRASH_CONSISTENT};
const RestorePoint kLongTermP4 = LongTermRestorePoint{"p4", RestorePointType::CRASH_CONSISTENT};

class FirstSyncCoordinator final : public events::ICoordinator {
public:
    explicit FirstSyncCoordinator(std::shared_ptr<Recorder> recorder) : mRecorder(std::move(recorder)) {}
    void requireDiskTargetConfig(const std::string&, RequireConfigReason) override {}
    events::EventOwner requireDiskSourceConfig(const std::string&, RequireConfigReason) override { return {}; }
    events::EventOwner requireDiskSourceProxyConfig(const std::string&, RequireConfigReason) override {
        return {};
    }
    events::EventOwner requireDiskTargetProxyConfig(const std::string&, RequireConfigReason) override {
        return {};
    }
    void requireTargetQuota(const std::string&, std::uint64_t) override {}
    void onRestorePointCreated(const Uuid&, const std::string&, Datetime) override {}
    void onVmConfigSaveComplete(const std::string&, const Uuid&) override {}
    void onSwitchSourceProxyComplete(const std::string&, const std::string&) override {}
    void sourceHostConfigure(const std::string&, const std::string&) override {}
    void onFirstSyncCompleted(const std::string& id, FirstSyncState state) override {
        mRecorder->Add("first sync " + id + " " + std::to_string(static_cast<int>(state)));
    }
    void onErrorOccurred(const ExceptionInfo&, Datetime, const events::ErrorOrigin&) override {}
    void onBlockDeviceNotification(const std::string&) override {}
    void onNetworkDeviceNotification(const std::string&) override {}

private:
    std::shared_ptr<Recorder> mRecorder;
};

std::string What(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::exception_ptr Error(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

std::uint64_t BodyU64(const Message& message, std::size_t at) {
    return platform::LoadLe64(message.BodyData() + at);
}

class DiskReplicatorTest : public ::testing::Test {
protected:
    DiskReplicatorTest() {
        script->recorder = recorder;
        script->incoming.AddProducer(ProducerQueue<Message>::kUnbounded);
    }
    ~DiskReplicatorTest() override {
        if (interruption) {
            interruption->Interrupt();
            recorder->WaitForLine("run ended");
        }
        disk.reset();
        executor.reset();
        pool.Stop();
    }

    // Volumes A and B at 1 MiB and 17 MiB, 8 MiB each.
    // `states` holds the saved states of volumes by name.
    std::unique_ptr<DiskReplicator> MakeDisk(DiskReplicatorConfig config = {},
                                             std::vector<std::string> names = {"A", "B"},
                                             const std::map<std::string, ReplicationPersistentState>& states = {}) {
        DiskReplicatorSpec spec;
        spec.name = "disk-1";
        spec.info = DiskInfo("disk-1", 64 * kMiB, 9, 20);
        spec.settings = config;
        connectors.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto connector = std::make_unique<FakeVolumeConnector>(names[i], recorder);
            connector->packets->AddProducer(ProducerQueue<FilterMessagePtr>::kUnbounded);
            connectors.push_back(connector.get());
            VolumeEntrySpec entry;
            entry.volume = VolumeInfo(u"\\\\?\\Volume{" + std::u16string(names[i].begin(), names[i].end()) + u"}",
                                      names[i], (1 + 16 * i) * kMiB, 8 * kMiB, 12);
            entry.connector = std::move(connector);
            if (auto saved = states.find(names[i]); saved != states.end()) {
                entry.state = saved->second;
            }
            spec.entries.push_back(std::move(entry));
        }
        return std::make_unique<DiskReplicator>(
            std::move(spec), DiskReplicatorParameters{256 * kMiB}, coordinator,
            std::make_shared<FakeTimers>(recorder), std::make_shared<FakeTargetConnector>(script),
            allocator, nullptr);
    }

    void Start() {
        runError = nullptr;
        runsEnded = recorder->Count("run ended") + 1;
        AsyncContextPtr context = MakeTaskContext(executor, "replication");
        interruption = context->interruption;
        LaunchDetached(std::move(context), [this]() -> AsyncTask<Unit> {
            try {
                co_await disk->Run();
            } catch (...) {
                runError = std::current_exception();
            }
            recorder->Add("run ended");
        });
    }
    // Waits until the run has ended by itself; its error.
    std::exception_ptr Ended() {
        EXPECT_TRUE(recorder->WaitFor([&](const std::vector<std::string>& lines, const auto&) {
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "run ended")) >= runsEnded;
        }));
        interruption.reset();
        return runError;
    }
    std::exception_ptr Stop() {
        interruption->Interrupt();
        return Ended();
    }

    template <class F>
    void InTask(F body) {
        RunTaskAndWait(MakeTaskContext(executor, "test-task"), std::move(body));
    }
    // The error of `body` run as a task, or empty.
    template <class F>
    std::exception_ptr Failure(F body) {
        try {
            InTask(std::move(body));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    void Receive(Message message) {
        InTask([&]() -> AsyncTask<Unit> { co_await script->incoming.Push(0, std::move(message)); });
    }
    void Packet(std::size_t volume, FilterMessagePtr packet) {
        InTask([&]() -> AsyncTask<Unit> {
            co_await connectors[volume]->packets->Push(0, std::move(packet));
        });
    }
    // A 4 KiB write of volume packet `n` at `offset` in the volume, its head in a buffer of 112 bytes.
    static FilterMessagePtr Write(std::uint64_t n, std::uint64_t offset, std::uint64_t length = 4096) {
        return trace::MakePacket(filter_api::PacketType::Transaction, n, true, offset, length, 112);
    }
    void StartSending(std::uint64_t from = 0) {
        Receive(BuildFilterStartSending(*GetDefaultBuffers(), {from, 0, {}}));
        for (FakeVolumeConnector* c : connectors) {
            ASSERT_TRUE(recorder->WaitForLine(c->name + " start-sending 0"));
        }
    }
    // Starts the run and waits until every volume is connected and the target tells it to send.
    void StartAndSend() {
        Start();
        for (FakeVolumeConnector* c : connectors) {
            ASSERT_TRUE(recorder->WaitForLine(c->name + " connect 00"));
        }
        ASSERT_TRUE(recorder->WaitForLine("target connect"));
        StartSending();
    }
    // Starts the run with B's first connection failing as soon as BreakBsConnection lets it.
    void StartWithBsConnectionToBreak() {
        connectors[1]->steering->startGate.Set(false);
        connectors[1]->steering->startFailures = 1;
        StartAndSend();
    }
    // Holds B's command loop in the delivery confirmation of `packet`.
    void HoldBsCommands(std::uint64_t packet) {
        connectors[1]->steering->confirmGate.Set(false);
        Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, BodyBytes().U64(packet).bytes));
        ASSERT_TRUE(recorder->WaitForLine("B confirm 1"));
    }
    // Ends B's first connection and waits until B is connected again, the disk still running.
    void BreakBsConnection() {
        connectors[1]->steering->startGate.Set(true);
        ASSERT_TRUE(recorder->WaitFor([&](const std::vector<std::string>& lines, const auto&) {
            return std::count(lines.begin(), lines.end(), "B connect 00") == 2 ||
                   std::count(lines.begin(), lines.end(), "run ended") != 0;
        }));
        EXPECT_EQ(recorder->Count("B start failed"), 1U);
        EXPECT_EQ(recorder->Count("run ended"), 0U);
    }
    // The target asks to start sending again, which ends every volume's digest session; returns
    // once A, whose commands run, has counted the end and started sending again.
    void RestartTarget() {
        IVolumeSyncDigestSource& a = *connectors[0]->digestSource;
        Receive(BuildFilterStartSending(*GetDefaultBuffers(), {0, 0, {}}));
        ASSERT_TRUE(::vyr::testing::SpinUntil([&] { return a.EndedSessions() == 1; }));
        ASSERT_TRUE(recorder->WaitFor([&](const std::vector<std::string>& lines, const auto&) {
            return std::count(lines.begin(), lines.end(), "A start-sending 0") == 2;
        }));
    }
    // Digests for B, queued behind a delivery confirmation that holds B's command loop, when B's
    // connection then ends; `then` runs after they are queued, before the connection ends. Returns
    // the lines recorded once B's next connection has carried out its first command (its start of
    // sending).
    std::vector<std::string> DigestsQueuedWhenBDisconnects(const std::function<void()>& then) {
        StartWithBsConnectionToBreak();
        Packet(1, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
        HoldBsCommands(BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT), 24));
        // Asked once B's traffic is clean, which would end B's calculation.
        InTask([&]() -> AsyncTask<Unit> {
            const std::vector<std::uint64_t> offsets{2 * kMiB};
            EXPECT_TRUE(co_await connectors[0]->digestSource->RequestDigests(offsets, false));
            EXPECT_TRUE(co_await connectors[1]->digestSource->RequestDigests(offsets, false));
        });
        // B's digests queue behind the confirmation; A's, which come after them, are taken at once.
        Receive(TargetMessage(protocol::FILTER_PUT_HASHES,
                              BodyBytes().U32(2).U32(1).U64(19 * kMiB).Fill(32, 9).bytes));
        Receive(TargetMessage(protocol::FILTER_PUT_HASHES,
                              BodyBytes().U32(2).U32(1).U64(3 * kMiB).Fill(32, 8).bytes));
        EXPECT_TRUE(recorder->WaitForLine("A digests 2 2097152:8"));
        then();
        const auto startsOfB = [](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("B start-sending ", 0) == 0;
            });
        };
        const auto before = startsOfB(recorder->Lines());
        BreakBsConnection();
        EXPECT_TRUE(recorder->WaitFor([&](const std::vector<std::string>& lines, const auto&) {
            return startsOfB(lines) > before;
        })) << "B's next connection started no sending";
        return recorder->Lines();
    }
    // Waits (60 s at most, a hang guard) until exactly `n` events wait for the event loop.
    bool WaitQueued(std::uint64_t n) {
        auto queued = [&] {
            std::uint64_t size = 0;
            InTask([&]() -> AsyncTask<Unit> { size = co_await disk->QueuedEvents(); });
            return size;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queued() != n) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "events queued: " << queued() << ", expected " << n;
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    // The newest written message of `type`, waiting for one.
    Message WrittenOfType(std::uint16_t type, std::size_t nth = 0) {
        Message found;
        EXPECT_TRUE(recorder->WaitFor([&](const std::vector<std::string>&, const std::vector<Message>& written) {
            std::size_t seen = 0;
            for (const Message& m : written) {
                if (MessageHeader::Type(m) == type && seen++ == nth) {
                    found = m;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 2};
    std::shared_ptr<AsioServiceExecutor> executor = std::make_shared<AsioServiceExecutor>(service);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<TargetScript> script = std::make_shared<TargetScript>();
    std::shared_ptr<FirstSyncCoordinator> coordinator = std::make_shared<FirstSyncCoordinator>(recorder);
    std::shared_ptr<replicator_testing::FencedAllocator> allocator =
        std::make_shared<replicator_testing::FencedAllocator>();
    std::vector<FakeVolumeConnector*> connectors;
    std::unique_ptr<DiskReplicator> disk;
    InterruptionContextRef interruption;
    std::exception_ptr runError;
    std::size_t runsEnded = 0;
};
TEST_F(DiskReplicatorTest, AWriteReachesTheTargetInPlaceAndItsConfirmationReachesTheVolume) {
    disk = MakeDisk();
    StartAndSend();
    EXPECT_EQ(disk->GetSyncState(), (std::pair<std::uint64_t, std::uint64_t>{2000, 20}));

    Packet(1, Write(1, 0x2000));
    const Message written = WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT);
    ASSERT_EQ(written.GetViews().size(), 3U);
    EXPECT_EQ(written.GetViews()[2].length, 4096U);
    const std::uint64_t diskPacket = BodyU64(written, 24);
    EXPECT_EQ(BodyU64(written, 56), 17 * kMiB + 0x2000);  // the range's place on the disk
    // The allocator was asked only for the initial marker: the write itself was not copied.
    EXPECT_EQ(allocator->SizedRequests(), (std::vector<std::uint64_t>{36 + 24}));

    BodyBytes confirm;
    confirm.U64(diskPacket);
    Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, confirm.bytes));
    EXPECT_TRUE(recorder->WaitForLine("B confirm 1"));
    EXPECT_TRUE(allocator->FencesIntact());

    EXPECT_TRUE(IsInterrupt(Stop()));
    EXPECT_EQ(disk->GetSyncState(), std::nullopt);
    EXPECT_EQ(recorder->Count("A destroyed"), 1U);
    EXPECT_EQ(recorder->Count("target closed"), 0U);  // kept until replaced
}

TEST_F(DiskReplicatorTest, AWriteThatCannotBeConvertedIsCopied) {
    disk = MakeDisk();
    StartAndSend();
    Packet(0, Write(1, 0x1000, 1000));
    const Message written = WrittenOfType(protocol::TARGET_TAKE_TRANSACTION);
    ASSERT_EQ(written.TotalSize(), 36U + 37 + 1000);
    EXPECT_EQ(BodyU64(written, 24), 1 * kMiB + 0x1000);
    EXPECT_EQ(platform::LoadLe32(written.BodyData() + 32), 1000U);
}

TEST_F(DiskReplicatorTest, TheRunEndsWithTheTargetSidesFailure) {
    struct Case {
        const char* name;
        std::exception_ptr TargetScript::*failure;
        std::string expected;
        bool nestedReaderError;
        bool sending;  // the target asks for traffic, so that something is written
    };
    const Case cases[] = {
        {"connect fails", &TargetScript::connectFailure, "no route", false, false},
        {"the reader fails", &TargetScript::readFailure,
         "Failed to read a message from source VYR proxy for machine disk disk-1", true, false},
        {"the writer fails", &TargetScript::writeFailure, "no route", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_shared<Recorder>();
        script = std::make_shared<TargetScript>();
        script->recorder = recorder;
        script->incoming.AddProducer(ProducerQueue<Message>::kUnbounded);
        (*script).*c.failure = Error("no route");
        disk = MakeDisk();
        Start();
        if (c.sending) {
            Receive(BuildFilterStartSending(*GetDefaultBuffers(), {0, 0, {}}));
            Packet(0, Write(1, 0));
        }
        const std::exception_ptr error = Ended();
        ASSERT_TRUE(error);
        EXPECT_EQ(What(error), c.expected);
        if (c.nestedReaderError) {
            try {
                std::rethrow_exception(error);
            } catch (const std::nested_exception& nested) {
                EXPECT_EQ(What(nested.nested_ptr()), "no route");
            } catch (...) {
                ADD_FAILURE() << "no nested error";
            }
        }
        EXPECT_EQ(recorder->Count("target connect"), 1U);
        disk.reset();
    }
}

// The replicator behind the target serves one client stream at a time and refuses a second one while
// the first is open, so a new run must let go of the old connection before it connects again.
TEST_F(DiskReplicatorTest, ALaterRunClosesTheOldTargetConnectionBeforeConnecting) {
    disk = MakeDisk();
    Start();
    ASSERT_TRUE(recorder->WaitForLine("target connect"));
    EXPECT_TRUE(IsInterruption(Stop()));
    EXPECT_EQ(recorder->Count("target closed"), 0U);

    Start();
    ASSERT_TRUE(recorder->WaitFor([](const std::vector<std::string>& lines, const auto&) {
        return std::count(lines.begin(), lines.end(), "target connect") == 2;
    }));
    std::vector<std::string> target;
    for (const std::string& line : recorder->Lines()) {
        if (line.starts_with("target ")) {
            target.push_back(line);
        }
    }
    EXPECT_EQ(target, (std::vector<std::string>{"target connect", "target closed", "target connect"}));
    // The fixture's own teardown would find the first run's end line; wait for this run's.
    EXPECT_TRUE(IsInterruption(Stop()));
}

TEST_F(DiskReplicatorTest, AVolumeConnectionIsRetriedUntilItSucceedsUnlessTheErrorIsAGuestError) {
    disk = MakeDisk();
    connectors[0]->failures = {Error("busy"), Error("busy")};
    Start();
    StartSending();
    EXPECT_EQ(recorder->Count("A connect 00"), 3U);
    EXPECT_EQ(recorder->Count("wait 5000"), 2U);
    EXPECT_TRUE(IsInterrupt(Stop()));

    disk = MakeDisk();
    // Nested under a plain error, as a connector's chain may carry it.
    try {
        try {
            GuestError::ThrowInvalidFilterState("B");
        } catch (...) {
            VYR_THROW_NESTED("Unable to open the volume");
        }
    } catch (...) {
        connectors[1]->failures = {std::current_exception()};
    }
    Start();
    const std::exception_ptr error = Ended();
    ASSERT_TRUE(error);
    EXPECT_TRUE(IsGuestError(error)) << What(error);
}

TEST_F(DiskReplicatorTest, TargetMessagesAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        std::uint16_t type;
        std::vector<std::uint8_t> body;
        std::string error;  // empty: accepted
        std::string line;   // what a volume sees when accepted
    };
    std::vector<std::uint8_t> digest(32, 7);
    const Case cases[] = {
        {"an allocated-blocks body shorter than its fixed part", protocol::FILTER_PUT_ALLOCATED_BLOCKS,
         BodyBytes().U32(32).U32(4).bytes, "ProtocolFilterPutAllocatedBlocks", ""},
        {"a map size beyond the body", protocol::FILTER_PUT_ALLOCATED_BLOCKS,
         BodyBytes().U32(32).U32(0xFFFFFFF0).U8(0).Fill(4, 0xFF).bytes,
         "ProtocolFilterPutAllocatedBlocks", ""},
        {"a map too small for its bits", protocol::FILTER_PUT_ALLOCATED_BLOCKS,
         BodyBytes().U32(9).U32(1).U8(0).U8(0xFF).bytes,
         "Invalid block map size. The actual size 1 is smaller than required to store allocation "
         "state for 9 bits.",
         ""},
        {"a map of the whole disk", protocol::FILTER_PUT_ALLOCATED_BLOCKS,
         BodyBytes().U32(32).U32(4).U8(0).U8(0x06).U8(0).U8(0x02).U8(0).bytes, "", ""},
        {"a digest list shorter than its count", protocol::FILTER_PUT_HASHES,
         BodyBytes().U32(2).U32(2).U64(17 * kMiB).Fill(32, 7).bytes, "ProtocolFilterPutHashes", ""},
        {"an unknown type is dropped", protocol::TARGET_NODE_STATE, BodyBytes().U32(1).bytes, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_shared<Recorder>();
        script = std::make_shared<TargetScript>();
        script->recorder = recorder;
        script->incoming.AddProducer(ProducerQueue<Message>::kUnbounded);
        disk = MakeDisk();
        StartAndSend();
        Receive(TargetMessage(c.type, c.body));
        if (!c.error.empty()) {
            const std::exception_ptr error = Ended();
            ASSERT_TRUE(error);
            EXPECT_NE(What(error).find(c.error), std::string::npos) << What(error);
        } else {
            if (!c.line.empty()) {
                EXPECT_TRUE(recorder->WaitForLine(c.line));
            }
            // Still running: a confirmation after it is carried out.
            Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, BodyBytes().U64(0).bytes));
            EXPECT_TRUE(IsInterrupt(Stop()));
        }
        disk.reset();
    }
}

TEST_F(DiskReplicatorTest, DigestRequestsGoToTheTargetAndDigestsComeBackToTheVolume) {
    disk = MakeDisk();
    StartAndSend();
    InTask([&]() -> AsyncTask<Unit> {
        const std::vector<std::uint64_t> offsets{0, 2 * kMiB};
        co_await connectors[1]->digestSource->RequestDigests(offsets, true);
    });
    const Message start = WrittenOfType(protocol::TARGET_START_CALC_HASHES);
    const Message request = WrittenOfType(protocol::TARGET_CALC_HASHES);
    EXPECT_EQ(platform::LoadLe32(request.BodyData() + 4), 2U);
    EXPECT_EQ(BodyU64(request, 8), 17 * kMiB);
    EXPECT_EQ(BodyU64(request, 16), 19 * kMiB);
    Receive(TargetMessage(protocol::FILTER_PUT_HASHES,
                          BodyBytes().U32(2).U32(1).U64(19 * kMiB).Fill(32, 9).bytes));
    EXPECT_TRUE(recorder->WaitForLine("B digests 2 2097152:9"));
}

// A digest request says whether the target will see it; a later start-sending request of the target
// ends the digest session of every volume, and the next request starts the calculation anew.
TEST_F(DiskReplicatorTest, DigestRequestsSayWhetherTheyWentOutAndTheTargetsRestartEndsTheirSession) {
    disk = MakeDisk();
    Start();
    // A request is only made by a connection's own tasks, which start once the disk has queued the
    // connection's announcement.
    for (FakeVolumeConnector* c : connectors) {
        ASSERT_TRUE(recorder->WaitForLine(c->name + " started"));
    }
    IVolumeSyncDigestSource& source = *connectors[1]->digestSource;
    auto request = [&] {
        bool queued = false;
        InTask([&]() -> AsyncTask<Unit> {
            const std::vector<std::uint64_t> offsets{2 * kMiB};
            queued = co_await source.RequestDigests(offsets, false);
        });
        return queued;
    };
    EXPECT_FALSE(request()) << "the target has not asked to start sending";
    ASSERT_TRUE(recorder->WaitForLine("target connect"));
    StartSending();
    EXPECT_TRUE(request());
    WrittenOfType(protocol::TARGET_CALC_HASHES);
    EXPECT_EQ(source.EndedSessions(), 0U);

    Receive(BuildFilterStartSending(*GetDefaultBuffers(), {0, 0, {}}));
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return source.EndedSessions() == 1; }));
    InTask([&]() -> AsyncTask<Unit> { co_await source.WaitSessionEnd(0); });
    EXPECT_TRUE(request());
    WrittenOfType(protocol::TARGET_START_CALC_HASHES, 1);
    EXPECT_EQ(BodyU64(WrittenOfType(protocol::TARGET_CALC_HASHES, 1), 8), 19 * kMiB);
}

// A clean disk cuts a short-term point at every volume's sync tag; the first interval that ends clean
// completes the first synchronisation once the target confirms it, and only once.
TEST_F(DiskReplicatorTest, TheFirstSyncIsReportedOnceWhenTheFirstCleanIntervalIsConfirmed) {
    disk = MakeDisk({}, {"A"});
    StartAndSend();
    Packet(0, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
    const std::uint64_t write = BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT), 24);

    InTask([&]() -> AsyncTask<Unit> { co_await disk->PrepareRestorePoint(5, kShortTerm); });
    EXPECT_EQ(recorder->Count("A enter 5"), 1U);  // entered before the preparation was reported
    Packet(0, trace::MakePacket(filter_api::PacketType::SyncTag, 2, false, 5, 0));
    const Message interval = WrittenOfType(protocol::TARGET_END_SHORT_TERM_INTERVAL);
    EXPECT_EQ(platform::LoadLe32(interval.BodyData() + 28), 0U);  // clean
    const std::uint64_t clean = BodyU64(interval, 0);
    InTask([&]() -> AsyncTask<Unit> { co_await disk->WaitRestorePoint(5); });
    EXPECT_TRUE(recorder->WaitForLine("A exit 5"));

    ASSERT_LT(write, clean);
    Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, BodyBytes().U64(write).bytes));
    Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, BodyBytes().U64(clean).bytes));
    ASSERT_TRUE(recorder->WaitForLine("first sync disk-1 1"));
    Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, BodyBytes().U64(clean).bytes));
    EXPECT_TRUE(IsInterrupt(Stop()));
    EXPECT_EQ(recorder->Count("first sync disk-1 1"), 1U);
}

// A volume that fails to enter a restore point's sync tag loses its connection, not the disk: the
// disk goes on, the preparation ends, and the volume connects again.
TEST_F(DiskReplicatorTest, AVolumeThatCannotEnterASyncTagReconnectsWhileTheDiskGoesOn) {
    disk = MakeDisk({}, {"A"});
    StartAndSend();
    Packet(0, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
    WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT);
    *connectors[0]->failEnter = true;
    LaunchDetached(MakeTaskContext(executor, "prepare"), [this]() -> AsyncTask<Unit> {
        try {
            co_await disk->PrepareRestorePoint(5, kShortTerm);
        } catch (...) {
        }
        recorder->Add("prepare ended");
    });
    ASSERT_TRUE(recorder->WaitFor([&](const std::vector<std::string>& lines, const auto&) {
        return std::count(lines.begin(), lines.end(), "A connect 00") == 2 ||
               std::count(lines.begin(), lines.end(), "run ended") != 0;
    }));
    EXPECT_EQ(recorder->Count("A enter 5"), 1U);
    EXPECT_EQ(recorder->Count("run ended"), 0U);
    EXPECT_EQ(recorder->Count("A connect 00"), 2U);
    EXPECT_TRUE(recorder->WaitForLine("prepare ended"));
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// The event loop waits for a volume to enter a sync tag whose command is still queued behind a slow
// one when the volume's connection ends, with the volume's share of the event queue full: the
// command must go with the connection, or the volume waits for room to announce its disconnection
// while the event loop waits for the volume.
TEST_F(DiskReplicatorTest, AConnectionEndingWithASyncTagStillQueuedDoesNotStallTheDisk) {
    disk = MakeDisk();
    StartWithBsConnectionToBreak();
    Packet(0, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
    Packet(1, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
    const std::uint64_t last =
        std::max(BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 0), 24),
                 BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 1), 24));
    HoldBsCommands(last);

    LaunchDetached(MakeTaskContext(executor, "prepare"), [this]() -> AsyncTask<Unit> {
        try {
            co_await disk->PrepareRestorePoint(5, kShortTerm);
        } catch (...) {
        }
        recorder->Add("prepare ended");
    });
    // A has entered the tag, so the event loop now waits for B, whose command waits behind the
    // confirmation; B's messages fill its share of the event queue.
    ASSERT_TRUE(recorder->WaitForLine("A enter 5"));
    for (std::uint64_t n = 2; n <= 2 + 64; ++n) {
        Packet(1, trace::MakePacket(filter_api::PacketType::Transaction, n, false, 0x1000 * n, 4096, 112));
    }
    ASSERT_TRUE(WaitQueued(64));
    EXPECT_EQ(recorder->Count("B enter 5"), 0U);

    BreakBsConnection();
    EXPECT_TRUE(recorder->WaitForLine("prepare ended"));
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// A target restart ends every volume's digest session through the volume's command queue. B's
// connection ends while that end still waits behind a delivery confirmation: the end must still be
// counted, or B's next connection would make its digest requests in the ended session's count and
// take their answers for the ended session's.
TEST_F(DiskReplicatorTest, ADigestSessionEndQueuedWhenAVolumeDisconnectsIsStillCounted) {
    disk = MakeDisk();
    StartWithBsConnectionToBreak();
    Packet(1, trace::MakePacket(filter_api::PacketType::Transaction, 1, false, 0x1000, 4096, 112));
    HoldBsCommands(BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT), 24));

    // The target starts again: A counts the end at once, B's end queues behind the confirmation.
    RestartTarget();
    EXPECT_EQ(connectors[1]->digestSource->EndedSessions(), 0U);

    BreakBsConnection();
    EXPECT_EQ(connectors[1]->digestSource->EndedSessions(), 1U);
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// Digests queued for a volume whose connection ends answer requests that the volume still counts
// as open: its next connection is handed them before it carries out any command, or its own
// requests for those blocks would take their answers for the old requests' and wait out a retry.
TEST_F(DiskReplicatorTest, DigestsQueuedWhenAVolumeDisconnectsReachItsNextConnectionFirst) {
    disk = MakeDisk();
    const std::vector<std::string> lines = DigestsQueuedWhenBDisconnects([] {});
    const auto second = std::find(std::find(lines.begin(), lines.end(), "B connect 00") + 1,
                                  lines.end(), "B connect 00");
    ASSERT_NE(second, lines.end());
    EXPECT_EQ(std::count(lines.begin(), second, "B digests 2 2097152:9"), 0);
    EXPECT_EQ(std::count(second, lines.end(), "B digests 2 2097152:9"), 1)
        << "the digests did not reach B's next connection before its first command";
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// The same digests with a target restart queued behind them: they belong to the ended session and
// go nowhere.
TEST_F(DiskReplicatorTest, DigestsQueuedWhenAVolumeDisconnectsGoWithALaterSessionEnd) {
    disk = MakeDisk();
    const std::vector<std::string> lines = DigestsQueuedWhenBDisconnects([this] { RestartTarget(); });
    EXPECT_EQ(connectors[1]->digestSource->EndedSessions(), 1U);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "B digests 2 2097152:9"), 0);
    EXPECT_TRUE(IsInterrupt(Stop()));
}

TEST_F(DiskReplicatorTest, ManagementCallsOnAStoppedDiskFailOrDoNothing) {
    disk = MakeDisk();
    for (const auto& call : std::vector<std::function<AsyncTask<Unit>()>>{
             [&] { return disk->PrepareRestorePoint(1, kShortTerm); },
             [&] { return disk->WaitRestorePoint(1); },
             [&] { return disk->SetConfig({true, true, 60}); }}) {
        const std::exception_ptr error = Failure([&] { return call(); });
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), MakeErrorCode(0xF000000A));
            EXPECT_NE(std::string(e.what()).find("the replicator disk-1 is inactive."), std::string::npos);
        }
    }
    // More cancellations than a producer may queue: none of them waits.
    InTask([&]() -> AsyncTask<Unit> {
        for (int i = 0; i < 100; ++i) {
            co_await disk->CancelRestorePoint(7);
        }
    });
    // A stopped disk refuses the calls again after a run.
    Start();
    ASSERT_TRUE(recorder->WaitForLine("target connect"));
    EXPECT_TRUE(IsInterrupt(Stop()));
    EXPECT_TRUE(Failure([&] { return disk->SetConfig({}); }));
}

TEST_F(DiskReplicatorTest, AnRpoTheTargetCannotCarryIsRefusedWhenItArrives) {
    EXPECT_THROW(MakeDisk({false, false, 65536}), RuntimeException);
    disk = MakeDisk({false, false, 65535});
    StartAndSend();
    const std::exception_ptr error = Failure([&] { return disk->SetConfig({false, false, 70000}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(What(error), "Invalid RPO value: 70000 seconds exceeds the maximum of 65535 seconds.");
    EXPECT_EQ(disk->Config().rpo, 65535U);
    // The accepted value reaches the next marker-carrying message.
    InTask([&]() -> AsyncTask<Unit> { co_await disk->SetConfig({true, false, 900}); });
    InTask([&]() -> AsyncTask<Unit> { co_await disk->PrepareRestorePoint(1, kShortTerm); });
    const Message interval = WrittenOfType(protocol::TARGET_END_SHORT_TERM_INTERVAL);
    EXPECT_EQ(platform::LoadLe32(interval.BodyData() + 8), 900U);
    EXPECT_EQ(recorder->Count("A connect 00"), 1U);
}

TEST_F(DiskReplicatorTest, RestorePointBookkeeping) {
    disk = MakeDisk();
    Start();
    ASSERT_TRUE(recorder->WaitForLine("target connect"));
    // Not sending yet: the multiplexer refuses the preparation.
    std::exception_ptr error =
        Failure([&] { return disk->PrepareRestorePoint(1, kLongTermP1); });
    ASSERT_TRUE(error);
    EXPECT_EQ(What(error), "Failed to create restore point.");
    EXPECT_EQ(What(Failure([&] { return disk->WaitRestorePoint(1); })),
              "No restore point creation is in progress.");

    StartSending();
    // A dirty disk prepares and creates a short-term point at once; the result waits for its
    // collector, who finds it without waiting.
    InTask([&]() -> AsyncTask<Unit> { co_await disk->PrepareRestorePoint(2, kShortTerm); });
    EXPECT_EQ(What(Failure([&] { return disk->WaitRestorePoint(3); })),
              "Synchronization tag mismatch. Expected: 2. Received: 3");
    InTask([&]() -> AsyncTask<Unit> { co_await disk->WaitRestorePoint(2); });
    EXPECT_EQ(What(Failure([&] { return disk->WaitRestorePoint(2); })),
              "No restore point creation is in progress.");

    // A long-term crash-consistent point on a dirty disk fails.
    EXPECT_EQ(What(Failure([&] { return disk->PrepareRestorePoint(4, kLongTermP4); })),
              "Failed to create restore point.");
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// The event loop must be able to report on a restore point while management calls wait for room in
// the management queue: those waits may not hold the lock that the report needs.
TEST_F(DiskReplicatorTest, ManagementCallsWaitingForRoomDoNotStallTheEventLoop) {
    disk = MakeDisk({}, {"A"});
    StartAndSend();
    script->writeGate.Set(false);
    // Enough writes to fill the transfer queue and the volume's share of the event queue.
    constexpr int kWrites = 200;
    for (int i = 1; i <= kWrites; ++i) {
        Packet(0, Write(i, 0x1000 * i));
    }
    auto queued = [&] {
        std::uint64_t size = 0;
        InTask([&]() -> AsyncTask<Unit> { size = co_await disk->QueuedEvents(); });
        return size;
    };
    auto waitQueued = [&](std::uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queued() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return queued() >= n;
    };
    ASSERT_TRUE(waitQueued(64));  // the loop is held by the target

    std::atomic<int> done{0};
    LaunchDetached(MakeTaskContext(executor, "prepare"), [&]() -> AsyncTask<Unit> {
        co_await disk->PrepareRestorePoint(5, kShortTerm);
        ++done;
        recorder->Notify();
    });
    ASSERT_TRUE(waitQueued(65));
    constexpr int kCalls = 70;  // more than the management queue holds
    for (int i = 0; i < kCalls; ++i) {
        LaunchDetached(MakeTaskContext(executor, "set-config"), [&]() -> AsyncTask<Unit> {
            co_await disk->SetConfig({false, false, 30});
            ++done;
            recorder->Notify();
        });
    }
    ASSERT_TRUE(waitQueued(128));
    script->writeGate.Set(true);
    EXPECT_TRUE(recorder->WaitFor([&](const auto&, const auto&) { return done == kCalls + 1; }));
    InTask([&]() -> AsyncTask<Unit> { co_await disk->WaitRestorePoint(5); });
    EXPECT_TRUE(IsInterrupt(Stop()));
}

}  // namespace
}  // namespace disk_replicator_test
}  // namespace vyr::guest

namespace vyr::guest {
namespace disk_replicator_test {
namespace {

// The states saved while a disk runs are those of one moment on its event loop; a disk made from them
// tells each volume's driver to resume from the volume packet that the target's position maps to.
TEST_F(DiskReplicatorTest, StatesSavedWhileRunningLetANewDiskResumeWhereTheTargetIs) {
    disk = MakeDisk();
    StartAndSend();
    Packet(1, Write(1, 0x2000));
    BodyBytes confirm;
    confirm.U64(BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 0), 24));
    Receive(TargetMessage(protocol::FILTER_DELIVERY_CONFIRM, confirm.bytes));
    ASSERT_TRUE(recorder->WaitForLine("B confirm 1"));
    Packet(1, Write(2, 0x3000));
    const std::uint64_t second = BodyU64(WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 1), 24);

    std::map<std::string, ReplicationPersistentState> saved;
    InTask([&]() -> AsyncTask<Unit> {
        co_await disk->SaveState([&](const std::string& name, const std::string& volume,
                                     const ReplicationPersistentState& state) {
            EXPECT_EQ(name, "disk-1");
            saved[volume] = state;
        });
    });
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved["B"].session, "session-B");
    EXPECT_EQ(saved["B"].packetNumbers.lastConfirmed, 1u);
    EXPECT_EQ(saved["B"].packetNumbers.map.last.packet, second);
    EXPECT_EQ(saved["B"].packetNumbers.map.last.value, 2u);
    EXPECT_TRUE(IsInterrupt(Stop()));

    // A stopped disk saves at once what it ended with.
    std::map<std::string, ReplicationPersistentState> ended;
    InTask([&]() -> AsyncTask<Unit> {
        co_await disk->SaveState([&](const std::string&, const std::string& volume,
                                     const ReplicationPersistentState& state) { ended[volume] = state; });
    });
    EXPECT_EQ(ended, saved);

    // The target holds everything up to the second write: B resumes after its volume packet 2.
    disk = MakeDisk({}, {"A", "B"}, saved);
    Start();
    ASSERT_TRUE(recorder->WaitFor([](const std::vector<std::string>& lines, const std::vector<Message>&) {
        return std::count(lines.begin(), lines.end(), "B connect 00") == 2;
    }));
    Receive(BuildFilterStartSending(*GetDefaultBuffers(), {second, 0, {}}));
    EXPECT_TRUE(recorder->WaitForLine("B start-sending 2"));
    EXPECT_TRUE(IsInterrupt(Stop()));
}

// A full synchronisation a volume reports after one of its messages makes the volume's saved
// mapping state active.
TEST_F(DiskReplicatorTest, AFullSyncAVolumeReportsAfterAMessageIsSavedWithItsState) {
    disk = MakeDisk();
    StartAndSend();
    const auto mapping = [&] {
        std::map<std::string, bool> states;
        InTask([&]() -> AsyncTask<Unit> {
            co_await disk->SaveState([&](const std::string&, const std::string& volume,
                                         const ReplicationPersistentState& state) {
                states[volume] = state.mappingActive;
            });
        });
        return states;
    };
    Packet(1, Write(1, 0x2000));
    WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 0);
    EXPECT_EQ(mapping(), (std::map<std::string, bool>{{"A", false}, {"B", false}}));

    connectors[1]->steering->fullSyncStart = true;
    Packet(1, Write(2, 0x3000));
    ASSERT_TRUE(recorder->WaitForLine("B full sync start"));
    // The report goes to the event loop before the next message does.
    Packet(1, Write(3, 0x4000));
    WrittenOfType(protocol::TARGET_TAKE_MICROSNAPSHOT, 2);
    EXPECT_EQ(mapping(), (std::map<std::string, bool>{{"A", false}, {"B", true}}));
    EXPECT_TRUE(IsInterrupt(Stop()));
}

}  // namespace
}  // namespace disk_replicator_test
}  // namespace vyr::guest
