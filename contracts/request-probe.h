#pragma once
// Reads arbitrary bytes as a request's "args" document into each of the fourteen request records,
// the way the management session would, and counts the records that read without error. Shared by
// the fuzz target and by the test that replays its corpus.
#include <cstddef>
#include <cstdint>

namespace vyr::contracts {

// Never throws for any input: bytes that are not JSON give 0, and a record that refuses the
// document is simply not counted.
std::size_t ProbeRequestRecords(const std::uint8_t* data, std::size_t size);

}  // namespace vyr::contracts
