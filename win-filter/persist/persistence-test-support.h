#pragma once
// For tests: the real driver on the in-process machine with a store volume (the system volume, so it takes the
// store role) and a protected NTFS volume whose registry record is active; the fixture's log capture outlives
// the driver's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/driver-context.h"
#include "win-filter/driver/driver-entry.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/temp-vyr-root.h"
#include "win-filter/log/log-test-support.h"
#include "win-filter/persist/ntfs-image-test-support.h"
#include "win-filter/persist/offline-change.h"
#include "win-filter/persist/persistence.h"
#include "win-filter/persist/sidecar-records.h"
#include "win-filter/registry-fixture.h"

namespace persistence_test {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

inline constexpr char16_t kStoreName[] = u"\\Device\\HarddiskVolume1";
inline constexpr char16_t kDataName[] = u"\\Device\\HarddiskVolume2";
inline constexpr uint64_t kStoreDataArea = 2048 * 512;
inline constexpr uint64_t kStoreClusters = 4096;
inline constexpr char16_t kSession[] = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
inline constexpr char16_t kOtherSession[] = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA}";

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

// One boot of the machine: the store volume and one protected volume.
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

    // The protected volume's record (number 00000001), active.
    void SetRecord(std::u16string_view session) { SetVolumeRecord(u"00000001", data_->UniqueId(), true, session); }

    void SetVolumeRecord(std::u16string_view number, const std::string& unique_id, bool active,
                         std::u16string_view session) {
        const std::u16string key = Under(u"State\\Volume\\") + std::u16string(number);
        CreateKey(Under(u"State"));
        CreateKey(Under(u"State\\Volume"));
        CreateKey(key);
        SetValue(key, u"VolumeId", 3, Bytes(unique_id.begin(), unique_id.end()));
        SetValue(key, u"Active", 4, DwordBytes(active ? 1 : 0));
        SetValue(key, u"SessionId", 1, Utf16Bytes(session, true));
        SetValue(key, u"BlockSize", 4, DwordBytes(16384));
    }

    // Loads the driver and brings up the store volume (mounted) and then the protected volume, which is
    // activated from its record (when the record says active) and opens its store.
    void Start(bool data_active = true) {
        boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
        ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
        kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
        ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
        SetMountState(/*mounted=*/true, /*locked=*/false);
        kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
        ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
        ASSERT_EQ(Filter() != nullptr, data_active) << "the protected volume's filter follows its record";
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

    // A volume's filter context, or nullptr when its filter is inactive. The reference is dropped at once: the
    // test runs while the filter stays active.
    FilterContext* FilterOf(kshim::VolumeStack* stack) {
        FilterContext* context = boot_.Device(stack)->filterSlot.Acquire();
        if (context != nullptr) {
            RefSlot<FilterContext>::Release(context);
        }
        return context;
    }

    // The protected volume's filter context.
    FilterContext* Filter() { return FilterOf(boot_.data); }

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

    std::filesystem::path StoreFileOf(const FilterContext* filter) {
        char name[32];
        std::snprintf(name, sizeof name, "Device_%08llx.vyr", static_cast<unsigned long long>(filter->persistentId));
        return directory_ / name;
    }

    std::filesystem::path StoreFile() { return StoreFileOf(Filter()); }

    Bytes StoreFileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The control value kept in the store file's document; none when the document holds none.
    std::optional<OcControlValue> StoredControlValue(const std::filesystem::path& path) {
        Bytes file = StoreFileBytes(path);
        OwnedBuffer buffer;
        EXPECT_EQ(buffer.Allocate(file.size()), STATUS_SUCCESS);
        std::memcpy(buffer.pointer, file.data(), file.size());
        uint64_t size = 0;
        EXPECT_EQ(SidecarCheckHeader(file.data(), file.size(), &size), 0);
        SidecarDocument document;
        EXPECT_EQ(document.LoadBytes(1, &buffer, size), STATUS_SUCCESS);
        const uint8_t* bytes = nullptr;
        OcControlValue value{};
        if (!NT_SUCCESS(document.GetControlValue(sizeof value, &bytes))) {
            return std::nullopt;
        }
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    // The control value a filter holds now; none when it holds none.
    static std::optional<OcControlValue> HeldControlValue(FilterContext* filter) {
        Persistence& persistence = filter->persistence;
        std::optional<OcControlValue> value;
        KIRQL irql;
        KeAcquireSpinLock(&persistence.controlValueLock, &irql);
        if (persistence.heldControlValue != nullptr) {
            value = *persistence.heldControlValue;
        }
        KeReleaseSpinLock(&persistence.controlValueLock, irql);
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

}  // namespace persistence_test
