/*
 * Checks the registry storage against raw registry values, alone and beneath the full
 * configuration. Each test prepares values through RegistryFixture, installs a ThreadLogCapture,
 * runs Load or Save and compares the record, the raw values and the log lines. The capture is
 * created after the values are prepared, so it holds just what the code under test logs. The last
 * test follows a value from the registry through ServiceConfig and back, including a simulated
 * restart.
 */
#include "service/registry-config-storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "service/config-test-support.h"

namespace vyr {
namespace {

using Record = VyrGuestContracts::Config;
using service::config::ServiceConfig;
using service::config::test::ThreadLogCapture;

// Widens char by char without decoding UTF-8, so it suits ASCII text only.
std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// A registry store in a fresh VYR_ROOT with the service's key, written and read raw.
class RegistryFixture {
public:
    RegistryFixture() {
        EXPECT_EQ(platform::RegistryKey::OpenMachine(mRoot.Path() / "registry", mMachine), 0u);
    }

    // The key comes into being on the first call. Tests that want an empty key call this
    // explicitly, and the missing-key test depends on never calling it.
    platform::RegistryKey& Key() {
        if (!mKey.IsOpen()) {
            EXPECT_EQ(mMachine.CreateSubkey(win_daemon::kServiceConfigKeyPath, mKey), 0u);
        }
        return mKey;
    }

    // ASSERT works here because the function returns void; the helpers that return something have
    // to use EXPECT.
    void SetRaw(const char* name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
        ASSERT_EQ(Key().SetValue(Wide(name), type, data), 0u) << name;
    }
    void SetDword(const char* name, std::uint32_t value) {
        std::vector<std::uint8_t> data(4);
        // Copied in native byte order, the same layout as the raw bytes the tests compare: 1 is
        // {1, 0, 0, 0} on a little-endian machine.
        std::memcpy(data.data(), &value, 4);
        SetRaw(name, platform::REG_DWORD, data);
    }
    void SetQword(const char* name, std::uint64_t value) {
        std::vector<std::uint8_t> data(8);
        std::memcpy(data.data(), &value, 8);
        SetRaw(name, platform::REG_QWORD, data);
    }
    void SetText(const char* name, std::string_view text, std::uint32_t type = platform::REG_SZ) {
        std::u16string wide = Wide(text);
        // The terminating zero is part of the data and counts towards its size: "33060" takes 12
        // bytes and "9" takes 4, which decides how a read as a 32-bit number fails.
        wide.push_back(u'\0');
        std::vector<std::uint8_t> data(wide.size() * 2);
        std::memcpy(data.data(), wide.data(), data.size());
        SetRaw(name, type, data);
    }

    platform::RegistryValue Get(const char* name) {
        platform::RegistryValue value;
        EXPECT_EQ(Key().QueryValue(Wide(name), value), 0u) << name;
        return value;
    }
    std::uint32_t ValueCount() {
        platform::RegistryKeyInfo info;
        EXPECT_EQ(Key().QueryInfo(info), 0u);
        return info.values;
    }

    // Declared before mRoot and so constructed before the temporary root exists. That works
    // because its constructor just keeps the root key and path; the key is opened in each Load and
    // Save.
    win_daemon::ServiceConfigRegistry storage{HKEY_LOCAL_MACHINE};

private:
    // Declared ahead of the two keys so that it is destroyed after them.
    platform::TempVyrRoot mRoot;
    platform::RegistryKey mMachine;
    platform::RegistryKey mKey;
};

TEST(RegistryConfigStorage, AnEmptyKeyLeavesTheRecordAsItWas) {
    RegistryFixture registry;
    // Without this call Load would fail to open the key and log an error.
    registry.Key();
    ThreadLogCapture capture;
    Record record = VyrGuestContracts::MakeDefaultConfig();
    registry.storage.Load(record);
    EXPECT_EQ(record, VyrGuestContracts::MakeDefaultConfig());
    EXPECT_TRUE(capture.Texts().empty());
}

TEST(RegistryConfigStorage, EachUnusableValueIsLoggedAndKeepsItsField) {
    RegistryFixture registry;
    registry.SetText("ManagementPort", "33060");
    registry.SetText("CoordinatorServicePort", "9");
    // Here the type is too narrow: MetricsDumpIntervalMs is a 64-bit field and accepts no
    // REG_DWORD, even though the 4 bytes would fit.
    registry.SetDword("MetricsDumpIntervalMs", 5000);
    registry.SetQword("MetricsArchivesCountLimit", 7);
    registry.SetQword("LoggingLevel", 5);
    // Any non-zero number reads as true.
    registry.SetDword("FipsMode", 2);
    registry.SetText("ProcessPriority", "low");
    registry.SetDword("EnableMetricsEndpoint", 1);
    registry.SetDword("MetricsPort", 1234);
    registry.SetDword("FilterConnectionTimeoutMs", 5);
    // REG_EXPAND_SZ is accepted as text, but the variable in it is not expanded, as the check on
    // LogDirectory below shows.
    registry.SetText("LogDirectory", "%ProgramData%\\Logs", platform::REG_EXPAND_SZ);
    ThreadLogCapture capture;
    Record record = VyrGuestContracts::MakeDefaultConfig();
    registry.storage.Load(record);

    // A refused value leaves the default that was in the record before Load: 33050 here, not
    // 33060.
    EXPECT_EQ(record.ManagementPort, 33050u);
    EXPECT_EQ(record.CoordinatorServicePort, 33034u);
    EXPECT_EQ(record.MetricsDumpIntervalMs, 30000u);
    EXPECT_EQ(record.MetricsArchivesCountLimit, 7u);
    EXPECT_EQ(record.LoggingLevel, 3u);
    EXPECT_EQ(record.FipsMode, true);
    EXPECT_EQ(record.ProcessPriority, Record::ProcessPriorityLevel::BACKGROUND);
    EXPECT_EQ(record.EnableMetricsEndpoint, true);
    EXPECT_EQ(record.MetricsPort, 1234u);
    EXPECT_EQ(record.FilterConnectionTimeoutMs, 5u);
    EXPECT_EQ(record.LogDirectory, "%ProgramData%\\Logs");

    const std::vector<std::string> lines = capture.Texts();
    // One line for each refused value, in field index order rather than the order of writing:
    // ManagementPort was written first but is reported third.
    ASSERT_EQ(lines.size(), 5u);
    const char* prefixes[] = {
        "[RegistryConfigStorage::Load] Failed to get field by index 8: ",
        "[RegistryConfigStorage::Load] Failed to get field by index 20: ",
        "[RegistryConfigStorage::Load] Failed to get field by index 21: ",
        "[RegistryConfigStorage::Load] Failed to get field by index 35: ",
        "[RegistryConfigStorage::Load] Failed to get field by index 43: ",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 matches at the start only, so this is a prefix test.
        EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
    }
    // Data longer than a u32 field's 4 bytes (a REG_QWORD, a text of five digits) fail the query
    // with ERROR_MORE_DATA; data that fit but have another type fail the type check.
    EXPECT_EQ(lines[0], std::string(prefixes[0]) +
                            "Cannot retrieve a registry value. Value name: "
                            "[CoordinatorServicePort]. Unexpected registry type: [1].");
    // The middle of these messages is system text, so only the start and the error code are
    // compared.
    for (const auto& [i, name] : {std::pair{1, "LoggingLevel"}, std::pair{2, "ManagementPort"}}) {
        EXPECT_TRUE(lines[i].starts_with(std::string(prefixes[i]) +
                                         "Cannot retrieve a registry value. Value name: [" + name +
                                         "]. Failed to query registry key: "))
            << lines[i];
        // The code is the signed form of HRESULT 0x800700EA, which wraps Win32 error 234,
        // ERROR_MORE_DATA.
        EXPECT_TRUE(lines[i].ends_with(". (system:-2147024662)")) << lines[i];
    }
    // The message for a 64-bit field has no full stop after the type, unlike the 32-bit one above;
    // both are compared exactly.
    EXPECT_EQ(lines[3], std::string(prefixes[3]) +
                            "Cannot retrieve a registry value. Value name: "
                            "[MetricsDumpIntervalMs]. Unexpected registry type: [4]");
    EXPECT_EQ(lines[4], std::string(prefixes[4]) + "Unknown Config::ProcessPriorityLevel: low");
}

// Only the first word counts and it must match a level name in full, case included: "LOW NORMAL"
// gives LOW, while "LOWER" and "low" are refused.
TEST(RegistryConfigStorage, PriorityNames) {
    struct Case {
        const char* stored;
        std::optional<Record::ProcessPriorityLevel> expected;  // empty: refused
        const char* word;
    };
    const Case cases[] = {
        {"  LOW  ", Record::ProcessPriorityLevel::LOW, ""},
        {"LOW NORMAL", Record::ProcessPriorityLevel::LOW, ""},
        {"NORMAL", Record::ProcessPriorityLevel::NORMAL, ""},
        {"\tBACKGROUND\n", Record::ProcessPriorityLevel::BACKGROUND, ""},
        {"low", std::nullopt, "low"},
        {"", std::nullopt, ""},
        {"LOWER", std::nullopt, "LOWER"},
    };
    for (const Case& c : cases) {
        // A fresh registry and capture for each case keep one case's value and log lines out of
        // the next.
        RegistryFixture registry;
        registry.SetText("ProcessPriority", c.stored);
        ThreadLogCapture capture;
        Record record;
        // The preset level shows that a refused name leaves the field untouched instead of
        // clearing it.
        record.ProcessPriority = Record::ProcessPriorityLevel::NORMAL;
        registry.storage.Load(record);
        if (c.expected) {
            EXPECT_EQ(record.ProcessPriority, c.expected) << '"' << c.stored << '"';
            EXPECT_TRUE(capture.Texts().empty());
        } else {
            EXPECT_EQ(record.ProcessPriority, Record::ProcessPriorityLevel::NORMAL)
                << '"' << c.stored << '"';
            EXPECT_EQ(
                capture.Texts(),
                std::vector<std::string>{
                    std::string(
                        "[RegistryConfigStorage::Load] Failed to get field by index 43: Unknown "
                        "Config::ProcessPriorityLevel: ") +
                    c.word});
        }
    }
}

TEST(RegistryConfigStorage, SaveWritesOnlyTheSetFields) {
    RegistryFixture registry;
    registry.Key();
    ThreadLogCapture capture;
    Record record;
    record.GuestId = "0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11";
    EXPECT_TRUE(registry.storage.Save(record));
    // The other fields of the record are unset and must not appear in the key.
    EXPECT_EQ(registry.ValueCount(), 1u);
    EXPECT_EQ(registry.Get("GuestId").type, platform::REG_SZ);

    Record all = VyrGuestContracts::MakeDefaultConfig();
    all.FipsMode = true;
    all.ProcessPriority = Record::ProcessPriorityLevel::LOW;
    // The double blanks check that plain text is kept whole, unlike a priority, which is cut to
    // its first word.
    all.TlsCipherList = "HIGH:!aNULL  with  blanks";
    registry.storage.Save(all);
    // Every field of the default record is set, so this save fills the key and also replaces the
    // GuestId stored above.
    EXPECT_EQ(registry.ValueCount(), VyrGuestContracts::kConfigFieldCount);
    EXPECT_EQ(registry.Get("FipsMode").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(registry.Get("MetricsDumpIntervalMs").type, platform::REG_QWORD);
    EXPECT_EQ(registry.Get("ManagementPort").type, platform::REG_DWORD);
    // Loading into a record with nothing set means that equality can come only from values read
    // back.
    Record back;
    registry.storage.Load(back);
    EXPECT_EQ(back, all);
    EXPECT_TRUE(capture.Texts().empty());
}

TEST(RegistryConfigStorage, AMissingKeyIsLoggedOnce) {
    RegistryFixture registry;
    ThreadLogCapture capture;
    Record record = VyrGuestContracts::MakeDefaultConfig();
    registry.storage.Load(record);
    EXPECT_EQ(record, VyrGuestContracts::MakeDefaultConfig());
    // Save does not create a missing key; it reports failure.
    EXPECT_FALSE(registry.storage.Save(record));
    const std::vector<std::string> lines = capture.Texts();
    // One line from Load and one from Save: a failed open ends the call before any field is tried,
    // so there is no line per field.
    ASSERT_EQ(lines.size(), 2u);
    const std::string open =
        "Failed to open registry key [SOFTWARE\\Kelvo\\Kelvo VYR Agent Service]. ";
    EXPECT_EQ(lines[0].rfind("[RegistryConfigStorage::Load] " + open, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[RegistryConfigStorage::Save] " + open, 0), 0u) << lines[1];
}

// The configuration over the registry: a stored value that differs from its default is loaded, a
// boolean stored as 2 is written back as 1 with the next change, and the guest identity is stored
// once.
TEST(RegistryConfigStorage, ConfigurationOverTheRegistry) {
    RegistryFixture registry;
    registry.SetDword("FipsMode", 2);
    registry.SetDword("FlushLoggingLevel", 0);
    ThreadLogCapture capture;
    auto config = ServiceConfig::CreateWithDefaults();
    config->Load(std::make_shared<win_daemon::ServiceConfigRegistry>(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(config->GetFlushLoggingLevel(), 0u);
    EXPECT_TRUE(config->Value<&Record::FipsMode>());
    // Loading writes nothing back, so the 2 in FipsMode is still there at this point.
    EXPECT_EQ(registry.ValueCount(), 2u);

    service::config::EnsureGuestId(config);
    const std::string id = config->GetGuestId();
    // The new GuestId is the third value. The two stored before are written again, which turns
    // FipsMode from 2 into 1, and fields equal to their defaults stay out of the registry.
    EXPECT_EQ(registry.ValueCount(), 3u);
    EXPECT_EQ(registry.Get("FipsMode").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(registry.Get("FlushLoggingLevel").data, (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // A second configuration over the same registry stands in for a restart; it finds the stored
    // id, so EnsureGuestId returns without writing.
    auto restarted = ServiceConfig::CreateWithDefaults();
    restarted->Load(std::make_shared<win_daemon::ServiceConfigRegistry>(HKEY_LOCAL_MACHINE));
    service::config::EnsureGuestId(restarted);
    EXPECT_EQ(restarted->GetGuestId(), id);
    EXPECT_EQ(registry.ValueCount(), 3u);
}

}  // namespace
}  // namespace vyr
