#pragma once
// The replication state file's bytes as a document: {replication id: {volume name: volume state}}.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace vyr::guest {

// The state document held by `bytes`: exactly one CBOR map with definite lengths, no tags and a
// bounded depth, every length within the bytes. Anything else gives nothing, and `why` says what
// was found.
std::optional<nlohmann::json> ParseStateDocument(std::span<const std::uint8_t> bytes,
                                                 std::string& why);

}  // namespace vyr::guest
