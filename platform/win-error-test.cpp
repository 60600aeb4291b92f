/*
 * Pins the conversions between NTSTATUS, Win32 and HRESULT codes and the message text chosen for
 * each form. The cases are tables or single values with literal expectations, so a changed mapping
 * or wording has to be changed here too.
 */
#include "platform/win-error.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

// The last two statuses have no mapping and must give the fallback ERROR_MR_MID_NOT_FOUND.
TEST(WinError, NtStatusToWin32Table) {
    const struct {
        NtStatus status;
        Win32Error error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_FILE_TOO_LARGE, ERROR_FILE_TOO_LARGE},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {MakeNtStatus(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
        {MakeNtStatus(0xFFFFFFFF), ERROR_MR_MID_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NtStatusToWin32(c.status), c.error) << std::hex << c.status;
    }
}

TEST(WinError, HResultForms) {
    EXPECT_EQ(HResultFromWin32(5), static_cast<HResult>(0x80070005));
    EXPECT_EQ(HResultFromWin32(0), 0);
    // -2147467259 is 0x80004005 as a signed number: a value that is already an HRESULT passes
    // through unwrapped.
    EXPECT_EQ(HResultFromWin32(-2147467259), static_cast<HResult>(0x80004005));
    // Only the low 16 bits survive the wrapping, so 0x12345 keeps 0x2345.
    EXPECT_EQ(HResultFromWin32(0x12345), static_cast<HResult>(0x80072345));
    EXPECT_EQ(HResultFromWin32(ERROR_SUCCESS_REBOOT_REQUIRED), static_cast<HResult>(0x80070BC2));
    // The NTSTATUS form sets bit 0x10000000 on 0xC0000022, while the next line goes through Win32
    // and gets a different HRESULT for the same status.
    EXPECT_EQ(HResultFromNtStatus(STATUS_ACCESS_DENIED), static_cast<HResult>(0xD0000022));
    EXPECT_EQ(HResultFromWin32(NtStatusToWin32(STATUS_ACCESS_DENIED)), E_ACCESSDENIED);
}

// Covers plain codes, wrapped ones (0x424 is 1060) and unknown ones, which must show the whole
// code and not just its low half.
TEST(WinError, SystemMessages) {
    const struct {
        int64_t code;
        const char* text;
    } cases[] = {
        {0, "The operation completed successfully."},
        {5, "Access is denied."},
        {static_cast<HResult>(0x80070005), "Access is denied."},
        {static_cast<HResult>(0x80070002), "The system cannot find the file specified."},
        {234, "More data is available."},
        {static_cast<HResult>(0x80004005), "Unspecified error"},
        {static_cast<HResult>(0x80070424),
         "The specified service does not exist as an installed service."},
        {77777, "Unknown error 0x00012FD1"},
        {static_cast<HResult>(0xD0000022), "Unknown error 0xD0000022"},
        {static_cast<HResult>(0x8007FFFF), "Unknown error 0x8007FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemMessage(c.code), c.text) << c.code;
    }
}

}  // namespace
}  // namespace vyr::platform
