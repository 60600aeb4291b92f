#pragma once
// For tests: a small ReFS volume image built by hand, enough for a control-value capture.
#include <cstdint>
#include <cstring>
#include <vector>

#include "win-filter/persist/offline-change.h"

// Where a ReFS image keeps the values a control value records; tests change them to simulate a write.
struct RefsImageLayout {
    uint64_t block_size;    // 16384 for version 1, 4096 otherwise
    uint32_t number_at;     // a block's own number in its header
    uint32_t value_at;      // the value inside a self-descriptor
    uint64_t superblock;    // byte offset of the superblock (block 30)

    explicit RefsImageLayout(uint8_t major)
        : block_size(major == 1 ? 16384 : 4096),
          number_at(major == 1 ? 0x00 : 0x20),
          value_at(major == 1 ? 16 : 40),
          superblock(30 * block_size) {}

    // The byte offset of the superblock's recorded value (its self-descriptor sits at 0x300).
    uint64_t SuperblockValue() const { return superblock + 0x300 + value_at; }
};

// A volume of 64 blocks: boot record, superblock at block 30 and `checkpoints` checkpoints at blocks 40, 41 ...
// Each self-descriptor's value is 0xAAAA0000 plus its block number.
inline std::vector<uint8_t> RefsImage(uint8_t major, uint8_t minor, uint32_t checkpoints) {
    const RefsImageLayout layout(major);
    const bool v1 = major == 1;
    std::vector<uint8_t> bytes(64 * layout.block_size, 0);
    auto store16 = [&](uint64_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
    auto store32 = [&](uint64_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    auto store64 = [&](uint64_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); };

    uint8_t* boot = bytes.data();
    std::memcpy(boot + 3, "ReFS\0\0\0\0", 8);
    store32(0x10, 0x53525346);
    store16(0x14, 0x30);
    store32(0x20, 512);
    store32(0x24, static_cast<uint32_t>(layout.block_size / 512));
    boot[0x28] = major;
    boot[0x29] = minor;
    store16(0x16, OcRefsBootChecksum(boot, 0x30));

    const uint64_t super = layout.superblock;
    store64(super + layout.number_at, 30);
    store32(super + (v1 ? 0x50 : 0x70), 0x200);
    store32(super + (v1 ? 0x54 : 0x74), checkpoints);
    store32(super + (v1 ? 0x58 : 0x78), 0x300);
    store64(super + 0x300, 30);
    store64(layout.SuperblockValue(), 0xAAAA0000 + 30);
    for (uint32_t i = 0; i < checkpoints; ++i) {
        const uint64_t block = 40 + i;
        store64(super + 0x200 + 8 * i, block);
        const uint64_t at = block * layout.block_size;
        store64(at + layout.number_at, block);
        store32(at + (v1 ? 0x38 : 0x58), 0x400);
        store64(at + 0x400, block);
        store64(at + 0x400 + layout.value_at, 0xAAAA0000 + block);
    }
    return bytes;
}
