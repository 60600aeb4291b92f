#pragma once
// The replica node's checks of the data messages it receives. Each parser walks a body with the
// bounds-checked Reader, refuses anything that would reach past the body or past the replica
// image, and returns an error text (empty when the body is sound). The parsed forms point into
// the body; nothing is copied.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peer/wire.h"

namespace vyr::peer {

struct ParsedMicrosnapshot {
    MicrosnapshotPart fields;  // every field but the data
    std::span<const std::uint8_t> data;
    std::uint64_t dataSize = 0;
};
// A TARGET_TAKE_MICROSNAPSHOT body of the current layout: the prefix, the entries and exactly the
// data the entries with data describe, every region inside an image of `imageSize` bytes.
std::string ParseMicrosnapshot(std::span<const std::uint8_t> body, std::uint64_t imageSize,
                               ParsedMicrosnapshot& out);

struct ParsedTransaction {
    std::uint64_t packetNumber = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool zero = false;
    std::span<const std::uint8_t> data;  // empty for a zero block
};
// The records of a TARGET_TAKE_TRANSACTION or TARGET_DISK_BLOCK body, to its exact end, every
// block inside the image; with `increasing`, packet numbers must grow from record to record.
std::string ParseTransactions(std::span<const std::uint8_t> body, std::uint64_t imageSize,
                              bool increasing, std::vector<ParsedTransaction>& out);

// A numbered control message as the replica node records it: a traffic marker, the end of a
// short-term interval or a restore point.
struct ControlRecord {
    // kTargetSetMarker, kTargetEndShortTermInterval or kTargetCreateRestorePoint
    std::uint16_t type = 0;
    std::uint64_t packetNumber = 0;
    std::uint32_t traffic = 0;  // a restore point carries none
    std::uint32_t rpo = 0;      // a restore point carries none
    std::uint64_t time = 0;     // seconds: a marker's or restore point's time, an interval's start
    std::uint64_t end = 0;      // seconds: an interval's end
    std::uint32_t pointType = 0;
    std::string pointId;
};
// The record of a body that CheckControlBody has passed; none for other types.
std::optional<ControlRecord> ReadControlRecord(std::uint16_t type,
                                               std::span<const std::uint8_t> body);

// TARGET_START_CALC_HASHES: the calculation's id, its block size and the digests the sending side
// takes (a version 12 body has no such field: 1).
struct HashStart {
    std::uint64_t id = 0;
    std::uint64_t blockSize = 0;
    std::uint32_t algorithms = 0;
};
// TARGET_CALC_HASHES: the digests taken (0 in version 12, which has no such field) and the byte
// offsets of the blocks asked for.
struct HashRequest {
    std::uint32_t algorithms = 0;
    std::vector<std::uint64_t> offsets;
};
// None when the body is too short for its fields or, for a request, for the offsets it counts.
std::optional<HashStart> ReadHashStart(std::uint16_t version, std::span<const std::uint8_t> body);
std::optional<HashRequest> ReadHashRequest(std::uint16_t version,
                                           std::span<const std::uint8_t> body);

// A body's fixed fields: none of them runs past the body. For the types the replica node reads
// but does not parse further (markers, intervals, restore points, BYE, hash requests).
std::string CheckControlBody(std::uint16_t type, std::uint16_t version,
                             std::span<const std::uint8_t> body);

}  // namespace vyr::peer
