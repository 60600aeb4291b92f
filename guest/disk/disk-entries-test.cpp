// The disk entry builder: descriptions of replica disks, written as JSON fixtures, against the entry
// lists they must give (names, byte ranges, and whether the entry is generated or read through a
// volume filter); the saved state that a volume entry resumes from; and the descriptions that must
// be refused.
#include "guest/disk/disk-entries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/utf16.h"
#include "guest/disk/replication-storage.h"
#include "guest/volume/synthetic-volume-replicator.h"
#include "guest/volume/volume-replicator-connector.h"
#include "metrics/fake-timer.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::guest {
namespace disk_spec_test {
namespace {

using nlohmann::json;

// The fixtures' form of a description: sizes in bytes, GUIDs as text, a partition's content under
// "volume" or "lvm" (absent: nothing replicated).
SyntheticPartitionContent ContentFrom(const json& slot) {
    // A "volume" key is looked for before "lvm", so a slot with both counts as a volume. Keys read
    // with at() are required and throw when absent; those read with value() fall back to an empty
    // string.
    if (slot.contains("volume")) {
        const json& v = slot["volume"];
        return SyntheticVolumeConfig{ToUtf16(v.value("device", "")), v.at("id"),
                                     v.at("capacity"), v.value("fs", ""), v.value("swap", "")};
    }
    if (slot.contains("lvm")) {
        std::vector<SyntheticLvmGroupConfig> groups;
        for (const json& g : slot["lvm"]) {
            SyntheticLvmGroupConfig group{g.at("vgId"), g.at("vgName"), g.at("pvId"),
                                          g.at("pvDevice"), g.at("pvSize"), {}};
            for (const json& lv : g.at("volumes")) {
                // The offset is counted from the start of the disk, not of the partition:
                // "lv-data" has 106954752, which is its partition's 105906176 plus 1048576 bytes
                // for the generated LVM area in front of it.
                group.volumes.push_back({lv.at("id"), lv.at("name"),
                                         ToUtf16(lv.value("device", "")), lv.at("offset"),
                                         lv.at("size"), lv.value("fs", ""), lv.value("swap", "")});
            }
            groups.push_back(std::move(group));
        }
        return groups;
    }
    // Such a partition stays in the partition table but gets no entry of its own.
    return std::monostate{};
}

// Keeps partitions in the order they are written. Malformed JSON and missing required keys throw
// nlohmann exceptions, which no test here catches, so a broken fixture fails its test instead of
// passing for a refused description.
SyntheticDiskConfig DiskFrom(const std::string& text) {
    const json fixture = json::parse(text);
    SyntheticDiskConfig disk;
    disk.diskId = fixture.at("diskId");
    if (fixture.contains("gpt")) {
        const json& d = fixture["gpt"];
        SyntheticGptDiskConfig gpt;
        gpt.sectorSize = d.at("sectorSize");
        gpt.blockShift = d.at("blockShift");
        gpt.capacity = d.at("capacity");
        gpt.diskGuid = Guid::Parse(d.at("guid").get<std::string>());
        for (const json& p : d.at("partitions")) {
            // The default for "attributes" is spelled as a 64-bit zero because value() returns the
            // type of its default; a plain 0 would read the key as an int.
            gpt.partitions.push_back({Guid::Parse(p.at("unique").get<std::string>()),
                                      Guid::Parse(p.at("type").get<std::string>()),
                                      p.value("attributes", std::uint64_t{0}), p.at("offset"),
                                      p.at("length"), ContentFrom(p)});
        }
        disk.layout = std::move(gpt);
    } else {
        const json& d = fixture.at("mbr");
        SyntheticMbrDiskConfig mbr;
        mbr.signature = d.at("signature");
        mbr.sectorSize = d.at("sectorSize");
        mbr.blockShift = d.at("blockShift");
        mbr.capacity = d.at("capacity");
        for (const json& s : d.at("slots")) {
            // An empty object becomes an unused slot of zeros. It must still be written, since
            // slots count in fours: 0 to 3 belong to the MBR and 4 to 7 to the first EBR, so
            // leaving one out would shift the later ones.
            mbr.partitions.push_back({s.value("offset", std::uint64_t{0}),
                                      s.value("length", std::uint64_t{0}),
                                      s.value("type", std::uint8_t{0}), s.value("bootable", false),
                                      ContentFrom(s)});
        }
        disk.layout = std::move(mbr);
    }
    return disk;
}

// "NAME@offset+size:S" for a generated entry, ":V" for a volume read through its filter.
std::string Describe(const VolumeEntrySpec& entry) {
    // Stays "?" for a missing connector or one of neither type, so such an entry shows up as a
    // mismatch in the compared text.
    const char* kind = "?";
    if (dynamic_cast<SyntheticVolumeReplicatorConnector*>(entry.connector.get()) != nullptr) {
        kind = "S";
    } else if (dynamic_cast<VolumeReplicatorConnector*>(entry.connector.get()) != nullptr) {
        kind = "V";
    }
    return entry.volume.GetName() + "@" + std::to_string(entry.volume.GetOffset()) + "+" +
           std::to_string(entry.volume.GetCapacity()) + ":" + kind;
}

// GoogleTest constructs a new object of this class for every test, so a change to components, such
// as another window size, does not reach the next test.
class DiskSpecTest : public ::testing::Test {
protected:
    DiskSpecTest() {
        components.storage = std::make_shared<ReplicationStorage>(dir.Path().string());
        components.timerFactory = std::make_shared<metrics::testing::FakeTimerFactory>();
        components.congestionWindowSize = 256 << 20;
        components.digestRequestTimeout = 45;
    }

    // Reads components at each call, so a test can change them or save state into their storage
    // first. The settings are the ones EntriesInDiskOrder expects back.
    DiskSpecParts Make(const std::string& replicationId, const std::string& fixture) {
        return MakeDiskReplicatorSpec(replicationId, {true, true, 30}, DiskFrom(fixture),
                                      components);
    }

    // The storage is given this directory's path, so the directory is declared first: members are
    // destroyed in reverse order, which drops components before the directory object.
    platform::TempDir dir;
    GuestReplicatorComponents components;
};

// The name serves as the test name and as part of the replication id, so it must be unique among
// the rows. The entries are written in the form Describe gives, in the expected order.
struct Row {
    const char* name;
    const char* fixture;
    std::vector<std::string> entries;
};

// GPT areas: 34 sectors at the start and 33 at the end with 512-byte sectors (protective MBR,
// header, 16 KiB of entries); 6 and 5 with 4096-byte sectors.
const Row kRows[] = {
    {"gpt-volumes-and-an-unreplicated-partition",
     R"({"diskId": "disk-a", "gpt": {"sectorSize": 512, "blockShift": 14, "capacity": 67108864,
         "guid": "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b10", "partitions": [
           {"unique": "11111111-2222-3333-4444-555555555501", "type": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
            "offset": 1048576, "length": 16777216,
            "volume": {"device": "\\\\?\\Volume{aaaa}", "id": "vol-a", "capacity": 16777216, "fs": "NTFS"}},
           {"unique": "11111111-2222-3333-4444-555555555502", "type": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
            "offset": 17825792, "length": 16777216},
           {"unique": "11111111-2222-3333-4444-555555555503", "type": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
            "offset": 34603008, "length": 31457280,
            "volume": {"device": "\\\\?\\Volume{bbbb}", "id": "vol-b", "capacity": 20971520}}]}})",
     {"PRIMARY_GPT@0+17408:S", "vol-a@1048576+16777216:V", "vol-b@34603008+20971520:V",
      "SECONDARY_GPT@67091968+16896:S"}},
    {"gpt-one-partition-holding-nothing",
     R"({"diskId": "disk-b", "gpt": {"sectorSize": 512, "blockShift": 12, "capacity": 67108864,
         "guid": "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b11", "partitions": [
           {"unique": "11111111-2222-3333-4444-555555555504", "type": "0fc63daf-8483-4772-8e79-3d69d8477de4",
            "offset": 1048576, "length": 8388608}]}})",
     {"PRIMARY_GPT@0+17408:S", "SECONDARY_GPT@67091968+16896:S"}},
    {"gpt-4k-sectors-two-lvm-physical-volumes-with-a-swap-lv",
     R"({"diskId": "disk-c", "gpt": {"sectorSize": 4096, "blockShift": 12, "capacity": 268435456,
         "guid": "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b12", "partitions": [
           {"unique": "11111111-2222-3333-4444-555555555505", "type": "e6d6d379-f507-44c2-a23c-238f2a3df928",
            "offset": 1048576, "length": 104857600,
            "lvm": [{"vgId": "Vg0aaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "vgName": "vg0",
                     "pvId": "Pv0aaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "pvDevice": "/dev/sda1",
                     "pvSize": 104857600, "volumes": [
                       {"id": "lv-root", "name": "root", "offset": 2097152, "size": 41943040, "fs": "ext4",
                        "device": "\\\\?\\Volume{cccc}"},
                       {"id": "lv-swap", "name": "swap", "offset": 44040192, "size": 8388608, "fs": "swap",
                        "swap": "5b2c7e0a-93d4-4f61-8a0e-2d3c4b5a6978"}]}]},
           {"unique": "11111111-2222-3333-4444-555555555506", "type": "e6d6d379-f507-44c2-a23c-238f2a3df928",
            "offset": 105906176, "length": 104857600,
            "lvm": [{"vgId": "Vg1aaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "vgName": "vg1",
                     "pvId": "Pv1aaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "pvDevice": "/dev/sda2",
                     "pvSize": 104857600, "volumes": [
                       {"id": "lv-data", "name": "data", "offset": 106954752, "size": 41943040,
                        "device": "\\\\?\\Volume{dddd}"}]}]}]}})",
     {"PRIMARY_GPT@0+24576:S", "LVMCONFIG0@1048576+1048576:S", "lv-root@2097152+41943040:V",
      "lv-swap@44040192+8388608:S", "LVMCONFIG1@105906176+1048576:S",
      "lv-data@106954752+41943040:V", "SECONDARY_GPT@268414976+20480:S"}},
    {"gpt-only-the-exact-word-swap-makes-a-swap-entry",
     R"({"diskId": "disk-d", "gpt": {"sectorSize": 512, "blockShift": 12, "capacity": 67108864,
         "guid": "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b13", "partitions": [
           {"unique": "11111111-2222-3333-4444-555555555507", "type": "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f",
            "offset": 1048576, "length": 8388608,
            "volume": {"id": "vol-swap", "capacity": 8388608, "fs": "swap",
                       "swap": "5b2c7e0a-93d4-4f61-8a0e-2d3c4b5a6979"}},
           {"unique": "11111111-2222-3333-4444-555555555508", "type": "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f",
            "offset": 9437184, "length": 8388608,
            "volume": {"device": "\\\\?\\Volume{3333}", "id": "vol-capital", "capacity": 8388608, "fs": "Swap"}},
           {"unique": "11111111-2222-3333-4444-555555555509", "type": "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f",
            "offset": 17825792, "length": 8388608,
            "volume": {"device": "\\\\?\\Volume{4444}", "id": "vol-longer", "capacity": 8388608, "fs": "swapx"}}]}})",
     {"PRIMARY_GPT@0+17408:S", "vol-swap@1048576+8388608:S", "vol-capital@9437184+8388608:V",
      "vol-longer@17825792+8388608:V", "SECONDARY_GPT@67091968+16896:S"}},
    {"mbr-eight-slots-with-one-ebr",
     R"({"diskId": "disk-e", "mbr": {"signature": 305419896, "sectorSize": 512, "blockShift": 12,
         "capacity": 67108864, "slots": [
           {"offset": 1048576, "length": 16777216, "type": 7, "bootable": true,
            "volume": {"device": "\\\\?\\Volume{eeee}", "id": "vol-c", "capacity": 16777216}},
           {"offset": 17825792, "length": 41943040, "type": 15},
           {}, {},
           {"offset": 18874368, "length": 8388608, "type": 131,
            "volume": {"device": "\\\\?\\Volume{ffff}", "id": "vol-d", "capacity": 8388608}},
           {}, {}, {}]}})",
     {"MBR@0+512:S", "vol-c@1048576+16777216:V", "EBR_1@17825792+512:S",
      "vol-d@18874368+8388608:V"}},
    // Slot order is not disk order here: the entries still come out by offset.
    {"mbr-primary-partition-after-the-extended-one",
     R"({"diskId": "disk-f", "mbr": {"signature": 305419897, "sectorSize": 512, "blockShift": 12,
         "capacity": 67108864, "slots": [
           {"offset": 1048576, "length": 20971520, "type": 5},
           {"offset": 31457280, "length": 10485760, "type": 7,
            "volume": {"device": "\\\\?\\Volume{1111}", "id": "vol-e", "capacity": 10485760}},
           {}, {},
           {"offset": 2097152, "length": 8388608, "type": 131,
            "volume": {"device": "\\\\?\\Volume{2222}", "id": "vol-f", "capacity": 8388608}},
           {}, {}, {}]}})",
     {"MBR@0+512:S", "EBR_1@1048576+512:S", "vol-f@2097152+8388608:V",
      "vol-e@31457280+10485760:V"}},
};

class DiskSpecRows : public DiskSpecTest, public ::testing::WithParamInterface<Row> {};

// The table entries follow from the area sizes. In the first row the primary area is 34 * 512 =
// 17408 bytes and the secondary one 33 * 512 = 16896, placed at 67108864 - 16896 = 67091968. With
// 4096-byte sectors the third row has 5 * 4096 = 20480 at the end, so that area starts at
// 268435456 - 20480 = 268414976.
TEST_P(DiskSpecRows, EntriesInDiskOrder) {
    const Row& row = GetParam();
    const std::string replicationId = std::string("rep-") + row.name;
    DiskSpecParts parts = Make(replicationId, row.fixture);

    std::vector<std::string> entries;
    for (const VolumeEntrySpec& entry : parts.spec.entries) {
        entries.push_back(Describe(entry));
        EXPECT_EQ(entry.volume.GetBlockShift(), parts.spec.info.GetBlockShift()) << entry.volume.GetName();
        // The path is empty when the fixture gives no device. Generated tables and swap areas may
        // lack one, but not an entry of kind V, the letter Describe puts last.
        if (entry.volume.GetPath().empty()) {
            EXPECT_NE(Describe(entry).back(), 'V') << "a volume entry without a device path";
        }
    }
    // Comparing whole lists checks order and count as well: the partition without content in the
    // first row must add nothing, and in the last row "vol-e" from slot 1 must follow "vol-f" from
    // slot 4, since 31457280 is beyond 2097152.
    EXPECT_EQ(entries, row.entries);
    EXPECT_EQ(parts.spec.name, replicationId);
    EXPECT_EQ(parts.spec.settings, (DiskReplicatorConfig{true, true, 30}));
    EXPECT_NE(parts.quotaTracker, nullptr);
}

// GoogleTest allows only letters, digits and underscores in a parameterized test's name, so the
// hyphens of the row names are replaced.
INSTANTIATE_TEST_SUITE_P(Fixtures, DiskSpecRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Picks the row with 4096-byte sectors by its index, so a row inserted before it would change the
// disk under test; the same holds for the other tests that index kRows.
TEST_F(DiskSpecTest, TheDiskRecordTakesItsGeometryFromTheLayout) {
    DiskSpecParts parts = Make("rep-geometry", kRows[2].fixture);
    EXPECT_EQ(parts.spec.info.GetName(), "disk-c");
    EXPECT_EQ(parts.spec.info.GetCapacity(), 268435456u);
    EXPECT_EQ(parts.spec.info.GetSectorSize(), 4096u);
    // The layout gives a shift, not a size: blockShift 12 means 1 << 12 = 4096 bytes.
    EXPECT_EQ(parts.spec.info.GetBlockSize(), 4096u);
}

// State is saved before Make because the entries load it while they are built. The entries of the
// first row are then, by index, PRIMARY_GPT, vol-a, vol-b and SECONDARY_GPT.
TEST_F(DiskSpecTest, AVolumeEntryResumesFromItsSavedStateAndAGeneratedOneFromNothing) {
    ReplicationPersistentState saved;
    saved.session = "0b7c1f52-88a4-4c2d-9f0e-1a2b3c4d5e6f";
    saved.mappingActive = true;
    components.storage->SaveState("rep-state", "vol-a", saved);
    // The same volume name under another replication is not this replication's state.
    ReplicationPersistentState other;
    other.session = "ffffffff-88a4-4c2d-9f0e-1a2b3c4d5e6f";
    components.storage->SaveState("rep-other", "vol-b", other);

    DiskSpecParts parts = Make("rep-state", kRows[0].fixture);
    // Ends the test on a mismatch, because the lines below index the list and would read past its
    // end if it were shorter.
    ASSERT_EQ(parts.spec.entries.size(), 4u);
    EXPECT_EQ(parts.spec.entries[1].state, saved);
    const auto* connector =
        dynamic_cast<VolumeReplicatorConnector*>(parts.spec.entries[1].connector.get());
    ASSERT_NE(connector, nullptr);
    // The connector is given its own session and mapping flag when it is built, so they are
    // checked apart from the entry's state.
    EXPECT_EQ(connector->State(), (VolumeReplicationState{saved.session, true}));
    // "vol-b" has state only under "rep-other", so here it must start from a default state.
    EXPECT_EQ(parts.spec.entries[2].state, ReplicationPersistentState{});
    EXPECT_EQ(parts.spec.entries[0].state, ReplicationPersistentState{});
}

// The expected text shows which check refused a case. Sector size comes first, then block shift,
// the table builder, and last the order and range of the finished entries, so a description must
// satisfy the checks that run before the one it is meant for.
TEST_F(DiskSpecTest, InvalidDescriptionsAreRefused) {
    // Leaves the slot array and both enclosing objects open; the cases that use it supply the
    // slots and the closing brackets.
    const std::string mbrHead =
        R"({"diskId": "disk-x", "mbr": {"signature": 1, "sectorSize": 512, "blockShift": 12,
            "capacity": 67108864, "slots": [)";
    struct Case {
        const char* name;
        std::string fixture;
        std::string error;
    };
    // In the "big" case the partitions only touch, as 1048576 + 4194304 = 5242880, so the table is
    // valid and it is the volume that overlaps, ending at 1048576 + 8388608 = 9437184. The "tail"
    // partition likewise ends exactly at 67108864, while its volume would reach 71303168. The last
    // case has no volumes, so the refusal must come from the table builder.
    const Case cases[] = {
        {"a sector size that is no power of two",
         R"({"diskId": "d", "mbr": {"signature": 1, "sectorSize": 1000, "blockShift": 12,
             "capacity": 67108864, "slots": [{}, {}, {}, {}]}})",
         "Invalid sector size value: 1000 value must be a power of two."},
        {"a sector size the tables do not support",
         R"({"diskId": "d", "mbr": {"signature": 1, "sectorSize": 1024, "blockShift": 12,
             "capacity": 67108864, "slots": [{}, {}, {}, {}]}})",
         "Invalid disk sector size: 1024"},
        {"a block shift beyond 63",
         R"({"diskId": "d", "mbr": {"signature": 1, "sectorSize": 512, "blockShift": 64,
             "capacity": 67108864, "slots": [{}, {}, {}, {}]}})",
         "Invalid block size value: 2^64 does not fit 64 bits."},
        {"a GPT without partitions",
         R"({"diskId": "d", "gpt": {"sectorSize": 512, "blockShift": 12, "capacity": 67108864,
             "guid": "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b19", "partitions": []}})",
         "Invalid GPT layout: at least one partition is required."},
        {"a volume larger than its partition running into the next one",
         mbrHead + R"({"offset": 1048576, "length": 4194304, "type": 7,
                       "volume": {"id": "big", "device": "x", "capacity": 8388608}},
                      {"offset": 5242880, "length": 4194304, "type": 7,
                       "volume": {"id": "next", "device": "y", "capacity": 4194304}}, {}, {}]}})",
         "Invalid disk layout: entry \"next\" (offset 5242880, size 4194304) overlaps entry \"big\" "
         "(offset 1048576, size 8388608)"},
        {"a volume reaching past the end of the disk",
         mbrHead + R"({"offset": 62914560, "length": 4194304, "type": 7,
                       "volume": {"id": "tail", "device": "x", "capacity": 8388608}}, {}, {}, {}]}})",
         "Invalid disk layout: entry \"tail\" (offset 62914560, size 8388608) lies beyond the end of "
         "the disk. Disk size: 67108864"},
        {"overlapping partitions",
         mbrHead + R"({"offset": 1048576, "length": 8388608, "type": 7},
                      {"offset": 5242880, "length": 4194304, "type": 7}, {}, {}]}})",
         "Invalid MBR layout: overlapping partitions detected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Make("rep-invalid", c.fixture);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeException& e) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and leaves room for text after it. An exception of another type is not caught
            // and fails the test.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

TEST_F(DiskSpecTest, WithoutACongestionWindowSyncQuotaIsUnlimited) {
    // A window of 0 stands for no limit: the dummy tracker takes the place of the limiting one, so
    // the caller gets a tracker either way.
    components.congestionWindowSize = 0;
    DiskSpecParts parts = Make("rep-quota", kRows[1].fixture);
    EXPECT_NE(dynamic_cast<DummyVolumeSyncQuotaTracker*>(parts.quotaTracker.get()), nullptr);
    components.congestionWindowSize = 1 << 20;
    parts = Make("rep-quota", kRows[1].fixture);
    EXPECT_NE(dynamic_cast<VolumeSyncQuotaTracker*>(parts.quotaTracker.get()), nullptr);
}

}  // namespace
}  // namespace disk_spec_test
}  // namespace vyr::guest
