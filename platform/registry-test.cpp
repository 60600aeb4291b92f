/*
 * Exercises the registry against real files in a temporary directory, through RegistryKey itself,
 * the Win32 and information-query wrappers, and RegistryWatch. The fixture opens a fresh machine
 * root and creates one nested key, on which the tests build their own values and subkeys. Some
 * tests go below the interface and write the key's files directly, to show how damaged or leftover
 * files are treated. Two others fork child processes, to check that concurrent writers keep each
 * other's values and that a killed writer leaves a whole value behind.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/little-endian.h"
#include "platform/registry-api.h"
#include "platform/registry-watch.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::platform {
namespace registry_test {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> list) { return std::vector<uint8_t>(list); }

// The directory is declared before the keys, so it is destroyed after them and outlives the
// objects that refer to it.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT is needed here: a fatal failure in SetUp keeps the test body from running with
        // unopened keys.
        ASSERT_EQ(RegistryKey::OpenMachine(dir_.Path() / "registry", machine_), STATUS_SUCCESS);
        ASSERT_EQ(machine_.CreateSubkey(u"SOFTWARE\\Kelvo\\Agent", key_), STATUS_SUCCESS);
    }

    TempDir dir_;
    RegistryKey machine_;
    RegistryKey key_;
};

TEST_F(RegistryTest, Win32ResultCodes) {
    const uint32_t dword = 7;
    const uint64_t qword = 0x1122334455667788;
    ASSERT_EQ(key_.SetValue(u"Dword", REG_DWORD, {reinterpret_cast<const uint8_t*>(&dword), 4}),
              STATUS_SUCCESS);
    ASSERT_EQ(key_.SetValue(u"Qword", REG_QWORD, {reinterpret_cast<const uint8_t*>(&qword), 8}),
              STATUS_SUCCESS);
    // Not even a terminator is stored, so this value has size 0 and can be read into a buffer of
    // capacity 0.
    ASSERT_EQ(key_.SetValue(u"Empty", REG_SZ, {}), STATUS_SUCCESS);

    // Type and size are the values expected after the call. In the first row they equal what went
    // in, 99 and 8, which shows that a missing value leaves both outputs alone.
    const struct {
        const char16_t* name;
        bool with_data;
        uint32_t capacity;
        Win32Error result;
        uint32_t type;
        uint32_t size;
    } cases[] = {
        {u"Missing", true, 8, ERROR_FILE_NOT_FOUND, 99, 8},
        {u"Dword", true, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {u"dWORD", true, 8, ERROR_SUCCESS, REG_DWORD, 4},
        // A short buffer is reported before any type test: a QWORD read as a DWORD.
        {u"Qword", true, 4, ERROR_MORE_DATA, REG_QWORD, 8},
        {u"Qword", false, 0, ERROR_SUCCESS, REG_QWORD, 8},
        {u"Empty", true, 0, ERROR_SUCCESS, REG_SZ, 0},
    };
    for (const auto& c : cases) {
        uint8_t buffer[8] = {};
        // 99 is a marker that differs from the types stored above, so a type that was not written
        // is noticed.
        uint32_t type = 99;
        uint32_t size = c.capacity;
        EXPECT_EQ(RegQueryValueWin32(key_, c.name, &type, c.with_data ? buffer : nullptr, &size,
                                     RegText::Wide),
                  c.result)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
    }
    uint8_t buffer[4];
    EXPECT_EQ(RegQueryValueWin32(key_, u"Dword", nullptr, buffer, nullptr, RegText::Wide),
              ERROR_INVALID_PARAMETER);

    RegistryKey out;
    // The two failing paths differ only in which name is missing: the last one here, a middle one
    // in the next call.
    EXPECT_EQ(RegOpenKeyWin32(machine_, u"SOFTWARE\\Kelvo\\Nothing", out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyWin32(machine_, u"SOFTWARE\\Nothing\\Agent", out), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyWin32(machine_, u"software\\kelvo\\AGENT", out), ERROR_SUCCESS);
}

// Lookup ignores case, but Path and enumeration report the spelling used at creation. Writing
// under another spelling must therefore replace the data without renaming the value or adding a
// second one.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    RegistryKey again;
    ASSERT_EQ(machine_.OpenSubkey(u"software\\KELVO\\agent", again), STATUS_SUCCESS);
    EXPECT_EQ(again.Path(), u"SOFTWARE\\Kelvo\\Agent");
    // Starts as true so that the check below proves CreateSubkey wrote false for a key that
    // already existed.
    bool created = true;
    ASSERT_EQ(machine_.CreateSubkey(u"Software\\kelvo", again, &created), STATUS_SUCCESS);
    EXPECT_FALSE(created);

    ASSERT_EQ(key_.SetValue(u"LogLevel", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    ASSERT_EQ(key_.SetValue(u"LOGLEVEL", REG_BINARY, Bytes({2})), STATUS_SUCCESS);
    std::u16string name;
    RegistryValue value;
    ASSERT_EQ(key_.EnumerateValue(0, name, value), STATUS_SUCCESS);
    EXPECT_EQ(name, u"LogLevel");
    EXPECT_EQ(value.data, Bytes({2}));
    // A second entry here would mean that the two spellings had been stored as separate values.
    EXPECT_EQ(key_.EnumerateValue(1, name, value), STATUS_NO_MORE_ENTRIES);
    ASSERT_EQ(key_.DeleteValue(u"loglevel"), STATUS_SUCCESS);
    EXPECT_EQ(key_.DeleteValue(u"LogLevel"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, NarrowTextIsStoredAsUtf16) {
    // Size 3 leaves out the literal's terminator, and the stored form is expected to have none
    // either: 6 bytes, not 8.
    ASSERT_EQ(RegSetValueWin32(key_, u"Name", REG_SZ, "abc", 3, RegText::Narrow), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueWin32(key_, u"Blank", REG_SZ, "", 0, RegText::Narrow), ERROR_SUCCESS);
    // The narrow flag must not touch binary data, so these 3 bytes are expected back unchanged.
    ASSERT_EQ(RegSetValueWin32(key_, u"Raw", REG_BINARY, "abc", 3, RegText::Narrow), ERROR_SUCCESS);
    RegistryValue value;
    ASSERT_EQ(key_.QueryValue(u"Name", value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, REG_SZ);
    EXPECT_EQ(value.data, Utf16LeBytes(u"abc"));
    ASSERT_EQ(key_.QueryValue(u"Blank", value), STATUS_SUCCESS);
    EXPECT_TRUE(value.data.empty());
    ASSERT_EQ(key_.QueryValue(u"Raw", value), STATUS_SUCCESS);
    EXPECT_EQ(value.data, Bytes({'a', 'b', 'c'}));

    // The explicit length 5 keeps the terminator in the string. Read back as narrow text, the
    // accented letter takes two bytes, so 5 UTF-16 units become 3 + 2 + 1 = 6 bytes.
    ASSERT_EQ(key_.SetValue(u"Wide", REG_EXPAND_SZ, Utf16LeBytes(std::u16string(u"caf\u00e9\0", 5))),
              STATUS_SUCCESS);
    char text[16] = {};
    uint32_t size = sizeof text;
    uint32_t type = 0;
    ASSERT_EQ(RegQueryValueWin32(key_, u"Wide", &type, text, &size, RegText::Narrow), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::string(text, size), std::string("caf\xc3\xa9\0", 6));
}

// The record is 12 bytes of header plus 20 of data. The lengths sit on both sides of the two
// limits, 12 and 32, with 24 in between to show a partial copy of 12 data bytes.
TEST_F(RegistryTest, PartialInformationProbes) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(key_.SetValue(u"Blob", REG_BINARY, data), STATUS_SUCCESS);
    const struct {
        uint32_t length;
        NtStatus status;
        uint32_t data_copied;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, 0},
        {11, STATUS_BUFFER_TOO_SMALL, 0},
        {12, STATUS_BUFFER_OVERFLOW, 0},
        {24, STATUS_BUFFER_OVERFLOW, 12},
        {32, STATUS_SUCCESS, 20},
        {40, STATUS_SUCCESS, 20},
    };
    for (const auto& c : cases) {
        // The fill byte 0xEE does not occur in the data, so a byte written too far shows up. The
        // buffer has the full 40 bytes in every case, and only the length passed in varies.
        std::vector<uint8_t> buffer(40, 0xEE);
        uint32_t result = 0;
        EXPECT_EQ(QueryValuePartialInformation(key_, u"blob", buffer.data(), c.length, &result),
                  c.status)
            << c.length;
        // The full size is expected in the failing cases too, since callers allocate from it.
        EXPECT_EQ(result, 32u);
        if (c.length >= kValuePartialInformationHeader) {
            uint32_t type = 0;
            uint32_t length = 0;
            // The fields are stored little-endian and copied here in host order, so these checks
            // assume a little-endian host.
            std::memcpy(&type, &buffer[4], 4);
            std::memcpy(&length, &buffer[8], 4);
            EXPECT_EQ(type, REG_BINARY);
            EXPECT_EQ(length, 20u);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.data_copied, buffer.begin() + 12));
        }
        // Nothing is written past the record's end, and nothing at all when the header does not fit.
        const size_t written = c.length < kValuePartialInformationHeader ? 0 : 12 + c.data_copied;
        EXPECT_EQ(buffer[written], 0xEE) << c.length;
    }
    uint8_t buffer[24];
    uint32_t result = 0;
    // The buffer is large enough for the header, so the status can only come from the lookup of
    // the name.
    EXPECT_EQ(QueryValuePartialInformation(key_, u"Nope", buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, EnumeratesSubkeysByIndexInNameOrder) {
    RegistryKey sub;
    // Created out of order and in mixed case, so neither creation order nor a plain comparison of
    // code units, which would also put "Alpha" first, is what the test's name relies on alone; the
    // next test separates the foldings.
    for (const auto* name : {u"beta", u"Alpha", u"gamma"}) {
        ASSERT_EQ(key_.CreateSubkey(name, sub), STATUS_SUCCESS);
    }
    uint8_t full[48];
    uint32_t result = 0;
    ASSERT_EQ(QueryKeyFullInformation(key_, full, sizeof full, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, kKeyFullInformationSize);
    uint32_t subkeys = 0;
    uint32_t longest = 0;
    std::memcpy(&subkeys, &full[20], 4);
    std::memcpy(&longest, &full[24], 4);
    EXPECT_EQ(subkeys, 3u);
    // The longest name is given in bytes: "Alpha" and "gamma" have 5 UTF-16 units, hence 10.
    EXPECT_EQ(longest, 10u);

    const char16_t* expected[] = {u"Alpha", u"beta", u"gamma"};
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t buffer[64] = {};
        ASSERT_EQ(EnumerateKeyBasicInformation(key_, i, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        uint32_t name_bytes = 0;
        std::memcpy(&name_bytes, &buffer[12], 4);
        EXPECT_EQ(result, kKeyBasicInformationHeader + name_bytes);
        // The record's name has no terminator, so its length must come from the header field,
        // halved from bytes to UTF-16 units.
        std::u16string name(name_bytes / 2, u'\0');
        std::memcpy(name.data(), &buffer[16], name_bytes);
        EXPECT_EQ(name, expected[i]);
    }
    uint8_t small[16];
    // Index 0 is "Alpha", so the full size is 16 + 10 = 26. Length 8 cannot hold the header, while
    // 16 holds it exactly and cuts off the whole name.
    EXPECT_EQ(EnumerateKeyBasicInformation(key_, 0, small, 8, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 26u);
    EXPECT_EQ(EnumerateKeyBasicInformation(key_, 0, small, 16, &result), STATUS_BUFFER_OVERFLOW);
    // The index is checked before the buffer, so the end of the list is reported although the
    // buffer would be too short for a name.
    EXPECT_EQ(EnumerateKeyBasicInformation(key_, 3, small, 16, &result), STATUS_NO_MORE_ENTRIES);
}

// Names compare as their upper-case forms: '_' (0x5F) sorts after the letters, '[' .. '`' likewise,
// which folding to lower case would turn round.
TEST_F(RegistryTest, SubkeysSortAsUpperCaseSoPunctuationFollowsLetters) {
    RegistryKey sub;
    for (const auto* name : {u"a_b", u"aab", u"A^c", u"azz"}) {
        ASSERT_EQ(key_.CreateSubkey(name, sub), STATUS_SUCCESS);
    }
    // In upper case the second characters are 'A', 'Z', '^' (0x5E) and '_' (0x5F), which gives
    // this order. In lower case, 'a' is 0x61 and both punctuation marks would come first.
    const std::u16string expected[] = {u"aab", u"azz", u"A^c", u"a_b"};
    std::u16string name;
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(key_.EnumerateSubkey(i, name), STATUS_SUCCESS);
        EXPECT_EQ(name, expected[i]) << "index " << i;
    }
    EXPECT_EQ(key_.EnumerateSubkey(4, name), STATUS_NO_MORE_ENTRIES);
}

TEST_F(RegistryTest, DeletingKeys) {
    RegistryKey parent;
    RegistryKey child;
    ASSERT_EQ(key_.CreateSubkey(u"Parent\\Child", child), STATUS_SUCCESS);
    ASSERT_EQ(key_.OpenSubkey(u"Parent", parent), STATUS_SUCCESS);
    ASSERT_EQ(child.SetValue(u"V", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    // A key that still has a subkey cannot be deleted, and the machine root cannot be deleted at
    // all. The child has to go first, after which the parent's deletion succeeds.
    EXPECT_EQ(parent.Delete(), STATUS_CANNOT_DELETE);
    EXPECT_EQ(machine_.Delete(), STATUS_ACCESS_DENIED);
    ASSERT_EQ(child.Delete(), STATUS_SUCCESS);
    RegistryValue value;
    // The child object stays usable after its key is gone, and its calls must report the deletion.
    // In particular, SetValue must not bring the key back.
    EXPECT_EQ(child.QueryValue(u"V", value), STATUS_KEY_DELETED);
    EXPECT_EQ(child.SetValue(u"V", REG_BINARY, Bytes({2})), STATUS_KEY_DELETED);
    EXPECT_EQ(child.Delete(), STATUS_KEY_DELETED);
    RegistryKey again;
    // Opening by path gives a different status from using the old object: the name is simply not
    // found.
    EXPECT_EQ(key_.OpenSubkey(u"Parent\\Child", again), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(parent.Delete(), STATUS_SUCCESS);
    // A RegistryKey that was never opened answers with an invalid handle, which is distinct from a
    // deleted key.
    RegistryKey empty;
    EXPECT_EQ(empty.QueryValue(u"V", value), STATUS_INVALID_HANDLE);
}

// Keys are directories on disk, so names that would escape the key's directory or collide with its
// own ".values" file must be refused. The list also covers empty components at the start, middle
// and end, an embedded zero, and a name of 256 characters.
TEST_F(RegistryTest, RefusesInvalidKeyNames) {
    RegistryKey out;
    const std::u16string too_long(256, u'k');
    for (const std::u16string_view path :
         {std::u16string_view(u".values"), std::u16string_view(u"a\\..\\b"),
          std::u16string_view(u"a/b"), std::u16string_view(u"a\\\\b"), std::u16string_view(u"\\a"),
          std::u16string_view(u"a\\"), std::u16string_view(u"a\0b", 3),
          std::u16string_view(too_long)}) {
        EXPECT_EQ(key_.CreateSubkey(path, out), STATUS_OBJECT_NAME_INVALID);
    }
    EXPECT_EQ(key_.SetValue(std::u16string(kRegistryMaxValueNameChars + 1, u'v'), REG_NONE, {}),
              STATUS_INVALID_PARAMETER);
    // An empty path is not an invalid name: it opens the same key again.
    ASSERT_EQ(key_.OpenSubkey(u"", out), STATUS_SUCCESS);
    EXPECT_EQ(out.Path(), key_.Path());
}

TEST_F(RegistryTest, CorruptValuesFilesAreReportedNotTrusted) {
    const auto file = key_.Directory() / ".values";
    // As the cases below lay it out, the magic is followed by a 32-bit entry count, and an entry
    // starts with its name length, type and data length, 32 bits each. The strings are built with
    // explicit lengths because the zero bytes would otherwise end them.
    const std::string magic = "VYRREG01";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bad magic", std::string("NOTMAGIC\0\0\0\0", 12)},
        {"short header", "VYR"},
        {"count beyond the data", magic + std::string("\x05\0\0\0", 4)},
        {"name length beyond the data",
         magic + std::string("\x01\0\0\0\x10\0\0\0\x03\0\0\0\0\0\0\0", 16)},
        {"odd name length", magic + std::string("\x01\0\0\0\x01\0\0\0\x03\0\0\0\0\0\0\0a", 17)},
        {"4 GiB data length",
         magic + std::string("\x01\0\0\0\0\0\0\0\x03\0\0\0\xff\xff\xff\xff", 16)},
        {"trailing bytes", magic + std::string("\0\0\0\0x", 5)},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is closed and its bytes are written out before
        // the key reads it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        RegistryValue value;
        EXPECT_EQ(key_.QueryValue(u"V", value), STATUS_REGISTRY_CORRUPT) << c.what;
        // A write has to fail as well: starting again from an empty list would discard whatever
        // the damaged file still holds.
        EXPECT_EQ(key_.SetValue(u"V", REG_BINARY, Bytes({1})), STATUS_REGISTRY_CORRUPT) << c.what;
    }
}

// Runs body in a child process and returns its exit status.
template <typename Body>
pid_t Spawn(Body&& body) {
    // The parent receives the child's process id and has to wait for it itself. The child leaves
    // through _exit, so it neither returns into the test runner nor destroys the fixture objects
    // it inherited.
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

// Both children add values to the same key, so an update that read the old list and wrote it back
// without excluding the other process would lose entries. The final count and the values read back
// would both reveal that.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    constexpr int kPerWriter = 40;
    const auto registry_dir = dir_.Path() / "registry";
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = Spawn([&] {
            // The child opens its own keys instead of using the inherited ones, as an unrelated
            // process would. Exit status 1 means that opening failed and 2 that a write failed.
            RegistryKey machine;
            RegistryKey key;
            if (RegistryKey::OpenMachine(registry_dir, machine) != STATUS_SUCCESS ||
                machine.OpenSubkey(u"SOFTWARE\\Kelvo\\Agent", key) != STATUS_SUCCESS) {
                ::_exit(1);
            }
            for (int i = 0; i < kPerWriter; ++i) {
                // The units digit comes before the tens digit, so i = 37 gives "A73". The names
                // stay unique for i below 100, and new ones fall between existing ones instead of
                // being added in sorted order.
                const std::u16string name = (w == 0 ? u"A" : u"B") + std::u16string(1, u'0' + i % 10) +
                                            std::u16string(1, u'0' + i / 10);
                // The writer's number is part of the data: i = 37 gives 37 for the first and 1037
                // for the second, so a mixed-up value can be traced to its writer.
                const uint32_t data = static_cast<uint32_t>(w * 1000 + i);
                if (key.SetValue(name, REG_DWORD, {reinterpret_cast<const uint8_t*>(&data), 4}) !=
                    STATUS_SUCCESS) {
                    ::_exit(2);
                }
            }
        });
    }
    // Both writers must have finished before anything is counted.
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    RegistryKeyInfo info;
    ASSERT_EQ(key_.QueryInfo(info), STATUS_SUCCESS);
    EXPECT_EQ(info.values, 2u * kPerWriter);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kPerWriter; ++i) {
            // The prefix is lower case here although the writers used upper case, so the lookup
            // also has to ignore case.
            const std::u16string name = (w == 0 ? u"a" : u"b") + std::u16string(1, u'0' + i % 10) +
                                        std::u16string(1, u'0' + i / 10);
            RegistryValue value;
            ASSERT_EQ(key_.QueryValue(name, value), STATUS_SUCCESS);
            uint32_t data = 0;
            std::memcpy(&data, value.data.data(), 4);
            EXPECT_EQ(data, static_cast<uint32_t>(w * 1000 + i));
        }
    }
}

// The child rewrites one large value without pause until it is killed at an arbitrary point. A
// value written by halves would then hold bytes of two generations or have the wrong size.
TEST_F(RegistryTest, KilledWriterLeavesTheOldOrTheNewValuesNeverATornOne) {
    constexpr size_t kSize = 256 * 1024;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = Spawn([&] {
        ::close(ready[0]);
        for (uint8_t generation = 1;; ++generation) {
            // The whole value repeats one byte, so a single comparison with its first byte shows
            // whether it comes from one generation.
            const std::vector<uint8_t> data(kSize, generation);
            if (key_.SetValue(u"Big", REG_BINARY, data) != STATUS_SUCCESS) {
                ::_exit(2);
            }
            // The byte is sent after the third SetValue has returned, so the parent cannot kill
            // the writer before there is a complete value to find.
            if (generation == 3) {
                const char one = 1;
                (void)!::write(ready[1], &one, 1);
            }
        }
    });
    ::close(ready[1]);
    char one = 0;
    // The parent has closed its own write end, so if the writer exits early, read returns 0 and
    // the test fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &one, 1), 1);  // at least three generations were written
    ::close(ready[0]);
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // Confirms that the writer was ended by a signal and did not leave through _exit(2) after a
    // failed write.
    ASSERT_TRUE(WIFSIGNALED(status));

    RegistryValue value;
    ASSERT_EQ(key_.QueryValue(u"Big", value), STATUS_SUCCESS);
    ASSERT_EQ(value.data.size(), kSize);
    EXPECT_GE(value.data[0], 3);
    EXPECT_EQ(std::count(value.data.begin(), value.data.end(), value.data[0]),
              static_cast<ptrdiff_t>(kSize));
    // The writer lock died with the writer, and a half-written temporary file is simply replaced.
    ASSERT_EQ(key_.SetValue(u"After", REG_BINARY, Bytes({9})), STATUS_SUCCESS);
    // The write of another value must carry the large one over intact.
    ASSERT_EQ(key_.QueryValue(u"Big", value), STATUS_SUCCESS);
    EXPECT_EQ(value.data.size(), kSize);
}

// A temporary file left by an interrupted write must affect neither reads nor the list of subkeys,
// and must not stop the next write.
TEST_F(RegistryTest, LeftoverTemporaryFileIsIgnored) {
    ASSERT_EQ(key_.SetValue(u"V", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    std::ofstream(key_.Directory() / ".values.tmp", std::ios::binary) << "half a file";
    RegistryValue value;
    ASSERT_EQ(key_.QueryValue(u"V", value), STATUS_SUCCESS);
    EXPECT_EQ(value.data, Bytes({1}));
    std::u16string name;
    EXPECT_EQ(key_.EnumerateSubkey(0, name), STATUS_NO_MORE_ENTRIES);
    ASSERT_EQ(key_.SetValue(u"W", REG_BINARY, Bytes({2})), STATUS_SUCCESS);
    ASSERT_EQ(key_.QueryValue(u"V", value), STATUS_SUCCESS);
}

// Wait(0) polls and Wait(-1) blocks until something is reported. Every expected change is consumed
// before the next is made, so the exact comparisons see one kind of change at a time.
TEST_F(RegistryTest, WatchReportsSetDeleteAndSubkeyChanges) {
    RegistryKey logging;
    RegistryKey sibling;
    ASSERT_EQ(key_.CreateSubkey(u"Logging", logging), STATUS_SUCCESS);
    ASSERT_EQ(key_.CreateSubkey(u"Other", sibling), STATUS_SUCCESS);
    RegistryWatch watch;
    ASSERT_EQ(RegistryWatch::Open(logging, watch), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(0), 0u);

    // The sibling shares the parent of the watched key, so this shows that the watch does not
    // report changes made beside it.
    ASSERT_EQ(sibling.SetValue(u"X", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(0), 0u) << "a change of another key";
    RegistryValue value;
    ASSERT_EQ(logging.QueryValue(u"Missing", value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(watch.Wait(0), 0u) << "a read";

    ASSERT_EQ(logging.SetValue(u"LogOutputLevel", REG_DWORD, Bytes({4, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(-1), kRegistryValuesChanged);
    EXPECT_EQ(watch.Wait(0), 0u) << "consumed";
    ASSERT_EQ(logging.DeleteValue(u"LogOutputLevel"), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(-1), kRegistryValuesChanged);
    // Creating and deleting a child counts as a subkey change of the watched key, not as a value
    // change.
    RegistryKey child;
    ASSERT_EQ(logging.CreateSubkey(u"Child", child), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(-1), kRegistrySubkeysChanged);
    ASSERT_EQ(child.Delete(), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(-1), kRegistrySubkeysChanged);
    ASSERT_EQ(logging.SetValue(u"LogOutputLevel", REG_DWORD, Bytes({4, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(watch.Wait(-1), kRegistryValuesChanged);
    ASSERT_EQ(logging.Delete(), STATUS_SUCCESS);
    // Only the deletion bit is tested, because removing the key may set other change bits in the
    // same result.
    EXPECT_NE(watch.Wait(-1) & kRegistryKeyDeleted, 0u);
}

}  // namespace
}  // namespace registry_test
}  // namespace vyr::platform
