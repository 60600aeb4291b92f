/*
 * Pins the text of the contract enumerations in both directions, along with the failures of values
 * and words that have none. The helpers turn a call into a string, either its result or the kind
 * and message of its exception, so that successes and failures can share one table of cases.
 * Numbers in the expected strings are the underlying values of the enumerations, which ties each
 * name to its position.
 */
#include "contracts/enumerations.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "contracts/config.h"

namespace {

using namespace VyrGuestContracts;
using vyr::FirstSyncState;
using vyr::RequireConfigReason;
using vyr::RestorePointType;
using vyr::TrafficType;
using vyr::VyrComponent;
using vyr::VyrNode;

// Goes through the stream operator, so an exception thrown while the name is looked up reaches the
// caller.
template <class E>
std::string Text(E value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// What a call throws, as "<kind>: <text>", or "no exception".
std::string Outcome(const std::function<void()>& call) {
    // The three caught types are not derived from one another, so the order of the handlers does
    // not matter. The prefix keeps apart failures whose messages could look alike. Any other
    // exception passes through and fails the test.
    try {
        call();
    } catch (const boost::bad_lexical_cast& e) {
        return std::string("bad_cast: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
}

struct Case {
    std::string text;
    std::string outcome;  // the value's number, or the failure
};

// The parsed value's number, or what the parse threw.
template <class Parse>
std::string ParseOutcome(Parse parse) {
    // The number is assigned only after the parse has returned. An empty string therefore means
    // that the parse threw, and the failure text is used; otherwise that text is just "no
    // exception" and is dropped.
    std::string number;
    std::string failure =
        Outcome([&] { number = std::to_string(static_cast<std::uint32_t>(parse())); });
    return number.empty() ? failure : number;
}

TEST(Enumerations, TextsOfEveryValue) {
    struct TextCase {
        std::string text;
        std::string expected;
    };
    // The texts are computed while the array is built, so one value that throws ends the test
    // before any comparison. Only the traffic type and the first sync state have cases without a
    // name, since they write "Unknown(<n>)"; 4294967295 shows that the number is written as
    // unsigned.
    const TextCase cases[] = {
        {Text(TrafficType::CLEAN_TRAFFIC), "CLEAN_TRAFFIC"},
        {Text(TrafficType::DIRTY_TRAFFIC), "DIRTY_TRAFFIC"},
        {Text(TrafficType::UNINITED_TRAFFIC), "UNINITED_TRAFFIC"},
        {Text(static_cast<TrafficType>(3)), "Unknown(3)"},
        {Text(FirstSyncState::IN_PROGRESS), "IN_PROGRESS"},
        {Text(FirstSyncState::SUCCEED), "SUCCEED"},
        {Text(FirstSyncState::FAILED), "FAILED"},
        {Text(static_cast<FirstSyncState>(4294967295u)), "Unknown(4294967295)"},
        {Text(RestorePointType::CRASH_CONSISTENT), "CRASH_CONSISTENT"},
        {Text(RestorePointType::APP_CONSISTENT), "APP_CONSISTENT"},
        {Text(RestorePointType::TECHNICAL), "TECHNICAL"},
        {Text(PartitionStyle::RAW), "RAW"},
        {Text(PartitionStyle::MBR), "MBR"},
        {Text(PartitionStyle::GPT), "GPT"},
        {Text(GuestOsType::Windows), "Windows"},
        {Text(GuestOsType::Linux), "Linux"},
        {Text(GuestFilterStatus::NOT_INSTALLED), "NOT_INSTALLED"},
        {Text(GuestFilterStatus::INSTALLED), "INSTALLED"},
        {Text(GuestFilterStatus::ACTIVE), "ACTIVE"},
        {Text(VyrNode::DAEMON), "DAEMON"},
        {Text(VyrNode::PROXY), "PROXY"},
        {Text(VyrComponent::SOURCE_REPLICATOR), "SOURCE_REPLICATOR"},
        {Text(VyrComponent::TARGET_REPLICATOR), "TARGET_REPLICATOR"},
        {Text(VyrComponent::MANAGEMENT_SERVER), "MANAGEMENT_SERVER"},
        {Text(VyrComponent::SOURCE_FILE_TRANSMITTER), "SOURCE_FILE_TRANSMITTER"},
        {Text(VyrComponent::TARGET_FILE_TRANSMITTER), "TARGET_FILE_TRANSMITTER"},
        {Text(RequireConfigReason::NO_CONFIG), "NO_CONFIG"},
        {Text(RequireConfigReason::CONNECTION_LOST), "CONNECTION_LOST"},
        {Text(RequireConfigReason::CONNECTION_ESTABLISHED), "CONNECTION_ESTABLISHED"},
        {Text(RequireConfigReason::CONNECTION_ID_MISMATCH), "CONNECTION_ID_MISMATCH"},
        {Text(RequireConfigReason::REMOTE_NODE_DISABLED), "REMOTE_NODE_DISABLED"},
        {Text(RequireConfigReason::ENCRYPTION_FAILED), "ENCRYPTION_FAILED"},
        {Text(Config::ProcessPriorityLevel::BACKGROUND), "BACKGROUND"},
        {Text(Config::ProcessPriorityLevel::LOW), "LOW"},
        {Text(Config::ProcessPriorityLevel::NORMAL), "NORMAL"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(Enumerations, TableValuesPastTheirTableFailToWrite) {
    // Each value below, up to the last line, is the first one past its names: three names cover 0
    // to 2, so 3 must fail.
    const std::string expected = "out_of_range: invalid array<T, N> subscript";
    EXPECT_EQ(Outcome([] { Text(static_cast<RestorePointType>(3)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<PartitionStyle>(3)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<GuestOsType>(2)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<GuestFilterStatus>(3)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<VyrNode>(2)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<VyrComponent>(5)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<RequireConfigReason>(6)); }), expected);
    EXPECT_EQ(Outcome([] { Text(static_cast<Config::ProcessPriorityLevel>(3)); }), expected);
    // The last valid node, one below the failing value above. It fixes the limit from the inside
    // and shows that the helper does not report a failure for every call.
    EXPECT_EQ(Outcome([] { Text(static_cast<VyrNode>(1)); }), "no exception");
}

TEST(Enumerations, ParsersReadOneExactWord) {
    // The message of boost::bad_lexical_cast, expected when a known name is followed by anything
    // that starts with white space.
    const std::string badCast =
        "bad_cast: bad lexical cast: source type value could not be interpreted as target";
    // The cases separate the two failures. A known name with a space or a tab after it is a bad
    // cast, even if another name follows. "DAILY X" is reported as unknown "DAILY", without its
    // tail. A leading space gives an empty word, and "APP_CONSISTENTX" is one unknown word,
    // because a name must match in full.
    const Case restorePoint[] = {
        {"CRASH_CONSISTENT", "0"},
        {"APP_CONSISTENT", "1"},
        {"TECHNICAL", "2"},
        {"app_consistent", "runtime_error: Unknown RestorePointType: app_consistent"},
        {"DAILY", "runtime_error: Unknown RestorePointType: DAILY"},
        {"", "runtime_error: Unknown RestorePointType: "},
        {" APP_CONSISTENT", "runtime_error: Unknown RestorePointType: "},
        {"APP_CONSISTENT ", badCast},
        {"APP_CONSISTENT\tTECHNICAL", badCast},
        {"DAILY X", "runtime_error: Unknown RestorePointType: DAILY"},
        {"APP_CONSISTENTX", "runtime_error: Unknown RestorePointType: APP_CONSISTENTX"},
    };
    for (const Case& c : restorePoint) {
        // The quotes around the text make leading and trailing spaces visible in a failure
        // message.
        EXPECT_EQ(ParseOutcome([&] { return vyr::ParseRestorePointType(c.text); }), c.outcome)
            << '"' << c.text << '"';
    }
    const Case partitionStyle[] = {
        {"RAW", "0"},      {"MBR", "1"},
        {"GPT", "2"},      {"gpt", "runtime_error: Unknown PartitionStyle: gpt"},
        {"GPT ", badCast},
    };
    for (const Case& c : partitionStyle) {
        EXPECT_EQ(ParseOutcome([&] { return ParsePartitionStyle(c.text); }), c.outcome)
            << '"' << c.text << '"';
    }
}

// This parser compares the whole text and does not stop at white space: "LOW " is an unknown name,
// reported with its space, where the parsers above would give a bad cast.
TEST(Enumerations, ProcessPriorityNames) {
    const Case cases[] = {
        {"BACKGROUND", "0"},
        {"LOW", "1"},
        {"NORMAL", "2"},
        {"low", "runtime_error: Unknown Config::ProcessPriorityLevel: low"},
        {"", "runtime_error: Unknown Config::ProcessPriorityLevel: "},
        {"LOW ", "runtime_error: Unknown Config::ProcessPriorityLevel: LOW "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseOutcome([&] { return ParseProcessPriorityName(c.text); }), c.outcome)
            << '"' << c.text << '"';
    }
}

// Checks a few positions and the upper limit: 46 is the last index with a name and 47 throws. A
// field inserted or removed before one of these positions shifts the names and fails the test.
TEST(Enumerations, ConfigFieldNamesByIndex) {
    EXPECT_STREQ(GetConfigFieldName(0), "AgentMaxLogCount");
    EXPECT_STREQ(GetConfigFieldName(23), "SkipModuleCompatibilityCheck");
    EXPECT_STREQ(GetConfigFieldName(43), "ProcessPriority");
    EXPECT_STREQ(GetConfigFieldName(46), "FilterConnectionTimeoutMs");
    EXPECT_EQ(Outcome([] { GetConfigFieldName(47); }),
              "out_of_range: invalid array<T, N> subscript");
}

}  // namespace
