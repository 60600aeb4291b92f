#pragma once
// Reads state file bytes the way the replication storage does, without a file: the shared body of
// the fuzz target and of the test that replays its corpus.
#include <cstddef>
#include <cstdint>

namespace vyr::guest {

// The number of volume states in the bytes that read back as valid states; 0 for bytes that are
// not a state document. Never throws.
std::size_t ProbeStateFile(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace vyr::guest
