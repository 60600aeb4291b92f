#pragma once
// A structural check of untrusted CBOR bytes before they reach a general decoder: the decoder
// recurses once per nesting level and trusts declared counts, so a short file could otherwise
// exhaust the stack or make it wait on items that are not there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vyr::guest {

// Whether `bytes` hold exactly one CBOR data item with definite lengths, no tags, at most
// `maxDepth` levels of arrays and maps, and every declared length and count within the bytes that
// follow it. On false, `why` says what was found and at which byte offset.
bool CheckCborBounds(std::span<const std::uint8_t> bytes, std::size_t maxDepth, std::string& why);

}  // namespace vyr::guest
