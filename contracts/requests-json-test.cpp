/*
 * Reads request documents from tables of input and expected text. ReadAndDescribe converts the
 * input to a record and renders it with the given describer, or returns the exception's message,
 * so accepted and refused documents share one table. Check runs a table against one record type,
 * and CHECK_TABLE passes it a whole array. The rows pin down how absent, null and wrongly typed
 * members differ.
 */
#include "contracts/requests-json.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "contracts/config-json.h"
#include "contracts/json-test-support.h"

namespace requests_json_test {
namespace {

using namespace VyrGuestContracts;
using nlohmann::json;
using vyr::contracts::test::ReadAndDescribe;

// Prefixes of the JSON library's messages: 302 is a value of the wrong type, 303 a get_ref to the
// wrong type, 304 an at() on something that is not an object, 403 a missing key. Whole messages
// are compared, so a library that words them differently fails these tables.
const std::string k302 = "[json.exception.type_error.302] ";
const std::string k303 = "[json.exception.type_error.303] ";
const std::string k304 = "[json.exception.type_error.304] ";
const std::string k403 = "[json.exception.out_of_range.403] ";

// A short text of what a request record holds, so that a table can state it.
std::string Timeout(const std::optional<std::uint32_t>& timeout) {
    return timeout ? "timeout=" + std::to_string(*timeout) : "timeout=unset";
}

// Dumped as JSON, so that quoting keeps a text with a comma apart from two texts, and an empty
// list shows as [].
std::string List(const std::vector<std::string>& list) {
    return json(list).dump();
}

// Lets one describer serve the records that hold a timeout and a text list. The member pointer is
// captured by value because the returned function outlives this call.
template <class Record>
std::function<std::string(const Record&)> TimeoutAndList(std::vector<std::string> Record::*list) {
    return [list](const Record& r) { return Timeout(r.timeout) + " " + List(r.*list); };
}

struct Case {
    std::string input;
    std::string expected;
};

// Record must be named at the call: a lambda converts to std::function, but Record cannot be
// deduced from it. The input is added to a failure, since the rows carry no names.
template <class Record>
void Check(const Case* begin, const Case* end,
           const std::function<std::string(const Record&)>& describe) {
    for (const Case* c = begin; c != end; ++c) {
        EXPECT_EQ(ReadAndDescribe<Record>(c->input, describe), c->expected) << c->input;
    }
}

// The table must be an array, as Check takes pointers. A describer passed here may not hold a
// comma outside parentheses, or the preprocessor would take what follows for another argument.
#define CHECK_TABLE(Record, table, describe) \
    Check<Record>(std::begin(table), std::end(table), describe)

// With only an optional member to read, even an array or null is accepted as a request with
// nothing set. Numbers are converted as by a cast: true becomes 1, 1.9 is cut to 1 and -1 wraps to
// 4294967295, which is 2^32 - 1. Text is refused even when it holds digits.
TEST(RequestsJson, TimeoutOnlyRecordsAcceptAnyArgs) {
    const Case cases[] = {
        {"{}", "timeout=unset"},
        {"[]", "timeout=unset"},
        {"null", "timeout=unset"},
        {R"({"timeout": null})", "timeout=unset"},
        {R"({"timeout": true})", "timeout=1"},
        {R"({"timeout": 1.9})", "timeout=1"},
        {R"({"timeout": -1})", "timeout=4294967295"},
        {R"({"timeout": "5"})", k302 + "type must be number, but is string"},
        {R"({"timeout": [5]})", k302 + "type must be number, but is array"},
    };
    const auto describe = [](const auto& r) { return Timeout(r.timeout); };
    CHECK_TABLE(GetConfigRequest, cases, describe);
    CHECK_TABLE(GetTimeRequest, cases, describe);
    CHECK_TABLE(GetActiveIoFiltersRequest, cases, describe);
}

// Five records share these rows, differing only in the key of their list. Null or absent means an
// empty list, but a lone text is not taken as a list of one, and elements must be text. The last
// row has two bad members and reports the timeout, which shows that it is read before the list.
TEST(RequestsJson, TextLists) {
    const Case cases[] = {
        {"{}", R"(timeout=unset [])"},
        {"[1]", R"(timeout=unset [])"},
        {R"({"timeout": 3, "LIST": ["C:", "\\\\?\\Volume{x}"]})",
         R"(timeout=3 ["C:","\\\\?\\Volume{x}"])"},
        {R"({"LIST": null})", R"(timeout=unset [])"},
        {R"({"LIST": []})", R"(timeout=unset [])"},
        {R"({"LIST": "C:"})", k302 + "type must be array, but is string"},
        {R"({"LIST": {"a": "C:"}})", k302 + "type must be array, but is object"},
        {R"({"LIST": [1]})", k302 + "type must be string, but is number"},
        {R"({"LIST": ["a", null]})", k302 + "type must be string, but is null"},
        {R"({"timeout": "x", "LIST": [1]})", k302 + "type must be number, but is string"},
    };
    // Puts the record's key in place of LIST, which no row holds more than once. The position is
    // tested because rows such as {} hold none.
    const auto forKey = [&](const char* key) {
        std::vector<Case> table;
        for (const Case& c : cases) {
            std::string input = c.input;
            if (const auto at = input.find("LIST"); at != std::string::npos) {
                input.replace(at, 4, key);
            }
            table.push_back({input, c.expected});
        }
        return table;
    };
    const auto devIds = forKey("devIds");
    Check<ActivateIoFiltersRequest>(devIds.data(), devIds.data() + devIds.size(),
                                    TimeoutAndList(&ActivateIoFiltersRequest::devIds));
    Check<DeactivateIoFiltersRequest>(devIds.data(), devIds.data() + devIds.size(),
                                      TimeoutAndList(&DeactivateIoFiltersRequest::devIds));
    const auto replicationIds = forKey("replicationIds");
    Check<GetReplicationStateRequest>(replicationIds.data(),
                                      replicationIds.data() + replicationIds.size(),
                                      TimeoutAndList(&GetReplicationStateRequest::replicationIds));
    Check<ResetReplicationRequest>(replicationIds.data(),
                                   replicationIds.data() + replicationIds.size(),
                                   TimeoutAndList(&ResetReplicationRequest::replicationIds));
    const auto templates = forKey("templates");
    Check<GetMetricsRequest>(templates.data(), templates.data() + templates.size(),
                             TimeoutAndList(&GetMetricsRequest::templates));
}

// The config key is required, but its type is not checked: null and 5 read as a configuration with
// nothing set. Members inside it are strict, so 1 does not pass for a boolean.
TEST(RequestsJson, SetConfig) {
    const Case cases[] = {
        {R"({"config": {"LoggingLevel": 4}})", R"(timeout=unset {"LoggingLevel":4})"},
        {R"({"config": null})", "timeout=unset {}"},
        {R"({"config": 5})", "timeout=unset {}"},
        {R"({"timeout": 2, "config": {}})", "timeout=2 {}"},
        {"{}", k403 + "key 'config' not found"},
        {"[]", k304 + "cannot use at() with array"},
        {R"({"config": {"FipsMode": 1}})", k302 + "type must be boolean, but is number"},
        {R"({"config": {"ProcessPriority": "LOW"}})", k302 + "type must be number, but is string"},
    };
    // Shows the config by writing it back, which relies on its writer leaving out unset members.
    CHECK_TABLE(SetConfigRequest, cases, [](const SetConfigRequest& r) {
        return Timeout(r.timeout) + " " + json(r.config).dump();
    });
}

// Both pointId and pointType are required, though an empty pointId passes. The type's text is
// taken by reference, so a null or number there gives 303, where a bad pointId gives 302. Names
// match exactly: lower case fails, and so does a space at either end, with a different message for
// each end.
TEST(RequestsJson, CreateLongTermRestorePoint) {
    const Case cases[] = {
        {R"({"pointId": "p", "pointType": "APP_CONSISTENT"})", "timeout=unset p 1"},
        {R"({"pointId": "", "pointType": "TECHNICAL", "timeout": 9})", "timeout=9  2"},
        {R"({"pointType": "TECHNICAL"})", k403 + "key 'pointId' not found"},
        {R"({"pointId": "p"})", k403 + "key 'pointType' not found"},
        {R"({"pointId": "p", "pointType": null})",
         k303 + "incompatible ReferenceType for get_ref, actual type is null"},
        {R"({"pointId": "p", "pointType": 1})",
         k303 + "incompatible ReferenceType for get_ref, actual type is number"},
        {R"({"pointId": "p", "pointType": "app_consistent"})",
         "Unknown RestorePointType: app_consistent"},
        {R"({"pointId": "p", "pointType": ""})", "Unknown RestorePointType: "},
        {R"({"pointId": "p", "pointType": " TECHNICAL"})", "Unknown RestorePointType: "},
        {R"({"pointId": "p", "pointType": "TECHNICAL "})",
         "bad lexical cast: source type value could not be interpreted as target"},
        {R"({"pointId": 7, "pointType": "TECHNICAL"})",
         k302 + "type must be string, but is number"},
        {"[]", k304 + "cannot use at() with array"},
        {"\"TECHNICAL\"", k304 + "cannot use at() with string"},
    };
    CHECK_TABLE(CreateLongTermRestorePointRequest, cases,
                [](const CreateLongTermRestorePointRequest& r) {
                    // The enumeration shows as its number, 1 for APP_CONSISTENT and 2 for
                    // TECHNICAL. An empty pointId leaves two spaces side by side, as in the second
                    // row.
                    return Timeout(r.timeout) + " " + r.pointId + " " +
                           std::to_string(static_cast<int>(r.pointType));
                });
}

TEST(RequestsJson, GetGuestInfoAndGetEvents) {
    const Case guestInfo[] = {
        {"{}", "timeout=unset etag=unset"},
        {R"({"etag": "abc"})", "timeout=unset etag=abc"},
        {R"({"etag": null})", "timeout=unset etag=unset"},
        {R"({"etag": 5})", k302 + "type must be string, but is number"},
    };
    CHECK_TABLE(GetGuestInfoRequest, guestInfo, [](const GetGuestInfoRequest& r) {
        return Timeout(r.timeout) + " etag=" + r.etag.value_or("unset");
    });
    // The after position is kept as text, so 17:4 passes through unparsed, while count must be a
    // number and "2" is refused.
    const Case events[] = {
        {"{}", "timeout=unset after=unset count=unset"},
        {R"({"after": "17:4", "count": 2, "timeout": 5})", "timeout=5 after=17:4 count=2"},
        {R"({"count": null})", "timeout=unset after=unset count=unset"},
        {R"({"after": 5})", k302 + "type must be string, but is number"},
        {R"({"count": "2"})", k302 + "type must be number, but is string"},
    };
    CHECK_TABLE(GetEventsRequest, events, [](const GetEventsRequest& r) {
        return Timeout(r.timeout) + " after=" + r.after.value_or("unset") +
               " count=" + (r.count ? std::to_string(*r.count) : "unset");
    });
}

// Replication requests: the entry lists and the common configuration; the records inside the
// entries have their own table in replication-config-json-test.cpp.
TEST(RequestsJson, ReplicationRequests) {
    // Complete for SetReplicationConfigRequest but without a syntheticDisk, so the same entry is
    // accepted in the first table and refused in the second.
    const std::string entry =
        R"({"replicationId": "r-1", "config": {"connection": {"targetPort": 1, "connectionId": "c"},)"
        R"( "digestPolicy": "DISABLE"}})";
    // The sign of rpo is judged on the JSON number before conversion, and the message repeats that
    // number. Judged afterwards, -0.5 would already be cut to 0, and -4294967296 would be 0 in 32
    // bits. A value of 1.5 is accepted as 1. Null replicators mean an empty list, but commonConfig
    // must be an object.
    const Case setConfig[] = {
        {R"({"replicators": [], "commonConfig": {"rpo": 15}})", "timeout=unset rpo=15 []"},
        {R"({"commonConfig": {"rpo": 15}, "replicators": null})", "timeout=unset rpo=15 []"},
        {R"({"replicators": [)" + entry + R"(], "commonConfig": {"rpo": 1.5}})",
         "timeout=unset rpo=1 [r-1:1:c]"},
        {R"({"replicators": []})", k403 + "key 'commonConfig' not found"},
        {R"({"replicators": [], "commonConfig": null})", k304 + "cannot use at() with null"},
        {R"({"replicators": [], "commonConfig": {}})", k403 + "key 'rpo' not found"},
        {R"({"replicators": [], "commonConfig": {"rpo": -30}})", "Invalid RPO: -30 seconds."},
        {R"({"replicators": [], "commonConfig": {"rpo": -4294967296}})",
         "Invalid RPO: -4294967296 seconds."},
        {R"({"replicators": [], "commonConfig": {"rpo": -0.5}})", "Invalid RPO: -0.5 seconds."},
        {R"({"replicators": [5], "commonConfig": {"rpo": 1}})",
         k304 + "cannot use at() with number"},
        {R"({"replicators": [{"config": {}}], "commonConfig": {"rpo": 1}})",
         k403 + "key 'replicationId' not found"},
        {R"({"replicators": [{"replicationId": "r"}], "commonConfig": {"rpo": 1}})",
         k403 + "key 'config' not found"},
        {R"({"replicators": {}, "commonConfig": {"rpo": 1}})",
         k302 + "type must be array, but is object"},
        {"[]", k304 + "cannot use at() with array"},
    };
    CHECK_TABLE(SetReplicationConfigRequest, setConfig, [](const SetReplicationConfigRequest& r) {
        std::string text = Timeout(r.timeout) + " rpo=" + std::to_string(r.commonConfig.rpo) + " [";
        for (const ReplicatorEntry& e : r.replicators) {
            text += e.replicationId + ":" + std::to_string(e.config.connection.targetPort) + ":" +
                    e.config.connection.connectionId;
        }
        return text + "]";
    });
    // The last row leaves out targetAddresses, outgoingTls and the layout's partitions, so these
    // may be absent. Its partitionStyle of MBR selects alternative 1 of the layout variant, the
    // final 1 in [r:d:1].
    const Case init[] = {
        {R"({"replicators": [], "commonConfig": {"rpo": 15}})", "rpo=15 []"},
        {R"({"replicators": [], "commonConfig": {"rpo": -1}})", "Invalid RPO: -1 seconds."},
        {R"({"replicators": [)" + entry + R"(], "commonConfig": {"rpo": 1}})",
         k403 + "key 'syntheticDisk' not found"},
        {R"({"commonConfig": {"rpo": 2}, "replicators": [{"replicationId": "r", "config": {"connection":)"
         R"( {"targetPort": 1, "connectionId": "c"}, "digestPolicy": "DISABLE"}, "syntheticDisk": {"diskId":)"
         R"( "d", "capacity": 4096, "logicalSectorSize": 512, "driveLayout": {"partitionStyle": "MBR",)"
         R"( "signature": 7}}}]})",
         "rpo=2 [r:d:1]"},
    };
    CHECK_TABLE(InitReplicationRequest, init, [](const InitReplicationRequest& r) {
        std::string text = "rpo=" + std::to_string(r.commonConfig.rpo) + " [";
        for (const InitReplicatorEntry& e : r.replicators) {
            text += e.replicationId + ":" + e.syntheticDisk.diskId + ":" +
                    std::to_string(e.syntheticDisk.driveLayout.index());
        }
        return text + "]";
    });
}

}  // namespace
}  // namespace requests_json_test
