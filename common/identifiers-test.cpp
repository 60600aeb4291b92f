/*
 * Exercises the small value types and text helpers: GUIDs, UUIDs, versions, hexadecimal and
 * endpoint text, error codes, Base64, flag sets and UTF-16 conversion. The tests share no state,
 * and inputs mostly sit in tables with the expected text beside them. Failure cases go through
 * ThrownText, which turns an exception into its message so that the exact wording is compared.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/base64.h"
#include "common/exception.h"
#include "common/flag-set.h"
#include "common/guid.h"
#include "common/text.h"
#include "common/utf16.h"
#include "common/uuid.h"
#include "common/version.h"

namespace vyr {
namespace {

// Catches RuntimeException alone; another exception type passes through and fails the test. The
// fallback text matches none of the expected messages, so a call that does not throw is reported
// as a mismatch.
std::string ThrownText(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "no exception";
}

TEST(GuidTest, ParseForms) {
    const char* forms[] = {
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
    };
    for (const char* text : forms) {
        const Guid guid = Guid::Parse(text);
        EXPECT_EQ(guid.Data1, 0x6BA7B810U) << text;
        EXPECT_EQ(guid.Data2, 0x9DADU);
        EXPECT_EQ(guid.Data3, 0x11D1U);
        EXPECT_EQ(guid.Data4, (std::array<std::uint8_t, 8>{0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8}));
        EXPECT_EQ(guid.ToString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
        EXPECT_EQ(guid.ToString(true), "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
    }
    // The in-memory layout is the Windows one: Data1 little-endian first.
    const Guid guid = Guid::Parse(forms[0]);
    // Compares raw memory because code that passes the struct on as bytes depends on it:
    // 0x6BA7B810 is stored as 10 B8 A7 6B, and Data4 starts at offset 8.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&guid);
    EXPECT_EQ(raw[0], 0x10);
    EXPECT_EQ(raw[3], 0x6B);
    EXPECT_EQ(raw[8], 0x80);
}

TEST(GuidTest, ParseFailuresQuoteTheWholeText) {
    // The cases are a last group one digit short, an empty text, a lone brace, a wrong separator
    // and non-hexadecimal digits. The message must quote the text as passed in, braces included,
    // although Parse strips them first.
    const char* bad[] = {"{6BA7B810-9DAD-11D1-80B4-00C04FD430C}", "", "{", "6BA7B810+9DAD-11D1-80B4-00C04FD430C8",
                         "zzzzzzzz-9DAD-11D1-80B4-00C04FD430C8"};
    for (const char* text : bad) {
        EXPECT_EQ(ThrownText([&] { Guid::Parse(text); }),
                  std::string("Unable to parse GUID: invalid string format '") + text + "'");
    }
}

TEST(GuidTest, GenerateIsRandomVersion4) {
    const Guid a = Guid::Generate();
    const Guid b = Guid::Generate();
    EXPECT_NE(a, b);
    for (const Guid& g : {a, b}) {
        // The top four bits of Data3 hold the version, 4, and the top two bits of Data4[0] hold
        // the variant, binary 10.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] >> 6, 2);
    }
}

TEST(UuidTest, ParseAndText) {
    // Uuid::Parse is looser than Guid::Parse about the surroundings, skipping leading spaces and
    // ignoring what follows the 36 characters, but it refuses braces.
    const Uuid uuid = Uuid::Parse("  6BA7B810-9DAD-11D1-80B4-00C04FD430C8 and more");
    EXPECT_EQ(uuid.bytes[0], 0x6B);
    EXPECT_EQ(uuid.bytes[15], 0xC8);
    EXPECT_EQ(uuid.ToString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_LT(Uuid::Parse("00000000-0000-0000-0000-000000000001"), uuid);
    const char* bad[] = {"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "6BA7B810-9DAD", "not a uuid"};
    for (const char* text : bad) {
        EXPECT_EQ(ThrownText([&] { Uuid::Parse(text); }),
                  std::string("Unable to parse UUID: invalid string format '") + text + "'");
    }
}

TEST(VersionTest, Format) {
    struct Case {
        Version version;
        int count;
        std::string expected;
    };
    // The count says how many fields to print, and zero or a negative count prints nothing. A
    // count that reaches an unset field throws, as {1, 2, unset, 4} does with 4 because of the
    // gap, and so does a count above four.
    const Case cases[] = {
        {{1, 2, {}, {}}, 2, "1.2"},   {{1, 2, 3, {}}, 3, "1.2.3"}, {{1, 2, 3, 4}, 4, "1.2.3.4"},
        {{1, 2, 3, 4}, 1, "1"},       {{1, 2, 3, 4}, 0, ""},       {{1, 2, 3, 4}, -1, ""},
        {{1, 2, {}, {}}, 3, "throws"}, {{1, 2, {}, 4}, 4, "throws"}, {{1, 2, 3, {}}, 4, "throws"},
        {{1, 2, 3, 4}, 5, "throws"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        if (c.expected == "throws") {
            EXPECT_EQ(ThrownText([&] { c.version.Format(stream, c.count); }), "Invalid field format count");
        } else {
            c.version.Format(stream, c.count);
            EXPECT_EQ(stream.str(), c.expected);
        }
    }
}

TEST(TextTest, HexJoinAndEndpoint) {
    const std::uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(ToHexString(bytes, 2), "0AFF");
    EXPECT_EQ(ToHexString(bytes, 0), "");
    std::ostringstream hex;
    WriteHex(hex, 255);
    // Writing 10 afterwards shows that WriteHex puts the stream back to decimal; a leaked hex flag
    // would print "a".
    hex << ' ' << 10;
    EXPECT_EQ(hex.str(), "0xff 10");
    EXPECT_EQ(JoinStrings({}, "-"), "");
    EXPECT_EQ(JoinStrings({"a", "b", "c"}, "::"), "a::b::c");
    EXPECT_EQ(JoinCommaSeparated({"a", "b"}), "a, b");
    struct Case {
        const char* host;
        const char* port;
        const char* text;
    };
    // A host with colons, such as ::1, needs brackets to keep its last colon apart from the
    // port's.
    const Case cases[] = {{"::1", "443", "[::1]:443"}, {"srv01", "80", "srv01:80"}, {"", "80", ":80"}};
    for (const auto& c : cases) {
        std::ostringstream stream;
        WriteEndpoint(stream, c.host, c.port);
        EXPECT_EQ(stream.str(), c.text);
    }
}

TEST(TextTest, ErrorCodeText) {
    // 110 is 0x6e.
    EXPECT_EQ(ErrorCodeText(std::error_code(110, std::generic_category())),
              "0x6e " + std::generic_category().message(110));
    // The negative code is printed as its unsigned 32-bit pattern: -2147024891 is 0x80070005. The
    // system's message varies by platform, so the check covers just the prefix; rfind with
    // position 0 means "starts with".
    EXPECT_EQ(ErrorCodeText(std::error_code(-2147024891, std::system_category())).rfind("0x80070005 ", 0), 0U);
}

TEST(Base64Test, Decode) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // Padding may be missing, so "TWE" decodes like "TWE=". The explicit length of 12 keeps the
    // embedded zero in the string, and decoding stops there without looking at the garbage.
    const Case cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},
        {std::string("TWFu\0garbage", 12), "Man"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        const auto decoded = Base64Decode(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << c.text;
    }
    // An equals sign before the end, a space, a line feed and the URL-safe "-" are refused, not
    // skipped.
    for (const char* bad : {"TW=u", "TW u", "TWF\n", "TWF-"}) {
        EXPECT_EQ(ThrownText([&] { Base64Decode(bad); }), "attempt to decode a value not in base64 char set");
    }
}

enum class Role : std::uint32_t { Recovery = 1, System = 2, Boot = 4, Msr = 8 };

TEST(FlagSetTest, Bits) {
    FlagSet<Role> roles{Role::System, Role::Boot};
    // System and Boot are 2 and 4, which makes 6; clearing 2 and setting 8 below leaves 12.
    EXPECT_EQ(roles.GetBits(), 6U);
    EXPECT_TRUE(roles.Has(Role::Boot));
    EXPECT_FALSE(roles.Has(Role::Msr));
    roles.Clear(Role::System).Set(Role::Msr);
    EXPECT_EQ(roles, FlagSet<Role>::FromBits(12));
    EXPECT_TRUE(FlagSet<Role>().Empty());
    EXPECT_EQ((FlagSet<Role>(Role::Recovery) | Role::Boot).GetBits(), 5U);
}

TEST(Utf16Test, StrictAndLenient) {
    EXPECT_EQ(ToUtf8(u"gr\u00fc\u00df \U0001F600"), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    EXPECT_EQ(ToUtf16("gr\xc3\xbc\xc3\x9f"), u"gr\u00fc\u00df");
    // 0xD800 is the first half of a surrogate pair and "b" cannot complete it. The strict
    // conversion throws on it, while the lenient one and WriteWide put a question mark in its
    // place.
    const std::u16string unpaired = {u'a', static_cast<char16_t>(0xD800), u'b'};
    EXPECT_EQ(ThrownText([&] { ToUtf8(unpaired); }), "Failed to convert UTF-16 text to UTF-8: unpaired surrogate");
    EXPECT_EQ(ToUtf8Lenient(unpaired), "a?b");
    std::ostringstream stream;
    WriteWide(stream, unpaired);
    EXPECT_EQ(stream.str(), "a?b");
}

}  // namespace
}  // namespace vyr
