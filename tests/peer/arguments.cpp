#include "tests/peer/arguments.h"

#include <charconv>

namespace vyr::peer {

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t most) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || at != end || value > most) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> ParseSize(std::string_view text, std::uint64_t most) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
                shift = 10;
                break;
            case 'M':
                shift = 20;
                break;
            case 'G':
                shift = 30;
                break;
            default:
                break;
        }
    }
    if (shift != 0) {
        text.remove_suffix(1);
    }
    const std::optional<std::uint64_t> count = ParseNumber(text, most >> shift);
    if (!count) {
        return std::nullopt;
    }
    return *count << shift;
}

}  // namespace vyr::peer
