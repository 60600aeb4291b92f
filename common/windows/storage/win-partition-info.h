#pragma once
// One partition entry of a drive layout as the system reports it (PARTITION_INFORMATION_EX, 144
// bytes), its two per-style views, and the name tables and print-out writers of the disk, drive
// layout and volume print-outs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "common/guid.h"

namespace vyr {

// Partition styles of the guest report (RAW 0, MBR 1, GPT 2), as the per-style views carry them.
constexpr std::uint32_t kGuestPartitionStyleRaw = 0;
constexpr std::uint32_t kGuestPartitionStyleMbr = 1;
constexpr std::uint32_t kGuestPartitionStyleGpt = 2;

struct WinPartitionGptInfo {
    std::uint32_t partitionStyle = kGuestPartitionStyleGpt;
    std::uint32_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Guid type;
    Guid id;
    std::uint64_t attributes = 0;
    std::string name;  // UTF-8
};

struct WinPartitionMbrInfo {
    std::uint32_t partitionStyle = kGuestPartitionStyleMbr;
    std::uint32_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t type = 0;
    bool bootable = false;
    bool recognizedPartition = false;
    std::uint32_t hiddenSectors = 0;
};

struct WinPartitionInfo {
    static constexpr std::size_t kSize = 144;
    static constexpr std::size_t kNameLength = 36;

    std::int32_t partitionStyle = 2;  // the system's numbering
    std::uint64_t startingOffset = 0;
    std::uint64_t partitionLength = 0;
    std::uint32_t partitionNumber = 0;
    // MBR part.
    std::uint8_t mbrPartitionType = 0;
    std::uint8_t bootIndicator = 0;
    std::uint8_t recognizedPartition = 0;
    std::uint32_t hiddenSectors = 0;
    // GPT part.
    Guid gptPartitionType;
    Guid gptPartitionId;
    std::uint64_t gptAttributes = 0;
    std::array<char16_t, kNameLength> gptName{};

    // Reads one entry in its little-endian wire layout; both parts are read, the style tells which
    // one holds.
    static WinPartitionInfo Decode(std::span<const std::uint8_t, kSize> bytes);
    // The inverse, for devices that answer the layout request and for tests.
    void Encode(std::span<std::uint8_t, kSize> bytes) const;

    // The entry as a GPT (MBR) partition of the guest report. An entry of another style throws
    // RuntimeException "Invalid partition style: <style>. Expected: 1" (0 for MBR). A GPT name that
    // is not valid UTF-16 throws.
    WinPartitionGptInfo GetGptInfo() const;
    WinPartitionMbrInfo GetMbrInfo() const;
};

// A GUID in its 16-byte wire layout (the three integers little-endian, then the eight bytes).
Guid LoadGuidLe(const std::uint8_t* bytes);
void StoreGuidLe(std::uint8_t* bytes, const Guid& guid);

// The name of a known GPT partition type; "Unknown" for any other.
const char* GetGptPartitionTypeName(const Guid& type);
// "{guid} (name)", the form a GPT partition type takes in the print-outs.
void WriteGptPartitionType(std::ostream& stream, const Guid& type);
// The type code as two lower-case hexadecimal digits and its name in parentheses: "07
// (NTFS/exFAT/IFS)". The stream's flags are kept.
void WriteMbrPartitionType(std::ostream& stream, std::uint8_t type);
// The text of a STORAGE_BUS_TYPE value; a value the table lacks is written as its decimal number.
std::string StorageBusTypeName(std::uint32_t busType);

// Four blanks per level; nothing for a level of 0 or less.
void WriteIndent(std::ostream& stream, int level);
// The indentation as an argument of a print-out record ("%1%").
struct Indent {
    int level;
};
std::ostream& operator<<(std::ostream& stream, Indent indent);

struct HumanSize {
    std::uint64_t bytes;
    int decimals;
};
// The byte count in the largest unit (B, KB, ... EB, steps of 1024) that leaves it at least 1, with
// the given decimals: 1610612736 bytes with 2 decimals is "1.50 GB".
void WriteHumanSize(std::ostream& stream, HumanSize size);
std::ostream& operator<<(std::ostream& stream, HumanSize size);

}  // namespace vyr
