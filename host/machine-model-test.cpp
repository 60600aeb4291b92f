/*
 * Checks that a JSON description becomes a machine with resolved extents and identifiers, that it
 * survives being written out and parsed again, and that contradictions are refused with a telling
 * message. The fixture holds the description as a JSON value over two real images; a test edits
 * that value and then parses its text. The last test covers the default machine, whose identities
 * must stay the same when it is asked for a second time.
 */
#include "host/machine-model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/default-machine.h"
#include "host/gpt-image.h"
#include "host/test-support.h"

namespace vyr::host {
namespace machine_model_test {
namespace {

using nlohmann::json;
using testing::ExpectRuntimeError;
using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;
// One GUID is written with braces and the other without, so both spellings are exercised as valid
// input.
const char* kVolumeA = "{0A0A0A0A-1111-2222-3333-444444444444}";
const char* kVolumeB = "0B0B0B0B-1111-2222-3333-444444444444";

class MachineModelTest : public ::testing::Test {
protected:
    // The two disks take different paths through the parser. The first has a relative path and a
    // GPT, and its volume names a partition; the second has an absolute path and no partition, so
    // its volume spans the whole image. Disk numbers 0 and 3 leave a gap, so a lookup by position
    // instead of by number would fail.
    void SetUp() override {
        CreateGptImage(dir_ / "gpt.img", 32 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), partitionGuid_, "A"},
                        {10240, 30719, BasicDataPartitionType(), Guid::Random(), "B"}});
        // resize_file needs an existing file, so an empty one is created first. The 4 MiB it grows
        // to read as zeros.
        std::ofstream(dir_ / "whole.img").close();
        std::filesystem::resize_file(dir_ / "whole.img", 4 * kMiB);
        // The JSON library turns a brace list into an object when each element is a pair that
        // starts with a string, and into an array otherwise. That is why the single mount point in
        // braces becomes an array of one string.
        description_ = {
            {"operatingSystem",
             {{"majorVersion", 10}, {"minorVersion", 0}, {"buildNumber", 17763}}},
            {"disks",
             {{{"number", 0}, {"path", "gpt.img"}}, {{"number", 3}, {"path", dir_ / "whole.img"}}}},
            {"volumes",
             {{{"guid", kVolumeA},
               {"deviceNumber", 4},
               {"disk", 0},
               {"partition", 1},
               {"label", "Sys"},
               {"fileSystem", "NTFS"},
               {"mountPoints", {"C:\\"}},
               {"boot", true},
               {"system", true}},
              {{"guid", kVolumeB}, {"deviceNumber", 5}, {"disk", 3}, {"mountPoints", {"E:\\"}}}}},
            {"storeVolume", kVolumeA},
        };
    }

    Machine Parse() const { return ParseMachine(description_.dump(), dir_.Path().string()); }

    TestDirectory dir_;
    // Initialized before SetUp runs, which writes it into the image; the unique identifier test
    // later looks for the same bytes.
    Guid partitionGuid_ = Guid::Random();
    json description_;
};

TEST_F(MachineModelTest, ResolvesVolumesToTheirExtents) {
    const Machine machine = Parse();
    EXPECT_EQ(machine.operatingSystem.buildNumber, 17763u);
    // The description leaves out the product type, product info and installation type, so these
    // three are the record's defaults.
    EXPECT_EQ(machine.operatingSystem.productType, 3u);
    EXPECT_EQ(machine.operatingSystem.productInfo, 0u);
    EXPECT_EQ(machine.operatingSystem.installationType, "");
    ASSERT_EQ(machine.volumes.size(), 2u);
    const VolumeModel& a = machine.volumes[0];
    // The partition's last sector counts too: 10239 - 2048 + 1 = 8192 sectors.
    EXPECT_EQ(a.offset, 2048u * 512);
    EXPECT_EQ(a.length, 8192u * 512);
    EXPECT_TRUE(a.boot);
    EXPECT_TRUE(a.system);
    EXPECT_EQ(a.DeviceName(), "\\Device\\HarddiskVolume4");
    EXPECT_EQ(a.VolumeName(), "\\??\\Volume{0A0A0A0A-1111-2222-3333-444444444444}");
    // GPT partition: "DMIO:ID:" followed by the partition's unique GUID.
    std::vector<uint8_t> expected = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
    expected.insert(expected.end(), partitionGuid_.bytes.begin(), partitionGuid_.bytes.end());
    EXPECT_EQ(a.uniqueId, expected);
    const VolumeModel& b = machine.volumes[1];
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 4 * kMiB);
    EXPECT_EQ(b.fileSystem, "RAW");
    // A volume without a partition gets the 8-byte prefix followed by the 16 bytes of its own
    // GUID.
    EXPECT_EQ(b.uniqueId.size(), 24u);
    ASSERT_TRUE(machine.storeVolume.has_value());
    EXPECT_EQ(machine.FindVolume(*machine.storeVolume), &a);
}

TEST_F(MachineModelTest, DescriptionRoundTrips) {
    description_["operatingSystem"]["productInfo"] = 406;
    description_["operatingSystem"]["installationType"] = "Server Core";
    const Machine first = Parse();
    // The described paths already contain the first base directory, so the second parse is given a
    // different base, which absolute paths ignore. Extents and unique identifiers are not in the
    // text and have to be worked out from the disks again.
    const Machine second = ParseMachine(DescribeMachine(first), "/");
    ASSERT_EQ(second.volumes.size(), 2u);
    EXPECT_EQ(second.volumes[0].guid, first.volumes[0].guid);
    EXPECT_EQ(second.volumes[0].uniqueId, first.volumes[0].uniqueId);
    EXPECT_EQ(second.volumes[1].mountPoints, first.volumes[1].mountPoints);
    EXPECT_EQ(second.storeVolume, first.storeVolume);
    EXPECT_EQ(second.operatingSystem.productInfo, 406u);
    EXPECT_EQ(second.operatingSystem.installationType, "Server Core");
}

TEST_F(MachineModelTest, RefusesInconsistentDescriptions) {
    // The message is just a fragment of the expected error, because the parser puts the place of
    // the mistake in front of it.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* message;
    };
    // A second directory entry for the same inode: its path differs from gpt.img, so comparing
    // path text would miss it.
    std::filesystem::create_hard_link(dir_ / "gpt.img", dir_ / "twin.img");
    // Each edit breaks one rule of an otherwise valid description. In the overlap case the second
    // volume moves to disk 0 without a partition, so it covers 0 to 32 MiB and meets the first one
    // at 1 to 5 MiB. The mount point case differs from the first volume's only in letter case.
    const std::vector<Case> cases = {
        {"unknown key", [](json& d) { d["volumes"][0]["letter"] = "C"; }, "unknown key \"letter\""},
        {"duplicate GUID", [](json& d) { d["volumes"][1]["guid"] = kVolumeA; }, "is used twice"},
        {"service pack", [](json& d) { d["operatingSystem"]["servicePackMinor"] = 256; },
         "a service pack number must be at most 255"},
        {"bad GUID", [](json& d) { d["volumes"][1]["guid"] = "nope"; }, "is not a GUID"},
        {"duplicate device number", [](json& d) { d["volumes"][1]["deviceNumber"] = 4; },
         "is used twice"},
        {"missing partition", [](json& d) { d["volumes"][0]["partition"] = 7; },
         "has no partition 7"},
        {"missing disk", [](json& d) { d["volumes"][0]["disk"] = 9; }, "no disk number 9"},
        {"overlap", [](json& d) { d["volumes"][1]["disk"] = 0; }, "overlaps volume"},
        {"duplicate mount point", [](json& d) { d["volumes"][1]["mountPoints"] = {"c:\\"}; },
         "is used twice"},
        {"unknown store volume",
         [](json& d) { d["storeVolume"] = "{0C0C0C0C-1111-2222-3333-444444444444}"; }, "no volume"},
        {"negative number", [](json& d) { d["volumes"][0]["deviceNumber"] = -1; },
         "unsigned 32-bit"},
        {"missing image", [](json& d) { d["disks"][0]["path"] = "absent.img"; },
         "Failed to open disk"},
        {"no disks", [](json& d) { d["disks"] = json::array(); }, "non-empty array"},
        // One image file as two disks, under another spelling and under a hard link.
        {"image twice, other spelling",
         [this](json& d) { d["disks"][1]["path"] = (dir_.Path() / "." / "gpt.img").string(); },
         "is disk 0 already"},
        {"image twice, hard link", [](json& d) { d["disks"][1]["path"] = "twin.img"; },
         "twin.img is disk 0 already"},
        {"not JSON", [](json& d) { d = "{"; }, "Invalid machine description"},
    };
    for (const Case& c : cases) {
        json d = description_;
        c.edit(d);
        // The case that is not JSON replaces the description with a JSON string. Dumping it would
        // add quotes and make it valid JSON, so its bare text is used.
        const std::string text = d.is_string() ? d.get<std::string>() : d.dump();
        ExpectRuntimeError(c.name, c.message, [&] { ParseMachine(text, dir_.Path().string()); });
    }
}

TEST(DefaultMachine, IsBuiltOnceAndKeepsItsIdentities) {
    TestDirectory root;
    const std::string path = EnsureDefaultMachine(root.Path().string());
    const Machine first = LoadMachine(path);
    ASSERT_EQ(first.volumes.size(), 2u);
    EXPECT_EQ(first.disks[0].file->Size(), 64 * kMiB);
    EXPECT_EQ(first.disks[0].table.style, PartitionStyle::Gpt);
    EXPECT_EQ(first.volumes[0].mountPoints, std::vector<std::string>{"C:\\"});
    EXPECT_EQ(first.volumes[1].mountPoints, std::vector<std::string>{"D:\\"});
    EXPECT_EQ(first.storeVolume, first.volumes[0].guid);
    // The second call must find the machine made by the first; the identities loaded afterwards
    // show that it was not replaced.
    EXPECT_EQ(EnsureDefaultMachine(root.Path().string()), path);
    const Machine second = LoadMachine(path);
    EXPECT_EQ(second.volumes[1].guid, first.volumes[1].guid);
    EXPECT_EQ(second.volumes[1].uniqueId, first.volumes[1].uniqueId);
}

}  // namespace
}  // namespace machine_model_test
}  // namespace vyr::host
