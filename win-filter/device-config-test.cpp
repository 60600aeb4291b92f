/*
 * Tests how a device's configuration moves between memory and a registry the fixture can watch and
 * make fail. Each test starts with a DeviceConfig that is created but not initialized; Initialize
 * has to load its record before activation can save it. The tests then compare three views of the
 * result: the record in memory, the values written with their order, and the log lines. The
 * activation lock is held throughout, as the state-changing calls take it as an argument.
 */
#include "win-filter/device-config.h"

#include "win-filter/global-config.h"
#include "win-filter/kshim/system-routine.h"
#include "win-filter/registry-database.h"
#include "win-filter/registry-fixture.h"

namespace {

const std::vector<uint8_t> kUniqueId = {0xAA, 0xBB, 0xCC, 0xDD};
const GUID kSession{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

class DeviceConfigTest : public RegistryFixture {
protected:
    // The order matters: the keys must exist before the database is opened on them, and the global
    // settings are loaded from the database before the device's configuration is created from
    // both.
    void SetUp() override {
        RegistryFixture::SetUp();
        CreateKey(Under(u"State"));
        CreateKey(Under(u"Parameters"));
        std::u16string root = u"\\Registry\\Machine\\" + std::u16string(kServicePath);
        // UNICODE_STRING counts bytes, not characters, hence the factor of two for UTF-16 units.
        UNICODE_STRING text{static_cast<USHORT>(root.size() * 2), static_cast<USHORT>(root.size() * 2), root.data()};
        WDFSTRING string = nullptr;
        ASSERT_EQ(WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
        ASSERT_EQ(RegistryDatabase::Create(&database_, nullptr, string), STATUS_SUCCESS);
        ASSERT_EQ(GlobalConfig::Load(database_, &global_), STATUS_SUCCESS);
        ASSERT_EQ(DeviceConfig::Create(&config_, 0x42, database_, &global_), STATUS_SUCCESS);
        // The event starts signaled and resets itself when a wait succeeds, so the first Acquire
        // gets it without blocking and it then works as a held lock.
        KeInitializeEvent(&activation_event_, SynchronizationEvent, TRUE);
        ASSERT_EQ(lock_.Acquire(&activation_event_), STATUS_SUCCESS);
    }

    // Releases in the reverse order of SetUp. The allocation check comes after the last Destroy,
    // so in every test a block or reference left over shows up here.
    void TearDown() override {
        lock_.Release();
        DeviceConfig::Destroy(config_);
        GlobalConfig::Clear(&global_);
        RegistryDatabase::Destroy(database_);
        ExpectNoAllocations();
        RegistryFixture::TearDown();
    }

    // Names in the order they were written, which the tests compare to prove that the active flag
    // is switched at the right moment.
    std::vector<std::u16string> WrittenNames() {
        std::vector<std::u16string> names;
        for (const auto& write : registry_.Writes()) {
            names.push_back(write.name);
        }
        return names;
    }

    RegistryDatabase* database_ = nullptr;
    GlobalConfig global_;
    DeviceConfig* config_ = nullptr;
    KEVENT activation_event_;
    LockHolder lock_;
};

TEST_F(DeviceConfigTest, FirstInitializationCreatesTheSubkeyOnce) {
    // 120,000,000 microseconds are two minutes, the value present even before Initialize.
    EXPECT_EQ(config_->operation_timeout_us, 120'000'000u);
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    EXPECT_EQ(config_->registry_volume_id, 1u);
    EXPECT_EQ(log_.Count("[00000042] [Config] Initialized at 00000001:"), 1u);
    EXPECT_EQ(log_.Count("[00000042] [Config]    \"BlockSize\": 16384"), 1u);
    // With the log emptied, any line from the second call would show that it loaded the record
    // again.
    log_.Clear();
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    EXPECT_TRUE(log_.Lines().empty());
}

// The active flag is written last when switching on and first when switching off, so an update
// broken off between two writes never leaves an active record with half of its values.
TEST_F(DeviceConfigTest, ActivationWritesTheRecordBeforeSwitchingOnAndDeactivationSwitchesOffFirst) {
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    // Drops the writes made by Initialize, so that the list below holds those of Activate alone.
    registry_.writes.clear();
    ASSERT_EQ(DeviceConfig::Activate(config_, &lock_, kSession, 65536, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(WrittenNames(), (std::vector<std::u16string>{u"SessionId", u"BlockSize", u"Active"}));
    VolumeConfig record = DeviceConfig::Get(config_);
    EXPECT_EQ(record.active, 1);
    EXPECT_EQ(record.session_id, kSession);
    EXPECT_EQ(record.block_size, 65536u);
    // The shift is the base-2 logarithm of the block size: 1 << 16 is 65536.
    EXPECT_EQ(record.block_shift, 16);
    EXPECT_EQ(log_.Count("[00000042] [Config] Activating from 00000001"), 1u);
    EXPECT_EQ(log_.Count("[00000042] [Config]    \"SessionId\": {11223344-5566-7788-99AA-BBCCDDEEFF00}"), 1u);
    EXPECT_EQ(log_.Count("[Config] Saved config to registry for id 00000001"), 1u);

    registry_.writes.clear();
    ASSERT_EQ(DeviceConfig::Deactivate(config_, &lock_), STATUS_SUCCESS);
    EXPECT_EQ(WrittenNames(), (std::vector<std::u16string>{u"Active", u"SessionId", u"BlockSize"}));
    record = DeviceConfig::Get(config_);
    EXPECT_EQ(record.active, 0);
    // Deactivation clears the session but keeps the block size of the last activation.
    EXPECT_EQ(record.session_id, GUID{});
    EXPECT_EQ(record.block_size, 65536u);

    // What was saved is what a restart reads.
    VolumeConfig reloaded;
    uint32_t id = 0;
    // Looking up the same unique id leads back to volume 1 and not to a new subkey.
    ASSERT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &reloaded), STATUS_SUCCESS);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(reloaded.active, 0);
    EXPECT_EQ(reloaded.block_size, 65536u);
}

// Covers two failures: an option refused before anything is written, and a registry error in the
// middle of saving. In both, the record in memory must stay as it was.
TEST_F(DeviceConfigTest, RefusedOrUnsavedUpdatesChangeNothing) {
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    registry_.writes.clear();
    const uint64_t options[] = {3};
    EXPECT_EQ(DeviceConfig::Activate(config_, &lock_, kSession, 65536, options, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(log_.Count("[Config] Unexpected option: 3"), 1u);
    EXPECT_EQ(log_.Count("[00000042] [Config] Failed to reload: 0xc000000d"), 1u);
    EXPECT_TRUE(registry_.Writes().empty());

    // Activation writes this value last, so the session and block size are already stored when the
    // failure comes.
    registry_.fail_set_name = u"Active";
    EXPECT_EQ(DeviceConfig::Activate(config_, &lock_, kSession, 65536, nullptr, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(DeviceConfig::Get(config_).active, 0);
    EXPECT_EQ(DeviceConfig::Get(config_).block_size, 16384u);
    // Failed half-way: the subkey holds the new session and block size but does not read as active.
    VolumeConfig stored;
    HANDLE key = OpenKey(Under(u"State\\Volume\\00000001"));
    VolumeConfig::Load(&stored, key);
    ZwClose(key);
    EXPECT_EQ(stored.active, 0);
}

TEST_F(DeviceConfigTest, RevertPutsBackTheRecordOfAFailedActivation) {
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    // The copy has to be taken before Activate, which replaces the record; Revert has no other
    // source for the old values.
    VolumeConfig previous = DeviceConfig::Get(config_);
    ASSERT_EQ(DeviceConfig::Activate(config_, &lock_, kSession, 4096, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(DeviceConfig::Revert(config_, &lock_, previous), STATUS_SUCCESS);
    EXPECT_EQ(DeviceConfig::Get(config_).active, 0);
    EXPECT_EQ(DeviceConfig::Get(config_).block_size, 16384u);
    // Read straight from the subkey, to show that Revert restored the stored record and not just
    // the one in memory.
    VolumeConfig stored;
    HANDLE key = OpenKey(Under(u"State\\Volume\\00000001"));
    VolumeConfig::Load(&stored, key);
    ZwClose(key);
    EXPECT_EQ(stored.active, 0);
    EXPECT_EQ(stored.block_size, 16384u);
}

TEST_F(DeviceConfigTest, AFailedLoadKeepsTheDefaultAndTriesAgainLater) {
    registry_.fail_open_suffix = u"KelvoVyrFilter";
    kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", true);
    EXPECT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_ACCESS_DENIED);
    kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", false);
    registry_.fail_open_suffix.clear();
    // Id 0 stands for a record that was not loaded; the first subkey created gets 1.
    EXPECT_EQ(config_->registry_volume_id, 0u);
    EXPECT_EQ(log_.Count("[00000042] [Config] Failed to initialize: 0xc0000022"), 1u);
    EXPECT_EQ(log_.Count("[00000042] [Config] Using default:"), 1u);
    // Saving a record that was never loaded finds no subkey "00000000".
    EXPECT_EQ(DeviceConfig::Deactivate(config_, &lock_), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(log_.Count("[Config] Failed to save config to registry for id 00000000: 0xc0000034"), 1u);
    // The failed attempt must not count as initialized, or this call would return without loading
    // and the id would stay 0.
    ASSERT_EQ(DeviceConfig::Initialize(config_, &lock_, kUniqueId.data(), kUniqueId.size()), STATUS_SUCCESS);
    EXPECT_EQ(config_->registry_volume_id, 1u);
}

TEST_F(DeviceConfigTest, TakesAReferenceOnTheStoreVolumeId) {
    SetValue(Under(u"Parameters"), u"PersistentStoreVolumeId", REG_BINARY, {1, 2});
    // Loaded again because SetUp read the settings before this value existed. For the same reason
    // config_ holds no reference to it.
    ASSERT_EQ(GlobalConfig::Load(database_, &global_), STATUS_SUCCESS);
    DeviceConfig* second = nullptr;
    ASSERT_EQ(DeviceConfig::Create(&second, 0x43, database_, &global_), STATUS_SUCCESS);
    EXPECT_EQ(second->persistent_store_volume_id, global_.persistent_store_volume_id);
    // One reference belongs to the global settings and one to the second device.
    EXPECT_EQ(global_.persistent_store_volume_id->references, 2);
    // Clearing the global settings drops their reference, so the two bytes checked next are kept
    // alive by the device alone. TearDown clears the same settings once more, which must do no
    // harm.
    GlobalConfig::Clear(&global_);
    EXPECT_EQ(second->persistent_store_volume_id->buffer.length, 2u);
    DeviceConfig::Destroy(second);
}

}  // namespace
