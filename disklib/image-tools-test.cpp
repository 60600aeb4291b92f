// Images written by disklib-mkimage, checked by the real partitioning, LVM and swap tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vyr::disklib {
namespace image_tools_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;
// MbrLayout spells this id and the next one out again in its JSON, so a change here has to be made
// there too.
const char kSwapUuid[] = "c9b6c6e4-3a2b-4e7d-9f33-0b1a2c3d4e5f";
const char kPvId[] = "Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWn";

struct Result {
    // Stays -1 when the command could not be started or did not exit normally, so a check for 0 or
    // 1 fails in those cases.
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

// Runs the command through the shell and collects its output until the pipe closes. The
// redirection is appended as text, so in a pipeline such as "printf ... | fdisk ..." it applies to
// the last command, whose exit code is also the one returned.
Result RunShell(const std::string& command) {
    Result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        result.output.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code; a shell ended by a signal has none and is
    // reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Partitioning tools live in sbin, which is not on every user's PATH.
std::string FindTool(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = ::getenv("PATH")) {
        std::string all(path);
        // Splits at the colons, and <= lets the last piece through. For "/a:/b", of length 5, the
        // pieces start at 0 and 3; then start becomes 6 and the loop ends. Empty pieces are kept
        // here and passed over in the search below.
        for (std::size_t start = 0; start <= all.size();) {
            const std::size_t end = std::min(all.find(':', start), all.size());
            dirs.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    // Appended after the PATH entries, so a tool the user has put on PATH wins over the one in a
    // system folder.
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    for (const std::string& dir : dirs) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

// The text with every run of spaces made one space, so that column alignment does not matter.
std::string Squeeze(const std::string& text) {
    std::string squeezed;
    for (char c : text) {
        // Only spaces are merged; line ends stay, so an expected text ending in "\n" still proves
        // that nothing follows on that line. "start=    2048" becomes "start= 2048", with one
        // space left.
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') {
            squeezed.push_back(c);
        }
    }
    return squeezed;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// must be the test itself. It also declares the variable with the tool's path in the test's scope,
// so it belongs at the top of the test body.
#define REQUIRE_TOOL(var, name)                              \
    const std::string var = FindTool(name);                  \
    if (var.empty()) {                                       \
        GTEST_SKIP() << "'" << name << "' is not installed"; \
    }

// Gives each test its own temporary folder, which holds the layouts, images and configuration it
// makes and is removed afterwards.
class ImageToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "disklib-tools-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so mDir may only be taken from
        // the pattern after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // Writes the layout and builds the image; returns the image's path.
    std::string MakeImage(const std::string& name, const std::string& layout) {
        const fs::path json = mDir / (name + ".json");
        const fs::path image = mDir / (name + ".img");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(json) << layout;
        const Result result = RunShell(Quote(VYR_DISKLIB_MKIMAGE) + " " + Quote(json.string()) +
                                       " " + Quote(image.string()));
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
        // After a failure the path is still returned and the caller's checks run on whatever is
        // there.
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return image.string();
    }

    fs::path mDir;
};

std::string GptLayout(std::uint64_t sectorSize) {
    // The offsets are multiples of 1 MiB, so the same layout divides evenly into sectors of 512
    // and of 4096 bytes. The partitions cover 1 to 17 MiB and 17 to 49 MiB of a 64 MiB image.
    return R"({"capacity": 67108864, "sectorSize": )" + std::to_string(sectorSize) + R"(,
 "gpt": {"diskGuid": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "partitions": [
   {"guid": "11111111-2222-3333-4444-555555555555", "type": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
    "offset": 1048576, "length": 16777216},
   {"guid": "21111111-2222-3333-4444-555555555555", "type": "e6d6d379-f507-44c2-a23c-238f2a3df928",
    "offset": 17825792, "length": 33554432, "attributes": 1}]}})";
}

TEST_F(ImageToolsTest, GptWith512ByteSectorsPassesSfdiskAndSgdisk) {
    REQUIRE_TOOL(sfdisk, "sfdisk");
    REQUIRE_TOOL(sgdisk, "sgdisk");
    const std::string image = MakeImage("gpt", GptLayout(512));

    Result result = RunShell(sfdisk + " -V " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("No errors detected."), std::string::npos) << result.output;

    result = RunShell(sgdisk + " -v " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("No problems found."), std::string::npos) << result.output;

    result = RunShell(sfdisk + " -d " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Sector 0 holds the protective MBR, sector 1 the header and sectors 2 to 33 the entries, so
    // 34 is the first usable one. The image has 67108864 / 512 = 131072 sectors, and the backup
    // entries and header take the last 33, which leaves 131038 as the last usable one.
    EXPECT_NE(result.output.find("first-lba: 34\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("last-lba: 131038\n"), std::string::npos) << result.output;
    const std::string listing = Squeeze(result.output);
    // 1048576 / 512 = 2048 and 16777216 / 512 = 32768. sfdisk prints the identifiers in upper case
    // although the layout gives them in lower case.
    EXPECT_NE(listing.find("img1 : start= 2048, size= 32768, type=EBD0A0A2-B9E5-4433-87C0-"
                           "68B6B72699C7, uuid=11111111-2222-3333-4444-555555555555\n"),
              std::string::npos)
        << result.output;
    // 17825792 / 512 = 34816, right where the first partition ends. Only the presence of
    // attributes is checked, not how sfdisk words them.
    EXPECT_NE(listing.find("img2 : start= 34816, size= 65536, type=E6D6D379-F507-44C2-A23C-"
                           "238F2A3DF928, uuid=21111111-2222-3333-4444-555555555555, attrs="),
              std::string::npos)
        << result.output;
}

// Primary 1 MiB..17 MiB; extended 17 MiB..113 MiB holding logicals at 18, 28 (LVM) and 38 MiB
// (swap).
std::string MbrLayout(std::uint64_t sectorSize) {
    // The slots come in groups of four, {} being an empty one. The first group is the primary
    // table. In each later group the first slot is a logical partition and the second, of type 5,
    // leads to the next table, at 27 and 37 MiB, 1 MiB before the logical partition it describes.
    // The last group has no such link and ends the chain.
    return R"({"capacity": 134217728, "sectorSize": )" + std::to_string(sectorSize) + R"(,
 "mbr": {"signature": 305419896, "slots": [
   {"offset": 1048576, "length": 16777216, "type": 7, "bootable": true},
   {"offset": 17825792, "length": 100663296, "type": 15}, {}, {},
   {"offset": 18874368, "length": 8388608, "type": 131},
   {"offset": 28311552, "length": 16777216, "type": 5}, {}, {},
   {"offset": 29360128, "length": 8388608, "type": 142},
   {"offset": 38797312, "length": 8388608, "type": 5}, {}, {},
   {"offset": 39845888, "length": 4194304, "type": 130}, {}, {}, {}]},
 "lvm": [{"offset": 29360128, "vgId": "Wc1yYk-0sQd-9wLa-8x0F-3MVp-cD3e-RM9xZK", "vgName": "vg0",
          "pvId": "Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWn", "pvDevice": "/dev/sda6",
          "pvSize": 8388608, "time": 1700000000,
          "logicalVolumes": [{"id": "aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "name": "lv0",
                              "size": 4194304}]}],
 "swap": [{"offset": 39845888, "size": 4194304, "uuid": "c9b6c6e4-3a2b-4e7d-9f33-0b1a2c3d4e5f"}]})";
}

// sfdisk and sgdisk take the sector size of a regular file to be 512 bytes, and neither has an
// option to change it; fdisk has one (-b), and runs the same checks as sfdisk -V through its verify
// command.
TEST_F(ImageToolsTest, TablesWith4096ByteSectorsPassFdiskVerify) {
    REQUIRE_TOOL(fdisk, "fdisk");
    struct Case {
        std::string name;
        std::string layout;
        std::string label;
        std::vector<std::string> lines;  // fdisk -l rows: device, start, end, sectors, size
    };
    // Start and size are the byte values divided by 4096, and the end is inclusive: 1048576 / 4096
    // = 256, and 256 + 4096 - 1 = 4351. The types are decimal in the layout and hexadecimal here:
    // 15 is f, 131 is 83, 142 is 8e and 130 is 82. The star marks the bootable partition.
    const Case cases[] = {
        {"gpt4k", GptLayout(4096), "gpt", {"img1 256 4351 4096 16M", "img2 4352 12543 8192 32M"}},
        {"mbr4k",
         MbrLayout(4096),
         "dos",
         {"img1 * 256 4351 4096 16M 7", "img2 4352 28927 24576 96M f", "img5 4608 6655 2048 8M 83",
          "img6 7168 9215 2048 8M 8e", "img7 9728 10751 1024 4M 82"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakeImage(c.name, c.layout);

        // The commands go in through standard input: v verifies, q leaves without writing. The
        // doubled backslashes leave \n for printf to expand.
        Result result = RunShell("printf 'v\\nq\\n' | " + fdisk + " -b 4096 " + Quote(image));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("No errors detected."), std::string::npos) << result.output;
        // Looks for complaints that fdisk may print when it opens the table, apart from the result
        // of the verify command.
        EXPECT_EQ(result.output.find("corrupt"), std::string::npos) << result.output;

        result = RunShell(fdisk + " -b 4096 -l " + Quote(image));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("Disklabel type: " + c.label), std::string::npos)
            << result.output;
        const std::string listing = Squeeze(result.output);
        for (const std::string& line : c.lines) {
            EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << result.output;
        }
    }
}

TEST_F(ImageToolsTest, MbrAndLogicalPartitionsListedAtTheirStarts) {
    REQUIRE_TOOL(sfdisk, "sfdisk");
    const std::string image = MakeImage("mbr", MbrLayout(512));

    Result result = RunShell(sfdisk + " -V " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("No errors detected."), std::string::npos) << result.output;

    result = RunShell(sfdisk + " -d " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The signature 305419896 in the layout is 0x12345678.
    EXPECT_NE(result.output.find("label: dos\nlabel-id: 0x12345678\n"), std::string::npos)
        << result.output;
    // The byte offsets divided by 512, for instance 18874368 / 512 = 36864. Logical partitions are
    // numbered from 5 whatever the number of primary ones, so 3 and 4 do not appear.
    const char* expected[] = {
        "img1 : start= 2048, size= 32768, type=7, bootable\n",
        "img2 : start= 34816, size= 196608, type=f\n",
        "img5 : start= 36864, size= 16384, type=83\n",
        "img6 : start= 57344, size= 16384, type=8e\n",
        "img7 : start= 77824, size= 8192, type=82\n",
    };
    const std::string listing = Squeeze(result.output);
    for (const char* line : expected) {
        EXPECT_NE(listing.find(line), std::string::npos) << line << result.output;
    }
    // The chain has three logical partitions; an img8 would mean that an empty slot or a link was
    // taken for a partition.
    EXPECT_EQ(result.output.find("img8"), std::string::npos) << result.output;
}

TEST_F(ImageToolsTest, BlkidFindsLvmAndSwapAtTheirOffsets) {
    REQUIRE_TOOL(blkid, "blkid");
    const std::string image = MakeImage("mbr", MbrLayout(512));
    struct Case {
        std::uint64_t offset;
        std::string type;
        std::string uuid;
    };
    // These are 28 MiB and 38 MiB, the starts of the second and third logical partitions. They
    // must match both the "mbr" slots and the "lvm" and "swap" sections of MbrLayout.
    const Case cases[] = {
        {29360128, "LVM2_member", kPvId},
        {39845888, "swap", kSwapUuid},
    };
    for (const Case& c : cases) {
        // -p probes the file directly instead of using blkid's cache, and -O sets the byte at
        // which probing starts, so the image needs no loop device.
        const Result result =
            RunShell(blkid + " -p -O " + std::to_string(c.offset) + " " + Quote(image));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("TYPE=\"" + c.type + "\""), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("UUID=\"" + c.uuid + "\""), std::string::npos)
            << result.output;
    }
    // Nothing is found between them.
    const Result none =
        RunShell(blkid + " -p -O " + std::to_string(20 * kMiB) + " " + Quote(image));
    // 20 MiB lies inside the first logical partition, for which the layout writes no contents.
    // Only the output is checked, because blkid reports finding nothing through a non-zero exit
    // code.
    EXPECT_EQ(none.output.find("TYPE="), std::string::npos) << none.output;
}

TEST_F(ImageToolsTest, PvckFindsNoProblemInTheLvmHeaders) {
    REQUIRE_TOOL(lvm, "lvm");
    // The LVM section starts at offset 0 and is as large as the image, so the file itself stands
    // for the physical volume and pvck can be given its path directly.
    const std::string image = MakeImage("pv", R"({"capacity": 16777216, "sectorSize": 512,
 "lvm": [{"offset": 0, "vgId": "Wc1yYk-0sQd-9wLa-8x0F-3MVp-cD3e-RM9xZK", "vgName": "vg0",
          "pvId": "Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWn", "pvDevice": "/dev/sda6",
          "pvSize": 16777216, "index": 2, "time": 1700000000,
          "logicalVolumes": [{"id": "aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "name": "lv0", "size": 4194304},
                             {"id": "hhhhhh-iiii-jjjj-kkkk-llll-mmmm-nnnnnn", "name": "lv1", "size": 8388608}]}]})");

    // A private configuration: no devices file, and only this test's folder is scanned.
    const fs::path config = mDir / "lvm";
    fs::create_directories(config);
    std::ofstream(config / "lvm.conf")
        << "devices {\n"
        << "    use_devicesfile = 0\n"
        << "    obtain_device_list_from_udev = 0\n"
        << "    scan = [ \"" << mDir.string() << "\" ]\n"
        << "    filter = [ \"a|^" << mDir.string() << "/|\", \"r|.*|\" ]\n"
        << "}\n";
    // LVM_SYSTEM_DIR makes lvm read the configuration written above instead of the machine's own.
    // Warnings about inherited descriptors are turned off because RunShell merges standard error
    // into the text that is searched.
    const std::string prefix = "env LVM_SYSTEM_DIR=" + Quote(config.string()) +
                               " LVM_SUPPRESS_FD_WARNINGS=1 " + lvm + " pvck --nolocking ";

    Result result = RunShell(prefix + "--dump headers " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The output is searched as well as the exit code, so that a complaint about a single header
    // field is noticed too.
    EXPECT_EQ(result.output.find("CHECK"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("bad"), std::string::npos) << result.output;
    // The header stores the id without its dashes, unlike the text in the layout.
    EXPECT_NE(result.output.find("pv_header.pv_uuid Hp2Y3dkJQy5eLS4gyqTnd5qMrS1g8fWn"),
              std::string::npos)
        << result.output;
    // The metadata area starts at 4096 with a header of 512 bytes, so the first text is at 4096 +
    // 512 = 4608.
    EXPECT_NE(result.output.find("metadata text at 4608 crc"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("# vgname vg0 seqno 1"), std::string::npos) << result.output;

    result = RunShell(prefix + "--dump metadata " + Quote(image));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The name pv2 comes from "index": 2 in the layout. The 1 is the start extent of a stripe: lv0
    // takes up extent 0, so lv1 begins at extent 1.
    EXPECT_NE(result.output.find("\"pv2\", 1\n"), std::string::npos) << result.output;
}

TEST_F(ImageToolsTest, SwapPageEqualsMkswapsFirstPage) {
    REQUIRE_TOOL(mkswap, "mkswap");
    struct Case {
        std::uint64_t size;
        std::uint64_t sectorSize;
    };
    // The second size is no multiple of the 4096-byte page: 4198912 / 4096 is 1025 pages with 512
    // bytes left over, so it shows whether the partial page is counted as mkswap counts it. The
    // third size is 2 GiB and uses 4096-byte sectors.
    const Case cases[] = {{4 * kMiB, 512}, {4 * kMiB + 4096 + 512, 512}, {2048 * kMiB, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The size is part of the name because all cases share one folder; two cases of equal size
        // would overwrite each other's files.
        const std::string name = "swap" + std::to_string(c.size);
        const std::string ours = MakeImage(
            name, R"({"capacity": )" + std::to_string(c.size) + R"(, "sectorSize": )" +
                      std::to_string(c.sectorSize) + R"(, "swap": [{"offset": 0, "size": )" +
                      std::to_string(c.size) + R"(, "uuid": ")" + kSwapUuid + R"("}]})");
        const fs::path theirs = mDir / (name + "-mkswap.img");
        // resize_file needs an existing file, so an empty one is made first. Resizing then gives
        // it the length from which mkswap derives its page count.
        std::ofstream(theirs).close();
        fs::resize_file(theirs, c.size);
        // The UUID and the page size are fixed so that the result depends neither on a random id
        // nor on the machine's own page size.
        const Result result =
            RunShell(mkswap + " -U " + kSwapUuid + " -p 4096 " + Quote(theirs.string()));
        // ASSERT stops the test here, since without mkswap's page there is nothing to compare
        // with.
        ASSERT_EQ(result.exitCode, 0) << result.output;

        std::vector<char> a(4096);
        std::vector<char> b(4096);
        std::ifstream(ours, std::ios::binary).read(a.data(), 4096);
        std::ifstream(theirs, std::ios::binary).read(b.data(), 4096);
        EXPECT_EQ(a, b);
        // The signature fills bytes 4086 to 4095, the end of the first page. This check also keeps
        // two buffers of zeros from passing as equal.
        EXPECT_EQ(std::string(a.end() - 10, a.end()), "SWAPSPACE2");
    }
}

TEST_F(ImageToolsTest, BadLayoutFailsWithAClearMessage) {
    struct Case {
        std::string layout;
        std::string message;
    };
    // In the first case 2199023255552 / 512 = 4294967296 sectors, one more than 32 bits hold. The
    // tool sizes the image to 3 TiB before that error, so the temporary folder must allow sparse
    // files this large. In the second, 1 MiB + 64 MiB ends past the 64 MiB capacity. The third has
    // no sections at all, so only the sector size can fail, and in the last -5 is parsed as a
    // signed number.
    const Case cases[] = {
        {R"({"capacity": 3298534883328, "mbr": {"signature": 1, "slots": [
            {"offset": 1048576, "length": 2199023255552, "type": 7}, {}, {}, {}]}})",
         "number of sectors of slot 0 does not fit 32 bits: 4294967296"},
        {R"({"capacity": 67108864, "gpt": {"diskGuid": "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
            "partitions": [{"guid": "11111111-2222-3333-4444-555555555555",
            "type": "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "offset": 1048576, "length": 67108864}]}})",
         "Invalid GPT layout: insufficient space to store partition table"},
        {R"({"capacity": 67108864, "sectorSize": 0})", "Invalid block size: 0"},
        {R"({"capacity": -5})", "field 'capacity' must be a non-negative integer"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path json = mDir / ("bad" + std::to_string(n) + ".json");
        // The number moves on only here, after the layout's name was formed, so both files of a
        // case carry the same one.
        const fs::path image = mDir / ("bad" + std::to_string(n++) + ".img");
        std::ofstream(json) << c.layout;
        // Started directly rather than through MakeImage, which expects exit code 0.
        const Result result = RunShell(Quote(VYR_DISKLIB_MKIMAGE) + " " + Quote(json.string()) +
                                       " " + Quote(image.string()));
        // 1 is the code for a reported failure; 2 would mean that the arguments were wrong and the
        // layout was never read.
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace image_tools_test
}  // namespace vyr::disklib
