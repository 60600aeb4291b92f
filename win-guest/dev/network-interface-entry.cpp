/*
 * Asks the system for an interface's index and name by its LUID, afresh on each call. A failed
 * look-up is logged and gives an empty result, so a log line can still be written for an interface
 * that has gone.
 */
#include "win-guest/dev/network-interface-entry.h"

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"

namespace vyr::win_guest {

namespace {

// The longest interface name the system gives, with its terminator.
constexpr size_t kNameUnits = 257;

// Names the interface by the index inside its LUID. IfIndex() would not do, because its own
// failure leads back here.
void LogLookupFailure(platform::Win32Error error, const char* what,
                      const NetworkInterfaceEntry& entry) {
    // Throwing gives the logger an exception to format; it does not leave this function.
    try {
        ThrowWinException(platform::HResultFromWin32(error),
                          std::string("Failed to retrieve ") + what + " for network interface " +
                              std::to_string(entry.LuidIndex()) + " of type " +
                              std::to_string(entry.IfType()),
                          VYR_HERE);
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogVerbose, std::current_exception(),
                     "Network interface entry");
    }
}

}  // namespace

std::optional<uint32_t> NetworkInterfaceEntry::IfIndex() const {
    uint32_t index = 0;
    const platform::Win32Error error = mCalls->convertInterfaceLuidToIndex(mLuid, index);
    if (error != platform::ERROR_SUCCESS) {
        LogLookupFailure(error, "index", *this);
        return std::nullopt;
    }
    return index;
}

std::optional<std::string> NetworkInterfaceEntry::Name() const {
    char16_t name[kNameUnits] = {};
    const platform::Win32Error error = mCalls->convertInterfaceLuidToName(mLuid, name, kNameUnits);
    if (error != platform::ERROR_SUCCESS) {
        LogLookupFailure(error, "name", *this);
        return std::nullopt;
    }
    // Guarantees an end for the string view below, even if the call filled the whole buffer.
    name[kNameUnits - 1] = u'\0';
    return ToUtf8Lenient(std::u16string_view(name));
}

std::string NetworkInterfaceEntry::ToString() const {
    // Makes two system look-ups. If both fail, the line shows index 0 and the placeholder name,
    // but still the type, which comes from the LUID.
    return "if_index: " + std::to_string(IfIndex().value_or(0)) +
           ", if_type: " + std::to_string(IfType()) + ", if_name: " + Name().value_or("<unknown>");
}

}  // namespace vyr::win_guest
