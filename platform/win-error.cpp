/*
 * Translates NTSTATUS values to Win32 errors and turns Win32 errors or HRESULTs into English text.
 * Both work by binary search in constant tables, so a new entry must go in at its sorted place or
 * lookups may miss it and its neighbours. The two functions are independent, and a caller holding
 * an NTSTATUS converts it first and passes the result on for its text. Neither reports failure: an
 * unmapped status gets a fixed error, and an unknown code gets a text that contains its number.
 */
#include "platform/win-error.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace vyr::platform {
namespace {

// The status is held as unsigned so that the table's order is plain numeric order, with the
// 0xC0000000 range last. Several statuses may share one error (0xC000000E and 0xC0000034 both give
// ERROR_FILE_NOT_FOUND), so the mapping cannot be run backwards.
struct StatusMapping {
    uint32_t status;
    Win32Error error;
};

// Sorted by status for a halving search.
constexpr StatusMapping kStatusToWin32[] = {
    {0x00000000, ERROR_SUCCESS},
    {0x00000102, WAIT_TIMEOUT},
    {0x00000103, ERROR_IO_PENDING},
    {0x80000005, ERROR_MORE_DATA},
    {0x8000000D, ERROR_PARTIAL_COPY},
    {0x80000010, ERROR_NOT_READY},
    {0x80000011, ERROR_BUSY},
    {0x8000001A, ERROR_NO_MORE_ITEMS},
    {0x8000001C, ERROR_MEDIA_CHANGED},
    {0xC0000001, ERROR_GEN_FAILURE},
    {0xC0000002, ERROR_INVALID_FUNCTION},
    {0xC0000008, ERROR_INVALID_HANDLE},
    {0xC000000D, ERROR_INVALID_PARAMETER},
    {0xC000000E, ERROR_FILE_NOT_FOUND},
    {0xC0000010, ERROR_INVALID_FUNCTION},
    {0xC0000011, ERROR_HANDLE_EOF},
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},
    {0xC0000022, ERROR_ACCESS_DENIED},
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
    {0xC0000024, ERROR_INVALID_HANDLE},
    {0xC0000033, ERROR_INVALID_NAME},
    {0xC0000034, ERROR_FILE_NOT_FOUND},
    {0xC0000035, ERROR_ALREADY_EXISTS},
    {0xC000003A, ERROR_PATH_NOT_FOUND},
    {0xC0000043, ERROR_SHARING_VIOLATION},
    {0xC000004B, ERROR_ACCESS_DENIED},
    {0xC0000095, ERROR_ARITHMETIC_OVERFLOW},
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
    {0xC000009D, ERROR_DEVICE_NOT_CONNECTED},
    {0xC00000A2, 19},  // the media is write protected
    {0xC00000A3, ERROR_NOT_READY},
    {0xC00000BB, ERROR_NOT_SUPPORTED},
    {0xC00000E5, ERROR_INTERNAL_ERROR},
    {0xC0000120, ERROR_OPERATION_ABORTED},
    {0xC0000121, ERROR_ACCESS_DENIED},
    {0xC0000128, ERROR_INVALID_HANDLE},
    {0xC0000148, ERROR_INVALID_LEVEL},
    {0xC000014C, ERROR_BADDB},
    {0xC000017C, ERROR_KEY_DELETED},
    {0xC0000185, ERROR_IO_DEVICE},
    {0xC0000194, ERROR_POSSIBLE_DEADLOCK},
    {0xC0000206, ERROR_INVALID_USER_BUFFER},
    {0xC000020C, ERROR_NETNAME_DELETED},
    {0xC0000225, ERROR_NOT_FOUND},
    {0xC000022D, ERROR_RETRY},
    {0xC000023B, ERROR_CONNECTION_ACTIVE},
    {0xC0000241, ERROR_CONNECTION_ABORTED},
    {0xC0000272, ERROR_NO_MATCH},
    {0xC0000510, ERROR_ALREADY_INITIALIZED},
    {0xC0000904, ERROR_FILE_TOO_LARGE},
};

// Shared by both message tables, whose codes are of different kinds: small Win32 numbers in one,
// full 32-bit HRESULTs in the other. The caller has to pick the table that fits its code.
struct Message {
    uint32_t code;
    const char* text;
};

// Win32 errors, sorted by code.
constexpr Message kWin32Messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {55, "The specified network resource or device is no longer available."},
    {64, "The specified network name is no longer available."},
    {87, "The parameter is incorrect."},
    {111, "The file name is too long."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {534, "Arithmetic result exceeded 32 bits."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1009, "The configuration registry database is corrupt."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1060, "The specified service does not exist as an installed service."},
    {1110, "The media in the drive may have changed."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1131, "A potential deadlock condition has been detected."},
    {1150, "The specified program requires a newer version of Windows."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1169, "There was no match for the specified key in the index."},
    {1230, "An invalid operation was attempted on an active network connection."},
    {1236, "The network connection was aborted by the local system."},
    {1237, "The operation could not be completed. A retry should be performed."},
    {1247,
     "An attempt was made to perform an initialization operation when initialization has already "
     "been completed."},
    {1359, "An internal error occurred."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1813, "The specified resource type cannot be found in the image file."},
    {3010,
     "The requested operation is successful. Changes will not be effective until the system is "
     "rebooted."},
};

// HRESULTs that are not a Win32 error's form, sorted by code.
constexpr Message kHResultMessages[] = {
    {0x80004001, "Not implemented"},   {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},   {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"}, {0x8000FFFF, "Catastrophic failure"},
};

// Works for a table whose entries have a code member and are sorted by it in ascending order. The
// pointer returned leads into the table itself, so it stays valid for the constant tables here;
// null means the code is not listed.
template <typename Entry, size_t N>
const Entry* Find(const Entry (&table)[N], uint32_t code) {
    const auto it = std::lower_bound(std::begin(table), std::end(table), code,
                                     [](const Entry& e, uint32_t c) { return e.code < c; });
    // lower_bound gives the first entry not below the code, which need not be a match: 4 lands on
    // the entry for 5 and must yield null. The end test comes first because a code above the last
    // entry, such as 5000 in the Win32 table, leaves nothing to read.
    return it != std::end(table) && it->code == code ? it : nullptr;
}

}  // namespace

// Only exact matches count. Severity is not used to guess an error for an unlisted status, so even
// an unlisted success or warning code gives the fallback below and not ERROR_SUCCESS.
Win32Error NtStatusToWin32(NtStatus status) {
    // Compared as unsigned, 0xC0000022 sorts after 0x00000103, as the table has it; as signed
    // 32-bit numbers the order would be reversed and the search would go wrong.
    const auto value = static_cast<uint32_t>(status);
    const auto it =
        std::lower_bound(std::begin(kStatusToWin32), std::end(kStatusToWin32), value,
                         [](const StatusMapping& m, uint32_t v) { return m.status < v; });
    if (it != std::end(kStatusToWin32) && it->status == value) {
        return it->error;
    }
    // This error has no entry in kWin32Messages, so SystemMessage shows it as "Unknown error
    // 0x0000013D"; callers that print it should show the original status as well.
    return ERROR_MR_MID_NOT_FOUND;
}

// Takes 64 bits so that an unsigned Win32 code and a negative HRESULT both fit without a cast by
// the caller. The size and top half of the code decide which table is searched.
std::string SystemMessage(int64_t code) {
    // Drops the sign extension: the HRESULT 0x80070005 arrives as a negative number and is
    // 0x80070005 again here. The range test below still uses the full code, so a negative one is
    // not taken for a plain Win32 error.
    const auto value = static_cast<uint32_t>(code);
    const Message* found = nullptr;
    if (code >= 0 && code <= 0xFFFF) {
        found = Find(kWin32Messages, value);
    } else if ((value & 0xFFFF0000u) == 0x80070000u) {
        // The low half of an 0x8007xxxx HRESULT is the Win32 error it wraps: 0x80070424 gives
        // 0x424, which is 1060, the message for a missing service.
        found = Find(kWin32Messages, value & 0xFFFFu);
    } else {
        // Also takes plain numbers above 0xFFFF, such as 77777, which match nothing and end up in
        // the unknown form.
        found = Find(kHResultMessages, value);
    }
    if (found != nullptr) {
        return found->text;
    }
    // The text needs 25 characters: 16 before the digits, 8 digits and the NUL. It prints the
    // whole value and not the unwrapped half, so 0x8007FFFF appears in full.
    char text[32];
    std::snprintf(text, sizeof text, "Unknown error 0x%08X", value);
    return text;
}

}  // namespace vyr::platform
