#pragma once
// The text rules shared by the contracts' enumerations: a names table indexed by value, and the
// parser of the enumerations that are read back from text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyr::contracts {

// Throws std::out_of_range "invalid array<T, N> subscript": the failure of a table lookup past its
// end.
[[noreturn]] void ThrowSubscriptOutOfRange();

// The name of `value` in `names`; a value past the table throws as ThrowSubscriptOutOfRange does.
template <class E, std::size_t N>
const char* TableName(const std::array<const char*, N>& names, E value) {
    const auto index = static_cast<std::uint32_t>(value);
    if (index >= N) {
        ThrowSubscriptOutOfRange();
    }
    return names[index];
}

// Reads `text` as one word (it ends at the first white-space character) and returns the position of
// the first equal name (exact, case-sensitive). No equal name, an empty word included, throws
// std::runtime_error "Unknown <typeName>: <word>"; a name followed by anything throws
// boost::bad_lexical_cast.
std::uint32_t ParseTableName(std::string_view text, std::span<const char* const> names,
                             std::string_view typeName);

template <class E, std::size_t N>
E ParseTableEnum(std::string_view text, const std::array<const char*, N>& names,
                 std::string_view typeName) {
    return static_cast<E>(ParseTableName(text, std::span<const char* const>(names), typeName));
}

}  // namespace vyr::contracts
