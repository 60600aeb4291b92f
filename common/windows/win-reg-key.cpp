/*
 * Reads and writes typed values through the platform's Win32-style registry calls. A public reader
 * runs inside GuardRead, which calls ReadString or ReadNumber; these check the handle, go through
 * Query for the rights and the data, and assign the output only once the type is accepted. Absence
 * travels as a false result, while other failures are thrown and reworded by GuardRead into one
 * error naming the value. Writers share Store, whose WinException goes straight to the caller.
 * Nothing here changes the key object after construction.
 */
#include "common/windows/win-reg-key.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <type_traits>
#include <vector>

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "platform/little-endian.h"
#include "platform/registry-api.h"
#include "platform/win-error.h"

namespace vyr {
namespace {

// Both codes mean absence, of the last name or of a parent on the way to it. Anything else, such
// as a denied access, must stay an error and not pass for a missing value.
bool IsMissing(uint32_t result) {
    return result == platform::ERROR_FILE_NOT_FOUND || result == platform::ERROR_PATH_NOT_FOUND;
}

// REG_MULTI_SZ is left out: the readers stop at the first NUL and would return only the first
// string of its list.
bool IsStringType(uint32_t type) {
    return type == platform::REG_SZ || type == platform::REG_EXPAND_SZ;
}

[[noreturn]] void FailedToRetrieveRegValue(const std::string& name, const std::exception& cause) {
    ThrowRuntimeException(
        "Cannot retrieve a registry value. Value name: [" + name + "]. " + cause.what(), VYR_HERE);
}

// The caller supplies the end of the text because the readers differ: type 3 with a bracket and
// full stop gives [3]., with a bracket alone [3].
[[noreturn]] void UnexpectedType(uint32_t type, const char* closing) {
    ThrowRuntimeException("Unexpected registry type: [" + std::to_string(type) + closing, VYR_HERE);
}

// Runs one reader; every failure inside it becomes the reader's one error naming the value. The
// cause is replaced, not nested: its text is carried in the new one.
template <typename Read>
auto GuardRead(const std::string& name, Read&& read) -> decltype(read()) {
    // Name conversions made inside the lambda are covered too, so a name that cannot be converted
    // is reported in the same form.
    try {
        return read();
    } catch (const std::exception& e) {
        FailedToRetrieveRegValue(name, e);
    }
}

// Status codes from opening the root are turned into Win32 codes, so the callers have one kind of
// result to test. They pass no root along, since the enum has a single value.
uint32_t OpenBelowMachine(const std::u16string& path, platform::RegistryKey& out) {
    platform::RegistryKey machine;
    if (const platform::NtStatus status = platform::RegistryKey::OpenMachine(machine);
        !platform::NtSuccess(status)) {
        return platform::NtStatusToWin32(status);
    }
    return platform::RegOpenKeyWin32(machine, path, out);
}

}  // namespace

win_reg_key_t::win_reg_key_t(platform::RegistryKey key, uint32_t access)
    : mKey(std::move(key)), mAccess(access) {
}

std::shared_ptr<win_reg_key_t> win_reg_key_t::OpenKey(RegRootKey, const std::u16string& path,
                                                      uint32_t access) {
    platform::RegistryKey key;
    if (const uint32_t result = OpenBelowMachine(path, key); result != platform::ERROR_SUCCESS) {
        ThrowWinException(platform::HResultFromWin32(result),
                          "Failed to open registry key [" + ToUtf8Lenient(path) + "]", VYR_HERE);
    }
    // The requested rights are recorded, not checked: opening with too few succeeds, and the lack
    // shows at the first read or write.
    return std::make_shared<win_reg_key_t>(std::move(key), access);
}

std::shared_ptr<win_reg_key_t> win_reg_key_t::TryOpenKey(RegRootKey, const std::u16string& path,
                                                         uint32_t access) {
    platform::RegistryKey key;
    const uint32_t result = OpenBelowMachine(path, key);
    if (IsMissing(result)) {
        return nullptr;
    }
    if (result != platform::ERROR_SUCCESS) {
        ThrowWinException(platform::HResultFromWin32(result),
                          "Failed to open subkey. Path: [" + ToUtf8Lenient(path) + "]", VYR_HERE);
    }
    return std::make_shared<win_reg_key_t>(std::move(key), access);
}

// Returns the code rather than throwing, so each reader can decide whether absence is an error. On
// entry size is the buffer's capacity, afterwards the length of the data; a null data pointer asks
// for the length alone.
uint32_t win_reg_key_t::Query(std::u16string_view name, uint32_t* type, void* data, uint32_t* size,
                              Width width) const {
    if ((mAccess & KEY_QUERY_VALUE) == 0) {
        return platform::ERROR_ACCESS_DENIED;
    }
    return platform::RegQueryValueWin32(
        mKey, name, type, data, size,
        width == Width::Narrow ? platform::RegText::Narrow : platform::RegText::Wide);
}

// Must run before Query: a default-constructed key has rights of 0, and Query would report a
// denied access instead of the missing handle.
void win_reg_key_t::CheckInitialized() const {
    if (!mKey.IsOpen()) {
        ThrowRuntimeException("Registry key object is not initialized.", VYR_HERE);
    }
}

void win_reg_key_t::FailQuery(uint32_t result) const {
    // The handle is written as a pointer: the address of the store's key object stands for it.
    char handle[32];
    // Sixteen upper-case digits padded with zeros on a 64-bit build, which with the NUL fit well
    // inside the 32 characters.
    std::snprintf(handle, sizeof handle, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(&mKey));
    ThrowWinException(platform::HResultFromWin32(result),
                      std::string("Failed to query registry key: ") + handle, VYR_HERE);
}

// Asks for the size, allocates, then asks for the data; the value can change in between, so the
// second answer is checked afresh. Only the output matching width is written.
bool win_reg_key_t::ReadString(std::u16string_view name, Width width, Missing missing,
                               std::string& narrow, std::u16string& wide) const {
    CheckInitialized();
    uint32_t type = 0;
    uint32_t size = 0;
    // Only a missing value matters here; any other result shows again in the data query.
    if (const uint32_t result = Query(name, &type, nullptr, &size, width);
        IsMissing(result) && missing == Missing::ReturnFalse) {
        return false;
    }
    // Zero-filled, so data stored without a terminator still ends inside the buffer.
    std::vector<uint8_t> bytes;
    if (width == Width::Narrow) {
        bytes.assign(size, 0);
    } else {
        // Rounds down to whole units and adds one zero unit: 14 bytes give 16, an odd 5 give 6,
        // and 0 give 2, so a wide read always has a buffer.
        bytes.assign((static_cast<size_t>(size / 2) + 1) * 2, 0);
    }
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const uint32_t result =
        Query(name, &type, bytes.empty() ? nullptr : bytes.data(), &length, width);
    // Repeated because the value may have been deleted after its size was read.
    if (IsMissing(result) && missing == Missing::ReturnFalse) {
        return false;
    }
    // With Missing::Fail an absent value arrives here as well, which is how QueryWstr comes to
    // report it.
    if (result != platform::ERROR_SUCCESS) {
        FailQuery(result);
    }
    if (!IsStringType(type)) {
        UnexpectedType(type, missing == Missing::ReturnFalse ? "]." : "]");
    }
    // The value may have grown since its size was asked for; a query without a buffer (an empty
    // value at first) then still succeeds and reports the new length. Only the buffer is read.
    length = std::min(length, static_cast<uint32_t>(bytes.size()));
    if (width == Width::Narrow) {
        const char* text = reinterpret_cast<const char*>(bytes.data());
        size_t count = 0;
        while (count < length && text[count] != '\0') {
            ++count;
        }
        narrow.assign(text, count);
    } else {
        std::u16string units =
            platform::FromUtf16Le(std::span<const uint8_t>(bytes.data(), length));
        // find gives npos, the largest size, when there is no NUL, and min then keeps the full
        // length. For a b NUL c d NUL it gives 2 out of 6 units.
        units.resize(std::min(units.size(), units.find(u'\0')));
        wide = std::move(units);
    }
    return true;
}

// One query is enough, since the buffer has the fixed size of the number. A longer value fails in
// the query itself, so an 8-byte QWORD read as a DWORD reports more data, not a wrong type.
template <typename Number>
bool win_reg_key_t::ReadNumber(std::u16string_view name, uint32_t expectedType,
                               const char* typeClosing, Number& out) const {
    CheckInitialized();
    uint32_t type = 0;
    // Zeroed for short values: a REG_DWORD holding only the bytes 1A 81 reads as 0x0000811A, or
    // 33050.
    uint8_t data[sizeof(Number)] = {};
    uint32_t size = sizeof data;
    const uint32_t result = Query(name, &type, data, &size, Width::Narrow);
    if (IsMissing(result)) {
        return false;
    }
    if (result != platform::ERROR_SUCCESS) {
        FailQuery(result);
    }
    if (type != expectedType) {
        UnexpectedType(type, typeClosing);
    }
    // A shorter value of the right type fills the low bytes; the rest stay zero.
    if constexpr (sizeof(Number) == 4) {
        out = platform::LoadLe32(data);
    } else {
        out = platform::LoadLe64(data);
    }
    return true;
}

bool win_reg_key_t::TryQueryAStr(const char* name, std::string& out) const {
    return GuardRead(name, [&] {
        std::u16string unused;
        return ReadString(ToUtf16(name), Width::Narrow, Missing::ReturnFalse, out, unused);
    });
}

bool win_reg_key_t::TryQueryWStr(const std::u16string& name, std::u16string& out) const {
    return GuardRead(ToUtf8Lenient(name), [&] {
        std::string unused;
        return ReadString(name, Width::Wide, Missing::ReturnFalse, unused, out);
    });
}

bool win_reg_key_t::TryQueryDword(const char* name, uint32_t& out) const {
    return GuardRead(name,
                     [&] { return ReadNumber(ToUtf16(name), platform::REG_DWORD, "].", out); });
}

bool win_reg_key_t::TryQueryQword(const char* name, uint64_t& out) const {
    return GuardRead(name,
                     [&] { return ReadNumber(ToUtf16(name), platform::REG_QWORD, "]", out); });
}

std::u16string win_reg_key_t::QueryWstr(const std::u16string& name) const {
    return GuardRead(ToUtf8Lenient(name), [&] {
        std::string unused;
        std::u16string out;
        // The result can be ignored: with Missing::Fail the call either returns true or throws.
        ReadString(name, Width::Wide, Missing::Fail, unused, out);
        return out;
    });
}

template <typename Data>
void win_reg_key_t::Store(const char* typeName, const char* name, uint32_t type, const void* bytes,
                          uint32_t size, Width width, const Data& data) const {
    uint32_t result = platform::ERROR_ACCESS_DENIED;
    // A key without a handle is let through on purpose, so the error names the invalid handle; its
    // rights of 0 would otherwise turn it into a denied access.
    if ((mAccess & KEY_SET_VALUE) != 0 || !mKey.IsOpen()) {
        result = platform::RegSetValueWin32(
            mKey, ToUtf16(name), type, bytes, size,
            width == Width::Narrow ? platform::RegText::Narrow : platform::RegText::Wide);
    }
    if (result != platform::ERROR_SUCCESS) {
        std::string text = "Failed to store ";
        text += typeName;
        text += " value[";
        text += name;
        text += "]. Specified data: [";
        // Numbers need converting first; appending an integer to a string directly would add it as
        // a single character.
        if constexpr (std::is_arithmetic_v<Data>) {
            text += std::to_string(data);
        } else {
            text += data;
        }
        text += "]";
        ThrowWinException(platform::HResultFromWin32(result), text, VYR_HERE);
    }
}

void win_reg_key_t::SetString(const char* name, const std::string& value) const {
    Store("string", name, platform::REG_SZ, value.data(), static_cast<uint32_t>(value.size()),
          Width::Narrow, value);
}

// The bytes are laid out explicitly, lowest first, so the stored form does not depend on the
// host's byte order.
void win_reg_key_t::SetDword(const char* name, uint32_t value) const {
    uint8_t bytes[4];
    platform::StoreLe32(bytes, value);
    Store("DWORD", name, platform::REG_DWORD, bytes, sizeof bytes, Width::Narrow, value);
}

void win_reg_key_t::SetQword(const char* name, uint64_t value) const {
    uint8_t bytes[8];
    platform::StoreLe64(bytes, value);
    Store("QWORD", name, platform::REG_QWORD, bytes, sizeof bytes, Width::Narrow, value);
}

}  // namespace vyr
