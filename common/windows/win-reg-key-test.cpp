/*
 * Checks the registry key wrapper against the platform's own view of the store. The fixture
 * creates one service key, then each test either plants raw typed bytes through RegistryKey and
 * reads them with win_reg_key_t, or writes through the wrapper and looks at the stored bytes.
 * Keeping the two sides apart stops a mistake shared by a reader and a writer from cancelling out.
 * Failures are mostly compared as whole texts, so wording, closing punctuation and the system code
 * all count; only the key's handle, which can differ between runs, is masked first.
 */
#include "common/windows/win-reg-key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using test::FailureText;

using platform::RegistryKey;
using platform::RegistryValue;

constexpr char16_t kKeyPath[] = u"SOFTWARE\\Kelvo\\Kelvo VYR Agent Service";

// The failure text with the 16 hexadecimal digits of the key's handle replaced by "<handle>";
// digits that are missing or not upper-case hexadecimal are left, so the comparison shows them.
std::string Masked(std::string text) {
    const std::string marker = "Failed to query registry key: ";
    const size_t at = text.find(marker);
    // The length test keeps the loop below inside the text when a message ends before 16
    // characters follow the marker.
    if (at == std::string::npos || text.size() < at + marker.size() + 16) {
        return text;
    }
    const size_t start = at + marker.size();
    for (size_t i = start; i < start + 16; ++i) {
        // isxdigit goes first and gets the character as unsigned, so islower only sees ASCII
        // hexadecimal digits. The digits 0 to 9 are not lower case and pass; a single a to f
        // returns the whole text unmasked.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::islower(text[i])) {
            return text;
        }
    }
    return text.replace(start, 16, "<handle>");
}

// Adds no terminator. A test that wants a stored NUL passes a string whose length counts it, as
// the length 4 does for the three letters of abc.
std::vector<uint8_t> Wide(std::u16string_view text) {
    return platform::Utf16LeBytes(text);
}

// Lowest byte first: 33050 is 0x811A, so four bytes come out as 1A 81 00 00. Keep bytes at 8 or
// below, because shifting a 64-bit value by 64 or more is undefined.
std::vector<uint8_t> Le(uint64_t value, size_t bytes) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

class WinRegKeyTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use store_ without
    // checking that it opened.
    void SetUp() override {
        ASSERT_EQ(RegistryKey::OpenMachine(machine_), platform::STATUS_SUCCESS);
        ASSERT_EQ(machine_.CreateSubkey(kKeyPath, store_), platform::STATUS_SUCCESS);
    }

    // ASSERT_EQ returns from this helper only: the test is marked as failed but carries on with
    // its next statement.
    void Put(std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data) {
        ASSERT_EQ(store_.SetValue(name, type, data), platform::STATUS_SUCCESS);
    }

    // Uses EXPECT_EQ because the ASSERT form needs a function that returns void.
    RegistryValue Stored(std::u16string_view name) {
        RegistryValue value;
        EXPECT_EQ(store_.QueryValue(name, value), platform::STATUS_SUCCESS);
        return value;
    }

    // The default rights hold the query bit (0x20019 contains 0x0001) but not the set bit 0x0002,
    // so a test that writes must ask for KEY_WRITE. The result is never null, since OpenKey throws
    // when it cannot open the key.
    std::shared_ptr<win_reg_key_t> Open(uint32_t access = KEY_READ | KEY_WOW64_64KEY) {
        return win_reg_key_t::OpenKey(HKEY_LOCAL_MACHINE, kKeyPath, access);
    }

    // Members are built in this order and destroyed in reverse, so root_ exists before SetUp opens
    // a key and outlives both keys.
    platform::TempVyrRoot root_;
    RegistryKey machine_;
    RegistryKey store_;
};

// Runs the same stored bytes through the narrow, the wide and the throwing reader, which must
// agree on where the text ends.
TEST_F(WinRegKeyTest, StringReadersTakeTheTextUpToTheFirstNul) {
    struct Case {
        const char16_t* name;
        uint32_t type;
        std::vector<uint8_t> data;
        const char* expected;
    };
    // The explicit lengths keep the NULs in the data. Embedded stores six units, a b NUL c d NUL,
    // and reads as two letters; NoTerminator stores seven units with nothing after them, so the
    // reader must supply the end itself. NonAscii turns each U+00E9 into the two UTF-8 bytes C3
    // A9.
    const Case cases[] = {
        {u"NoTerminator", platform::REG_SZ, Wide(u"C:\\Logs"), "C:\\Logs"},
        {u"Terminated", platform::REG_SZ, Wide(std::u16string(u"abc\0", 4)), "abc"},
        {u"Embedded", platform::REG_SZ, Wide(std::u16string(u"ab\0cd\0", 6)), "ab"},
        {u"Expand", platform::REG_EXPAND_SZ, Wide(u"%SystemRoot%\\Temp"), "%SystemRoot%\\Temp"},
        {u"Empty", platform::REG_SZ, {}, ""},
        {u"NonAscii", platform::REG_SZ, Wide(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        Put(c.name, c.type, c.data);
    }
    const auto key = Open();
    for (const Case& c : cases) {
        const std::string name = ToUtf8(c.name);
        // The outputs start with other text, so the Empty case proves that an existing empty value
        // clears them rather than leaving them alone.
        std::string narrow = "old";
        EXPECT_TRUE(key->TryQueryAStr(name.c_str(), narrow)) << name;
        EXPECT_EQ(narrow, c.expected) << name;
        std::u16string wide = u"old";
        EXPECT_TRUE(key->TryQueryWStr(c.name, wide)) << name;
        EXPECT_EQ(ToUtf8(wide), c.expected) << name;
        EXPECT_EQ(ToUtf8(key->QueryWstr(c.name)), c.expected) << name;
    }
}

TEST_F(WinRegKeyTest, NumberReadersTakeTheirOwnTypeOnly) {
    Put(u"Port", platform::REG_DWORD, Le(33050, 4));
    // The eight bytes all differ, so a swapped order or a lost half would change the number.
    Put(u"Limit", platform::REG_QWORD, Le(0x1122334455667788ull, 8));
    const auto key = Open();
    uint32_t dword = 0;
    // Stored as Port and asked for as port: value names are matched without regard to case.
    EXPECT_TRUE(key->TryQueryDword("port", dword));
    EXPECT_EQ(dword, 33050u);
    uint64_t qword = 0;
    EXPECT_TRUE(key->TryQueryQword("Limit", qword));
    EXPECT_EQ(qword, 0x1122334455667788ull);
}

// Each output starts with a recognisable value, so a reader that wrote a default before returning
// false would be caught.
TEST_F(WinRegKeyTest, MissingValuesLeaveTheOutputAlone) {
    const auto key = Open();
    std::string narrow = "kept";
    std::u16string wide = u"kept";
    uint32_t dword = 77;
    uint64_t qword = 88;
    EXPECT_FALSE(key->TryQueryAStr("Missing", narrow));
    EXPECT_FALSE(key->TryQueryWStr(u"Missing", wide));
    EXPECT_FALSE(key->TryQueryDword("Missing", dword));
    EXPECT_FALSE(key->TryQueryQword("Missing", qword));
    EXPECT_EQ(narrow, "kept");
    EXPECT_EQ(wide, u"kept");
    EXPECT_EQ(dword, 77u);
    EXPECT_EQ(qword, 88u);
    // QueryWstr has no way to return false, so the same missing value becomes an error: code 2 in
    // HRESULT form is 0x80070002, printed as the signed number -2147024894.
    EXPECT_EQ(
        Masked(FailureText([&] { key->QueryWstr(u"Missing"); })),
        "Cannot retrieve a registry value. Value name: [Missing]. Failed to query registry key: "
        "<handle>. The system cannot find the file specified.. (system:-2147024894)");
}

// Apart from Wide, the values fit the number readers' buffers, so those reads get as far as the
// type check: Bin holds 4 bytes and Text holds 2 for a 4-byte buffer, Short holds 4 for an 8-byte
// one. The expected texts keep the readers' different endings: the QWORD reader and QueryWstr
// close with a bracket alone, the others add a full stop.
TEST_F(WinRegKeyTest, WrongTypesAndOversizedValuesFailNamingTheValue) {
    Put(u"Wide", platform::REG_QWORD, Le(5, 8));
    Put(u"Bin", platform::REG_BINARY, Le(5, 4));
    Put(u"Short", platform::REG_DWORD, Le(5, 4));
    Put(u"Text", platform::REG_SZ, Wide(u"5"));
    Put(u"Multi", platform::REG_MULTI_SZ, Wide(std::u16string(u"a\0b\0\0", 5)));
    const auto key = Open();
    uint32_t dword = 9;
    uint64_t qword = 9;
    std::string narrow;
    std::u16string wide;
    const std::string prefix = "Cannot retrieve a registry value. Value name: [";
    struct Case {
        std::function<void()> read;
        std::string expected;
    };
    const Case cases[] = {
        // A QWORD does not fit the DWORD reader's buffer: the system's "more data" failure.
        {[&] { key->TryQueryDword("Wide", dword); },
         prefix + "Wide]. Failed to query registry key: <handle>. More data is available.. "
                  "(system:-2147024662)"},
        {[&] { key->TryQueryDword("Bin", dword); },
         prefix + "Bin]. Unexpected registry type: [3]."},
        {[&] { key->TryQueryDword("Text", dword); },
         prefix + "Text]. Unexpected registry type: [1]."},
        {[&] { key->TryQueryQword("Short", qword); },
         prefix + "Short]. Unexpected registry type: [4]"},
        {[&] { key->TryQueryAStr("Short", narrow); },
         prefix + "Short]. Unexpected registry type: [4]."},
        {[&] { key->TryQueryWStr(u"Multi", wide); },
         prefix + "Multi]. Unexpected registry type: [7]."},
        {[&] { key->QueryWstr(u"Bin"); }, prefix + "Bin]. Unexpected registry type: [3]"},
    };
    // The index is printed on failure because the reads are lambdas and cannot name themselves.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Masked(FailureText(cases[i].read)), cases[i].expected) << "case " << i;
    }
    // Still 9 although the reads of Bin and Text did fetch data: the output is assigned only after
    // the type has been accepted.
    EXPECT_EQ(dword, 9u);
    EXPECT_EQ(qword, 9u);
    // The key stays usable after its failures.
    EXPECT_TRUE(key->TryQueryDword("Short", dword));
    EXPECT_EQ(dword, 5u);
}

TEST_F(WinRegKeyTest, FailuresAreRuntimeExceptionsWithoutNesting) {
    Put(u"Bin", platform::REG_BINARY, Le(5, 4));
    uint32_t dword = 0;
    // The WinException handler stands first, so a cause that escaped unchanged is told apart from
    // its replacement however the two types are related.
    try {
        Open()->TryQueryDword("Bin", dword);
        FAIL() << "no failure";
    } catch (const WinException&) {
        FAIL() << "the cause must be replaced, not rethrown";
    } catch (const RuntimeException& e) {
        // An exception thrown with std::throw_with_nested also derives from std::nested_exception,
        // so a null cast shows that no cause is attached.
        EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr);
    }
}

// Such a key also has no rights, yet the readers must report the missing handle and not a denied
// access. That holds only while the handle is checked before the rights.
TEST_F(WinRegKeyTest, KeyWithoutHandleFailsEveryReader) {
    const auto key = std::make_shared<win_reg_key_t>();
    EXPECT_FALSE(key->IsInitialized());
    uint32_t dword = 0;
    uint64_t qword = 0;
    std::string narrow;
    std::u16string wide;
    const std::string tail = "]. Registry key object is not initialized.";
    const std::string prefix = "Cannot retrieve a registry value. Value name: [";
    EXPECT_EQ(FailureText([&] { key->TryQueryDword("A", dword); }), prefix + "A" + tail);
    EXPECT_EQ(FailureText([&] { key->TryQueryQword("B", qword); }), prefix + "B" + tail);
    EXPECT_EQ(FailureText([&] { key->TryQueryAStr("C", narrow); }), prefix + "C" + tail);
    EXPECT_EQ(FailureText([&] { key->TryQueryWStr(u"D", wide); }), prefix + "D" + tail);
    EXPECT_EQ(FailureText([&] { key->QueryWstr(u"E"); }), prefix + "E" + tail);
    // Writers make the call and report the store's answer.
    EXPECT_EQ(FailureText([&] { key->SetDword("F", 1); }),
              "Failed to store DWORD value[F]. Specified data: [1]. The handle is invalid.. "
              "(system:-2147024890)");
}

// Separates a path that is merely absent, which gives an empty pointer, from one that is
// malformed, which throws. SOFTWARE\None\Deeper lacks its parent as well and still counts as
// absent.
TEST_F(WinRegKeyTest, OpeningMissingAndBadPaths) {
    EXPECT_EQ(win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kelvo\\Nothing", KEY_READ),
              nullptr);
    EXPECT_EQ(win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\None\\Deeper", KEY_READ),
              nullptr);
    // Key paths ignore case too: the fixture created this key as SOFTWARE\Kelvo.
    EXPECT_NE(win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, u"software\\KELVO", KEY_READ), nullptr);
    EXPECT_EQ(FailureText([] {
                  win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\.hidden", KEY_READ);
              }),
              "Failed to open subkey. Path: [SOFTWARE\\.hidden]. The filename, directory name, or "
              "volume label syntax is incorrect.. (system:-2147024773)");
    try {
        win_reg_key_t::OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kelvo\\Nothing", KEY_READ);
        FAIL() << "no failure";
    } catch (const WinException& e) {
        // The HRESULT form puts 0x8007 in the high half and the Win32 code 2 in the low half; the
        // number at the end of the text is the same value read as signed.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070002));
        EXPECT_STREQ(
            e.what(),
            "Failed to open registry key [SOFTWARE\\Kelvo\\Nothing]. The system cannot find "
            "the file specified.. (system:-2147024894)");
    }
}

// Reads the results through store_, not through the key that wrote them, so the exact type and
// length are seen. The path is 19 characters and must be stored as 38 bytes, with no terminator;
// the empty string must be stored as no bytes at all.
TEST_F(WinRegKeyTest, WritersStoreTheDocumentedBytes) {
    const auto key = Open(KEY_READ | KEY_WRITE | KEY_WOW64_64KEY);
    key->SetString("LogDirectory", "C:\\ProgramData\\Logs");
    key->SetString("Empty", "");
    key->SetDword("ManagementPort", 33050);
    key->SetQword("MemoryLimit", 0x0102030405060708ull);

    RegistryValue value = Stored(u"LogDirectory");
    EXPECT_EQ(value.type, platform::REG_SZ);
    EXPECT_EQ(value.data, Wide(u"C:\\ProgramData\\Logs"));
    value = Stored(u"Empty");
    EXPECT_EQ(value.type, platform::REG_SZ);
    EXPECT_TRUE(value.data.empty());
    value = Stored(u"ManagementPort");
    EXPECT_EQ(value.type, platform::REG_DWORD);
    EXPECT_EQ(value.data, Le(33050, 4));
    value = Stored(u"MemoryLimit");
    EXPECT_EQ(value.type, platform::REG_QWORD);
    EXPECT_EQ(value.data, Le(0x0102030405060708ull, 8));

    std::string text;
    EXPECT_TRUE(key->TryQueryAStr("LogDirectory", text));
    EXPECT_EQ(text, "C:\\ProgramData\\Logs");
}

// KEY_READ is 0x20019 and lacks the set bit 0x0002; KEY_WRITE is 0x20006 and lacks the query bit
// 0x0001. Each key therefore opens normally and fails only at the operation it has no right to.
TEST_F(WinRegKeyTest, AccessRightsOfTheOpenAreEnforced) {
    Put(u"Port", platform::REG_DWORD, Le(1, 4));
    const auto reader = Open(KEY_READ);
    // The quote inside the data must appear in the message as it is, without escaping.
    EXPECT_EQ(FailureText([&] { reader->SetString("Name", "x\"y"); }),
              "Failed to store string value[Name]. Specified data: [x\"y]. Access is denied.. "
              "(system:-2147024891)");
    // The largest 64-bit value shows that the number is printed as unsigned; as signed it would
    // read -1.
    EXPECT_EQ(FailureText([&] { reader->SetQword("Big", 18446744073709551615ull); }),
              "Failed to store QWORD value[Big]. Specified data: [18446744073709551615]. Access is "
              "denied.. (system:-2147024891)");
    const auto writer = Open(KEY_WRITE);
    uint32_t dword = 0;
    EXPECT_EQ(Masked(FailureText([&] { writer->TryQueryDword("Port", dword); })),
              "Cannot retrieve a registry value. Value name: [Port]. Failed to query registry key: "
              "<handle>. Access is denied.. (system:-2147024891)");
    EXPECT_EQ(Stored(u"Port").data, Le(1, 4));
}

// A reader whose value changes between its size query and its data query (another thread or
// process writing it) reads no more than its buffer holds: it gives the old or the new text.
TEST_F(WinRegKeyTest, StringReadersRaceWithAWriterOfTheSameValue) {
    Put(u"Changing", platform::REG_SZ, {});
    const auto key = Open();
    std::atomic<bool> stop{false};
    // The writer opens its own key object, so the two threads share only the stored value. An
    // ASSERT that fails inside the lambda ends this thread alone.
    std::thread writer([&] {
        RegistryKey store;
        ASSERT_EQ(machine_.OpenSubkey(kKeyPath, store), platform::STATUS_SUCCESS);
        // Alternates between 12 bytes and none, the change that can make a size asked for a moment
        // earlier wrong in either direction.
        for (bool full = true; !stop.load(); full = !full) {
            const std::vector<uint8_t> data = full ? Wide(u"abcdef") : std::vector<uint8_t>{};
            ASSERT_EQ(store.SetValue(u"Changing", platform::REG_SZ, data),
                      platform::STATUS_SUCCESS);
        }
    });
    // Counts texts that are neither of the two stored ones. If the size query sees the empty value
    // and the data query the full one, the narrow reader has no buffer and gives an empty text,
    // while the wide reader's two bytes are too few and the read throws.
    int odd = 0;
    for (int i = 0; i < 8000; ++i) {
        std::string narrow;
        std::u16string wide;
        try {
            if (key->TryQueryAStr("Changing", narrow) && narrow != "" && narrow != "abcdef") {
                ++odd;
            }
            if (key->TryQueryWStr(u"Changing", wide) && wide != u"" && wide != u"abcdef") {
                ++odd;
            }
        } catch (const RuntimeException&) {
            // A value that outgrew the buffer between the two queries fails the read; that is
            // the reader's documented outcome.
        }
    }
    // Must come before join, because the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_EQ(odd, 0);
}

TEST_F(WinRegKeyTest, DeletedKeyFailsItsQueries) {
    RegistryKey doomed;
    ASSERT_EQ(machine_.CreateSubkey(u"SOFTWARE\\Doomed", doomed), platform::STATUS_SUCCESS);
    const auto key = win_reg_key_t::OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Doomed", KEY_READ);
    // Deletes through a second handle while key is still open, so the query meets a key marked for
    // deletion rather than a missing value, and throws where a missing value would return false.
    ASSERT_EQ(doomed.Delete(), platform::STATUS_SUCCESS);
    uint32_t dword = 0;
    EXPECT_EQ(Masked(FailureText([&] { key->TryQueryDword("Any", dword); })),
              "Cannot retrieve a registry value. Value name: [Any]. Failed to query registry key: "
              "<handle>. Illegal operation attempted on a registry key that has been marked for "
              "deletion.. (system:-2147023878)");
}

}  // namespace
}  // namespace vyr
