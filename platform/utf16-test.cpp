/*
 * Checks the UTF-8 and UTF-16 conversions with tables of inputs and expected results. Well-formed
 * text must convert exactly in both directions, while malformed text must fail in strict mode and
 * give the listed '?' replacements in lenient mode.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

struct Utf16Case {
    std::u16string wide;
    std::string narrow;
};

TEST(Utf16, RoundTripsWellFormedText) {
    // The rows cover UTF-8 lengths of one to four bytes. The NUL row is built with an explicit
    // length because a string literal would end at the NUL.
    const Utf16Case cases[] = {
        {u"", ""},
        {u"C:\\ProgramData", "C:\\ProgramData"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600x", "\xf0\x9f\x98\x80x"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.wide, Utf16Mode::Strict), c.narrow);
        EXPECT_EQ(Utf8ToUtf16(c.narrow, Utf16Mode::Strict), c.wide);
    }
}

// In the last row the first high surrogate has no low one after it and becomes '?', while the
// second pairs up as U+10000.
TEST(Utf16, UnpairedSurrogates) {
    const struct {
        std::u16string wide;
        std::string lenient;
    } cases[] = {
        {std::u16string{u'a', char16_t(0xD800)}, "a?"},
        {std::u16string{char16_t(0xDC00), u'b'}, "?b"},
        {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, "?\xf0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Utf16ToUtf8(c.wide, Utf16Mode::Strict).has_value());
        EXPECT_EQ(Utf16ToUtf8(c.wide, Utf16Mode::Lenient), c.lenient);
    }
}

TEST(Utf16, InvalidUtf8) {
    const struct {
        std::string narrow;
        std::u16string lenient;
    } cases[] = {
        {"\xff", u"?"},
        {"a\xc3", u"a?"},                  // truncated sequence
        {"\xc0\xaf", u"?"},                // overlong '/'
        {"\xed\xa0\x80", u"?"},            // encoded surrogate
        {"\xf4\x90\x80\x80", u"?"},        // above U+10FFFF
        {"\xe2\x82x", u"?x"},              // broken continuation keeps the next byte
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Utf8ToUtf16(c.narrow, Utf16Mode::Strict).has_value()) << c.narrow;
        EXPECT_EQ(Utf8ToUtf16(c.narrow, Utf16Mode::Lenient), c.lenient) << c.narrow;
    }
}

}  // namespace
}  // namespace vyr::platform
