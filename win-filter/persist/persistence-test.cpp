#include "win-filter/persist/persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"
#include "filter-api/control-codes.h"
#include "win-filter/driver-context.h"
#include "win-filter/driver/driver-entry.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/temp-vyr-root.h"
#include "win-filter/log/log-test-support.h"
#include "win-filter/persist/ntfs-image-test-support.h"
#include "win-filter/persist/offline-change.h"
#include "win-filter/persist/persist-status.h"
#include "win-filter/persist/sidecar-records.h"
#include "win-filter/registry-fixture.h"
#include "win-filter/worker.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr char16_t kStoreName[] = u"\\Device\\HarddiskVolume1";
constexpr char16_t kDataName[] = u"\\Device\\HarddiskVolume2";
constexpr uint64_t kStoreDataArea = 2048 * 512;
constexpr uint64_t kStoreClusters = 4096;
constexpr char16_t kSession[] = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
constexpr char16_t kOtherSession[] = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA}";

// A volume at the bottom of a stack: its bytes in memory, or (for the store volume) the host's cluster window
// of the store volume's files, and the answers to the queries the driver makes of a volume.
class TestVolume : public kshim::IVolumeHandler {
public:
    TestVolume(Bytes bytes, std::string unique_id, bool cluster_window)
        : bytes_(std::move(bytes)), unique_id_(std::move(unique_id)), cluster_window_(cluster_window) {}

    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override {
        if (offset == 0 && boot_read_status != STATUS_SUCCESS) {
            return boot_read_status;
        }
        std::lock_guard lock(lock_);
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(buffer, bytes_.data() + offset, length);
        *information = length;
        return STATUS_SUCCESS;
    }

    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length, uintptr_t* information) override {
        std::lock_guard lock(lock_);
        if (cluster_window_) {
            ULONG written = 0;
            ++raw_writes;
            const NTSTATUS status = kshim::WriteFsVolume(kStoreName, offset, buffer, length, &written);
            *information = written;
            return status;
        }
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(bytes_.data() + offset, buffer, length);
        *information = length;
        return STATUS_SUCCESS;
    }

    NTSTATUS Control(uint32_t code, const void*, uint32_t, void* output, uint32_t capacity,
                     uintptr_t* information) override {
        Bytes reply;
        switch (code) {
            case 0x00560010:  // is offline: no
                return STATUS_UNSUCCESSFUL;
            case 0x0007405C: {  // length
                const uint64_t length = bytes_.size();
                reply.resize(8);
                std::memcpy(reply.data(), &length, 8);
                break;
            }
            case 0x004D0000: {  // unique id
                const auto length = static_cast<uint16_t>(unique_id_.size());
                reply.resize(2 + unique_id_.size());
                std::memcpy(reply.data(), &length, 2);
                std::memcpy(reply.data() + 2, unique_id_.data(), unique_id_.size());
                break;
            }
            case 0x002D1400: {  // access alignment: 512-byte sectors
                reply.assign(28, 0);
                const uint32_t sector = 512;
                std::memcpy(reply.data() + 16, &sector, 4);
                std::memcpy(reply.data() + 20, &sector, 4);
                break;
            }
            default:
                return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (capacity < reply.size()) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, reply.data(), reply.size());
        *information = reply.size();
        return STATUS_SUCCESS;
    }

    Bytes Snapshot() {
        std::lock_guard lock(lock_);
        return bytes_;
    }
    void Patch(uint64_t offset, const void* data, size_t length) {
        std::lock_guard lock(lock_);
        std::memcpy(bytes_.data() + offset, data, length);
    }
    const std::string& UniqueId() const { return unique_id_; }

    int raw_writes = 0;
    std::atomic<NTSTATUS> boot_read_status{STATUS_SUCCESS};  // what reads of the boot record answer

private:
    std::mutex lock_;
    Bytes bytes_;
    std::string unique_id_;
    bool cluster_window_;
};

// One boot of the machine: the store volume (the system volume, so it takes the store role) and one protected
// volume whose record in the registry is active.
struct Boot {
    std::unique_ptr<kshim::Machine> machine;
    kshim::VolumeStack* store = nullptr;
    kshim::VolumeStack* data = nullptr;

    DeviceContext* Device(kshim::VolumeStack* stack) const { return GetDeviceContext(machine->FilterDevice(stack)); }
};

class PersistenceTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        directory_ = root_.Path() / "S" / "ProgramData" / "Kelvo" / "Halvane" / "Filter";
        std::filesystem::create_directories(directory_);
        kshim::FsVolumeGeometry geometry{512, 8, kStoreDataArea / 512, kStoreClusters, 64};
        ASSERT_EQ(kshim::AddFsVolume(kStoreName, u'S', geometry), STATUS_SUCCESS);
        store_ = std::make_shared<TestVolume>(Bytes(kStoreDataArea + kStoreClusters * 4096), "store-volume-id",
                                              true);
        data_ = std::make_shared<TestVolume>(NtfsImage(), "data-volume-unique-id", false);
        SetRecord(kSession);
        // The driver's log library prints every line to the debugger, where the test reads it.
        CreateKey(Under(u"Parameters"));
        CreateKey(Under(u"Parameters\\Logging"));
        SetValue(Under(u"Parameters\\Logging"), u"LogOutputControl", 4, DwordBytes(LOG_CONTROL_DEBUGGER));
        SetValue(Under(u"Parameters\\Logging"), u"LogOutputLevel", 4, DwordBytes(4));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : log_.Lines()) {
                std::fputs(line.c_str(), stderr);
            }
        }
        boot_.machine.reset();
        kshim::RemoveFsVolume(kStoreName);
        RegistryFixture::TearDown();
        // Unloading the driver closed its log library; the other tests' logging goes on as before.
        kll_testing::InitialiseDebuggerOnly();
    }

    void SetRecord(std::u16string_view session) {
        const std::u16string key = Under(u"State\\Volume\\00000001");
        CreateKey(Under(u"State"));
        CreateKey(Under(u"State\\Volume"));
        CreateKey(key);
        const std::string& id = data_->UniqueId();
        SetValue(key, u"VolumeId", 3, Bytes(id.begin(), id.end()));
        SetValue(key, u"Active", 4, DwordBytes(1));
        SetValue(key, u"SessionId", 1, Utf16Bytes(session, true));
        SetValue(key, u"BlockSize", 4, DwordBytes(16384));
    }

    // Loads the driver and brings up the store volume (mounted) and then the protected volume, which is
    // activated from its record and opens its store.
    void Start() {
        boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
        ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
        kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
        ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
        SetMountState(/*mounted=*/true, /*locked=*/false);
        kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
        ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
        ASSERT_NE(Filter(), nullptr) << "the protected volume is active";
    }

    void Stop() { boot_.machine.reset(); }

    void SetMountState(bool mounted, bool locked) {
        DeviceContext* device = boot_.Device(boot_.store);
        KIRQL irql;
        KeAcquireSpinLock(&device->mountLock, &irql);
        device->mounted = mounted ? 1 : 0;
        device->locked = locked ? 1 : 0;
        KeReleaseSpinLock(&device->mountLock, irql);
    }

    // The protected volume's filter context (a reference dropped at once: the test runs while it is active).
    FilterContext* Filter() {
        FilterContext* context = boot_.Device(boot_.data)->filterSlot.Acquire();
        RefSlot<FilterContext>::Release(context);
        return context;
    }

    vyr::win_filter::ChangeTracker* Tracker() { return boot_.Device(boot_.data)->tracker; }

    Runs DirtyRuns() {
        vyr::win_filter::ChangeTracker* tracker = Tracker();
        Runs runs;
        tracker->lock.Acquire();
        uint64_t from = 0;
        uint64_t start = 0;
        uint64_t length = 0;
        while (tracker->dirtyMap->FindNextSetRun(from, &start, &length)) {
            runs.emplace_back(start, length);
            from = start + length;
        }
        tracker->lock.Release();
        return runs;
    }

    uint64_t Blocks() { return Tracker()->dirtyMap->blockCount; }

    bool PersistentStatePending() {
        vyr::win_filter::ChangeTracker* tracker = Tracker();
        tracker->lock.Acquire();
        const bool pending = tracker->persistentStatePending != 0;
        tracker->lock.Release();
        return pending;
    }

    // What an agent leaves after synchronising: a few dirty regions, delivery maps and packet numbers.
    void SetTrackingState() {
        FilterContext* filter = Filter();
        vyr::win_filter::ChangeTracker* tracker = Tracker();
        tracker->lock.Acquire();
        tracker->dirtyMap->ClearAll();
        tracker->dirtyMap->SetRange(10, 5);
        tracker->dirtyMap->SetRange(700, 1);
        vyr::win_filter::DeliveryTracker* delivery = filter->delivery;
        delivery->maps[1]->SetRange(3, 2);
        delivery->highestPacketNumbers[1] = 75;
        delivery->lastPacketNumber = 77;
        delivery->lastConfirmedPacketNumber = 70;
        tracker->lock.Release();
    }

    std::filesystem::path StoreFile() {
        char name[32];
        std::snprintf(name, sizeof name, "Device_%08llx.vyr", static_cast<unsigned long long>(Filter()->persistentId));
        return directory_ / name;
    }

    Bytes StoreFileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The control value kept in the store file's document.
    OcControlValue StoredControlValue(const std::filesystem::path& path) {
        Bytes file = StoreFileBytes(path);
        OcControlValue value{};
        OwnedBuffer buffer;
        EXPECT_EQ(buffer.Allocate(file.size()), STATUS_SUCCESS);
        std::memcpy(buffer.pointer, file.data(), file.size());
        uint64_t size = 0;
        EXPECT_EQ(SidecarCheckHeader(file.data(), file.size(), &size), 0);
        SidecarDocument document;
        EXPECT_EQ(document.LoadBytes(1, &buffer, size), STATUS_SUCCESS);
        const uint8_t* bytes = nullptr;
        EXPECT_EQ(document.GetControlValue(sizeof value, &bytes), STATUS_SUCCESS);
        if (bytes != nullptr) {
            std::memcpy(&value, bytes, sizeof value);
        }
        return value;
    }

    bool AllDirty() {
        const Runs runs = DirtyRuns();
        return runs == Runs{{0, Blocks()}};
    }

    kshim::TempVyrRoot root_;
    std::filesystem::path directory_;
    std::shared_ptr<TestVolume> store_;
    std::shared_ptr<TestVolume> data_;
    Boot boot_;
};

TEST_F(PersistenceTest, CleanShutdownKeepsTheTrackingStateThroughTheRawFlush) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(AllDirty()) << "no sidecar yet: the first start gives the state up";
    EXPECT_FALSE(PersistentStatePending());
    SetTrackingState();
    const Runs before = DirtyRuns();
    const std::filesystem::path file = StoreFile();
    Bytes prepared = StoreFileBytes(file);
    ASSERT_GE(prepared.size(), 512u);
    EXPECT_EQ(Bytes(prepared.begin(), prepared.begin() + 512), Bytes(512, 0)) << "the old document was consumed";

    log_.Clear();
    boot_.machine->Shutdown();
    // The shutdown notification closed the file first, so the flush went to the store file's clusters.
    EXPECT_GT(store_->raw_writes, 0);
    EXPECT_EQ(log_.Count("[Persistence] Closing store file handle."), 1u);
    EXPECT_GE(log_.Count("[Persistence] Flushed sidecar."), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Failed to flush sidecar"), 0u);
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(DirtyRuns(), before);
    char loaded[96];
    std::snprintf(loaded, sizeof loaded, "[Persistence] Loaded dirty blocks: 6 / %llu",
                  static_cast<unsigned long long>(Blocks()));
    EXPECT_EQ(log_.Count(loaded), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Last sent packet number: 77, confirmed packet number: 70"), 1u);
    FilterContext* filter = Filter();
    EXPECT_TRUE(filter->delivery->maps[1]->AllSet(3, 2));
    EXPECT_EQ(filter->delivery->highestPacketNumbers[1], 75u);
    EXPECT_FALSE(PersistentStatePending());
    prepared = StoreFileBytes(file);
    EXPECT_EQ(Bytes(prepared.begin(), prepared.begin() + 512), Bytes(512, 0)) << "consumed again at this start";
}

TEST_F(PersistenceTest, AStartWithoutAFlushGivesEverythingUp) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    // This boot ends in a crash: its store goes away without a flush.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(AllDirty());
    Filter()->persistence.QueueCloseStore();
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(AllDirty());
    EXPECT_EQ(log_.Count("[Persistence] Failed to load tracking change data"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Loaded dirty blocks"), 0u);
}

TEST_F(PersistenceTest, AStoredStateThatCannotBeTrustedIsRefused) {
    struct Case {
        const char* name;
        bool offline_change;  // else the session changes
        const char* message;
    };
    const Case cases[] = {
        {"the volume changed offline", true, "[Persistence] Offline changes control value mismatch"},
        {"another session", false,
         "[Persistence] Session id mismatch; current id: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA}, stored id: "
         "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRecord(kSession);
        ASSERT_NO_FATAL_FAILURE(Start());
        SetTrackingState();
        const std::filesystem::path file = StoreFile();
        boot_.machine->Shutdown();
        Stop();

        const OcControlValue stored = StoredControlValue(file);
        ASSERT_EQ(stored.tag, kOcTagNtfs);
        if (c.offline_change) {
            const uint64_t changed = stored.entries[0].value + 1;
            data_->Patch(stored.entries[0].offset, &changed, stored.entries[0].length);
        } else {
            SetRecord(kOtherSession);
        }
        log_.Clear();
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_EQ(log_.Count(c.message), 1u);
        EXPECT_EQ(log_.Count("[Persistence] Failed to load tracking change data: 0xc0000272"), 1u);
        EXPECT_TRUE(AllDirty());
        Stop();
        data_ = std::make_shared<TestVolume>(NtfsImage(), "data-volume-unique-id", false);
    }
}

TEST_F(PersistenceTest, ARawFlushNeverReachesALockedOrDismountedStoreVolume) {
    const std::pair<bool, bool> states[] = {{true, true}, {false, false}};
    for (const auto& [mounted, locked] : states) {
        SCOPED_TRACE(mounted ? "locked" : "dismounted");
        ASSERT_NO_FATAL_FAILURE(Start());
        SetTrackingState();
        Filter()->persistence.QueueCloseStoreFile();
        SetMountState(mounted, locked);
        store_->raw_writes = 0;
        log_.Clear();
        boot_.machine->Shutdown();
        EXPECT_EQ(store_->raw_writes, 0);
        EXPECT_GE(log_.Count("[Persistence] Failed to flush sidecar"), 1u);
        EXPECT_EQ(log_.Count("[Persistence] Flushed sidecar."), 0u);
        Stop();

        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_TRUE(AllDirty()) << "the document consumed at start was never replaced";
        Stop();
    }
}

TEST_F(PersistenceTest, AStoreVolumeNotYetMountedPostponesTheOpen) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
    ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
    kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
    ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
    SetMountState(false, false);
    log_.Clear();
    kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
    ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping sidecar store initialization for now; the persistent store device "
                         "is not yet ready"),
              1u);
    EXPECT_TRUE(PersistentStatePending()) << "postponed, not given up";

    SetMountState(true, false);
    Filter()->persistence.QueueOpenStoreNoWait();
    Filter()->persistence.QueueCloseStoreFile();  // waits behind the open on the same worker
    EXPECT_FALSE(PersistentStatePending());
    EXPECT_EQ(log_.Count("[Persistence] Loaded dirty blocks: 6 / "), 1u);

    // A connect after the load finds nothing left to give up.
    Filter()->persistence.GiveUp();
    EXPECT_FALSE(AllDirty());
}

TEST_F(PersistenceTest, AVolumeWithoutAControlValueStartsFullyDirty) {
    data_ = std::make_shared<TestVolume>(Bytes(16 << 20), "data-volume-unique-id", false);
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(log_.Count("[Persistence] Failed to query offline change tracking value: 0xc0000002"), 1u);
    EXPECT_TRUE(AllDirty());
    EXPECT_FALSE(Filter()->persistence.NeedsInitOct());
}

TEST_F(PersistenceTest, RequestsCaptureTheControlValueUntilTheAttemptsAreExhausted) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    // Back to the state before any capture, as when the store volume's own open is postponed.
    Persistence& persistence = Filter()->persistence;
    Tracker()->lock.Acquire();
    Tracker()->persistentStatePending = 1;
    Tracker()->lock.Release();
    InterlockedExchange(&persistence.octPending, 1);
    uint8_t sector[512] = {};
    log_.Clear();

    data_->boot_read_status = STATUS_VERIFY_REQUIRED;
    ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    EXPECT_EQ(persistence.octAttemptsLeft, 3) << "a volume to be verified gives its attempt back";
    ASSERT_EQ(boot_.machine->Write(boot_.data, 4096, sector, sizeof sector, 0x42), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping OCT init at IRQL=0 from write, offset: 0x1000, size: 512, flags: 0x42"),
              1u);

    data_->boot_read_status = MakeNtStatus(0xC00000A3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    }
    EXPECT_EQ(log_.Count("[Persistence] Attempting OCT init from read, offset: 0x1000, size: 512"), 4u);
    EXPECT_EQ(log_.Count("[Persistence] Failed to query offline change tracking value: 0xc00000a3"), 3u);
    EXPECT_FALSE(AllDirty());
    EXPECT_TRUE(persistence.NeedsInitOct());

    data_->boot_read_status = STATUS_SUCCESS;
    ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping OCT init because the number of attempts is exhausted from read"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Attempting OCT init"), 4u);
    EXPECT_TRUE(AllDirty());
    EXPECT_FALSE(persistence.NeedsInitOct());
}

TEST_F(PersistenceTest, AWaitingTaskQueuedFromTheWorkerItselfIsDropped) {
    ASSERT_NO_FATAL_FAILURE(Start());
    FilterContext* filter = Filter();
    log_.Clear();
    WorkerTask* task = nullptr;
    auto run = [](void* payload) {
        FilterContext* context = nullptr;
        std::memcpy(&context, payload, sizeof context);
        context->persistence.QueueFlushStore();
    };
    ASSERT_EQ(WorkerTask::Create(&task, "test", run, nullptr, &filter, sizeof filter), STATUS_SUCCESS);
    Worker::QueueBlocking(filter->driverContext->worker, task, 10'000'000);
    EXPECT_EQ(log_.Count("[Worker] Failed to enqueue task 'flush-store': 0xc0000194"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Flushing sidecar..."), 0u);
}

TEST_F(PersistenceTest, DeactivationByRequestDeletesTheStoreFileAndTheVolumeStaysInactive) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::filesystem::path file = StoreFile();
    ASSERT_TRUE(std::filesystem::exists(file));
    std::vector<char16_t> path(2048, 0);
    uintptr_t information = 0;
    ASSERT_EQ(boot_.machine->VolumeControl(boot_.data, vyr::filter_api::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0,
                                           path.data(), 4096, &information),
              STATUS_SUCCESS);
    kshim::DeviceHandle* control = nullptr;
    ASSERT_EQ(boot_.machine->Open(std::u16string(path.data(), information / 2), GENERIC_READ | GENERIC_WRITE, 0, 7,
                                  &control),
              STATUS_SUCCESS);
    EXPECT_EQ(boot_.machine->Control(control, vyr::filter_api::IOCTL_VYR_DEACTIVATE, {}, 0).status, STATUS_SUCCESS);
    boot_.machine->Close(control);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(boot_.Device(boot_.data)->filterSlot.Acquire(), nullptr);

    // The record says inactive: after a restart the volume is not filtered and no store comes back.
    Stop();
    boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
    ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
    kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
    ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
    kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
    ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
    EXPECT_EQ(boot_.Device(boot_.data)->filterSlot.Acquire(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
