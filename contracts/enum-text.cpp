/*
 * Holds the parts of the enumeration text rules that need no template: the shared range failure
 * and the search of a names table for one word.
 */
#include "contracts/enum-text.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <stdexcept>
#include <typeinfo>

namespace vyr::contracts {
namespace {

// The white space of the classic locale, where a word read from a stream ends.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void ThrowSubscriptOutOfRange() {
    throw std::out_of_range("invalid array<T, N> subscript");
}

std::uint32_t ParseTableName(std::string_view text, std::span<const char* const> names,
                             std::string_view typeName) {
    std::size_t end = 0;
    while (end < text.size() && !IsSpace(text[end])) {
        ++end;
    }
    const std::string_view word = text.substr(0, end);
    // The name is looked up before the rest of the text is judged. With APP_CONSISTENT in the
    // table, "APP_CONSISTENT " finds its name and fails as a bad cast, while "DAILY X" fails as
    // unknown "DAILY". A leading space leaves an empty word.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (word == names[i]) {
            if (end != text.size()) {
                throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint32_t));
            }
            return static_cast<std::uint32_t>(i);
        }
    }
    throw std::runtime_error("Unknown " + std::string(typeName) + ": " + std::string(word));
}

}  // namespace vyr::contracts
