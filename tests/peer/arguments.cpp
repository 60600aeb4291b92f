/*
 * Turns command-line text into numbers, byte counts and image ranges, each parser built on the one
 * before it: a range splits into two sizes, and a size strips its unit and passes the digits on. A
 * refusal travels up as an empty optional. The limit is passed down already scaled to the unit, so
 * a count is bounded before it is shifted.
 */
#include "tests/peer/arguments.h"

#include <charconv>

namespace vyr::peer {

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t most) {
    int base = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value, base);
    // For an unsigned value from_chars takes neither sign nor leading blanks, and it stops at the
    // first foreign character, so "12x" leaves `at` short of `end`.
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
    // Dividing the limit keeps the shift below from wrapping: with 2^63-1 and G the count may be
    // at most 8589934591.
    const std::optional<std::uint64_t> count = ParseNumber(text, most >> shift);
    if (!count) {
        return std::nullopt;
    }
    return *count << shift;
}

std::optional<std::vector<ImageRange>> ParseRanges(std::string_view text, std::uint64_t imageSize) {
    std::vector<ImageRange> ranges;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const auto offset = ParseSize(item.substr(0, colon), imageSize);
        const auto length = ParseSize(item.substr(colon + 1), imageSize);
        // The subtraction cannot underflow, because ParseSize held the offset to imageSize; 7M:2M
        // in 8M fails as 2M > 1M.
        if (!offset || !length || *length == 0 || *length > imageSize - *offset) {
            return std::nullopt;
        }
        ranges.push_back({*offset, *length});
        if (comma == std::string_view::npos) {
            return ranges;
        }
        // After a trailing comma the next item is empty, has no colon and is refused.
        text.remove_prefix(comma + 1);
    }
}

}  // namespace vyr::peer
