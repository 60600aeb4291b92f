#pragma once
// Numbers given on vyr-test-peer's command line, read strictly: a value that does not read whole
// or lies beyond what the option can hold is refused rather than cut or wrapped.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/peer/replica-store.h"

namespace vyr::peer {

// A decimal number, or a hexadecimal one after "0x", not above `most`; none for anything else
// (an empty text, a sign, blanks, trailing characters, a value beyond `most`).
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t most = UINT64_MAX);

// A byte count: a number as ParseNumber reads it, then an optional unit K, M or G (2^10, 2^20,
// 2^30); none when the count in bytes would lie beyond `most`.
std::optional<std::uint64_t> ParseSize(std::string_view text, std::uint64_t most);

// Image ranges "offset:length,offset:length...", each part a size as ParseSize reads it, each range
// non-empty and inside an image of `imageSize` bytes; none for anything else.
std::optional<std::vector<ImageRange>> ParseRanges(std::string_view text, std::uint64_t imageSize);

}  // namespace vyr::peer
