/*
 * Checks partition entries, the name tables and print-out writers, drive layout replies and DOS
 * device paths against literal expected values. Entries are built with GptEntry or by hand, and
 * OverTheWire sends them through Encode and Decode so that the accessors see what the wire layout
 * preserves. LayoutReply puts such entries behind a 48-byte head to form a whole layout reply,
 * whose claimed count can differ from the entries it holds. Refusals are mostly compared by their
 * message, which FailureText returns as a string.
 */
#include "common/windows/storage/win-partition-info.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/exception.h"
#include "common/windows/storage/win-dos-device-path.h"
#include "common/windows/storage/win-drive-layout-info.h"
#include "common/windows/win-test-support.h"
#include "platform/little-endian.h"

namespace vyr {
namespace {

using test::FailureText;

const Guid kBasicData = Guid::Parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");

// Makes a GPT entry in the system's numbering, where GPT is 1. The name array starts zeroed, so a
// short name ends in a NUL, while a name of 36 units fills the array and has none; units past the
// 36th are dropped.
WinPartitionInfo GptEntry(std::u16string_view name) {
    WinPartitionInfo entry;
    entry.partitionStyle = 1;
    entry.startingOffset = 1 << 20;
    entry.partitionLength = 100 << 20;
    entry.partitionNumber = 2;
    entry.gptPartitionType = kBasicData;
    entry.gptPartitionId = Guid::Parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    entry.gptAttributes = 0x8000000000000001ull;
    for (std::size_t i = 0; i < name.size() && i < WinPartitionInfo::kNameLength; ++i) {
        entry.gptName[i] = name[i];
    }
    return entry;
}

// What a device sends: the entry in its wire layout, read back.
WinPartitionInfo OverTheWire(const WinPartitionInfo& entry) {
    // Encode writes only the half that the style selects, so MBR fields set on a GPT entry do not
    // survive this trip.
    std::array<std::uint8_t, WinPartitionInfo::kSize> bytes{};
    entry.Encode(bytes);
    return WinPartitionInfo::Decode(bytes);
}

TEST(WinPartitionInfo, GptEntryBecomesTheReportsGptPartition) {
    const WinPartitionGptInfo info = OverTheWire(GptEntry(u"Basic data partition")).GetGptInfo();
    // The entry's style 1 turns into 2 here, because the view carries the guest report's
    // numbering.
    EXPECT_EQ(info.partitionStyle, 2u);
    EXPECT_EQ(info.number, 2u);
    EXPECT_EQ(info.offset, 1u << 20);
    EXPECT_EQ(info.length, 100u << 20);
    EXPECT_EQ(info.type, kBasicData);
    EXPECT_EQ(info.id.ToString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(info.attributes, 0x8000000000000001ull);
    EXPECT_EQ(info.name, "Basic data partition");
}

TEST(WinPartitionInfo, GptNameIsTakenUpToItsFirstNulOrWhole) {
    // 36 units leave no room for a NUL, so this name ends the scan by the array's length.
    const std::u16string full(36, u'x');
    EXPECT_EQ(OverTheWire(GptEntry(full)).GetGptInfo().name, std::string(36, 'x'));
    // The length 9 is passed explicitly, because a string built from the bare pointer would stop
    // at the NUL and the "fgh" behind it would not reach the entry.
    EXPECT_EQ(OverTheWire(GptEntry(std::u16string(u"abcde\0fgh", 9))).GetGptInfo().name, "abcde");
    EXPECT_EQ(OverTheWire(GptEntry(u"\u00e9t\u00e9")).GetGptInfo().name, "\xc3\xa9t\xc3\xa9");
    // An unpaired surrogate is no text.
    EXPECT_THROW(OverTheWire(GptEntry(std::u16string(1, char16_t(0xD800)))).GetGptInfo(),
                 RuntimeException);
}

TEST(WinPartitionInfo, MbrEntryIsBootableOnlyWithIndicatorOne) {
    struct Case {
        std::uint8_t indicator;
        std::uint8_t recognized;
        bool bootable;
        bool isRecognized;
    };
    // 0x80 is how an MBR on disk marks its active partition, but here only 1 counts. The last case
    // shows that the two bytes are judged apart: indicator 2 is not bootable while recognized 1
    // still holds.
    for (const Case c : {Case{1, 1, true, true}, Case{0x80, 0x80, false, false},
                         Case{0, 0, false, false}, Case{2, 1, false, true}}) {
        WinPartitionInfo entry;
        entry.partitionStyle = 0;
        // Sector 2048 of 512 bytes is byte 1048576. Offset and length are in bytes, while
        // hiddenSectors below stays in sectors.
        entry.startingOffset = 2048 * 512;
        entry.partitionLength = 4096 * 512;
        entry.partitionNumber = 1;
        entry.mbrPartitionType = 0x07;
        entry.bootIndicator = c.indicator;
        entry.recognizedPartition = c.recognized;
        entry.hiddenSectors = 2048;
        const WinPartitionMbrInfo info = OverTheWire(entry).GetMbrInfo();
        EXPECT_EQ(info.partitionStyle, 1u);
        EXPECT_EQ(info.number, 1u);
        EXPECT_EQ(info.offset, 2048u * 512);
        EXPECT_EQ(info.length, 4096u * 512);
        EXPECT_EQ(info.type, 0x07);
        // Printed as int, since a std::uint8_t would appear as a character in the failure message.
        EXPECT_EQ(info.bootable, c.bootable) << int(c.indicator);
        EXPECT_EQ(info.recognizedPartition, c.isRecognized) << int(c.recognized);
        EXPECT_EQ(info.hiddenSectors, 2048u);
    }
}

TEST(WinPartitionInfo, AccessorOfTheOtherStyleIsRefused) {
    // These entries keep their defaults apart from the style and skip the wire, which is enough
    // because the style is checked before any type, id or name is read.
    WinPartitionInfo mbr;
    mbr.partitionStyle = 0;
    WinPartitionInfo raw;
    raw.partitionStyle = 2;
    EXPECT_EQ(FailureText([&] { mbr.GetGptInfo(); }), "Invalid partition style: 0. Expected: 1");
    EXPECT_EQ(FailureText([&] { raw.GetGptInfo(); }), "Invalid partition style: 2. Expected: 1");
    EXPECT_EQ(FailureText([&] { GptEntry(u"a").GetMbrInfo(); }),
              "Invalid partition style: 1. Expected: 0");
}

TEST(PartitionNames, GptTypes) {
    struct Case {
        const char* guid;
        const char* name;
    };
    // The last but one GUID differs from the basic data type only in its final digit, so a match
    // on a prefix would fail here.
    const Case cases[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved space"},
        {"CADDEBF1-4400-4DE8-B103-12117DCF3CCF", "Microsoft shadow copy"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Microsoft recovery"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data"},
        {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM metadata"},
        {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM data"},
        {"DB97DBA9-0840-4BAE-97F0-FFB9A327C7E1", "Cluster metadata"},
        {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Storage spaces"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C8", "Unknown"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(GetGptPartitionTypeName(Guid::Parse(c.guid)), c.name) << c.guid;
    }
    std::ostringstream text;
    WriteGptPartitionType(text, kBasicData);
    EXPECT_EQ(text.str(), "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7} (Basic data)");
}

TEST(PartitionNames, MbrTypesKeepTheStreamsFlags) {
    struct Case {
        std::uint8_t type;
        const char* text;
    };
    const Case cases[] = {
        {0x00, "00 (Unused)"},
        {0x02, "02 (Xenix)"},
        {0x03, "03 (Xenix)"},
        {0x07, "07 (NTFS/exFAT/IFS)"},
        {0x0D, "0d (Unknown)"},
        {0x12, "12 (Unknown)"},
        {0x27, "27 (Microsoft Recovery)"},
        {0x83, "83 (Linux Data)"},
        {0xEE, "ee (EFI GPT)"},
        {0xEF, "ef (EFI System)"},
        {0xFD, "fd (Persistent RAID)"},
        {0xFE, "fe (Unknown)"},
    };
    for (const Case& c : cases) {
        std::ostringstream text;
        WriteMbrPartitionType(text, c.type);
        // With the hexadecimal flag left on, 42 would come out as 2a.
        text << ' ' << 42;
        EXPECT_EQ(text.str(), std::string(c.text) + " 42");
    }
}

TEST(PartitionNames, BusTypes) {
    // The table ends at 19, so 20 is the first value written as a number, and 0xFFFFFFFF must not
    // be taken for a negative index.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "unknown"},  {4, "IEEE 1394"},
        {7, "USB"},      {11, "SATA"},
        {14, "virtual"}, {15, "file-backed virtual"},
        {17, "NVMe"},    {19, "UFS"},
        {20, "20"},      {0xFFFFFFFF, "4294967295"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(StorageBusTypeName(value), text) << value;
    }
}

TEST(PrintOutWriters, IndentAndHumanSize) {
    // The level is signed, so a negative one has to give no blanks, just as 0 does.
    const std::pair<int, const char*> indents[] = {{-1, ""}, {0, ""}, {1, "    "}, {2, "        "}};
    for (const auto& [level, text] : indents) {
        std::ostringstream out;
        out << Indent{level};
        EXPECT_EQ(out.str(), text) << level;
    }
    struct Case {
        std::uint64_t bytes;
        int decimals;
        const char* text;
    };
    // 1023 and 1024 stand on either side of the first unit change. 1610612736 is 1.5 times 1024
    // cubed, which rounds to 2 without decimals. The largest 64-bit value becomes 2 to the 64th as
    // a double, and that divided by 1024 six times is 16.
    const Case sizes[] = {
        {0, 2, "0.00 B"},
        {512, 2, "512.00 B"},
        {1023, 2, "1023.00 B"},
        {1024, 2, "1.00 KB"},
        {1610612736, 2, "1.50 GB"},
        {1610612736, 0, "2 GB"},
        {~std::uint64_t{0}, 2, "16.00 EB"},
    };
    for (const Case& c : sizes) {
        std::ostringstream out;
        WriteHumanSize(out, {c.bytes, c.decimals});
        EXPECT_EQ(out.str(), c.text) << c.bytes;
    }
}

// A reply of the layout request: the head, then `entries`, `count` as the head says.
TypedBuffer<WinDriveLayoutHead> LayoutReply(std::int32_t style, std::uint32_t count,
                                            const std::vector<WinPartitionInfo>& entries) {
    // The buffer is sized by the entries really given, not by `count`, so a test can claim more
    // than it holds. Three entries make 48 + 432 = 480 bytes.
    TypedBuffer<WinDriveLayoutHead> reply(48 + 144 * entries.size());
    platform::StoreLe32(reply.data(), static_cast<std::uint32_t>(style));
    platform::StoreLe32(reply.data() + 4, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entry i starts at 48 + 144 * i, so the second one lies at byte 192. The span has a fixed
        // extent because Encode takes no other length.
        entries[i].Encode(std::span<std::uint8_t, 144>(reply.data() + 48 + 144 * i, 144));
    }
    return reply;
}

TEST(WinDriveLayoutInfo, GptHeadAndEntries) {
    auto reply = LayoutReply(1, 2, {GptEntry(u"EFI"), GptEntry(u"data")});
    const Guid disk = Guid::Parse("11223344-5566-7788-99AA-BBCCDDEEFF00");
    // The GPT part of the head starts at byte 8 with the disk GUID, followed by the first usable
    // offset at 24, the usable length at 32 and the entry limit at 40.
    StoreGuidLe(reply.data() + 8, disk);
    platform::StoreLe64(reply.data() + 24, 34 * 512);
    platform::StoreLe64(reply.data() + 32, 1000 * 512);
    platform::StoreLe32(reply.data() + 40, 128);
    // Read before the move, as a size taken from the buffer inside the same call could come from
    // one already moved from.
    const std::size_t size = reply.size();
    const WinDriveLayoutInfo layout(std::move(reply), size);
    EXPECT_EQ(layout.GetPartitionStyle(), 1);
    const WinDriveLayoutGptInfo gpt = layout.GetGptInfo();
    EXPECT_EQ(gpt.diskId, disk);
    EXPECT_EQ(gpt.startingUsableOffset, 34u * 512);
    EXPECT_EQ(gpt.usableLength, 1000u * 512);
    EXPECT_EQ(gpt.maxPartitionCount, 128u);
    const auto partitions = layout.GetPartitions();
    ASSERT_EQ(partitions.size(), 2u);
    EXPECT_EQ(partitions[0].GetGptInfo().name, "EFI");
    EXPECT_EQ(partitions[1].GetGptInfo().name, "data");
}

TEST(WinDriveLayoutInfo, MbrSignatureAndUnusedSlots) {
    WinPartitionInfo unused;
    unused.partitionStyle = 0;
    // An MBR table has four primary slots, and the unused ones are expected to stay in the list
    // instead of being filtered out.
    auto reply = LayoutReply(0, 4, {unused, unused, unused, unused});
    platform::StoreLe32(reply.data() + 8, 0xCAFEF00D);
    // 48 + 576 = 624 bytes, exactly the head and its four entries.
    const WinDriveLayoutInfo layout(std::move(reply), 48 + 4 * 144);
    EXPECT_EQ(layout.GetMbrInfo().signature, 0xCAFEF00Du);
    const auto partitions = layout.GetPartitions();
    ASSERT_EQ(partitions.size(), 4u);
    EXPECT_EQ(partitions[3].GetMbrInfo().type, 0);
    EXPECT_EQ(partitions[3].GetMbrInfo().number, 0u);
}

TEST(WinDriveLayoutInfo, ReplyShorterThanItsCountIsRefused) {
    // The count claims three entries, the device filled two.
    const WinDriveLayoutInfo layout(
        LayoutReply(1, 3, {GptEntry(u"a"), GptEntry(u"b"), GptEntry(u"c")}), 48 + 2 * 144);
    // The buffer has room for three entries, but the 336 bytes passed beside it are what counts,
    // and three entries need 480.
    EXPECT_EQ(FailureText([&] { layout.GetPartitions(); }),
              "Drive layout of 3 partitions does not fit its 336 bytes");
    // Taken as signed, this count would be -1 and the needed size 48 - 144 = -96, which the 48
    // bytes would satisfy.
    const WinDriveLayoutInfo huge(LayoutReply(1, 0xFFFFFFFF, {}), 48);
    EXPECT_THROW(huge.GetPartitions(), RuntimeException);
    // One byte less than the head is refused by the constructor itself, whereas a wrong count gets
    // through it and fails in GetPartitions.
    EXPECT_EQ(FailureText([&] { WinDriveLayoutInfo(LayoutReply(1, 0, {}), 47); }),
              "Drive layout reply of 47 bytes does not hold its head");
}

TEST(WinDosDevicePath, PrefixIsCheckedCaseSensitively) {
    struct Case {
        std::u16string path;
        bool valid;
    };
    // The prefix may stand alone and may also follow the GLOBALROOT form. The two paths that end
    // in "Devic" are one letter short of it.
    const Case cases[] = {
        {u"\\Device", true},
        {u"\\Device\\HarddiskVolume1", true},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", true},
        {u"\\device\\HarddiskVolume1", false},
        {u"\\Devic", false},
        {u"\\\\?\\GLOBALROOT\\Devic", false},
        {u"C:\\Device", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        const std::string failure = FailureText([&] { WinDosDevicePath{c.path}; });
        if (c.valid) {
            // FailureText gives this fixed text when the call throws nothing.
            EXPECT_EQ(failure, "(no failure)");
        } else {
            EXPECT_TRUE(failure.starts_with("Unexpected DOS device name: \"")) << failure;
        }
    }
    // In the quoted form an ampersand goes before each quote and each ampersand, so x"&y turns
    // into x&"&&y.
    EXPECT_EQ(FailureText([] { WinDosDevicePath{u"x\"&y"}; }),
              "Unexpected DOS device name: \"x&\"&&y\"");
    const WinDosDevicePath path(u"\\Device\\HarddiskVolume3");
    EXPECT_EQ(path.LastElement(), u"HarddiskVolume3");
    EXPECT_EQ(path.Quoted(), "\"\\Device\\HarddiskVolume3\"");
}

}  // namespace
}  // namespace vyr
