/*
 * Converts partition entries between their 144-byte wire layout and WinPartitionInfo, and turns
 * them into the per-style views of the guest report. Decode fills both halves from the same bytes,
 * so the style decides which of them means anything; GetGptInfo and GetMbrInfo enforce that
 * through RequireStyle before they read a half. The rest is text output: fixed tables name GPT
 * types, MBR types and bus types, and the writers put names, indents and byte counts on a stream
 * without leaving its number format changed. The GPT name table is built once and then shared by
 * all calls.
 */
#include "common/windows/storage/win-partition-info.h"

#include <iomanip>
#include <sstream>

#include "common/exception.h"
#include "common/utf16.h"
#include "platform/little-endian.h"

namespace vyr {

namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::LoadLe64;
using platform::StoreLe16;
using platform::StoreLe32;
using platform::StoreLe64;

// Field offsets of PARTITION_INFORMATION_EX.
constexpr std::size_t kPartitionStyleAt = 0;
// Bytes 4 to 7 are skipped, which aligns the 64-bit offset to 8.
constexpr std::size_t kOffsetAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kNumberAt = 24;
// From here on the MBR and GPT fields share the same bytes, as the two halves are a union in the
// system's structure.
constexpr std::size_t kMbrTypeAt = 32;
constexpr std::size_t kMbrBootAt = 33;
constexpr std::size_t kMbrRecognizedAt = 34;
// Byte 35 is skipped, which aligns this 32-bit field to 4.
constexpr std::size_t kMbrHiddenSectorsAt = 36;
constexpr std::size_t kGptTypeAt = 32;
constexpr std::size_t kGptIdAt = 48;
constexpr std::size_t kGptAttributesAt = 64;
// 36 units of 2 bytes from here end at 72 + 72 = 144, the end of the entry.
constexpr std::size_t kGptNameAt = 72;

// Both numbers are in the system's numbering, so a GPT view asked of an MBR entry reports 0 and
// expects 1, not the guest report's 1 and 2.
void RequireStyle(std::int32_t actual, std::int32_t expected) {
    if (actual != expected) {
        VYR_THROW("Invalid partition style: " + std::to_string(actual) +
                  ". Expected: " + std::to_string(expected));
    }
}

struct GptTypeName {
    Guid type;
    const char* name;
};

// Built on first use, so that no parse runs during static initialisation.
const std::array<GptTypeName, 9>& GptTypeNames() {
    // The array size has to match the rows: with a larger one the surplus rows would carry a null
    // name, and a smaller one does not compile. A local static is initialised once even when
    // several threads arrive together.
    static const std::array<GptTypeName, 9> names = {{
        {Guid::Parse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "EFI system"},
        {Guid::Parse("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), "Microsoft reserved space"},
        {Guid::Parse("CADDEBF1-4400-4DE8-B103-12117DCF3CCF"), "Microsoft shadow copy"},
        {Guid::Parse("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"), "Microsoft recovery"},
        {Guid::Parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), "Basic data"},
        {Guid::Parse("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), "LDM metadata"},
        {Guid::Parse("AF9B60A0-1431-4F62-BC68-3311714A69AD"), "LDM data"},
        {Guid::Parse("DB97DBA9-0840-4BAE-97F0-FFB9A327C7E1"), "Cluster metadata"},
        {Guid::Parse("E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D"), "Storage spaces"},
    }};
    return names;
}

// Gives a string literal for any code, so callers need no null check. Codes without a case of
// their own, such as 0x0D, end in "Unknown".
const char* MbrPartitionTypeName(std::uint8_t type) {
    switch (type) {
        case 0x00:
            return "Unused";
        case 0x01:
            return "FAT12";
        case 0x02:
        case 0x03:
            return "Xenix";
        case 0x04:
            return "FAT16";
        case 0x05:
            return "Extended";
        case 0x06:
            return "Huge MS-DOS";
        case 0x07:
            return "NTFS/exFAT/IFS";
        case 0x0A:
            return "OPUS";
        case 0x0B:
            return "FAT32";
        case 0x0C:
            return "FAT32 LBA";
        case 0x0E:
            return "FAT16 LBA";
        case 0x0F:
            return "Extended LBA";
        case 0x11:
            return "Hidden FAT12";
        case 0x14:
            return "Hidden FAT16 sub-32";
        case 0x16:
            return "Hidden FAT16 over-32";
        case 0x17:
            return "Hidden HPFS/NTFS";
        case 0x1B:
            return "Hidden FAT32";
        case 0x1C:
            return "Hidden FAT32 LBA";
        case 0x1E:
            return "Hidden FAT16 LBA";
        case 0x27:
            return "Microsoft Recovery";
        case 0x28:
            return "Main OS";
        case 0x29:
            return "OS Data";
        case 0x2A:
            return "PreInstalled";
        case 0x2B:
            return "BSP";
        case 0x2C:
            return "DPP";
        case 0x2D:
            return "Windows System";
        case 0x41:
            return "PPC PReP Boot";
        case 0x42:
            return "LDM";
        case 0x54:
            return "OnTrackDM6";
        case 0x55:
            return "EZ-Drive";
        case 0x63:
            return "Unix";
        case 0x82:
            return "Linux Swap";
        case 0x83:
            return "Linux Data";
        case 0x8E:
            return "Linux LVM";
        case 0xD7:
            return "Storage Spaces Data";
        case 0xE7:
            return "Storage Spaces Protective";
        case 0xE8:
            return "LUKS";
        case 0xEE:
            return "EFI GPT";
        case 0xEF:
            return "EFI System";
        case 0xFD:
            return "Persistent RAID";
        default:
            return "Unknown";
    }
}

// The position in the table is the bus type value, so the order matters and a new name goes at the
// end: "NVMe" is at index 17 and "UFS", the last, at 19.
const char* const kBusTypeNames[] = {
    "unknown", "SCSI",  "ATAPI", "ATA",  "IEEE 1394", "SSA", "fiber channel", "USB",
    "RAID",    "iSCSI", "SAS",   "SATA", "SD",        "MMC", "virtual",       "file-backed virtual",
    "spaces",  "NVMe",  "SCM",   "UFS",
};

}  // namespace

// The bytes 3D 2C 1B 0A become Data1 0x0A1B2C3D, while Data4 is copied in order. The length is not
// checked, so the caller must supply 16 readable bytes.
Guid LoadGuidLe(const std::uint8_t* p) {
    Guid guid;
    guid.Data1 = LoadLe32(p);
    guid.Data2 = LoadLe16(p + 4);
    guid.Data3 = LoadLe16(p + 6);
    for (std::size_t i = 0; i < 8; ++i) {
        guid.Data4[i] = p[8 + i];
    }
    return guid;
}

// Writes 16 bytes without a length check; LoadGuidLe turns them back into the same GUID.
void StoreGuidLe(std::uint8_t* p, const Guid& guid) {
    StoreLe32(p, guid.Data1);
    StoreLe16(p + 4, guid.Data2);
    StoreLe16(p + 6, guid.Data3);
    for (std::size_t i = 0; i < 8; ++i) {
        p[8 + i] = guid.Data4[i];
    }
}

WinPartitionInfo WinPartitionInfo::Decode(std::span<const std::uint8_t, kSize> bytes) {
    const std::uint8_t* p = bytes.data();
    WinPartitionInfo info;
    // Kept signed, so a value such as 0xFFFFFFFF shows as -1 in RequireStyle's message.
    info.partitionStyle = static_cast<std::int32_t>(LoadLe32(p + kPartitionStyleAt));
    info.startingOffset = LoadLe64(p + kOffsetAt);
    info.partitionLength = LoadLe64(p + kLengthAt);
    info.partitionNumber = LoadLe32(p + kNumberAt);
    // In a GPT entry these bytes belong to the type GUID. Basic data begins A2 A0 D0 EB, which
    // gives type 0xA2, indicator 0xA0 and recognized 0xD0, so the MBR fields mean nothing unless
    // the style is 0.
    info.mbrPartitionType = p[kMbrTypeAt];
    info.bootIndicator = p[kMbrBootAt];
    info.recognizedPartition = p[kMbrRecognizedAt];
    info.hiddenSectors = LoadLe32(p + kMbrHiddenSectorsAt);
    info.gptPartitionType = LoadGuidLe(p + kGptTypeAt);
    info.gptPartitionId = LoadGuidLe(p + kGptIdAt);
    info.gptAttributes = LoadLe64(p + kGptAttributesAt);
    for (std::size_t i = 0; i < kNameLength; ++i) {
        // All 36 units are taken as they are, NULs and unpaired surrogates included; GetGptInfo is
        // where the name is cut and converted.
        info.gptName[i] = static_cast<char16_t>(LoadLe16(p + kGptNameAt + 2 * i));
    }
    return info;
}

void WinPartitionInfo::Encode(std::span<std::uint8_t, kSize> bytes) const {
    std::uint8_t* p = bytes.data();
    // Clears the gaps and the half that is not written, so nothing from the caller's buffer
    // remains in the entry.
    std::fill(bytes.begin(), bytes.end(), 0);
    StoreLe32(p + kPartitionStyleAt, static_cast<std::uint32_t>(partitionStyle));
    StoreLe64(p + kOffsetAt, startingOffset);
    StoreLe64(p + kLengthAt, partitionLength);
    StoreLe32(p + kNumberAt, partitionNumber);
    // The halves overlap, so only one can be written. Any style but GPT takes the MBR branch, RAW
    // included, and everything past byte 39 is then zero.
    if (partitionStyle == 1) {
        StoreGuidLe(p + kGptTypeAt, gptPartitionType);
        StoreGuidLe(p + kGptIdAt, gptPartitionId);
        StoreLe64(p + kGptAttributesAt, gptAttributes);
        for (std::size_t i = 0; i < kNameLength; ++i) {
            StoreLe16(p + kGptNameAt + 2 * i, gptName[i]);
        }
    } else {
        p[kMbrTypeAt] = mbrPartitionType;
        p[kMbrBootAt] = bootIndicator;
        p[kMbrRecognizedAt] = recognizedPartition;
        StoreLe32(p + kMbrHiddenSectorsAt, hiddenSectors);
    }
}

WinPartitionGptInfo WinPartitionInfo::GetGptInfo() const {
    WinPartitionGptInfo info;
    info.number = partitionNumber;
    info.offset = startingOffset;
    info.length = partitionLength;
    // Throws before the GPT half is read; the three fields above are common to both styles.
    RequireStyle(partitionStyle, 1);
    info.type = gptPartitionType;
    info.id = gptPartitionId;
    info.attributes = gptAttributes;
    std::size_t length = 0;
    // The bound is tested first, because a name of 36 units has no NUL and gptName[36] would lie
    // outside the array.
    while (length < kNameLength && gptName[length] != 0) {
        ++length;
    }
    info.name = ToUtf8(std::u16string_view(gptName.data(), length));
    return info;
}

WinPartitionMbrInfo WinPartitionInfo::GetMbrInfo() const {
    WinPartitionMbrInfo info;
    info.number = partitionNumber;
    info.offset = startingOffset;
    info.length = partitionLength;
    // RAW is refused as well, since only 0 passes.
    RequireStyle(partitionStyle, 0);
    info.type = mbrPartitionType;
    // Compared with 1 instead of tested for non-zero, so 0x80 or 2 gives false. The next field
    // follows the same rule.
    info.bootable = bootIndicator == 1;
    info.recognizedPartition = recognizedPartition == 1;
    info.hiddenSectors = hiddenSectors;
    return info;
}

// Compares whole GUIDs row by row. The result points to a string literal, so it stays valid for
// the life of the program.
const char* GetGptPartitionTypeName(const Guid& type) {
    for (const GptTypeName& row : GptTypeNames()) {
        if (row.type == type) {
            return row.name;
        }
    }
    return "Unknown";
}

void WriteGptPartitionType(std::ostream& stream, const Guid& type) {
    stream << type.ToString(true) << " (" << GetGptPartitionTypeName(type) << ')';
}

void WriteMbrPartitionType(std::ostream& stream, std::uint8_t type) {
    // Flags and fill are all that needs saving, as the width falls back to 0 after one insertion.
    const std::ios_base::fmtflags flags = stream.flags();
    const char fill = stream.fill();
    // The cast makes the code print as a number; a std::uint8_t would be written as one character.
    // For 0x0D the width and fill give "0d".
    stream << std::hex << std::nouppercase << std::setw(2) << std::setfill('0')
           << static_cast<unsigned>(type);
    stream.flags(flags);
    stream.fill(fill);
    stream << " (" << MbrPartitionTypeName(type) << ')';
}

std::string StorageBusTypeName(std::uint32_t busType) {
    // The comparison is unsigned, so 0xFFFFFFFF also goes to the decimal branch and no value reads
    // past the table.
    if (busType < std::size(kBusTypeNames)) {
        return kBusTypeNames[busType];
    }
    return std::to_string(busType);
}

void WriteIndent(std::ostream& stream, int level) {
    for (int i = 0; i < level; ++i) {
        stream << "    ";
    }
}

std::ostream& operator<<(std::ostream& stream, Indent indent) {
    WriteIndent(stream, indent.level);
    return stream;
}

void WriteHumanSize(std::ostream& stream, HumanSize size) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(size.bytes);
    std::size_t unit = 0;
    // 6 is the index of "EB". 1610612736 is divided three times, giving 1.5 and "GB"; a count
    // below 1024 is not divided and stays in bytes.
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    // Formatted in a stream of its own, so that the fixed flag and the precision do not stick to
    // the caller's stream and a width set there applies to the whole text.
    std::ostringstream text;
    // Negative decimals are treated as 0.
    text << std::fixed << std::setprecision(size.decimals < 0 ? 0 : size.decimals) << value << ' '
         << kUnits[unit];
    stream << text.str();
}

std::ostream& operator<<(std::ostream& stream, HumanSize size) {
    WriteHumanSize(stream, size);
    return stream;
}

}  // namespace vyr
