/*
 * Feeds JSON text to the replication and synthetic-disk readers and compares one string per case,
 * so accepted and refused input go through the same loop. Small builders splice partitions,
 * layouts and disks together; the describers flatten a record that was read, and a failure arrives
 * as its message chain instead. Library messages, the order in which members are read and the
 * sorted keys of dumped objects all take part in the comparison, so rewording an error or moving a
 * read changes expected texts here.
 */
#include "contracts/replication-config-json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "contracts/json-test-support.h"

namespace replication_config_json_test {
namespace {

using namespace VyrGuestContracts;
using nlohmann::json;
using vyr::contracts::test::ReadAndDescribe;

// The JSON library opens its messages with the exception class and number: 302 is a value of the
// wrong type, 403 a missing key. Cases append only the rest of the message.
const std::string k302 = "[json.exception.type_error.302] ";
const std::string k403 = "[json.exception.out_of_range.403] ";
// Opens each layout failure; the compact layout and then " | " with the cause follow it.
const std::string kLayout = "Failed to parse synthetic drive layout from JSON: ";

// One row of a table. The input doubles as the message printed when the comparison fails, which is
// how a broken row is found.
struct Case {
    std::string input;
    // Compared in full, so for a refusal it has to contain the outer message and its nested cause.
    std::string expected;
};

// An absent volume gets its own word, which keeps it apart from a volume whose members are empty;
// that one would print as "(,,0)".
std::string Volume(const std::optional<SyntheticPartitionVolume>& volume) {
    return volume ? "(" + volume->device + "," + volume->id + "," +
                        std::to_string(volume->capacity) + ")"
                  : "(none)";
}

// Flattens whichever alternative the reader chose, so the leading GPT or MBR shows the variant's
// choice and style= shows the member stored inside the record.
std::string DescribeLayout(const SyntheticDriveLayout& layout) {
    std::ostringstream text;
    // get_if gives null for the other alternative instead of throwing, which makes it usable as
    // the branch condition.
    if (const auto* gpt = std::get_if<SyntheticGptDriveLayout>(&layout)) {
        text << "GPT style=" << gpt->partitionStyle << " disk=" << gpt->diskId.ToString();
        for (const SyntheticGptPartition& p : gpt->partitions) {
            // Partitions print in list order, so a reordering by the reader would show. GUIDs go
            // through ToString, which gives lower case without braces whatever form the input had.
            text << " [" << p.offset << "+" << p.length << " id=" << p.id.ToString()
                 << " type=" << p.type.ToString() << " attr=" << p.attributes << " name=" << p.name
                 << " vol=" << Volume(p.volume) << "]";
        }
    } else {
        // Throws std::bad_variant_access if the variant ever holds something other than these two
        // layouts, so a new alternative cannot pass as MBR.
        const auto& mbr = std::get<SyntheticMbrDriveLayout>(layout);
        text << "MBR style=" << mbr.partitionStyle << " signature=" << mbr.signature;
        for (const SyntheticMbrPartition& p : mbr.partitions) {
            // The stream prints bool as 1 or 0, hence boot=1 in the expected text.
            text << " [" << p.offset << "+" << p.length << " type=" << p.type
                 << " boot=" << p.bootable << " vol=" << Volume(p.volume) << "]";
        }
    }
    return text.str();
}

// A disk of 1 MiB in 512-byte sectors around the given layout.
std::string Disk(const std::string& layout,
                 const std::string& geometry = R"("capacity": 1048576,)"
                                               R"( "logicalSectorSize": 512)") {
    // The geometry is raw member text placed between two commas, so it must bring none at its
    // ends. Leaving the layout unquoted lets a case pass any JSON value. The default makes 1048576
    // / 512 = 2048 sectors.
    return R"({"diskId": "d-1", )" + geometry + R"(, "driveLayout": )" + layout + "}";
}

// Holds its own JSON quotes, so it can be spliced in as a complete value. The upper case is
// useful: an error report repeats it as written, while a record that was read prints it in lower
// case.
const std::string kGuidText = R"("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")";

// Takes the full 64-bit range so that a case can ask for an end that does not fit in 64 bits. No
// "volume" is written, which leaves the optional member unset.
std::string GptPartition(std::uint64_t offset, std::uint64_t length) {
    return R"({"offset": )" + std::to_string(offset) + R"(, "length": )" + std::to_string(length) +
           R"(, "id": )" + kGuidText + R"(, "type": )" + kGuidText +
           R"(, "attributes": 0, "name": "p"})";
}

// The MBR counterpart: the type is a number instead of a GUID, and "bootable" is present because
// the reader requires it.
std::string MbrPartition(std::uint64_t offset, std::uint64_t length) {
    return R"({"offset": )" + std::to_string(offset) + R"(, "length": )" + std::to_string(length) +
           R"(, "type": 7, "bootable": false})";
}

// Covers the choice of layout, the optional members and the wrapping of failures. A fault deep
// inside, such as a volume without "device", is still wrapped only once, with the text of the
// whole layout.
TEST(ReplicationConfigJson, DriveLayouts) {
    // The length 2048.7 is read as 2048, a GUID may stand in braces, and attributes of
    // 9223372036854775808 (2 to the 63rd) need an unsigned type. "partitions" may be missing or
    // null. Style text must match exactly: "gpt" and "GPT " are unknown, whereas "RAW" is a known
    // style that is refused, hence the two different messages. Reported layouts have their keys
    // sorted, so "diskId" comes before "partitionStyle" even where the input has them the other
    // way round.
    const Case cases[] = {
        {R"({"partitionStyle": "GPT", "diskId": )" + kGuidText + "}",
         "GPT style=GPT disk=6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {R"({"partitionStyle": "GPT", "diskId": )" + kGuidText +
             R"(, "partitions": [{"offset": 1024,)"
             R"( "length": 2048.7, "id": "{0FC63DAF-8483-4772-8E79-3D69D8477DE4}", "type": )" +
             kGuidText +
             R"(, "attributes": 9223372036854775808, "name": "data", "volume": {"device": "\\\\?\\V",)"
             R"( "id": "v", "capacity": 2048}}]})",
         "GPT style=GPT disk=6ba7b810-9dad-11d1-80b4-00c04fd430c8 [1024+2048 "
         "id=0fc63daf-8483-4772-8e79-"
         "3d69d8477de4 type=6ba7b810-9dad-11d1-80b4-00c04fd430c8 attr=9223372036854775808 "
         "name=data "
         "vol=(\\\\?\\V,v,2048)]"},
        {R"({"partitionStyle": "MBR", "signature": 305419896, "partitions": [{"offset": 512, "length": 512,)"
         R"( "type": 7, "bootable": true, "volume": null}]})",
         "MBR style=MBR signature=305419896 [512+512 type=7 boot=1 vol=(none)]"},
        {R"({"partitionStyle": "MBR", "signature": 1, "partitions": null})",
         "MBR style=MBR signature=1"},
        {R"({"partitionStyle": "RAW"})",
         kLayout + R"({"partitionStyle":"RAW"} | Invalid partition style: RAW)"},
        {R"({"partitionStyle": "gpt", "diskId": )" + kGuidText + "}",
         kLayout + R"({"diskId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","partitionStyle":"gpt"})"
                   " | Unknown partition style: gpt"},
        {R"({"partitionStyle": "GPT "})",
         kLayout + R"({"partitionStyle":"GPT "} | Unknown partition style: GPT )"},
        {R"({"partitionStyle": 2})",
         kLayout + R"({"partitionStyle":2} | )" + k302 + "type must be string, but is number"},
        {R"({"signature": 1})",
         kLayout + R"({"signature":1} | )" + k403 + "key 'partitionStyle' not found"},
        {R"("GPT")", kLayout +
                         R"("GPT" | [json.exception.type_error.305] cannot use operator[] with a)"
                         " string argument with string"},
        {"null", kLayout +
                     "null | [json.exception.type_error.305] cannot use operator[] with a string "
                     "argument with null"},
        {R"({"partitionStyle": "MBR", "signature": 1, "partitions": [{"offset": 0, "length": 1, "type": 7}]})",
         kLayout +
             R"({"partitionStyle":"MBR","partitions":[{"length":1,"offset":0,"type":7}],"signature":1})"
             " | " +
             k403 + "key 'bootable' not found"},
        {R"({"partitionStyle": "MBR", "signature": 1, "partitions": [{"offset": 0, "length": 1, "type": 7,)"
         R"( "bootable": true, "volume": {}}]})",
         kLayout +
             R"({"partitionStyle":"MBR","partitions":[{"bootable":true,"length":1,"offset":0,"type":7,)"
             R"("volume":{}}],"signature":1} | )" +
             k403 + "key 'device' not found"},
        {R"({"partitionStyle": "GPT", "diskId": "nope"})",
         kLayout +
             R"({"diskId":"nope","partitionStyle":"GPT"} | Unable to parse GUID: invalid string format 'nope')"},
        {R"({"partitionStyle": "GPT", "diskId": 5})",
         kLayout +
             R"({"diskId":5,"partitionStyle":"GPT"} | [json.exception.type_error.303] incompatible)"
             " ReferenceType for get_ref, actual type is number"},
        {R"({"partitionStyle": "GPT", "diskId": )" + kGuidText + R"(, "partitions": [5]})",
         kLayout +
             R"({"diskId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","partitionStyle":"GPT","partitions":[5]})"
             " | [json.exception.type_error.304] cannot use at() with number"},
    };
    // The describer runs only when the read succeeded; otherwise the actual string is the failure
    // text.
    for (const Case& c : cases) {
        EXPECT_EQ(ReadAndDescribe<SyntheticDriveLayout>(c.input, DescribeLayout), c.expected)
            << c.input;
    }
}

// These records add no message of their own, so a failure shows the bare cause without a prefix
// such as kLayout.
TEST(ReplicationConfigJson, Configs) {
    // A null "outgoingTls" leaves the record unset, but the number 5 yields a record with both
    // members unset, because neither of them is required. Missing "targetAddresses" become an
    // empty list. The policy prints as its numeric value, 0 for DISABLE and 1 for USE_ON_MAPPING.
    const Case cases[] = {
        {R"({"connection": {"targetPort": 3260, "connectionId": "c"}, "digestPolicy": "USE_ON_MAPPING"})",
         "[] 3260 c tls=unset policy=1"},
        {R"({"connection": {"targetAddresses": ["a", "b"], "targetPort": 1, "connectionId": "c",)"
         R"( "outgoingTls": {"thisNodeCertificateWithKey": "k"}}, "digestPolicy": "DISABLE"})",
         R"(["a","b"] 1 c tls=(k,unset) policy=0)"},
        {R"({"connection": {"targetPort": 1, "connectionId": "c", "outgoingTls": null}, "digestPolicy": "DISABLE"})",
         "[] 1 c tls=unset policy=0"},
        {R"({"connection": {"targetPort": 1, "connectionId": "c", "outgoingTls": 5}, "digestPolicy": "DISABLE"})",
         "[] 1 c tls=(unset,unset) policy=0"},
        {R"({"connection": {"connectionId": "c"}, "digestPolicy": "DISABLE"})",
         k403 + "key 'targetPort' not found"},
        {R"({"connection": {"targetPort": 1, "connectionId": "c"}, "digestPolicy": "use_on_mapping"})",
         "Unknown ReplicationConfig::DigestPolicy: use_on_mapping"},
        {R"({"digestPolicy": "DISABLE"})", k403 + "key 'connection' not found"},
        {R"({"connection": {"targetPort": 1, "connectionId": "c"}})",
         k403 + "key 'digestPolicy' not found"},
        // The connection is read before the digest policy.
        {R"({"connection": {}, "digestPolicy": "x"})", k403 + "key 'targetPort' not found"},
    };
    // Used for the two members inside the parentheses; a missing TLS record prints a plain
    // tls=unset instead, so the two situations stay distinct.
    const auto optionalText = [](const std::optional<std::string>& text) {
        return text.value_or("unset");
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadAndDescribe<ReplicationConfig>(
                      c.input,
                      [&](const ReplicationConfig& r) {
                          const auto& tls = r.connection.outgoingTls;
                          // Dumping the addresses as JSON keeps the element borders visible: two
                          // entries "a" and "b" cannot be confused with a single "a,b".
                          return json(r.connection.targetAddresses).dump() + " " +
                                 std::to_string(r.connection.targetPort) + " " +
                                 r.connection.connectionId + " tls=" +
                                 (tls ? "(" + optionalText(tls->thisNodeCertificateWithKey) + "," +
                                            optionalText(tls->nextNodeCertificate) + ")"
                                      : std::string("unset")) +
                                 " policy=" + std::to_string(static_cast<int>(r.digestPolicy));
                      }),
                  c.expected)
            << c.input;
    }
}

// A refused layout is reported with its text; one nested too deep to be written safely is reported
// with a placeholder instead of exhausting the stack.
TEST(ReplicationConfigJson, DeeplyNestedLayoutIsReportedWithoutItsText) {
    // Builds text that is already compact and has its keys in sorted order, so the same string
    // serves as input and as the expected report. For 2 it gives
    // {"partitionStyle":"RAW","x":[[]]}. It needs at least one array, since with none "x" would
    // have no value.
    const auto layout = [](std::size_t arrays) {
        return R"({"partitionStyle":"RAW","x":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    // The style is RAW, so reading is refused before the "ok" can be returned; seeing it in a
    // result would mean the layout was accepted.
    const auto read = [](const std::string& input) {
        return ReadAndDescribe<SyntheticDriveLayout>(
            input, [](const SyntheticDriveLayout&) { return std::string("ok"); });
    };
    // The object itself is one level: 255 arrays inside it is the deepest layout still written.
    EXPECT_EQ(read(layout(255)), kLayout + layout(255) + " | Invalid partition style: RAW");
    // With the enclosing object this makes 257 levels, the first depth past the limit of 256. The
    // cause still follows the placeholder.
    EXPECT_EQ(
        read(layout(256)),
        kLayout + "<JSON value nested deeper than 256 levels> | Invalid partition style: RAW");
    // Far deeper than a call stack could be relied on to follow, so this also holds the depth scan
    // itself to working without recursion.
    EXPECT_EQ(
        read(layout(200000)),
        kLayout + "<JSON value nested deeper than 256 levels> | Invalid partition style: RAW");
}

// The geometry a synthetic disk is refused for, and what is still accepted. Reading takes any
// geometry; the check is separate.
TEST(ReplicationConfigJson, DiskGeometry) {
    // Left open inside the partition array: a case appends its partitions, separated by commas,
    // and then "]}".
    const std::string gpt =
        R"({"partitionStyle": "GPT", "diskId": )" + kGuidText + R"(, "partitions": [)";
    const std::string mbr = R"({"partitionStyle": "MBR", "signature": 1, "partitions": [)";
    // Carries the disk id that Disk writes. Failures while reading, in the last three rows, do not
    // have this prefix because the geometry check is never reached.
    const std::string prefix = "Invalid synthetic disk 'd-1': ";
    // 17408 + 1031168 is exactly the capacity 1048576 and passes, while 1048064 + 1024 = 1049088
    // does not. An empty partition must still start within the disk, so offset 1048577 with length
    // 0 is refused. 512 + 18446744073709551615 would wrap to 511 and look small, hence its own
    // message. With 4096+8192 and 0+4097 the shared byte is number 4096, and the pair is named in
    // request order, not by offset. An empty partition at 1024 neither overlaps anything nor hides
    // the overlap of its neighbours.
    const Case cases[] = {
        {Disk(gpt + GptPartition(17408, 1031168) + "]}"), "ok"},
        {Disk(gpt + GptPartition(0, 524288) + "," + GptPartition(524288, 524288) + "]}"), "ok"},
        {Disk(gpt + "]}", R"("capacity": 0, "logicalSectorSize": 4096)"), "ok"},
        {Disk(gpt + "]}", R"("capacity": 1048576, "logicalSectorSize": 0)"),
         prefix + "the logical sector size 0 is not a power of two"},
        {Disk(gpt + "]}", R"("capacity": 1048576, "logicalSectorSize": 520)"),
         prefix + "the logical sector size 520 is not a power of two"},
        {Disk(gpt + "]}", R"("capacity": 1048577, "logicalSectorSize": 512)"),
         prefix + "the capacity 1048577 is not a multiple of the logical sector size 512"},
        {Disk(gpt + GptPartition(1048064, 1024) + "]}"),
         prefix + "partition 1 (offset 1048064, length 1024) ends beyond the capacity 1048576"},
        {Disk(gpt + GptPartition(1048577, 0) + "]}"),
         prefix + "partition 1 (offset 1048577, length 0) ends beyond the capacity 1048576"},
        {Disk(gpt + GptPartition(512, 18446744073709551615ull) + "]}"),
         prefix +
             "partition 1 (offset 512, length 18446744073709551615) ends beyond the 64-bit range"},
        {Disk(gpt + GptPartition(4096, 8192) + "," + GptPartition(0, 4097) + "]}"),
         prefix + "partition 1 (offset 4096, length 8192) and partition 2 (offset 0, length 4097) "
                  "overlap"},
        {Disk(mbr + MbrPartition(512, 1024) + "," + MbrPartition(2048, 512) + "," +
              MbrPartition(1024, 1024) + "]}"),
         prefix + "partition 1 (offset 512, length 1024) and partition 3 (offset 1024, length "
                  "1024) overlap"},
        {Disk(gpt + GptPartition(0, 4096) + "," + GptPartition(1024, 0) + "," +
              GptPartition(2048, 1024) + "]}"),
         prefix + "partition 1 (offset 0, length 4096) and partition 3 (offset 2048, length "
                  "1024) overlap"},
        {Disk(gpt + GptPartition(0, 4096) + "," + GptPartition(1024, 0) + "," +
              GptPartition(4096, 1024) + "]}"),
         "ok"},
        {Disk(mbr + MbrPartition(512, 512) + "," + MbrPartition(512, 512) + "]}"),
         prefix + "partition 1 (offset 512, length 512) and partition 2 (offset 512, length 512) "
                  "overlap"},
        {Disk(R"({"partitionStyle": "RAW"})"),
         kLayout + R"({"partitionStyle":"RAW"} | Invalid partition style: RAW)"},
        {R"({"diskId": "d-1", "capacity": 1048576, "driveLayout": {}})",
         k403 + "key 'logicalSectorSize' not found"},
        {R"({"diskId": "d-1", "capacity": true, "logicalSectorSize": 512, "driveLayout": {}})",
         k302 + "type must be number, but is boolean"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadAndDescribe<SyntheticDisk>(c.input,
                                                 [](const SyntheticDisk& disk) {
                                                     // Checking inside the describer puts its exception
                                                     // on the same path as a read failure, so both kinds
                                                     // fit in one table.
                                                     CheckSyntheticDiskGeometry(disk);
                                                     return std::string("ok");
                                                 }),
                  c.expected)
            << c.input;
    }
    // Reads outside ReadAndDescribe, so a throw would fail the test rather than become text. Both
    // partitions cover bytes 0 to 4095, which the geometry check would refuse, yet both must come
    // through the reader.
    const SyntheticDisk overlapping = nlohmann::json::parse(
        Disk(gpt + GptPartition(0, 4096) + "," + GptPartition(0, 4096) + "]}")).get<SyntheticDisk>();
    EXPECT_EQ(std::get<SyntheticGptDriveLayout>(overlapping.driveLayout).partitions.size(), 2u);
}

// The names written to a stream must be the ones the parser takes back.
TEST(ReplicationConfigJson, DigestPolicyTexts) {
    std::ostringstream text;
    text << ReplicationConfig::DigestPolicy::DISABLE << ' '
         << ReplicationConfig::DigestPolicy::USE_ON_MAPPING;
    EXPECT_EQ(text.str(), "DISABLE USE_ON_MAPPING");
    EXPECT_EQ(ParseDigestPolicy("USE_ON_MAPPING"), ReplicationConfig::DigestPolicy::USE_ON_MAPPING);
    // The policies are 0 and 1, so 2 is the first value without a name; it has to throw rather
    // than print something a reader could not parse.
    EXPECT_THROW(text << static_cast<ReplicationConfig::DigestPolicy>(2), std::out_of_range);
}

}  // namespace
}  // namespace replication_config_json_test
