#pragma once
// The built-in x86 real-mode loader copied into bytes 0 to 439 of a primary boot record when no
// boot code file is given. Assembled at build time from boot-program.S.
#include <array>
#include <cstdint>

namespace vyr::disklib {

inline constexpr std::size_t kBootProgramSize = 440;

extern const std::array<std::uint8_t, kBootProgramSize> kBootProgram;

}  // namespace vyr::disklib
