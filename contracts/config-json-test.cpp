/*
 * Checks the JSON form of the configuration record in both directions: which kinds of value a
 * field accepts, what numbers too wide for a field become, and which inputs fail the reading. The
 * first test drives a table through RoundTrip, whose result is either the rewritten JSON or the
 * failure text, so accepted and refused inputs share one comparison. The other tests cover what a
 * table of texts cannot show: a target that already holds values, a level outside the enumeration,
 * and the full default record.
 */
#include "contracts/config-json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "contracts/json-test-support.h"

namespace {

using vyr::contracts::test::RoundTrip;
using vyr::contracts::test::Written;
using VyrGuestContracts::Config;

// The start of the JSON library's own message for a value of the wrong kind; rows append the
// wanted and the found kind, so a change of that wording breaks them together.
const std::string kType302 = "[json.exception.type_error.302] ";

// A level is read as a number but written as its text, so an accepted ProcessPriority row does not
// give its input back: 1 comes out as "LOW", which the same reader refuses in a later row.
TEST(ConfigJson, ReadsAndWritesByTheMemberKinds) {
    struct Case {
        std::string input;
        std::string expected;  // written JSON, or the failure
    };
    // Fractions are cut toward zero before the number is fitted to the field: 1.9 gives 1, and
    // -1.5 becomes -1, which wraps to 4294967295 in 32 bits. 4294967301 is 4294967296 + 5, so the
    // 32-bit ManagementPort keeps 5 while the 64-bit MetricsDumpIntervalMs keeps it whole.
    // ManagementPort takes a flag as 1 or 0, but MetricsDumpIntervalMs and ProcessPriority refuse
    // one. A null member counts as unset, and unknown keys are dropped.
    const Case cases[] = {
        {R"({"LoggingLevel": 3})", R"({"LoggingLevel":3})"},
        {"{}", "{}"},
        {R"({"FipsMode": null})", "{}"},
        {"null", "{}"},
        {"5", "{}"},
        {"[1, 2]", "{}"},
        {R"("text")", "{}"},
        {R"({"ManagementPort": "33050"})", kType302 + "type must be number, but is string"},
        {R"({"FipsMode": 1})", kType302 + "type must be boolean, but is number"},
        {R"({"MetricsDumpIntervalMs": true})", kType302 + "type must be number, but is boolean"},
        {R"({"MetricsDumpIntervalMs": {}})", kType302 + "type must be number, but is object"},
        {R"({"ManagementPort": true})", R"({"ManagementPort":1})"},
        {R"({"ManagementPort": false})", R"({"ManagementPort":0})"},
        {R"({"ManagementPort": 1.9})", R"({"ManagementPort":1})"},
        {R"({"ManagementPort": -1})", R"({"ManagementPort":4294967295})"},
        {R"({"ManagementPort": -1.5})", R"({"ManagementPort":4294967295})"},
        {R"({"ManagementPort": 4294967301})", R"({"ManagementPort":5})"},
        {R"({"MetricsDumpIntervalMs": 4294967301})", R"({"MetricsDumpIntervalMs":4294967301})"},
        {R"({"MetricsDumpIntervalMs": -1})", R"({"MetricsDumpIntervalMs":18446744073709551615})"},
        {R"({"MetricsDumpIntervalMs": 2.5e3})", R"({"MetricsDumpIntervalMs":2500})"},
        {R"({"MetricsDumpIntervalMs": 1e300})",
         "[json.exception.out_of_range.406] number out of range: 1e+300"},
        {R"({"ManagementPort": -1e30})",
         "[json.exception.out_of_range.406] number out of range: -1e+30"},
        {R"({"SkipModuleCompatibilityCheck": false})", R"({"SkipModuleCompatibilityCheck":0})"},
        {R"({"GuestId": "5c3e", "Unknown": 1})", R"({"GuestId":"5c3e"})"},
        {R"({"GuestId": 5})", kType302 + "type must be string, but is number"},
        {R"({"TcpOutgoingNoDelay": false, "FipsMode": true})",
         R"({"FipsMode":true,"TcpOutgoingNoDelay":false})"},
        // The first member in field order decides the failure: AgentMaxLogCount (0) before FipsMode
        // (12).
        {R"({"FipsMode": 1, "AgentMaxLogCount": "x"})",
         kType302 + "type must be number, but is string"},
        {R"({"ProcessPriority": 1})", R"({"ProcessPriority":"LOW"})"},
        {R"({"ProcessPriority": 0})", R"({"ProcessPriority":"BACKGROUND"})"},
        {R"({"ProcessPriority": 2.9})", R"({"ProcessPriority":"NORMAL"})"},
        {R"({"ProcessPriority": "LOW"})", kType302 + "type must be number, but is string"},
        {R"({"ProcessPriority": true})", kType302 + "type must be number, but is boolean"},
        {R"({"ProcessPriority": 7})",
         "Unknown Config::ProcessPriorityLevel: 7 (expected 0 BACKGROUND, 1 LOW or 2 NORMAL)"},
        {R"({"ProcessPriority": -1})",
         "Unknown Config::ProcessPriorityLevel: 4294967295 (expected 0 BACKGROUND, 1 LOW or 2 "
         "NORMAL)"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(RoundTrip<Config>(c.input), c.expected) << c.input;
    }
}

// Reading replaces the record and does not merge into it: LoggingLevel was 5 and is missing from
// the input, so it must end up unset.
TEST(ConfigJson, ReadingStartsFromAnEmptyRecord) {
    Config config;
    config.LoggingLevel = 5;
    config.GuestId = "old";
    // get_to fills the existing object, which get<Config>() would not do, so leftovers of the old
    // values could show here.
    nlohmann::json(nlohmann::json::parse(R"({"GuestId": "new"})")).get_to(config);
    EXPECT_FALSE(config.LoggingLevel.has_value());
    EXPECT_EQ(config.GuestId, "new");
}

// Reading refuses 7, so the cast is the way to get such a level into a record; writing then fails
// at the lookup in the table of three names.
TEST(ConfigJson, AProcessPriorityOutsideTheLevelsCannotBeWritten) {
    Config config;
    config.ProcessPriority = static_cast<Config::ProcessPriorityLevel>(7);
    EXPECT_EQ(Written(config), "invalid array<T, N> subscript");
}

// Every field set to its agent default: the written object has all 47 keys in byte order and reads
// back to the same record, except ProcessPriority, whose text is refused on reading.
TEST(ConfigJson, AllFieldsRoundTrip) {
    const Config config = VyrGuestContracts::MakeDefaultConfig();

    // The conversion goes through to_json. The library keeps object keys sorted, so
    // CoordinatorCertificate (field 3) is written ahead of CoordinatorClientEnabled (field 2).
    const nlohmann::json written = config;
    EXPECT_EQ(
        written.dump(),
        R"({"AgentMaxLogCount":10,"AgentMaxLogSize":134217728,"CongestionWindowSizeMb":256,)"
        R"("CoordinatorCertificate":"","CoordinatorCertificatePath":"","CoordinatorClientEnabled":false,)"
        R"("CoordinatorKeepConnectionTimeoutInMs":60000,"CoordinatorName":"",)"
        R"("CoordinatorReconnectTimeoutInMs":30000,"CoordinatorServicePort":33034,)"
        R"("EnableMetricsEndpoint":false,"EventStorageCount":1000,"EventStorageTtl":86400,)"
        R"("FilenamePrefix":"Svc.KelvoVyrAgent","FilterBlockSize":16384,)"
        R"("FilterConnectionTimeoutMs":120000,"FipsMode":true,"FirewallRulesAutoupdate":true,)"
        R"("FlushLoggingLevel":3,)"
        R"("GuestCertificateFriendlyName":"Kelvo VYR Windows Agent Service Certificate",)"
        R"("GuestCertificatePath":"","GuestCertificateThumbprint":"","GuestId":"",)"
        R"("LinuxFilterLoggingLevel":3,"LogDirectory":"C:\\ProgramData\\Kelvo\\Backup",)"
        R"("LoggingLevel":3,"ManagementPort":33050,"MemoryAlmostExceededLimit":85,)"
        R"("MemoryAvailableLimit":80,"MemoryLimitMb":1024,"MetricsArchivesCountLimit":100,)"
        R"("MetricsArchivesSizeLimit":134217728,"MetricsDumpIntervalMs":30000,)"
        R"("MetricsJsonFilesCountLimit":100,"MetricsJsonFilesSizeLimit":67108864,)"
        R"("MetricsOutputDirectory":"C:\\ProgramData\\Kelvo\\Backup\\VyrAgentMetrics",)"
        R"("MetricsPort":40565,"ProcessPriority":"BACKGROUND","SkipModuleCompatibilityCheck":0,)"
        R"("StorageDirectory":"C:\\ProgramData\\Kelvo\\Halvane\\Service",)"
        R"("TcpKeepAliveIntervalInSecs":5,"TcpKeepAliveTimeInSecs":60,"TcpOutgoingNoDelay":false,)"
        R"("TcpOutgoingRecvBuffer":0,"TcpOutgoingSendBuffer":0,"TlsCipherList":"DEFAULT:!3DES",)"
        R"("UseTlsManagementProtocol":true})");
    // Two fields sharing a name would fall on one key and give fewer than 47 entries.
    EXPECT_EQ(written.size(), VyrGuestContracts::kConfigFieldCount);

    // Works on a copy in which the level's text is replaced by 0, the number of the default
    // BACKGROUND, because the reader takes numbers only.
    nlohmann::json readable = written;
    readable["ProcessPriority"] = 0;
    EXPECT_EQ(readable.get<Config>(), config);
    // Each field alone is read back into that field alone.
    VyrGuestContracts::ForEachConfigField([&](std::size_t index, auto member) {
        // Name and member are found by the same index but come from separate tables, which must
        // stay in step.
        const char* name = VyrGuestContracts::GetConfigFieldName(index);
        nlohmann::json one = nlohmann::json::object();
        one[name] = readable.at(name);
        // Starts with every field unset, so the comparison also fails when reading one key sets a
        // second field.
        Config expected;
        expected.*member = config.*member;
        EXPECT_EQ(one.get<Config>(), expected) << name;
    });
}

}  // namespace
