/*
 * Runs the registry calls against two stores, one in memory and one in a directory on disk, and
 * expects the same results from both. The fixture installs the store before each test and removes
 * it afterwards, and also checks that the test closed every handle it opened. The tests cover key
 * names, buffer sizes, enumeration, change callbacks, and driver keys together with the lookup of
 * system routines by name. They build most keys through the fixture's helpers, parents before
 * children.
 */
#include "win-filter/kshim/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "win-filter/kshim/driver-object.h"
#include "win-filter/kshim/platform-registry.h"
#include "win-filter/kshim/registry-notify.h"
#include "win-filter/kshim/system-routine.h"

namespace {

// Length counts bytes, so it is halved to get characters: 10 bytes hold the five of "Level".
std::u16string Text(const UNICODE_STRING& text) { return std::u16string(text.Buffer, text.Length / 2); }

// The parameter picks the store: false for the one in memory, true for the one on disk.
class ZwRegistryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            // The seed and the test name go into the path to keep the tests' stores apart.
            directory_ = std::filesystem::temp_directory_path() /
                         ("kshim-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
            // Keys left by an earlier run would turn expected creations into openings, so the
            // directory is emptied first.
            std::filesystem::remove_all(directory_);
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            platform_ = std::make_unique<kshim::PlatformRegistry>(directory_, &status);
            // The constructor reports failure through status, so it has to be checked before the
            // store is installed.
            ASSERT_EQ(status, STATUS_SUCCESS);
            kshim::SetRegistryBackend(platform_.get());
        } else {
            kshim::SetRegistryBackend(&memory_);
        }
        // Taken as a baseline, so handles that were open before the test do not count against it.
        handles_ = kshim::OpenHandleCount();
    }
    void TearDown() override {
        // A test that forgets a ZwClose fails here, even if all its own checks passed.
        EXPECT_EQ(kshim::OpenHandleCount(), handles_);
        // The store must stay alive while it is installed, so it is replaced first, then
        // destroyed, and only then is its directory removed.
        kshim::SetRegistryBackend(nullptr);
        platform_.reset();
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_);
        }
    }

    // With a null root the name must be a full path; otherwise it is relative to the root key. The
    // attributes point at the local string, which is enough because they are used only for this
    // call.
    NTSTATUS Create(HANDLE root, const char16_t* name, HANDLE* key, ULONG* disposition = nullptr) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    }

    NTSTATUS Open(HANDLE root, const char16_t* name, HANDLE* key) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(key, KEY_READ, &attributes);
    }

    kshim::MemoryRegistry memory_;
    std::unique_ptr<kshim::PlatformRegistry> platform_;
    std::filesystem::path directory_;
    size_t handles_ = 0;
};

TEST_P(ZwRegistryTest, KeysAreCreatedOpenedAndNamedIgnoringCase) {
    HANDLE system = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(Create(nullptr, u"\\Registry\\Machine\\System", &system, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE child = nullptr;
    // Only the last component can be created, so a missing parent makes the call fail and leaves
    // no handle to close.
    EXPECT_EQ(Create(system, u"Missing\\Child", &child), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(system, u"Services", &child, &disposition), STATUS_SUCCESS);
    ZwClose(child);
    // The same name in another case must find the key made just before rather than make a second
    // one.
    ASSERT_EQ(Create(system, u"SERVICES", &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ZwClose(child);
    HANDLE opened = nullptr;
    ASSERT_EQ(Open(nullptr, u"\\REGISTRY\\MACHINE\\system\\services", &opened), STATUS_SUCCESS);
    alignas(8) uint8_t buffer[128];
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryKey(opened, KeyNameInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
    auto* name = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    // The key was opened in lower case, yet its name comes back in the case used at creation,
    // below a prefix in capitals.
    EXPECT_EQ(std::u16string(name->Name, name->NameLength / 2), u"\\REGISTRY\\MACHINE\\System\\Services");
    // Paths outside the machine root are reported as missing, not as malformed.
    EXPECT_EQ(Open(nullptr, u"\\Registry\\User\\X", &child), STATUS_OBJECT_NAME_NOT_FOUND);
    // A name relative to a root key must not start with a separator.
    EXPECT_EQ(Open(system, u"\\Services", &child), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // The doubled separator leaves an empty component between a and b, which makes the name
    // invalid.
    EXPECT_EQ(Open(system, u"a\\\\b", &child), STATUS_OBJECT_NAME_INVALID);
    ZwClose(opened);
    ZwClose(system);
}

TEST_P(ZwRegistryTest, PartialInformationFollowsTheKernelsBufferRules) {
    HANDLE key = nullptr;
    ASSERT_EQ(Create(nullptr, u"\\Registry\\Machine\\Values", &key), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Data");
    const uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    // The fixed part takes 12 bytes and the data 20, so 32 are needed. A length of 8 cannot hold
    // the fixed part, 24 holds it with 12 bytes of data, and 32 holds everything.
    for (const Case& c : {Case{8, STATUS_BUFFER_TOO_SMALL}, Case{24, STATUS_BUFFER_OVERFLOW}, Case{32, STATUS_SUCCESS}}) {
        alignas(8) uint8_t buffer[64] = {};
        ULONG needed = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &needed), c.status);
        // The needed size is the same in all three cases, so a caller can learn it from a failed
        // call and try again.
        EXPECT_EQ(needed, 12u + sizeof data);
        // After an overflow the fixed fields are still filled in, and DataLength gives the full 20
        // bytes rather than the part that fitted. When the buffer is too small they are not looked
        // at.
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
            EXPECT_EQ(info->Type, REG_BINARY);
            EXPECT_EQ(info->DataLength, sizeof data);
        }
    }
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Other");
    alignas(8) uint8_t buffer[64];
    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Querying again after the deletion must give the same status as a name that was never set.
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_P(ZwRegistryTest, EnumerationByIndexEndsWithNoMoreEntries) {
    HANDLE key = nullptr;
    ASSERT_EQ(Create(nullptr, u"\\Registry\\Machine\\List", &key), STATUS_SUCCESS);
    // Created out of order, so the sorted result below cannot come from creation order.
    for (auto name : {u"b", u"Aa", u"c"}) {
        HANDLE child = nullptr;
        ASSERT_EQ(Create(key, name, &child), STATUS_SUCCESS);
        ZwClose(child);
    }
    UNICODE_STRING value_name = RTL_CONSTANT_STRING(u"Level");
    uint32_t level = 4;
    ASSERT_EQ(ZwSetValueKey(key, &value_name, 0, REG_DWORD, &level, sizeof level), STATUS_SUCCESS);
    alignas(8) uint8_t buffer[128];
    ULONG needed = 0;
    // Only 48 of the buffer's 128 bytes are offered, which must be enough for the counts.
    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, 48, &needed), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 3u);
    // The longest subkey name is "Aa", and its two characters take 4 bytes.
    EXPECT_EQ(full->MaxNameLen, 4u);
    EXPECT_EQ(full->Values, 1u);
    std::vector<std::u16string> names;
    // Indexes run from 0 without a gap, and the loop relies on the status after the last subkey to
    // end. Any other failure stops the test, so it cannot loop forever on an error.
    for (ULONG index = 0;; ++index) {
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &needed);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        names.emplace_back(basic->Name, basic->NameLength / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Aa", u"b", u"c"}));
    ASSERT_EQ(ZwEnumerateValueKey(key, 0, KeyValueFullInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
    auto* value = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(std::u16string(value->Name, value->NameLength / 2), u"Level");
    // The data follows a name of variable length, so its offset has to be padded to a multiple of
    // 8.
    EXPECT_EQ(value->DataOffset % 8, 0u);
    uint32_t stored = 0;
    // The offset is counted from the start of the record, not from the end of the name.
    std::memcpy(&stored, buffer + value->DataOffset, sizeof stored);
    EXPECT_EQ(stored, 4u);
    // The key has one value, so index 1 is already past the end.
    EXPECT_EQ(ZwEnumerateValueKey(key, 1, KeyValueFullInformation, buffer, sizeof buffer, &needed),
              STATUS_NO_MORE_ENTRIES);
    ZwClose(key);
}

struct Notifications {
    std::vector<std::pair<ULONG, std::u16string>> seen;  // class, value name or key name
};

// Writes each notification down as text, such as a key name, a colon and a value name, so that the
// test can compare plain strings afterwards.
NTSTATUS RecordNotification(void* context, void* argument1, void* argument2) {
    auto* notifications = static_cast<Notifications*>(context);
    // The class travels as an integer inside the pointer argument and is not an address to read
    // from.
    auto notify_class = static_cast<ULONG>(reinterpret_cast<uintptr_t>(argument1));
    auto* post = static_cast<REG_POST_OPERATION_INFORMATION*>(argument2);
    uintptr_t id = 0;
    const UNICODE_STRING* name = nullptr;
    // An EXPECT is used because gtest's ASSERT macros return without a value, which this function
    // cannot do.
    EXPECT_EQ(CmCallbackGetKeyObjectIDEx(nullptr, post->Object, &id, &name, 0), STATUS_SUCCESS);
    // Copied before the release below, which frees the characters.
    std::u16string text = Text(*name);
    CmCallbackReleaseKeyObjectIDEx(name);
    // The class decides the type of the record, so it must be checked before the cast. A key
    // deletion has no value name and keeps the bare key name.
    if (notify_class == RegNtPostSetValueKey) {
        text += u":" + Text(*static_cast<REG_SET_VALUE_KEY_INFORMATION*>(post->PreInformation)->ValueName);
    } else if (notify_class == RegNtPostDeleteValueKey) {
        text += u":" + Text(*static_cast<REG_DELETE_VALUE_KEY_INFORMATION*>(post->PreInformation)->ValueName);
    }
    notifications->seen.emplace_back(notify_class, text);
    return STATUS_SUCCESS;
}

TEST_P(ZwRegistryTest, CallbacksHearOfValueChanges) {
    HANDLE key = nullptr;
    ASSERT_EQ(Create(nullptr, u"\\Registry\\Machine\\Logging", &key), STATUS_SUCCESS);
    Notifications notifications;
    LARGE_INTEGER cookie{};
    ASSERT_EQ(CmRegisterCallbackEx(RecordNotification, nullptr, nullptr, &notifications, &cookie, nullptr),
              STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"LogOutputLevel");
    uint32_t level = 4;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &level, sizeof level), STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    // This only reports a deletion and leaves the key in the store, so the handle still works for
    // the set below.
    kshim::ReportKeyDeleted(u"Logging");
    ASSERT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);
    // Made after unregistering, so this change must not be recorded: the count stays at three, one
    // each for the set, the deletion and the reported key.
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &level, sizeof level), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(notifications.seen.size(), 3u);
    EXPECT_EQ(notifications.seen[0],
              std::make_pair(ULONG{RegNtPostSetValueKey}, std::u16string(u"\\REGISTRY\\MACHINE\\Logging:LogOutputLevel")));
    EXPECT_EQ(notifications.seen[1], std::make_pair(ULONG{RegNtPostDeleteValueKey},
                                                    std::u16string(u"\\REGISTRY\\MACHINE\\Logging:LogOutputLevel")));
    EXPECT_EQ(notifications.seen[2],
              std::make_pair(ULONG{RegNtPostDeleteKey}, std::u16string(u"\\REGISTRY\\MACHINE\\Logging")));
}

TEST_P(ZwRegistryTest, DriverKeysOpenBelowTheServiceKeyAndTheRoutineCanBeAbsent) {
    HANDLE key = nullptr;
    // Each level is created in turn, because a key can be created only below an existing parent.
    for (auto path : {u"\\Registry\\Machine\\System", u"\\Registry\\Machine\\System\\Services",
                      u"\\Registry\\Machine\\System\\Services\\Filter"}) {
        ASSERT_EQ(Create(nullptr, path, &key), STATUS_SUCCESS);
        ZwClose(key);
    }
    DRIVER_OBJECT driver{};
    // The driver's key is found from this path, so it has to name the service key created above.
    RtlInitUnicodeString(&driver.RegistryPath, u"\\Registry\\Machine\\System\\Services\\Filter");
    UNICODE_STRING routine = RTL_CONSTANT_STRING(u"IoOpenDriverRegistryKey");
    // The lookup gives an untyped address, and decltype takes the signature from the declaration
    // so that the two cannot drift apart.
    auto* open = reinterpret_cast<decltype(&IoOpenDriverRegistryKey)>(MmGetSystemRoutineAddress(&routine));
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open(&driver, DriverRegKeyPersistentState, KEY_ALL_ACCESS, 0, &key), STATUS_SUCCESS);
    alignas(8) uint8_t buffer[256];
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
    auto* name = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    // The State key was not created above, so the call has to make it below the service key.
    EXPECT_EQ(std::u16string(name->Name, name->NameLength / 2),
              u"\\REGISTRY\\MACHINE\\System\\Services\\Filter\\State");
    ZwClose(key);

    // Each routine is found, hidden and then restored, as a driver would see it on systems with
    // and without it.
    for (auto optional : {u"IoOpenDriverRegistryKey", u"FsRtlAreVolumeStartupApplicationsComplete",
                          u"CmCallbackGetKeyObjectIDEx", u"CmCallbackReleaseKeyObjectIDEx"}) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, optional);
        EXPECT_NE(MmGetSystemRoutineAddress(&text), nullptr);
        ASSERT_TRUE(kshim::SetSystemRoutineAbsent(optional, true));
        EXPECT_EQ(MmGetSystemRoutineAddress(&text), nullptr);
        // Restored so that later lookups, including those of the second run with the other store,
        // find the routine again.
        kshim::SetSystemRoutineAbsent(optional, false);
    }
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"ZwNothing");
    EXPECT_EQ(MmGetSystemRoutineAddress(&unknown), nullptr);
    // Hiding a routine that is not known returns false, so a misspelt name in a test does not go
    // unnoticed.
    EXPECT_FALSE(kshim::SetSystemRoutineAbsent(u"ZwNothing", true));
}

// Gives the two runs readable names in place of parameter indexes.
INSTANTIATE_TEST_SUITE_P(Backends, ZwRegistryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedStore" : "InMemory"; });

}  // namespace
