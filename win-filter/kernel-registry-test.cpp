/*
 * Tests KernelRegistry against the fixture's recorded registry: typed reads, string writes, subkey
 * access and enumeration. Each test works below a fresh "Values" key that SetUp opens as key_.
 * Checks cover the returned status, what happens to the output argument and which log lines
 * appear. TearDown then verifies that nothing is still allocated, so a test has to release each
 * buffer, string and handle it obtained.
 */
#include "win-filter/kernel-registry.h"

#include <cstring>

#include "win-filter/registry-fixture.h"

namespace {

class KernelRegistryTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        CreateKey(Under(u"Values"));
        key_ = OpenKey(Under(u"Values"));
    }
    void TearDown() override {
        // The key is closed before the allocation check, and both happen while the base fixture is
        // still up.
        ZwClose(key_);
        ExpectNoAllocations();
        RegistryFixture::TearDown();
    }
    HANDLE key_ = nullptr;
};

// The result points into text without copying it, so the text must outlive it; the literals used
// here do.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

TEST_F(KernelRegistryTest, GetDwordReadsBothWidthsAndRefusesOtherData) {
    struct Case {
        const char16_t* name;
        ULONG type;
        std::vector<uint8_t> data;
        NTSTATUS status;
        uint64_t value;
    };
    const Case cases[] = {
        {u"Dword", REG_DWORD, DwordBytes(0xFEDCBA98), STATUS_SUCCESS, 0xFEDCBA98},
        {u"Qword", REG_QWORD, QwordBytes(0x123456789ABCDEF0), STATUS_SUCCESS, 0x123456789ABCDEF0},
        {u"Text", REG_SZ, Utf16Bytes(u"12", true), STATUS_OBJECT_TYPE_MISMATCH, 7},
        {u"ShortDword", REG_DWORD, {1, 2}, STATUS_OBJECT_TYPE_MISMATCH, 7},
        {u"LongQword", REG_QWORD, std::vector<uint8_t>(16, 1), STATUS_OBJECT_TYPE_MISMATCH, 7},
    };
    for (const auto& c : cases) {
        SetValue(Under(u"Values"), c.name, c.type, c.data);
        UNICODE_STRING name = Name(c.name);
        // 7 is a marker: the refused cases expect it back, which proves that a failed read leaves
        // the output untouched.
        uint64_t value = 7;
        EXPECT_EQ(KernelRegistry::GetDword(&value, key_, &name), c.status) << "value " << static_cast<int>(c.type);
        EXPECT_EQ(value, c.value);
    }
    // Only Text, ShortDword and LongQword are refused, hence three lines; the two good reads log
    // nothing.
    EXPECT_EQ(log_.Count("[Registry] Failed to get DWORD value "), 3u);
    EXPECT_EQ(log_.Count("[Registry] Failed to get DWORD value Text: 0xc0000024 (:"), 1u);
}

TEST_F(KernelRegistryTest, MissingValueIsReportedWithoutALogLine) {
    UNICODE_STRING name = Name(u"Absent");
    uint64_t value = 3;
    OwnedBuffer buffer;
    WDFSTRING string = nullptr;
    EXPECT_EQ(KernelRegistry::GetDword(&value, key_, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(KernelRegistry::GetBinary(&buffer, key_, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(KernelRegistry::GetString(&string, key_, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(buffer.pointer, nullptr);
    EXPECT_EQ(string, nullptr);
    // Absence is an ordinary answer for all three getters, so none of them may log it.
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(KernelRegistryTest, GetStringDropsOnlyOneTerminatingZero) {
    struct Case {
        const char16_t* name;
        std::vector<uint8_t> data;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"Terminated", Utf16Bytes(u"{abc}", true), u"{abc}"},
        {u"Unterminated", Utf16Bytes(u"{abc}", false), u"{abc}"},
        {u"TwoZeros", Utf16Bytes(std::u16string(u"ab\0", 3), true), std::u16string(u"ab\0", 3)},
        {u"Empty", {}, u""},
        {u"Long", Utf16Bytes(u"a text longer than the first probe", true), u"a text longer than the first probe"},
    };
    for (const auto& c : cases) {
        SetValue(Under(u"Values"), c.name, REG_SZ, c.data);
        UNICODE_STRING name = Name(c.name);
        WDFSTRING string = nullptr;
        ASSERT_EQ(KernelRegistry::GetString(&string, key_, &name), STATUS_SUCCESS);
        UNICODE_STRING text;
        WdfStringGetUnicodeString(string, &text);
        // Length counts bytes, and a UTF-16 unit takes two.
        EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), c.expected);
        WdfObjectDelete(string);
    }
    SetValue(Under(u"Values"), u"Binary", REG_BINARY, {1, 2});
    UNICODE_STRING name = Name(u"Binary");
    WDFSTRING string = nullptr;
    EXPECT_EQ(KernelRegistry::GetString(&string, key_, &name), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(string, nullptr);
}

TEST_F(KernelRegistryTest, GetBinaryCopiesEveryLength) {
    for (size_t length : {0u, 5u, 12u, 13u, 300u}) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) {
            // Gives 1, 8, 15 and so on, repeating only after 256 bytes, so a shifted or partly
            // filled copy shows up.
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        SetValue(Under(u"Values"), u"Bytes", REG_BINARY, data);
        UNICODE_STRING name = Name(u"Bytes");
        OwnedBuffer buffer;
        ASSERT_EQ(KernelRegistry::GetBinary(&buffer, key_, &name), STATUS_SUCCESS) << length;
        ASSERT_EQ(buffer.length, length);
        // For length 0 the pointers may be null, which memcmp does not allow, so the comparison is
        // skipped.
        EXPECT_TRUE(length == 0 || std::memcmp(buffer.Data(), data.data(), length) == 0) << length;
        buffer.Reset();
    }
    SetValue(Under(u"Values"), u"Number", REG_DWORD, DwordBytes(1));
    UNICODE_STRING name = Name(u"Number");
    OwnedBuffer buffer;
    EXPECT_EQ(KernelRegistry::GetBinary(&buffer, key_, &name), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(KernelRegistryTest, ReadsFailCleanlyWhenEachAllocationFails) {
    SetValue(Under(u"Values"), u"Bytes", REG_BINARY, std::vector<uint8_t>(100, 9));
    SetValue(Under(u"Values"), u"Text", REG_SZ, Utf16Bytes(u"long enough to need a second query", true));
    UNICODE_STRING bytes_name = Name(u"Bytes");
    UNICODE_STRING text_name = Name(u"Text");
    // Makes the first, second and third allocation fail in turn. A read that needs fewer than k
    // allocations never meets the failure, so success is accepted as well.
    for (uint64_t k = 1; k <= 3; ++k) {
        OwnedBuffer buffer;
        kshim::PoolFailAllocation(k);
        NTSTATUS status = KernelRegistry::GetBinary(&buffer, key_, &bytes_name);
        // Switched off right after the call, so that the checks and the next read are not hit by a
        // leftover failure.
        kshim::PoolFailAllocation(0);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << k;
        buffer.Reset();
        WDFSTRING string = nullptr;
        kshim::PoolFailAllocation(k);
        status = KernelRegistry::GetString(&string, key_, &text_name);
        kshim::PoolFailAllocation(0);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << k;
        if (NT_SUCCESS(status)) {
            WdfObjectDelete(string);
        } else {
            EXPECT_EQ(string, nullptr);
        }
        // Checked in every round, so a leak is tied to the k that caused it.
        ExpectNoAllocations();
    }
}

TEST_F(KernelRegistryTest, SetStringWritesTheBufferOverItsMaximumLength) {
    WCHAR text[] = u"{X}";
    // Length 6 covers the three characters and MaximumLength 8 also the terminating zero. The
    // stored value must have all 8 bytes, so SetString has to write by the maximum.
    UNICODE_STRING string{6, 8, text};
    UNICODE_STRING name = Name(u"Written");
    ASSERT_EQ(KernelRegistry::SetString(key_, &name, &string), STATUS_SUCCESS);
    kshim::RegistryValue value;
    ASSERT_EQ(registry_.QueryValue(Under(u"Values"), u"Written", &value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, REG_SZ);
    EXPECT_EQ(value.data, Utf16Bytes(u"{X}", true));
}

TEST_F(KernelRegistryTest, SubkeysAreOpenedCreatedAndTestedForExistence) {
    UNICODE_STRING child = Name(u"Child");
    // Starts as true, so the false below proves that the call wrote its answer.
    bool exists = true;
    EXPECT_EQ(KernelRegistry::SubkeyExists(&exists, key_, &child), STATUS_SUCCESS);
    EXPECT_FALSE(exists);
    KernelHandle opened;
    EXPECT_EQ(KernelRegistry::OpenSubkey(&opened, key_, &child), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(opened.IsValid());
    // The count of one comes from OpenSubkey; asking SubkeyExists about the same missing key must
    // not add this line.
    EXPECT_EQ(log_.Count("[Registry] Failed to open existing subkey Child: 0xc0000034 (:"), 1u);

    KernelHandle created;
    ASSERT_EQ(KernelRegistry::CreateSubkey(&created, key_, &child), STATUS_SUCCESS);
    // Registry names ignore case, so this spelling has to find Child.
    UNICODE_STRING other_case = Name(u"cHILD");
    EXPECT_EQ(KernelRegistry::SubkeyExists(&exists, key_, &other_case), STATUS_SUCCESS);
    EXPECT_TRUE(exists);
    EXPECT_EQ(KernelRegistry::OpenSubkey(&opened, key_, &other_case), STATUS_SUCCESS);
    EXPECT_TRUE(opened.IsValid());
}

struct Enumeration {
    std::vector<std::u16string> names;
    size_t stop_after = SIZE_MAX;
    RecordingRegistry* grow = nullptr;  // adds a subkey at the first call
    std::u16string grow_path;
};

// Returning false ends the enumeration: with stop_after at 1, one name is collected, 1 < 1 is
// false and no further call comes. The default SIZE_MAX never stops it.
bool Collect(void* context, const UNICODE_STRING* name, ULONG reserved) {
    auto* enumeration = static_cast<Enumeration*>(context);
    EXPECT_EQ(reserved, 0u);
    enumeration->names.emplace_back(name->Buffer, name->Length / 2);
    // Adds the key during the first call only, while the enumeration is still running.
    if (enumeration->grow != nullptr && enumeration->names.size() == 1) {
        bool created = false;
        std::u16string stored;
        enumeration->grow->CreateKey(enumeration->grow_path + u"\\zz-added", &created, &stored);
    }
    return enumeration->names.size() < enumeration->stop_after;
}

TEST_F(KernelRegistryTest, EnumeratesSubkeysInIndexOrder) {
    Enumeration none;
    EXPECT_EQ(KernelRegistry::EnumerateSubkeys(key_, Collect, &none), STATUS_SUCCESS);
    EXPECT_TRUE(none.names.empty());

    // Created out of order on purpose: the expected result is sorted without regard to case, with
    // "A-long-subkey-name" before "b".
    for (auto name : {u"b", u"A-long-subkey-name", u"c"}) {
        CreateKey(Under(u"Values\\") + name);
    }
    Enumeration all;
    EXPECT_EQ(KernelRegistry::EnumerateSubkeys(key_, Collect, &all), STATUS_SUCCESS);
    EXPECT_EQ(all.names, (std::vector<std::u16string>{u"A-long-subkey-name", u"b", u"c"}));

    Enumeration first;
    first.stop_after = 1;
    EXPECT_EQ(KernelRegistry::EnumerateSubkeys(key_, Collect, &first), STATUS_SUCCESS);
    EXPECT_EQ(first.names.size(), 1u);

    Enumeration growing;
    growing.grow = &registry_;
    growing.grow_path = Under(u"Values");
    // Three subkeys exist when this starts. The added "zz-added" sorts last, so the original three
    // are still reported, and the growth itself is answered with an overflow status and one log
    // line.
    EXPECT_EQ(KernelRegistry::EnumerateSubkeys(key_, Collect, &growing), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(growing.names.size(), 3u);
    EXPECT_EQ(log_.Count("[Registry] Failed to enumerate key "), 1u);
}

}  // namespace
