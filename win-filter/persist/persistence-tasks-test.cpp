// The persistence tasks queued by volume requests, mount notifications and shutdown, run by the real driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win-filter/kshim/pnp.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/persist/persistence-test-support.h"
#include "win-filter/persist/refs-image-test-support.h"

namespace {

using namespace persistence_test;

constexpr NTSTATUS kUnreadable = MakeNtStatus(0xC00000A3);

class PersistenceTasksTest : public PersistenceTest {
protected:
    // The "[%08llx]" that heads a volume's log lines.
    std::string Tag(kshim::VolumeStack* stack) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "[%08llx]", static_cast<unsigned long long>(boot_.Device(stack)->deviceId));
        return tag;
    }

    NTSTATUS SendOffline(kshim::VolumeStack* stack) {
        uintptr_t information = 0;
        return boot_.machine->VolumeControl(stack, IOCTL_VOLUME_OFFLINE, nullptr, 0, nullptr, 0, &information);
    }

    void Mount(kshim::VolumeStack* stack, const std::u16string& file_system) {
        boot_.machine->SetMountedFileSystem(stack, file_system);
        boot_.machine->ReportVolumeEvent(stack, GUID_IO_VOLUME_MOUNT);
    }

    uint8_t Mounted(kshim::VolumeStack* stack) {
        DeviceContext* device = boot_.Device(stack);
        KIRQL irql;
        KeAcquireSpinLock(&device->mountLock, &irql);
        const uint8_t mounted = device->mounted;
        KeReleaseSpinLock(&device->mountLock, irql);
        return mounted;
    }

    // Three active filters: the store volume's own, the protected volume's and a second protected volume's,
    // each with its store open. The store volume is added first, so that the order of the store tasks is the
    // driver's choice and not the order of creation.
    void StartWithActiveStore() {
        SetVolumeRecord(u"00000002", store_->UniqueId(), true, kSession);
        SetVolumeRecord(u"00000003", second_->UniqueId(), true, kSession);
        boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
        ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
        kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
        ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
        // Activated while not yet mounted: its own store opens when its file system mounts.
        Mount(boot_.store, u"\\FileSystem\\Ntfs");
        kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
        ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
        kshim::VolumeSpec second{u"\\Device\\HarddiskVolume3", {}, {}, false, second_};
        ASSERT_EQ(boot_.machine->AddVolume(second, &second_stack_), STATUS_SUCCESS);
        // The opens of the protected volumes waited behind the store volume's own on the driver's worker.
        for (kshim::VolumeStack* stack : {boot_.store, boot_.data, second_stack_}) {
            FilterContext* filter = FilterOf(stack);
            ASSERT_NE(filter, nullptr);
            ASSERT_NE(filter->persistence.store, nullptr) << Tag(stack);
        }
    }

    // Which volume ("store", "data", "second") wrote each line that contains fragment, from the line that
    // contains start up to the next line of the filter devices.
    std::vector<std::string> VolumesLogging(const std::string& start, const std::string& fragment) {
        const std::vector<std::string> lines = log_.Lines();
        const std::pair<std::string, std::string> volumes[] = {
            {Tag(boot_.store), "store"}, {Tag(boot_.data), "data"}, {Tag(second_stack_), "second"}};
        std::vector<std::string> found;
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& text) { return text.find(start) != std::string::npos; });
        EXPECT_NE(line, lines.end()) << start;
        if (line == lines.end()) {
            return found;
        }
        for (++line; line != lines.end() && line->find("[FilterDevice]") == std::string::npos; ++line) {
            if (line->find(fragment) == std::string::npos) {
                continue;
            }
            for (const auto& [tag, name] : volumes) {
                if (line->find(tag) != std::string::npos) {
                    found.push_back(name);
                }
            }
        }
        return found;
    }

    std::shared_ptr<TestVolume> second_ =
        std::make_shared<TestVolume>(NtfsImage(), "second-volume-unique-id", false);
    kshim::VolumeStack* second_stack_ = nullptr;
};

TEST_F(PersistenceTasksTest, AProtectedVolumeGoingOfflineCapturesAFreshControlValue) {
    ASSERT_NO_FATAL_FAILURE(Start());
    FilterContext* filter = Filter();
    const std::optional<OcControlValue> captured = HeldControlValue(filter);
    ASSERT_TRUE(captured.has_value()) << "captured when the store opened";
    ASSERT_EQ(captured->tag, kOcTagNtfs);
    // The volume is written to: its log file's sequence number moves on.
    const uint64_t moved = captured->entries[0].value + 1;
    data_->Patch(captured->entries[0].offset, &moved, captured->entries[0].length);

    log_.Clear();
    EXPECT_EQ(SendOffline(boot_.data), STATUS_INVALID_DEVICE_REQUEST) << "passed down to the volume";
    EXPECT_EQ(log_.Count(Tag(boot_.data) + " [FilterDevice] IOCTL_VOLUME_OFFLINE"), 1u);
    EXPECT_EQ(log_.Count("[Worker] Starting task 'update-oct'"), 1u);
    const std::optional<OcControlValue> fresh = HeldControlValue(filter);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->entries[0].value, moved);

    // A flush that cannot read the volume itself stores the value captured at the offline request.
    data_->boot_read_status = kUnreadable;
    filter->persistence.QueueFlushStore();
    EXPECT_EQ(log_.Count("[Persistence] Failed to retrieve offline change control value: 0xc00000a3"), 1u);
    std::optional<OcControlValue> stored = StoredControlValue(StoreFile());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::memcmp(&*stored, &*fresh, sizeof *fresh), 0);

    // A failed capture leaves no value held, so the next flush stores none and the next start cannot trust it.
    log_.Clear();
    EXPECT_EQ(SendOffline(boot_.data), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(log_.Count(Tag(boot_.data) + " [Persistence] Couldn't query offline change tracking value: 0xc00000a3"),
              1u);
    EXPECT_FALSE(HeldControlValue(filter).has_value());
    filter->persistence.QueueFlushStore();
    EXPECT_EQ(log_.Count("[Persistence] Flushed sidecar."), 1u);
    EXPECT_FALSE(StoredControlValue(StoreFile()).has_value());
}

TEST_F(PersistenceTasksTest, AReFSMountRefreshesTheControlValueOfAnActiveFilterOnly) {
    struct Case {
        const char* name;
        std::u16string file_system;
        bool active;
        bool updated;
        uint8_t mounted;
        const char* line;
    };
    const Case cases[] = {
        {"ReFS, active", u"\\FileSystem\\ReFS", true, true, 1, "Event processed"},
        {"NTFS, active", u"\\FileSystem\\Ntfs", true, false, 1, "Event processed"},
        {"RAW, active", u"\\FileSystem\\RAW", true, false, 0, "Skipping mount event"},
        {"ReFS, inactive", u"\\FileSystem\\ReFS", false, false, 1, "Event processed"},
    };
    const RefsImageLayout layout(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_ = std::make_shared<TestVolume>(RefsImage(3, 14, 3), "data-volume-unique-id", false);
        SetVolumeRecord(u"00000001", data_->UniqueId(), c.active, kSession);
        ASSERT_NO_FATAL_FAILURE(Start(c.active));
        std::optional<OcControlValue> before;
        if (c.active) {
            before = HeldControlValue(Filter());
            ASSERT_TRUE(before.has_value());
            ASSERT_EQ(before->tag, kOcTagRefsV3);
            ASSERT_EQ(before->entries[0].offset, layout.SuperblockValue());
        }
        // The superblock moves on while the volume is away.
        const uint64_t moved = 0xAAAA0000 + 31;
        data_->Patch(layout.SuperblockValue(), &moved, sizeof moved);

        log_.Clear();
        Mount(boot_.data, c.file_system);
        EXPECT_EQ(log_.Count(Tag(boot_.data) + " [DevicePnpNotification] " + c.line), 1u);
        EXPECT_EQ(log_.Count("[Worker] Starting task 'update-oct'"), c.updated ? 1u : 0u);
        EXPECT_EQ(Mounted(boot_.data), c.mounted);
        if (c.active) {
            const std::optional<OcControlValue> after = HeldControlValue(Filter());
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->entries[0].value, c.updated ? moved : before->entries[0].value);
        }
        Stop();
    }
}

TEST_F(PersistenceTasksTest, StoreVolumeRequestsReachEveryStoreTheStoreVolumesOwnLast) {
    struct Case {
        bool shutdown;     // else IOCTL_VOLUME_OFFLINE
        std::string line;  // the store volume's filter device logs it on receipt
        std::string task;
        bool closes;
    };
    const Case cases[] = {
        {false, "[FilterDevice] IOCTL_VOLUME_OFFLINE", "flush-and-close-store", true},
        {true, "[FilterDevice] Processing SHUTDOWN event for the persistent store", "flush-store", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(StartWithActiveStore());
        store_->raw_writes = 0;
        log_.Clear();
        if (c.shutdown) {
            // The shutdown notification closed every store file first: these flushes go raw.
            boot_.machine->Shutdown();
            EXPECT_GT(store_->raw_writes, 0);
        } else {
            EXPECT_EQ(SendOffline(boot_.store), STATUS_INVALID_DEVICE_REQUEST) << "passed down to the volume";
            EXPECT_EQ(store_->raw_writes, 0) << "written through the store files";
        }
        const std::string start = Tag(boot_.store) + " " + c.line;
        const std::vector<std::string> flushed = VolumesLogging(start, "[Persistence] Flushed sidecar.");
        ASSERT_EQ(flushed.size(), 3u);
        EXPECT_EQ(flushed.back(), "store");
        const std::vector<std::string> others = {"data", "second"};
        EXPECT_TRUE(std::is_permutation(flushed.begin(), flushed.end() - 1, others.begin()));
        EXPECT_EQ(log_.Count("[Worker] Starting task '" + c.task + "'"), 3u);
        EXPECT_EQ(log_.Count("[Persistence] Failed to flush sidecar"), 0u);
        EXPECT_EQ(VolumesLogging(start, "[Persistence] Closing store."),
                  c.closes ? flushed : std::vector<std::string>{});
        if (c.closes) {
            for (kshim::VolumeStack* stack : {boot_.store, boot_.data, second_stack_}) {
                EXPECT_EQ(FilterOf(stack)->persistence.store, nullptr) << Tag(stack);
            }
        }
        Stop();
    }
}

}  // namespace
