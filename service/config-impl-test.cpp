/*
 * Checks ServiceConfig from its defaults through loading and changing to the texts that describe
 * it. Load attaches a storage and overlays its values on the record in memory; Set then changes
 * that record, logs a dump and saves to the storage. Before Load, Set touches the memory alone,
 * which several tests use to prepare a value. The in-memory storage records every save and can be
 * told to fail, and a log capture collects the lines written meanwhile. The last tests follow a
 * created guest id into the storage, the dump and the start-up report.
 */
#include "service/config-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <limits>
#include <string>

#include "common/windows/startup-report.h"
#include "service/config-test-support.h"

namespace vyr::service::config {
namespace {

using Record = VyrGuestContracts::Config;
using test::MemoryConfigStorage;
using test::ThreadLogCapture;

// The names of the fields set in `record`, in index order.
std::vector<std::string> SetFields(const Record& record) {
    std::vector<std::string> names;
    VyrGuestContracts::ForEachConfigField([&](std::size_t index, auto member) {
        if ((record.*member).has_value()) {
            names.emplace_back(VyrGuestContracts::GetConfigFieldName(index));
        }
    });
    return names;
}

// Each field adds at most one name, so reaching the full count means that no field is unset.
bool AllSet(const Record& record) {
    return SetFields(record).size() == VyrGuestContracts::kConfigFieldCount;
}

// The two are not connected until a test calls Load. Tables build a new pair per case, so the list
// of saves starts empty each time.
struct Fixture {
    std::shared_ptr<ServiceConfig> config = ServiceConfig::CreateWithDefaults();
    std::shared_ptr<MemoryConfigStorage> storage = std::make_shared<MemoryConfigStorage>();
};

TEST(ConfigImpl, DefaultsWithoutStoredValues) {
    Fixture f;
    EXPECT_TRUE(AllSet(f.config->Get()));
    // An empty storage must neither change the defaults nor cause a save.
    f.config->Load(f.storage);
    EXPECT_EQ(f.config->Get(), VyrGuestContracts::MakeDefaultConfig());
    EXPECT_TRUE(f.storage->saves.empty());
    EXPECT_EQ(f.config->GetManagementPort(), 33050);
    EXPECT_EQ(f.config->GetLogDirectory(), "C:\\ProgramData\\Kelvo\\Backup");
    EXPECT_EQ(f.config->GetFilterBlockSize(), 16384u);
    EXPECT_EQ(f.config->Value<&Record::ProcessPriority>(),
              Record::ProcessPriorityLevel::BACKGROUND);
}

// A stored value equal to the default does not override the memory: with 5 in memory and a default
// of 3, a stored 3 leaves 5, while a stored 4 gives 4.
TEST(ConfigImpl, LoadingOverlaysStoredValuesThatDifferFromTheirDefaults) {
    struct Case {
        std::optional<std::uint32_t> stored;
        std::uint32_t expected;
    };
    // The in-memory value before loading is 5; the default is 3.
    const Case cases[] = {{std::nullopt, 5}, {3, 5}, {4, 4}};
    for (const Case& c : cases) {
        Fixture f;
        Record change;
        change.LoggingLevel = 5;
        // No storage is attached yet, so this puts 5 in memory without saving it.
        f.config->Set(change);
        f.storage->stored.LoggingLevel = c.stored;
        f.storage->stored.GuestId = "guest";
        f.config->Load(f.storage);
        // The 99 merely labels the case with nothing stored in a failure message.
        EXPECT_EQ(f.config->GetLoggingLevel(), c.expected) << c.stored.value_or(99);
        EXPECT_EQ(f.config->GetGuestId(), "guest");
        EXPECT_TRUE(AllSet(f.config->Get()));
    }
}

// A save holds more than the change: the stored ManagementPort is written again although the
// change does not mention it. A default that was never stored is left out, but going from a stored
// 4 back to 3 must write the 3, or the old 4 would return at the next load.
TEST(ConfigImpl, SetWritesTheChangeAndWhatWasStored) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> storedLevel;
        std::uint32_t newLevel;
        std::vector<std::string> written;
        // Unset means that the save must not contain the field at all.
        std::optional<std::uint32_t> writtenLevel;
    };
    const Case cases[] = {
        {"a new value", std::nullopt, 5, {"LoggingLevel", "ManagementPort"}, 5},
        {"the default, never stored", std::nullopt, 3, {"ManagementPort"}, std::nullopt},
        {"back to the default after another was stored",
         4,
         3,
         {"LoggingLevel", "ManagementPort"},
         3},
        {"the stored value again", 4, 4, {"LoggingLevel", "ManagementPort"}, 4},
    };
    for (const Case& c : cases) {
        Fixture f;
        ThreadLogCapture capture;
        // 33060 differs from the default of 33050, so Load takes it over and it has to appear in
        // each save.
        f.storage->stored.ManagementPort = 33060;
        f.storage->stored.LoggingLevel = c.storedLevel;
        f.config->Load(f.storage);
        Record change;
        change.LoggingLevel = c.newLevel;
        EXPECT_TRUE(f.config->Set(change)) << c.what;
        EXPECT_EQ(f.config->GetLoggingLevel(), c.newLevel) << c.what;
        EXPECT_EQ(f.config->GetManagementPort(), 33060) << c.what;
        ASSERT_EQ(f.storage->saves.size(), 1u) << c.what;
        EXPECT_EQ(SetFields(f.storage->saves[0]), c.written) << c.what;
        EXPECT_EQ(f.storage->saves[0].LoggingLevel, c.writtenLevel) << c.what;
        EXPECT_EQ(f.storage->saves[0].ManagementPort, 33060u) << c.what;
    }
}

// With a storage attached, Set logs one line per field, including those that did not change. The
// changed port loses its "(default)" mark because 33060 is not 33050.
TEST(ConfigImpl, SetLogsTheDumpInIndexOrder) {
    Fixture f;
    f.config->Load(f.storage);
    ThreadLogCapture capture;
    Record change;
    change.ManagementPort = 33060;
    f.config->Set(change);
    const std::vector<std::string> lines = capture.Texts();
    ASSERT_EQ(lines.size(), VyrGuestContracts::kConfigFieldCount);
    EXPECT_EQ(lines.front(), "[Config::Set] AgentMaxLogCount: \"10\" (default)");
    EXPECT_EQ(lines[21], "[Config::Set] ManagementPort: \"33060\"");
    EXPECT_EQ(lines.back(), "[Config::Set] FilterConnectionTimeoutMs: \"120000\" (default)");

    // The dump is logged below warning level, so a capture that starts at warnings sees none of
    // it.
    ThreadLogCapture quiet(kLogWarning);
    f.config->Set(change);
    EXPECT_TRUE(quiet.Texts().empty());
}

// A failed save makes Set return false but does not undo the change in memory. The storage counts
// the failed attempt as well. Setting the same value again must try to save again and can then
// succeed.
TEST(ConfigImpl, SetReportsAChangeTheStorageCouldNotKeep) {
    Fixture f;
    f.config->Load(f.storage);
    f.storage->failSaves = true;
    ThreadLogCapture capture;
    Record change;
    change.LoggingLevel = 5;
    EXPECT_FALSE(f.config->Set(change));
    EXPECT_EQ(f.config->GetLoggingLevel(), 5u);  // current all the same
    EXPECT_EQ(f.storage->saves.size(), 1u);
    f.storage->failSaves = false;
    EXPECT_TRUE(f.config->Set(change));
}

// Load is never called here, so there is nothing to save to: Set still succeeds, logs no dump and
// leaves the storage alone.
TEST(ConfigImpl, SetWithoutStorageChangesOnlyTheMemory) {
    Fixture f;
    ThreadLogCapture capture;
    Record change;
    change.FipsMode = false;
    EXPECT_TRUE(f.config->Set(change));
    EXPECT_FALSE(f.config->Value<&Record::FipsMode>());
    EXPECT_TRUE(capture.Texts().empty());
    EXPECT_EQ(f.storage->loads, 0);
}

// Set puts a new record in place and does not edit the current one, so a reader that took a record
// earlier goes on seeing its 3 while new readers see 1.
TEST(ConfigImpl, ReadersKeepTheRecordTheyTook) {
    Fixture f;
    const std::shared_ptr<const Record> before = f.config->Current();
    Record change;
    change.LoggingLevel = 1;
    f.config->Set(change);
    EXPECT_EQ(before->LoggingLevel, 3u);
    EXPECT_EQ(f.config->Current()->LoggingLevel, 1u);
}

TEST(ConfigImpl, CheckedPortsAndMemoryLimit) {
    struct Case {
        std::uint32_t memoryLimitMb;
        std::uint64_t bytes;
        const char* text;
    };
    // 0 stands for no limit and gives the largest 64-bit value. Other values are multiplied by
    // 1048576, which must happen in 64 bits: 4096 MB is already 4294967296, one more than 32 bits
    // can hold.
    const Case cases[] = {
        {0, std::numeric_limits<std::uint64_t>::max(), "unlimited"},
        {1, 1048576, "1 MB"},
        {1024, 1073741824, "1024 MB"},
        {4096, 4294967296, "4096 MB"},
        {4294967295u, 4503599626321920, "4294967295 MB"},
    };
    for (const Case& c : cases) {
        Fixture f;
        Record change;
        change.MemoryLimitMb = c.memoryLimitMb;
        f.config->Set(change);
        EXPECT_EQ(f.config->GetMemoryLimitBytes(), c.bytes) << c.memoryLimitMb;
        EXPECT_EQ(f.config->DescribeMemoryLimit(), c.text);
    }

    Fixture f;
    Record change;
    change.ManagementPort = 65535;
    // This is 106101. Cut to 16 bits it would become the plausible port 40565, so the getter must
    // throw and not truncate. Set itself accepts the value; the range is checked on reading.
    change.MetricsPort = 65536 + 40565;
    change.CoordinatorServicePort = 70000;
    f.config->Set(change);
    EXPECT_EQ(f.config->GetManagementPort(), 65535);
    // Both getters share one signature, so one loop over member pointers covers them.
    for (auto get : {&ServiceConfig::GetMetricsPort, &ServiceConfig::GetCoordinatorServicePort}) {
        try {
            ((*f.config).*get)();
            ADD_FAILURE() << "a port above 65535 was accepted";
        } catch (const boost::numeric::positive_overflow& e) {
            EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
        }
    }
}

TEST(ConfigImpl, ProcessPriorityMapsToTheProcessLevel) {
    EXPECT_EQ(ServiceConfig::CreateWithDefaults()->GetProcessPriority(),
              ProcessPriorityLevel::Background);
    using Level = Record::ProcessPriorityLevel;
    struct Case {
        Level stored;
        std::optional<ProcessPriorityLevel> expected;
    };
    // The three known levels map to their process counterparts; anything else, from 3 up to the
    // largest 32-bit value, gives no level and does not throw.
    const Case cases[] = {
        {Level::NORMAL, ProcessPriorityLevel::Normal},
        {Level::LOW, ProcessPriorityLevel::Low},
        {Level::BACKGROUND, ProcessPriorityLevel::Background},
        {static_cast<Level>(3), std::nullopt},
        {static_cast<Level>(0xFFFFFFFFu), std::nullopt},
    };
    for (const Case& c : cases) {
        // The storage stays unattached, so Set logs no dump. Describing a priority of 3 would
        // throw, as DescribeMarksDefaults checks.
        Fixture f;
        Record change;
        change.ProcessPriority = c.stored;
        f.config->Set(change);
        EXPECT_EQ(f.config->GetProcessPriority(), c.expected)
            << static_cast<std::uint32_t>(c.stored);
    }
}

TEST(ConfigImpl, DescribeMarksDefaults) {
    Fixture f;
    ThreadLogCapture capture;
    f.config->Load(f.storage);
    std::vector<ConfigDumpEntry> entries = f.config->Describe();
    ASSERT_EQ(entries.size(), VyrGuestContracts::kConfigFieldCount);
    for (const ConfigDumpEntry& entry : entries) {
        EXPECT_TRUE(entry.text.ends_with("\" (default)")) << entry.name << ": " << entry.text;
    }
    // An empty text is still a set value: it shows as an empty pair of quotes, not as "<not set>".
    EXPECT_EQ(entries[18], (ConfigDumpEntry{"GuestId", "\"\" (default)"}));
    EXPECT_EQ(entries[43], (ConfigDumpEntry{"ProcessPriority", "\"BACKGROUND\" (default)"}));

    Record change;
    change.FipsMode = false;
    // Sets the value that is already the default. The mark depends on comparing values, so the
    // entry must keep it even though the field was set explicitly.
    change.LogDirectory = "C:\\ProgramData\\Kelvo\\Backup";
    f.config->Set(change);
    entries = f.config->Describe();
    EXPECT_EQ(entries[12], (ConfigDumpEntry{"FipsMode", "\"0\""}));
    EXPECT_EQ(entries[19],
              (ConfigDumpEntry{"LogDirectory", "\"C:\\ProgramData\\Kelvo\\Backup\" (default)"}));
    EXPECT_EQ(entries.front().name, "AgentMaxLogCount");
    EXPECT_EQ(entries.back().name, "FilterConnectionTimeoutMs");

    // The same unset field is described twice: against real defaults it has no mark, and against
    // another unset record it counts as default.
    Record unset;
    Record defaults = VyrGuestContracts::MakeDefaultConfig();
    std::vector<ConfigDumpEntry> dump = DescribeConfig(unset, defaults);
    EXPECT_EQ(dump[0].text, "\"<not set>\"");
    EXPECT_EQ(DescribeConfig(unset, unset)[0].text, "\"<not set>\" (default)");
    Record bad = defaults;
    bad.ProcessPriority = static_cast<Record::ProcessPriorityLevel>(3);
    EXPECT_THROW(DescribeConfig(bad, defaults), std::out_of_range);
}

TEST(ConfigImpl, GuestIdIsCreatedOnceAndWritten) {
    Fixture f;
    f.config->Load(f.storage);
    ThreadLogCapture capture;
    EnsureGuestId(f.config);
    const std::string id = f.config->GetGuestId();
    // 32 hexadecimal digits and 4 dashes make 36 characters.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-');
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]))
                << id;
        }
    }
    // The layout of a random UUID: the version digit at index 14 is 4, and the variant digit at
    // index 19 is 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_EQ(f.storage->saves.size(), 1u);
    // The other fields still have defaults that were never stored, so the id is the one field
    // written.
    EXPECT_EQ(SetFields(f.storage->saves[0]), std::vector<std::string>{"GuestId"});
    EXPECT_EQ(f.storage->stored.GuestId, id);
    // Comes last because the id is announced after Set has logged its dump.
    EXPECT_EQ(capture.Texts().back(), "[ServiceConfig] New guest id created: " + id);
    EXPECT_EQ(f.config->Describe()[18].text, "\"" + id + "\"");

    // An existing id is kept, and nothing is saved again.
    EnsureGuestId(f.config);
    EXPECT_EQ(f.config->GetGuestId(), id);
    EXPECT_EQ(f.storage->saves.size(), 1u);

    // A second start with the stored identity creates none.
    Fixture restart;
    restart.storage->stored.GuestId = id;
    restart.config->Load(restart.storage);
    EnsureGuestId(restart.config);
    EXPECT_EQ(restart.config->GetGuestId(), id);
    EXPECT_TRUE(restart.storage->saves.empty());
}

TEST(ConfigImpl, StartupReportListsEveryOptionAfterTheHeading) {
    Fixture f;
    f.config->Load(f.storage);
    ThreadLogCapture capture;
    EnsureGuestId(f.config);
    const std::string id = f.config->GetGuestId();

    const std::vector<std::string> lines = LogStartupInfo(ToOptionPairs(f.config->Describe()));
    // What precedes the heading is not checked here; the options must run from the line after it
    // to the end, with nothing following them.
    const auto heading = std::find(lines.begin(), lines.end(), "Config options:");
    ASSERT_NE(heading, lines.end());
    const std::vector<std::string> options(heading + 1, lines.end());
    ASSERT_EQ(options.size(), VyrGuestContracts::kConfigFieldCount);
    EXPECT_EQ(options.front(), "    AgentMaxLogCount : \"10\" (default)");
    EXPECT_EQ(options[18], "    GuestId : \"" + id + "\"");
    EXPECT_EQ(options[21], "    ManagementPort : \"33050\" (default)");
    EXPECT_EQ(options[43], "    ProcessPriority : \"BACKGROUND\" (default)");
    EXPECT_EQ(options.back(), "    FilterConnectionTimeoutMs : \"120000\" (default)");
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string name = VyrGuestContracts::GetConfigFieldName(i);
        EXPECT_TRUE(options[i].starts_with("    " + name + " : \"")) << options[i];
        // Index 18 is GuestId. It was created just above, so it is the one option without the
        // default mark.
        EXPECT_EQ(options[i].ends_with("\" (default)"), i != 18) << options[i];
    }
}

}  // namespace
}  // namespace vyr::service::config
