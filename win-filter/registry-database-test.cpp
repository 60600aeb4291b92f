/*
 * Drives the per-volume registry store, the volume record and the global settings against an
 * in-memory registry that records writes, and checks results, key contents and exact log lines. A
 * test usually lays out keys and values first, then calls CreateDatabase, because the highest
 * volume id is read once at creation. Calls such as Load and GetSupportedRefsV3Version then run on
 * the shared database_ pointer, which TearDown destroys before it checks for leftover allocations.
 * Global switches, such as the manual clock and the absent system routine, outlive a single test
 * and have to be put back.
 */
#include "win-filter/registry-database.h"

#include <thread>

#include "win-filter/global-config.h"
#include "win-filter/kshim/system-routine.h"
#include "win-filter/timed-lock.h"
#include "win-filter/registry-fixture.h"

namespace registry_database_test {
namespace {

// Owns the database under test. A test that destroys it early must also null database_, or
// TearDown would destroy it a second time.
class RegistryDatabaseTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        CreateKey(Under(u"State"));
        CreateKey(Under(u"State\\Volume"));
        CreateKey(Under(u"Parameters"));
    }

    void TearDown() override {
        // Destroy accepts null, so tests that never create a database share this teardown. It must
        // come before ExpectNoAllocations, since the database and its root string are themselves
        // allocations.
        RegistryDatabase::Destroy(database_);
        database_ = nullptr;
        ExpectNoAllocations();
        kshim::UseManualWaitClock(false);
        RegistryFixture::TearDown();
    }

    // Passes a null driver, so keys are opened directly below the service key even when the system
    // routine is present. The root string belongs to Create from here on, on failure too, so it is
    // not deleted here.
    NTSTATUS CreateDatabase() {
        std::u16string root = u"\\Registry\\Machine\\" + std::u16string(kServicePath);
        // Both lengths are in bytes, two for each UTF-16 unit, with no terminator counted.
        UNICODE_STRING text{static_cast<USHORT>(root.size() * 2), static_cast<USHORT>(root.size() * 2), root.data()};
        WDFSTRING string = nullptr;
        EXPECT_EQ(WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
        return RegistryDatabase::Create(&database_, nullptr, string);
    }

    std::u16string VolumeKey(std::u16string_view name) { return Under(u"State\\Volume\\") + std::u16string(name); }

    void AddVolume(std::u16string_view name, std::vector<uint8_t> unique_id) {
        CreateKey(VolumeKey(name));
        SetValue(VolumeKey(name), u"VolumeId", REG_BINARY, std::move(unique_id));
    }

    RegistryDatabase* database_ = nullptr;
};

// Contains zero bytes and has an odd length, so a comparison that treated it as text or stopped at
// a zero would go wrong.
const std::vector<uint8_t> kUniqueId = {0x5C, 0x00, 0x3F, 0x00, 0x3F, 0x00, 0x11, 0x22, 0x33};

// Accepts exactly eight hex digits in either case and refuses zero. The last two rows have the
// right length but start with a space or a sign, which a plain number parser could let through.
TEST_F(RegistryDatabaseTest, VolumeKeyNames) {
    struct Case {
        const char16_t* name;
        bool valid;
        uint32_t id;
    };
    const Case cases[] = {
        {u"00000001", true, 1},   {u"0000000a", true, 0xA},      {u"0000000A", true, 0xA},
        {u"ffffffff", true, 0xFFFFFFFF}, {u"00000000", false, 0}, {u"0000001", false, 0},
        {u"000000001", false, 0}, {u"1234567g", false, 0},        {u"junk", false, 0},
        {u" 0000001", false, 0},  {u"-0000001", false, 0},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.name);
        uint32_t id = 0;
        EXPECT_EQ(RegistryDatabase::ParseVolumeKeyName(&name, &id), c.valid)
            << *vyr::platform::Utf16ToUtf8(c.name, vyr::platform::Utf16Mode::Lenient);
        // For refused names the expected id is 0, the value set before the call, because parsing
        // writes the id only on success.
        EXPECT_EQ(id, c.id);
    }
}

// The highest valid name is 0000000a, so the new volume gets 0xA + 1 = 0xB. The junk key is logged
// but does not stop the scan.
TEST_F(RegistryDatabaseTest, HighestIdSkipsJunkAndANewVolumeTakesTheNext) {
    AddVolume(u"00000001", {1});
    AddVolume(u"0000000a", {2});
    CreateKey(VolumeKey(u"junk"));
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    EXPECT_EQ(database_->highest_volume_id, 0xAu);
    EXPECT_EQ(log_.Count("[Config] Unexpected volume registry key: junk"), 1u);
    EXPECT_EQ(log_.Count("[Config] Registry database initialized at <DriverRoot>\\Volume, max volume id: 0000000a"),
              1u);

    uint32_t id = 0;
    VolumeConfig record;
    // Preset to 1 so that reading 0 afterwards proves Load replaced the whole record with
    // defaults, not just the values it found.
    record.active = 1;
    ASSERT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record), STATUS_SUCCESS);
    EXPECT_EQ(id, 0xBu);
    EXPECT_EQ(record.active, 0);
    EXPECT_EQ(record.block_size, 16384u);
    // The scan at creation and the search in Load word this warning differently, so each message
    // is counted once although both met the same key.
    EXPECT_EQ(log_.Count("[Config] Unexpected volume key: junk"), 1u);
    EXPECT_EQ(log_.Count("[Config] Creating new volume subkey key at: 0000000b"), 1u);
    std::vector<kshim::RegistryValue> values;
    ASSERT_EQ(registry_.ListValues(VolumeKey(u"0000000b"), &values), STATUS_SUCCESS);
    // A new subkey holds only the id that identifies the volume. The settings appear there once a
    // record is stored.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, u"VolumeId");
    EXPECT_EQ(values[0].type, REG_BINARY);
    EXPECT_EQ(values[0].data, kUniqueId);

    // The same volume finds its subkey again; nothing new is made.
    uint32_t again = 0;
    ASSERT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &again, &record), STATUS_SUCCESS);
    EXPECT_EQ(again, 0xBu);
    // The four are 00000001, 0000000a, junk and 0000000b. A fifth would mean the second Load
    // failed to recognise the volume.
    EXPECT_EQ(Subkeys(Under(u"State\\Volume")).size(), 4u);
}

// With the highest id at 0xffffffff, the first candidate wraps to 0, which is not a valid id and
// is skipped. The second candidate, 1, is free and gets used.
TEST_F(RegistryDatabaseTest, NextIdWrapsPastZero) {
    AddVolume(u"ffffffff", {1});
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    uint32_t id = 0;
    VolumeConfig record;
    ASSERT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record), STATUS_SUCCESS);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(log_.Count("[Config] Creating new volume subkey key at: 00000001"), 1u);
}

// With 63 ids taken after 0x10, the last candidate, 0x10 + 64 = 0x50, is still free. With 64
// taken, 0x11 to 0x50 are all in use and the search gives up.
TEST_F(RegistryDatabaseTest, NextIdSearchLooksSixtyFourAhead) {
    struct Case {
        uint32_t occupied;  // subkeys highest + 1 ... highest + occupied exist
        NTSTATUS status;
        uint32_t id;
    };
    for (const Case& c : {Case{63, STATUS_SUCCESS, 0x10 + 64}, Case{64, STATUS_NOT_FOUND, 0}}) {
        // Each case needs an empty registry. The database goes first, then the registry member is
        // destroyed and rebuilt in place, and the base SetUp prepares it again.
        RegistryDatabase::Destroy(database_);
        database_ = nullptr;
        registry_.~RecordingRegistry();
        new (&registry_) RecordingRegistry();
        RegistryFixture::SetUp();
        CreateKey(Under(u"State"));
        CreateKey(Under(u"State\\Volume"));
        AddVolume(u"00000010", {1});
        ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
        // Created after initialisation, so the highest id stays 0x10.
        for (uint32_t i = 1; i <= c.occupied; ++i) {
            // Eight digits and a terminator. The string built from it below copies only the eight
            // digits, as key names carry no terminator.
            wchar_t name[9];
            swprintf(name, 9, L"%08x", 0x10 + i);
            CreateKey(VolumeKey(std::u16string(name, name + 8)));
        }
        log_.Clear();
        uint32_t id = 0;
        VolumeConfig record;
        EXPECT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record), c.status);
        EXPECT_EQ(id, c.id);
        // 0xc0000225 is STATUS_NOT_FOUND, the result when every candidate is taken.
        EXPECT_EQ(log_.Count("[Config] Failed to find next volume id: 0xc0000225"), c.status == STATUS_SUCCESS ? 0u : 1u);
    }
}

// Places the matching subkey third, behind one with a different id and one with no id at all, so
// the search has to pass over both.
TEST_F(RegistryDatabaseTest, LoadFindsItsVolumeAndReadsTheRecord) {
    AddVolume(u"00000001", {9, 9});
    CreateKey(VolumeKey(u"00000002"));  // no VolumeId: skipped
    AddVolume(u"00000003", kUniqueId);
    SetValue(VolumeKey(u"00000003"), u"Active", REG_DWORD, DwordBytes(1));
    SetValue(VolumeKey(u"00000003"), u"SessionId", REG_SZ,
             Utf16Bytes(u"{01234567-89ab-CDEF-0123-456789ABCDEF}", true));
    // Stored as a QWORD although Store writes a DWORD, so reading accepts both widths. 65536 is 2
    // to the 16th, hence the shift of 16.
    SetValue(VolumeKey(u"00000003"), u"BlockSize", REG_QWORD, QwordBytes(65536));
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);

    uint32_t id = 0;
    VolumeConfig record;
    ASSERT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record), STATUS_SUCCESS);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(record.active, 1);
    EXPECT_EQ(record.session_id,
              (GUID{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}));
    EXPECT_EQ(record.block_size, 65536u);
    EXPECT_EQ(record.block_shift, 16);
    EXPECT_EQ(log_.Count("[Config] Loading config from 00000003."), 1u);
}

// A VolumeId that is missing is skipped, but one of the wrong type ends the search with an error.
// No second subkey is made, since it cannot be told whether this one belongs to the volume.
TEST_F(RegistryDatabaseTest, VolumeIdOfAnotherTypeFailsTheLoad) {
    CreateKey(VolumeKey(u"00000001"));
    SetValue(VolumeKey(u"00000001"), u"VolumeId", REG_SZ, Utf16Bytes(u"x", true));
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    uint32_t id = 0;
    VolumeConfig record;
    EXPECT_EQ(RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(log_.Count("[Config] Failed to load config from registry: 0xc0000024"), 1u);
    EXPECT_EQ(Subkeys(Under(u"State\\Volume")).size(), 1u);
}

// VolumeConfig::Load reports no status: a value it cannot use leaves the default and writes one
// log line. 1000 is not a power of two, and 256 is one but is still refused, so both give 16384
// with shift 14. An Active of 5 is read as 1, and a session id without braces is refused.
TEST_F(RegistryDatabaseTest, RecordValuesOutOfRangeKeepTheirDefaults) {
    struct Case {
        const char16_t* name;
        ULONG type;
        std::vector<uint8_t> data;
        uint8_t active;
        uint64_t block_size;
        uint8_t block_shift;
        bool zero_session;
        const char* line;
    };
    const Case cases[] = {
        {u"BlockSize", REG_DWORD, DwordBytes(4096), 0, 4096, 12, true, nullptr},
        {u"BlockSize", REG_DWORD, DwordBytes(1000), 0, 16384, 14, true,
         "[Config] Loaded invalid value for BlockSize: 1000; will use default"},
        {u"BlockSize", REG_DWORD, DwordBytes(256), 0, 16384, 14, true,
         "[Config] Loaded invalid value for BlockSize: 256; will use default"},
        {u"BlockSize", REG_SZ, Utf16Bytes(u"4096", true), 0, 16384, 14, true,
         "[Config] Failed to load BlockSize: 0xc0000024; will use default"},
        {u"Active", REG_QWORD, QwordBytes(5), 1, 16384, 14, true, nullptr},
        {u"SessionId", REG_SZ, Utf16Bytes(u"01234567-89ab-cdef-0123-456789abcdef", true), 0, 16384, 14, true,
         "[Config] Loaded invalid value for SessionId: '01234567-89ab-cdef-0123-456789abcdef': 0xc000000d; will use "
         "default"},
    };
    for (const auto& c : cases) {
        // Rebuilds the registry for each row, so a value set by an earlier row cannot influence
        // this one.
        registry_.~RecordingRegistry();
        new (&registry_) RecordingRegistry();
        RegistryFixture::SetUp();
        CreateKey(Under(u"Record"));
        SetValue(Under(u"Record"), c.name, c.type, c.data);
        HANDLE key = OpenKey(Under(u"Record"));
        log_.Clear();
        VolumeConfig record;
        VolumeConfig::Load(&record, key);
        ZwClose(key);
        EXPECT_EQ(record.active, c.active);
        EXPECT_EQ(record.block_size, c.block_size);
        EXPECT_EQ(record.block_shift, c.block_shift);
        EXPECT_EQ(record.session_id == GUID{}, c.zero_session);
        // Counts by the bare prefix, so an unexpected extra message fails the row as well as a
        // missing one.
        EXPECT_EQ(log_.Count("[Config]"), c.line == nullptr ? 0u : 1u);
        if (c.line != nullptr) {
            EXPECT_EQ(log_.Count(c.line), 1u);
        }
    }
}

// Switching on writes Active last, and switching off writes it first. A store cut short in either
// direction therefore leaves the record inactive, not active with half its settings written.
TEST_F(RegistryDatabaseTest, StoreSwitchesOffFirstAndOnLast) {
    CreateKey(Under(u"Record"));
    HANDLE key = OpenKey(Under(u"Record"));
    VolumeConfig active;
    ASSERT_EQ(VolumeConfig::Apply(&active, 1, GUID{0xA1B2C3D4, 0x0102, 0xE0F0, {1, 2, 3, 4, 5, 6, 7, 0xAB}}, 65536,
                                  nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(VolumeConfig::Store(&active, key), STATUS_SUCCESS);
    VolumeConfig inactive = active;
    inactive.active = 0;
    ASSERT_EQ(VolumeConfig::Store(&inactive, key), STATUS_SUCCESS);
    ZwClose(key);

    auto writes = registry_.Writes();
    // Two stores of three values each. The order list below depends on both going through the same
    // recording registry.
    ASSERT_EQ(writes.size(), 6u);
    std::vector<std::u16string> order;
    for (const auto& write : writes) {
        order.push_back(write.name);
    }
    EXPECT_EQ(order, (std::vector<std::u16string>{u"SessionId", u"BlockSize", u"Active", u"Active", u"SessionId",
                                                  u"BlockSize"}));
    EXPECT_EQ(writes[0].type, REG_SZ);
    EXPECT_EQ(writes[0].data, Utf16Bytes(u"{A1B2C3D4-0102-E0F0-0102-0304050607AB}", true));
    // The braced GUID has 38 characters, and with the terminator that makes 39 units of two bytes,
    // or 78.
    EXPECT_EQ(writes[0].data.size(), 78u);
    EXPECT_EQ(writes[1].type, REG_DWORD);
    EXPECT_EQ(writes[1].data, DwordBytes(65536));
    EXPECT_EQ(writes[2].data, DwordBytes(1));
    EXPECT_EQ(writes[3].data, DwordBytes(0));
}

// Accepts powers of two from 512 up to 2 to the 31st. 12288 is 3 times 4096 and so not a power of
// two, and 2 to the 32nd needs a 33rd bit.
TEST_F(RegistryDatabaseTest, ApplyRefusesBadBlockSizesAndOptions) {
    struct Case {
        uint64_t block_size;
        uint64_t option_count;
        NTSTATUS status;
        const char* line;
    };
    // Passed in each row, but counted only in the last one. With a count of 0 the 7 must be
    // ignored.
    const uint64_t options[] = {7};
    const Case cases[] = {
        {65536, 0, STATUS_SUCCESS, nullptr},
        {512, 0, STATUS_SUCCESS, nullptr},
        {uint64_t{1} << 31, 0, STATUS_SUCCESS, nullptr},
        {0, 0, STATUS_INVALID_PARAMETER, "[Config] Invalid block size value: 0"},
        {256, 0, STATUS_INVALID_PARAMETER, "[Config] Invalid block size value: 256"},
        {12288, 0, STATUS_INVALID_PARAMETER, "[Config] Invalid block size value: 12288"},
        // Cannot be stored in the REG_DWORD that keeps it.
        {uint64_t{1} << 32, 0, STATUS_INVALID_PARAMETER, "[Config] Invalid block size value: 4294967296"},
        {65536, 1, STATUS_INVALID_PARAMETER, "[Config] Unexpected option: 7"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        VolumeConfig record;
        EXPECT_EQ(VolumeConfig::Apply(&record, 1, GUID{}, c.block_size, options, c.option_count), c.status)
            << c.block_size;
        if (c.line != nullptr) {
            EXPECT_EQ(log_.Count(c.line), 1u);
            // The call asked for active 1, so finding 0 shows that a refused Apply leaves the
            // record as it was constructed.
            EXPECT_EQ(record.active, 0);
            EXPECT_EQ(record.block_size, 16384u);
        } else {
            EXPECT_EQ(record.block_size, c.block_size);
            // Shift and size must describe the same number: 512 needs shift 9, and 65536 needs 16.
            EXPECT_EQ(uint64_t{1} << record.block_shift, c.block_size);
        }
    }
}

// Until the version is fixed, each call reads the registry afresh, so the three values set in turn
// are seen at once. After fixing, the cached version wins over the registry.
TEST_F(RegistryDatabaseTest, RefsVersionIsReadUntilFixed) {
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    uint8_t major = 9;
    uint8_t minor = 9;
    EXPECT_EQ(RegistryDatabase::GetSupportedRefsV3Version(database_, &major, &minor), STATUS_OBJECT_NAME_NOT_FOUND);
    // An absent value logs only the general failure line. The raw value line is kept for values
    // that exist but cannot be used.
    EXPECT_EQ(log_.Count("(raw value"), 0u);
    EXPECT_EQ(log_.Count("[Config] Failed to get supported ReFS V3 version value: 0xc0000034"), 1u);

    // 0x10000 is the smallest number that no longer fits in the two version bytes, so it is
    // refused with STATUS_BAD_DATA, 0xc000090b.
    SetValue(Under(u"Parameters"), u"OcVersionRefsAlgV3", REG_DWORD, DwordBytes(0x10000));
    EXPECT_EQ(RegistryDatabase::GetSupportedRefsV3Version(database_, &major, &minor), STATUS_BAD_DATA);
    EXPECT_EQ(log_.Count("[Config] Failed to load OcVersionRefsAlgV3 (raw value: 0x10000): 0xc000090b"), 1u);

    // The high byte 0x03 is the major version and the low byte 0x0E is the minor, giving 3.14.
    SetValue(Under(u"Parameters"), u"OcVersionRefsAlgV3", REG_DWORD, DwordBytes(0x030E));
    ASSERT_EQ(RegistryDatabase::GetSupportedRefsV3Version(database_, &major, &minor), STATUS_SUCCESS);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 14);
    EXPECT_EQ(log_.Count("[Config] Supported ReFS V3 version: 3.14"), 1u);

    RegistryDatabase::FixSupportedRefsV3Version(database_);
    // The top bit marks the version as fixed, above the 0x030E that was read.
    EXPECT_EQ(static_cast<uint32_t>(database_->refs_v3_version), 0x8000030Eu);
    // Would read as 4.1 if the registry were still consulted, but the fixed 3.14 must come back.
    SetValue(Under(u"Parameters"), u"OcVersionRefsAlgV3", REG_DWORD, DwordBytes(0x0401));
    ASSERT_EQ(RegistryDatabase::GetSupportedRefsV3Version(database_, &major, &minor), STATUS_SUCCESS);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 14);
}

// With no value to read, the version is fixed as 0.0. The top bit still distinguishes this from a
// cache that was never fixed, which is plain 0.
TEST_F(RegistryDatabaseTest, RefsVersionFixedAsZeroWhenUnreadable) {
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    RegistryDatabase::FixSupportedRefsV3Version(database_);
    EXPECT_EQ(static_cast<uint32_t>(database_->refs_v3_version), 0x80000000u);
}

// Runs the same opens through IoOpenDriverRegistryKey and then without it. The log line about
// opening directly tells which way was taken, since the results are otherwise equal.
TEST_F(RegistryDatabaseTest, KeysOpenThroughTheSystemOrDirectly) {
    SetValue(Under(u"Parameters"), u"OperationTimeoutUs", REG_DWORD, DwordBytes(5000));
    DRIVER_OBJECT driver_object{};
    std::u16string path = u"\\Registry\\Machine\\" + std::u16string(kServicePath);
    driver_object.RegistryPath = {static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                                  path.data()};
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER driver = nullptr;
    ASSERT_EQ(WdfDriverCreate(&driver_object, &driver_object.RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver),
              STATUS_SUCCESS);
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    // Set only after creation, so Create itself still opened its keys directly. From here on the
    // system routine can be used, because it needs a driver object.
    database_->driver = driver;

    for (bool absent : {false, true}) {
        ASSERT_TRUE(kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", absent));
        log_.Clear();
        GlobalConfig global;
        ASSERT_EQ(GlobalConfig::Load(database_, &global), STATUS_SUCCESS);
        EXPECT_EQ(global.operation_timeout_us, 5000u);
        EXPECT_EQ(log_.Count("[Driver] Opening key registry directly at \\Registry\\Machine\\System\\CurrentControlSet"
                             "\\Services\\KelvoVyrFilter\\Parameters"),
                  absent ? 1u : 0u);
        KernelHandle volume;
        EXPECT_EQ(RegistryDatabase::OpenVolumeKey(database_, &volume), STATUS_SUCCESS);
        GlobalConfig::Clear(&global);
    }
    // The last pass left the routine absent. That setting is not part of the fixture, so it would
    // carry over into later tests.
    kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", false);
    // Destroyed here and not in TearDown, so the database is gone before the driver object it
    // refers to. Clearing the pointer makes the later Destroy do nothing.
    RegistryDatabase::Destroy(database_);
    database_ = nullptr;
    WdfObjectDelete(driver);
}

// Loads into the same object three times, so each Load must replace what the previous one left.
// The volume id goes from null to three bytes and back to null.
TEST_F(RegistryDatabaseTest, GlobalConfigDefaultsAndUnreadableValues) {
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    GlobalConfig global;
    ASSERT_EQ(GlobalConfig::Load(database_, &global), STATUS_SUCCESS);
    EXPECT_EQ(global.operation_timeout_us, 120'000'000u);
    EXPECT_EQ(global.persistent_store_volume_id, nullptr);

    SetValue(Under(u"Parameters"), u"OperationTimeoutUs", REG_SZ, Utf16Bytes(u"5", true));
    SetValue(Under(u"Parameters"), u"PersistentStoreVolumeId", REG_BINARY, {1, 2, 3});
    log_.Clear();
    ASSERT_EQ(GlobalConfig::Load(database_, &global), STATUS_SUCCESS);
    EXPECT_EQ(global.operation_timeout_us, 120'000'000u);
    EXPECT_EQ(log_.Count("[Config] Failed to load OperationTimeoutUs: 0xc0000024; will use default"), 1u);
    ASSERT_NE(global.persistent_store_volume_id, nullptr);
    EXPECT_EQ(global.persistent_store_volume_id->buffer.length, 3u);
    GlobalConfig::Print(&global);
    EXPECT_EQ(log_.Count("[Config]    \"OperationTimeoutUs\": 120000000"), 1u);
    EXPECT_EQ(log_.Count("[Config]    \"PersistentStoreVolumeId\": <not the system volume>"), 1u);

    // Needs 33 bits, so it would come back as 0 if the timeout were cut to 32 bits on the way.
    SetValue(Under(u"Parameters"), u"OperationTimeoutUs", REG_QWORD, QwordBytes(0x100000000ull));
    SetValue(Under(u"Parameters"), u"PersistentStoreVolumeId", REG_DWORD, DwordBytes(1));
    ASSERT_EQ(GlobalConfig::Load(database_, &global), STATUS_SUCCESS);
    EXPECT_EQ(global.operation_timeout_us, 0x100000000ull);
    EXPECT_EQ(global.persistent_store_volume_id, nullptr);
    GlobalConfig::Clear(&global);
}

// A Parameters key that cannot be opened fails the whole load, unlike a single bad value, which
// only falls back to its default.
TEST_F(RegistryDatabaseTest, UnopenableParametersFailsTheConfiguration) {
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", true);
    // Set after CreateDatabase, because creation opens the same service key and would already have
    // failed.
    registry_.fail_open_suffix = u"KelvoVyrFilter";
    GlobalConfig global;
    global.operation_timeout_us = 1;
    EXPECT_EQ(GlobalConfig::Load(database_, &global), STATUS_ACCESS_DENIED);
    // Still the 1 set above, so a failed load does not touch the caller's settings.
    EXPECT_EQ(global.operation_timeout_us, 1u);
    EXPECT_EQ(log_.Count("[Driver] Failed to open registry key "), 1u);
    kshim::SetSystemRoutineAbsent(u"IoOpenDriverRegistryKey", false);
}

// Holds the lock here while a second thread calls Load, then moves the manual clock past the wait
// limit. No real time has to pass.
TEST_F(RegistryDatabaseTest, LockTimeOutIsAFailure) {
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    kshim::UseManualWaitClock(true);
    LockHolder held;
    ASSERT_EQ(held.Acquire(&database_->lock), STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    std::thread loader([&] {
        uint32_t id = 0;
        VolumeConfig record;
        status = RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record);
    });
    // The clock may only be advanced once the loader is waiting. Advancing earlier could leave it
    // waiting on a clock that no longer moves, and the join below would hang.
    kshim::WaitForTimedWaiters(1);
    kshim::AdvanceWaitClock(kTimedLockWait100ns);
    loader.join();
    held.Release();
    // A plain STATUS_TIMEOUT counts as success under NT_SUCCESS, so the lock has to report an
    // error status instead. STATUS_IO_TIMEOUT is 0xc00000b5, as in the log line.
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(log_.Count("[Config] Failed to load config from registry: 0xc00000b5"), 1u);
    // The lock is taken before the search, so a load that never got it cannot have made a subkey.
    EXPECT_TRUE(Subkeys(Under(u"State\\Volume")).empty());
}

// Fails the first allocation of a Load, then the second, and so on up to the twelfth. Success is
// allowed too, because k may exceed the number of allocations a Load makes.
TEST_F(RegistryDatabaseTest, LoadLeavesNothingAllocatedWhenAnAllocationFails) {
    AddVolume(u"00000001", {7});
    ASSERT_EQ(CreateDatabase(), STATUS_SUCCESS);
    // Taken after creation, so the database's own memory is part of the baseline.
    int64_t blocks = kshim::PoolOutstandingBlocks();
    for (uint64_t k = 1; k <= 12; ++k) {
        uint32_t id = 0;
        VolumeConfig record;
        kshim::PoolFailAllocation(k);
        NTSTATUS status = RegistryDatabase::Load(database_, kUniqueId.data(), kUniqueId.size(), &id, &record);
        // Disarms the failure before anything is checked, so an allocation in the checks or in the
        // next setup is not the one that fails.
        kshim::PoolFailAllocation(0);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << k;
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks) << k;
    }
}

}  // namespace
}  // namespace registry_database_test
