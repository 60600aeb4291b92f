#pragma once
// The partition table of a disk (MBR with its extended-partition chain, or GPT), read from the
// disk's own sectors. The table is untrusted input: every offset, count and size is checked before
// use.
#include <cstdint>
#include <string>
#include <vector>

#include "host/guid.h"

namespace vyr::host {

class DiskFile;

enum class PartitionStyle { Raw, Mbr, Gpt };

struct Partition {
    // MBR: primary slots 1 to 4, logical partitions from 5 in chain order. GPT: entry index + 1.
    uint32_t number = 0;
    uint64_t offset = 0;  // bytes from the start of the disk
    uint64_t length = 0;  // bytes
    // MBR only.
    uint8_t mbrType = 0;
    bool bootIndicator = false;
    uint32_t mbrHiddenSectors = 0;  // first sector relative to the table that holds the entry
    // GPT only.
    Guid typeGuid;
    Guid uniqueGuid;
    uint64_t attributes = 0;
    std::string name;  // UTF-8
};

struct PartitionTable {
    PartitionStyle style = PartitionStyle::Raw;
    uint32_t mbrSignature = 0;  // MBR disk signature (bytes 440 to 443)
    Guid diskGuid;              // GPT disk GUID
    // GPT: the usable area in bytes and the number of entries the entry array holds.
    uint64_t gptFirstUsableOffset = 0;
    uint64_t gptUsableLength = 0;
    uint32_t gptEntryCount = 0;
    // MBR: the slot (1 to 4) of the extended partition and its extent; 0 when there is none.
    uint32_t mbrExtendedSlot = 0;
    Partition mbrExtended;
    std::vector<Partition> partitions;

    // The partition with `number`, or nullptr.
    const Partition* Find(uint32_t number) const;
};

// Reads the disk's partition table. A disk without the 0x55AA boot signature is Raw (no
// partitions). Throws std::runtime_error naming the disk and the fault for an unreadable or
// malformed table.
PartitionTable ReadPartitionTable(const DiskFile& disk);

}  // namespace vyr::host
