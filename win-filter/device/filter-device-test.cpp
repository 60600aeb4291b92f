// The filter device and the driver context through the fake machine: power transitions and the saved
// activation, the persistent-store role, activation of an offline volume, the volume requests the filter
// watches, the global control device's life, and load and device creation when the pool runs out.
#include <gtest/gtest.h>

#include "win-filter/device/machine-fixture.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/log-capture.h"

namespace {

using namespace fixture;

constexpr std::u16string_view kFirstName = u"\\Device\\HarddiskVolume1";
constexpr std::u16string_view kFirstLink = u"\\??\\Volume{00000000-0000-0000-0000-000000000001}";

// Activation is read back through the volume's own control device, the way a client sees it,
// instead of looking into the driver's memory.
class FilterDeviceTest : public MachineFixture {
protected:
    // A derived fixture that overrides this must call it first, as ConfiguredStoreVolumeTest does,
    // or it loses the log setting.
    void BeforeDriverLoad() override { LogDetailsToDebugger(); }

    // Opens a second, read-only handle and closes it again, so a check leaves no open handle
    // behind. The open uses EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    bool IsActive(const Volume& volume) {
        kshim::DeviceHandle* reader = nullptr;
        EXPECT_EQ(Open(volume.controlPath, GENERIC_READ, &reader), STATUS_SUCCESS);
        const bool active = (Status(reader).flags & fa::kStatusActive) != 0;
        Close(reader);
        return active;
    }
};

// Walks both exits of OnD0Exit: plain D3 leaves the filter context published, while D3Final goes
// on to Deactivate.
TEST_F(FilterDeviceTest, SleepKeepsTheFilterAndFinalPowerDownDeactivatesWithoutForgettingTheRecord) {
    log_.Clear();
    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    kshim::DeviceHandle* control = OpenControl(volume);
    ASSERT_EQ(Activate(control), STATUS_SUCCESS);
    Close(control);
    // Taken after the first activation, so the later comparison counts just what the power cycle
    // adds, which must be nothing.
    const size_t activations = log_.Count("[FilterDevice] Activating...");

    machine_->PowerDown(volume.stack, WdfPowerDeviceD3);
    EXPECT_TRUE(IsActive(volume));
    machine_->PowerUp(volume.stack);
    EXPECT_TRUE(IsActive(volume));
    // A second power-up finds the filter active and the record loaded: nothing is redone.
    EXPECT_EQ(log_.Count("[FilterDevice] Activating..."), activations);

    machine_->PowerDown(volume.stack, WdfPowerDeviceD3Final);
    EXPECT_FALSE(IsActive(volume));
    // Deactivate empties the filter slot and resets the tracker but does not touch the saved
    // record, so Active still reads 1 and the next arrival can resume from it.
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(1));
}

// Removes an active volume and adds it again with the same id byte. No control request activates
// it the second time; OnD0Entry does so from the record.
TEST_F(FilterDeviceTest, SavedActiveRecordActivatesTheVolumeWhenItComesBack) {
    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    ASSERT_EQ(Activate(OpenControl(volume)), STATUS_SUCCESS);
    // Loops over a copy of the handle list, so the original may change while Close runs.
    for (kshim::DeviceHandle* handle : std::vector<kshim::DeviceHandle*>(handles_)) {
        Close(handle);
    }
    machine_->RemoveVolume(volume.stack);
    volumes_.clear();

    log_.Clear();
    Volume& back = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    EXPECT_TRUE(IsActive(back));
    EXPECT_EQ(log_.Count("[FilterDevice] Activated."), 1u);
    kshim::DeviceHandle* reader = nullptr;
    ASSERT_EQ(Open(back.controlPath, GENERIC_READ, &reader), STATUS_SUCCESS);
    // The session id comes back from the saved record, since nobody passed one in after the
    // return.
    EXPECT_TRUE(Status(reader).sessionId == kSession);
}

// Checks the temporary online state of FilterDevice::Activate on the success path and then on a
// failure that comes after the volume was brought online.
TEST_F(FilterDeviceTest, ActivationBringsAnOfflineVolumeOnlineAndTakesItOfflineAgainAlsoOnFailure) {
    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    kshim::DeviceHandle* control = OpenControl(volume);
    volume.handler->offline = true;
    ASSERT_EQ(Activate(control), STATUS_SUCCESS);
    EXPECT_TRUE(volume.handler->offline.load());
    std::vector<uint32_t> codes = volume.handler->Controls();
    auto online = std::find(codes.begin(), codes.end(), IOCTL_VOLUME_ONLINE);
    ASSERT_NE(online, codes.end());
    // The search starts at the online request found above, so it passes only if an offline request
    // follows it. An offline request sent earlier would not count.
    EXPECT_NE(std::find(online, codes.end(), IOCTL_VOLUME_OFFLINE), codes.end());

    ASSERT_EQ(Control(control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_SUCCESS);
    // The filter has to be inactive by now, because Activate returns success at once when the slot
    // is occupied. The length query comes after the switch to online, so its failure must still
    // lead through the step that restores the offline state.
    volume.handler->failingCode = IOCTL_DISK_GET_LENGTH_INFO;
    EXPECT_EQ(Activate(control), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(volume.handler->offline.load());
    EXPECT_FALSE(IsActive(volume));
}

// The filter logs these requests and still passes them on, which is why the test looks at both the
// log and the codes that reached the volume.
TEST_F(FilterDeviceTest, VolumeRequestsAreWatchedOnTheirWayDown) {
    log_.Clear();
    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    // Device type 0x56, function 2, other access bits: still the online request.
    constexpr uint32_t kOnlineWithAccess = 0x00564008;
    uintptr_t information = 0;
    // The volume below does not know this variant and refuses it. Its status comes back unchanged,
    // which shows that the filter forwarded the request and did not answer it.
    EXPECT_EQ(machine_->VolumeControl(volume.stack, kOnlineWithAccess, nullptr, 0, nullptr, 0, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(log_.Count("[FilterDevice] IOCTL_VOLUME_ONLINE"), 1u);
    EXPECT_EQ(machine_->VolumeControl(volume.stack, IOCTL_VOLUME_OFFLINE, nullptr, 0, nullptr, 0, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[FilterDevice] IOCTL_VOLUME_OFFLINE"), 1u);
    const std::vector<uint32_t> codes = volume.handler->Controls();
    EXPECT_NE(std::find(codes.begin(), codes.end(), kOnlineWithAccess), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), IOCTL_VOLUME_OFFLINE), codes.end());
}

TEST_F(FilterDeviceTest, ControlDevicePathNeedsRoomForEveryCharacterButNoTerminator) {
    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    const std::u16string path = volume.controlPath;  // as user mode writes it; same length as the reply
    const uint32_t bytes = static_cast<uint32_t>(path.size() * sizeof(char16_t));
    std::vector<char16_t> output(path.size(), 0);
    uintptr_t information = 0;
    // One byte short must fail as a whole: no byte count is reported and the buffer keeps its
    // zeros, so a caller never sees a truncated path.
    EXPECT_EQ(machine_->VolumeControl(volume.stack, fa::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0, output.data(),
                                      bytes - 1, &information),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(std::count(output.begin(), output.end(), u'\0'), static_cast<long>(output.size()));
    ASSERT_EQ(machine_->VolumeControl(volume.stack, fa::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0, output.data(),
                                      bytes, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, bytes);
    // The first four characters are left out because the kernel and user-mode spellings of the
    // path have different prefixes there.
    EXPECT_EQ(std::u16string(output.data(), output.size()).substr(4), path.substr(4));
}

TEST_F(FilterDeviceTest, SystemBootVolumeHoldsTheStoreRoleWhenNoStoreVolumeIsConfigured) {
    AddVolume(u"\\Device\\HarddiskVolume2", u"", 2);
    AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1, true);
    WDFDEVICE found = nullptr;
    ASSERT_EQ(TheDriverContext()->FindPersistentStoreFilter(&found), STATUS_SUCCESS);
    EXPECT_EQ(found, machine_->FilterDevice(volumes_.back().stack));
    // The lookup returns the device with a reference, which the caller has to give back.
    WdfObjectDereference(found);
}

// The setting is written before the driver loads, because the store role is decided when a volume
// enters D0, from the configuration the driver already holds.
class ConfiguredStoreVolumeTest : public FilterDeviceTest {
protected:
    void BeforeDriverLoad() override {
        FilterDeviceTest::BeforeDriverLoad();
        // The unique id of the volume built with id byte 2.
        SetValue(Under(u"Parameters"), u"PersistentStoreVolumeId", 3, std::vector<uint8_t>(16, 2));
    }
};

// The first volume is added with the same flag that earned the role in the preceding test, but its
// id bytes are 1 and the configured ones are 2, so it must not get the role here.
TEST_F(ConfiguredStoreVolumeTest, OnlyTheVolumeOfTheConfiguredIdTakesTheRole) {
    log_.Clear();
    AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1, true);
    WDFDEVICE found = nullptr;
    EXPECT_EQ(TheDriverContext()->FindPersistentStoreFilter(&found), STATUS_NOT_FOUND);
    AddVolume(u"\\Device\\HarddiskVolume2", u"", 2);
    ASSERT_EQ(TheDriverContext()->FindPersistentStoreFilter(&found), STATUS_SUCCESS);
    EXPECT_EQ(found, machine_->FilterDevice(volumes_.back().stack));
    WdfObjectDereference(found);
    // Counted over both arrivals, so one line means that the first volume never claimed the role,
    // not even for a moment.
    EXPECT_EQ(log_.Count("[FilterDevice] Assuming persistent store role"), 1u);
}

// With no active filter the driver returns an empty collection and not an error. The caller owns
// the collection and deletes it.
TEST_F(FilterDeviceTest, LookupsOfTheDriverContext) {
    DriverContext* driver = TheDriverContext();
    WDFCOLLECTION active = nullptr;
    ASSERT_EQ(driver->GetActiveFilters(&active), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(active), 0u);
    WdfObjectDelete(active);

    Volume& volume = AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    ASSERT_EQ(Activate(OpenControl(volume)), STATUS_SUCCESS);
    ASSERT_EQ(driver->GetActiveFilters(&active), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(active), 1u);
    WdfObjectDelete(active);

    DEVICE_OBJECT* unfiltered = nullptr;
    // A bare disk device that no filter sits on, to show that the lookup reports a miss.
    ASSERT_EQ(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &unfiltered), STATUS_SUCCESS);
    WDFDEVICE found = nullptr;
    EXPECT_EQ(driver->FindFilterByPhysicalDevice(unfiltered, &found), STATUS_NOT_FOUND);
    IoDeleteDevice(unfiltered);

    // Driver-wide sync tags exclude each other.
    ASSERT_EQ(driver->TryBeginSyncTag(), STATUS_SUCCESS);
    EXPECT_EQ(driver->TryBeginSyncTag(), MakeNtStatus(0xC0000476));
    driver->SetSyncTag(5);
    EXPECT_EQ(driver->CurrentSyncTag(), 5u);
    // Ending the tag sets the current one back to 0 and lets the next TryBeginSyncTag succeed.
    // Without it each later attempt would be refused.
    EXPECT_EQ(driver->EndSyncTag(), 1u);
    EXPECT_EQ(driver->CurrentSyncTag(), 0u);
    EXPECT_EQ(driver->TryBeginSyncTag(), STATUS_SUCCESS);
    driver->EndSyncTag();
}

TEST_F(FilterDeviceTest, TheLastFilterDeviceTakesTheGlobalControlDeviceWithIt) {
    AddVolume(std::u16string(kFirstName), std::u16string(kFirstLink), 1);
    kshim::DeviceHandle* global = nullptr;
    ASSERT_EQ(Open(fa::kGlobalControlDevicePath, GENERIC_READ, &global), STATUS_SUCCESS);
    Close(global);
    machine_->RemoveVolume(volumes_.front().stack);
    volumes_.clear();
    // The test asks just for a failure and does not fix which status the missing device gives.
    EXPECT_NE(Open(fa::kGlobalControlDevicePath, GENERIC_READ, &global), STATUS_SUCCESS);
    // A filter device added later works, without a global control device.
    Volume& later = AddVolume(u"\\Device\\HarddiskVolume2", u"", 2);
    EXPECT_NE(Open(fa::kGlobalControlDevicePath, GENERIC_READ, &global), STATUS_SUCCESS);
    EXPECT_EQ(Activate(OpenControl(later)), STATUS_SUCCESS);
}

// Measures how many allocations a normal load makes, then repeats the load once for each of them
// with that one failing. With 40 allocations, k runs from 1 to 40.
TEST_F(FilterDeviceTest, LoadFailsCleanlyWhereverThePoolRunsOut) {
    machine_->UnloadDriver();
    // Both baselines are taken with the driver unloaded, the state that each pass has to return
    // to.
    const int64_t blocks = kshim::PoolOutstandingBlocks();
    const size_t handles = kshim::OpenHandleCount();
    // How many allocations one load makes.
    logDestroy();
    const uint64_t before = kshim::PoolAllocationCount();
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    const uint64_t allocations = kshim::PoolAllocationCount() - before;
    machine_->UnloadDriver();
    int failures = 0;
    // Some allocations may fail without failing the load (the log library carries on with less output);
    // either way nothing may be left behind.
    for (uint64_t k = 1; k <= allocations; ++k) {
        logDestroy();
        kshim::PoolFailAllocation(k);
        const NTSTATUS status = machine_->LoadDriver();
        // Disarmed before the result is handled, so the injected failure can strike during the
        // load but not during the unload.
        kshim::PoolFailAllocation(0);
        if (NT_SUCCESS(status)) {
            machine_->UnloadDriver();
        } else {
            ++failures;
            EXPECT_EQ(WdfGetDriver(), nullptr) << "allocation " << k;
        }
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks) << "allocation " << k;
        EXPECT_EQ(kshim::OpenHandleCount(), handles) << "allocation " << k;
    }
    // Guards against a sweep that proves nothing because the injected failures never reached the
    // driver.
    EXPECT_GT(failures, 5);
    logDestroy();
    // Puts back the loaded driver that the test started with.
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
}

TEST_F(FilterDeviceTest, DeviceAddFailsCleanlyWhereverThePoolRunsOut) {
    // Warm the driver up once so that the sweep counts only what a device add allocates.
    AddVolume(u"\\Device\\HarddiskVolume9", u"", 9);
    const int64_t devices = kshim::LiveDeviceObjects();
    // Arms the failure for the add alone. The removal runs on failure too, because a volume can
    // exist without a filter on it.
    auto addAndRemove = [&](uint64_t failAt, bool* filtered) {
        kshim::VolumeSpec spec;
        spec.device_name = std::u16string(kFirstName);
        spec.handler = std::make_shared<MemoryVolume>(kVolumeSize, 1);
        kshim::VolumeStack* stack = nullptr;
        kshim::PoolFailAllocation(failAt);
        const NTSTATUS status = machine_->AddVolume(spec, &stack);
        kshim::PoolFailAllocation(0);
        *filtered = NT_SUCCESS(status) && machine_->FilterDevice(stack) != nullptr;
        machine_->RemoveVolume(stack);
    };
    const int64_t blocks = kshim::PoolOutstandingBlocks();
    const uint64_t before = kshim::PoolAllocationCount();
    bool filtered = false;
    // Passing 0 injects nothing, so this run gives the allocation count. The count also covers the
    // removal, so the last values of k may lie beyond the add, and those passes can succeed.
    addAndRemove(0, &filtered);
    ASSERT_TRUE(filtered);
    const uint64_t allocations = kshim::PoolAllocationCount() - before;
    int failures = 0;
    for (uint64_t k = 1; k <= allocations; ++k) {
        addAndRemove(k, &filtered);
        // A pass counts as failed when no filter device ended up on the volume, whatever status
        // the add returned.
        failures += filtered ? 0 : 1;
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks) << "allocation " << k;
        EXPECT_EQ(kshim::LiveDeviceObjects(), devices) << "allocation " << k;
    }
    EXPECT_GT(failures, 5);
}

}  // namespace
