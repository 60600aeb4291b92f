#pragma once
// Windows-shaped result codes: Win32 errors, NTSTATUS values and HRESULTs, with the conversions between them
// and the system's message texts. Only the codes the system uses are declared, with their documented values.
// Thread-safe: constants and pure functions.
#include <cstdint>
#include <string>

namespace vyr::platform {

using Win32Error = uint32_t;
// An NTSTATUS: a success when the top bit is clear; 0x8... are warnings and 0xC... errors.
using NtStatus = int32_t;
using HResult = int32_t;

constexpr NtStatus MakeNtStatus(uint32_t value) { return static_cast<NtStatus>(value); }
constexpr bool NtSuccess(NtStatus status) { return status >= 0; }

// Win32 errors.
constexpr Win32Error ERROR_SUCCESS = 0;
constexpr Win32Error ERROR_INVALID_FUNCTION = 1;
constexpr Win32Error ERROR_FILE_NOT_FOUND = 2;
constexpr Win32Error ERROR_PATH_NOT_FOUND = 3;
constexpr Win32Error ERROR_ACCESS_DENIED = 5;
constexpr Win32Error ERROR_INVALID_HANDLE = 6;
constexpr Win32Error ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr Win32Error ERROR_INVALID_DATA = 13;
constexpr Win32Error ERROR_OUTOFMEMORY = 14;
constexpr Win32Error ERROR_NO_MORE_FILES = 18;
constexpr Win32Error ERROR_NOT_READY = 21;
constexpr Win32Error ERROR_GEN_FAILURE = 31;
constexpr Win32Error ERROR_SHARING_VIOLATION = 32;
constexpr Win32Error ERROR_HANDLE_EOF = 38;
constexpr Win32Error ERROR_NOT_SUPPORTED = 50;
constexpr Win32Error ERROR_DEV_NOT_EXIST = 55;
constexpr Win32Error ERROR_NETNAME_DELETED = 64;
constexpr Win32Error ERROR_INVALID_PARAMETER = 87;
constexpr Win32Error ERROR_BUFFER_OVERFLOW = 111;
constexpr Win32Error ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr Win32Error ERROR_INSUFFICIENT_BUFFER = 122;
constexpr Win32Error ERROR_INVALID_NAME = 123;
constexpr Win32Error ERROR_INVALID_LEVEL = 124;
constexpr Win32Error ERROR_MOD_NOT_FOUND = 126;
constexpr Win32Error ERROR_PROC_NOT_FOUND = 127;
constexpr Win32Error ERROR_BUSY = 170;
constexpr Win32Error ERROR_ALREADY_EXISTS = 183;
constexpr Win32Error ERROR_FILE_TOO_LARGE = 223;
constexpr Win32Error ERROR_MORE_DATA = 234;
constexpr Win32Error WAIT_TIMEOUT = 258;
constexpr Win32Error ERROR_NO_MORE_ITEMS = 259;
constexpr Win32Error ERROR_PARTIAL_COPY = 299;
constexpr Win32Error ERROR_MR_MID_NOT_FOUND = 317;
constexpr Win32Error ERROR_ARITHMETIC_OVERFLOW = 534;
constexpr Win32Error ERROR_OPERATION_ABORTED = 995;
constexpr Win32Error ERROR_IO_PENDING = 997;
constexpr Win32Error ERROR_NOACCESS = 998;
constexpr Win32Error ERROR_BADDB = 1009;
constexpr Win32Error ERROR_KEY_DELETED = 1018;
constexpr Win32Error ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr Win32Error ERROR_MEDIA_CHANGED = 1110;
constexpr Win32Error ERROR_IO_DEVICE = 1117;
constexpr Win32Error ERROR_POSSIBLE_DEADLOCK = 1131;
constexpr Win32Error ERROR_INVALID_FLAGS = 1004;
constexpr Win32Error ERROR_OLD_WIN_VERSION = 1150;
constexpr Win32Error ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr Win32Error ERROR_NOT_FOUND = 1168;
constexpr Win32Error ERROR_NO_MATCH = 1169;
constexpr Win32Error ERROR_CONNECTION_ACTIVE = 1230;
constexpr Win32Error ERROR_CONNECTION_ABORTED = 1236;
constexpr Win32Error ERROR_RETRY = 1237;
constexpr Win32Error ERROR_ALREADY_INITIALIZED = 1247;
constexpr Win32Error ERROR_INTERNAL_ERROR = 1359;
constexpr Win32Error ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr Win32Error ERROR_TIMEOUT = 1460;
constexpr Win32Error ERROR_INVALID_USER_BUFFER = 1784;
constexpr Win32Error ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr Win32Error ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// NTSTATUS values.
constexpr NtStatus STATUS_SUCCESS = MakeNtStatus(0x00000000);
constexpr NtStatus STATUS_TIMEOUT = MakeNtStatus(0x00000102);
constexpr NtStatus STATUS_PENDING = MakeNtStatus(0x00000103);
constexpr NtStatus STATUS_BUFFER_OVERFLOW = MakeNtStatus(0x80000005);
constexpr NtStatus STATUS_PARTIAL_COPY = MakeNtStatus(0x8000000D);
constexpr NtStatus STATUS_DEVICE_OFF_LINE = MakeNtStatus(0x80000010);
constexpr NtStatus STATUS_DEVICE_BUSY = MakeNtStatus(0x80000011);
constexpr NtStatus STATUS_NO_MORE_ENTRIES = MakeNtStatus(0x8000001A);
constexpr NtStatus STATUS_MEDIA_CHANGED = MakeNtStatus(0x8000001C);
constexpr NtStatus STATUS_UNSUCCESSFUL = MakeNtStatus(0xC0000001);
constexpr NtStatus STATUS_NOT_IMPLEMENTED = MakeNtStatus(0xC0000002);
constexpr NtStatus STATUS_INVALID_HANDLE = MakeNtStatus(0xC0000008);
constexpr NtStatus STATUS_INVALID_PARAMETER = MakeNtStatus(0xC000000D);
constexpr NtStatus STATUS_NO_SUCH_DEVICE = MakeNtStatus(0xC000000E);
constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = MakeNtStatus(0xC0000010);
constexpr NtStatus STATUS_END_OF_FILE = MakeNtStatus(0xC0000011);
constexpr NtStatus STATUS_NO_MEMORY = MakeNtStatus(0xC0000017);
constexpr NtStatus STATUS_ACCESS_DENIED = MakeNtStatus(0xC0000022);
constexpr NtStatus STATUS_BUFFER_TOO_SMALL = MakeNtStatus(0xC0000023);
constexpr NtStatus STATUS_OBJECT_TYPE_MISMATCH = MakeNtStatus(0xC0000024);
constexpr NtStatus STATUS_OBJECT_NAME_INVALID = MakeNtStatus(0xC0000033);
constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = MakeNtStatus(0xC0000034);
constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = MakeNtStatus(0xC0000035);
constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = MakeNtStatus(0xC000003A);
constexpr NtStatus STATUS_SHARING_VIOLATION = MakeNtStatus(0xC0000043);
constexpr NtStatus STATUS_THREAD_IS_TERMINATING = MakeNtStatus(0xC000004B);
constexpr NtStatus STATUS_INTEGER_OVERFLOW = MakeNtStatus(0xC0000095);
constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = MakeNtStatus(0xC000009A);
constexpr NtStatus STATUS_DEVICE_NOT_CONNECTED = MakeNtStatus(0xC000009D);
constexpr NtStatus STATUS_DEVICE_NOT_READY = MakeNtStatus(0xC00000A3);
constexpr NtStatus STATUS_NOT_SUPPORTED = MakeNtStatus(0xC00000BB);
constexpr NtStatus STATUS_INTERNAL_ERROR = MakeNtStatus(0xC00000E5);
constexpr NtStatus STATUS_CANCELLED = MakeNtStatus(0xC0000120);
constexpr NtStatus STATUS_CANNOT_DELETE = MakeNtStatus(0xC0000121);
constexpr NtStatus STATUS_FILE_CLOSED = MakeNtStatus(0xC0000128);
constexpr NtStatus STATUS_INVALID_LEVEL = MakeNtStatus(0xC0000148);
constexpr NtStatus STATUS_REGISTRY_CORRUPT = MakeNtStatus(0xC000014C);
constexpr NtStatus STATUS_KEY_DELETED = MakeNtStatus(0xC000017C);
constexpr NtStatus STATUS_IO_DEVICE_ERROR = MakeNtStatus(0xC0000185);
constexpr NtStatus STATUS_POSSIBLE_DEADLOCK = MakeNtStatus(0xC0000194);
constexpr NtStatus STATUS_INVALID_BUFFER_SIZE = MakeNtStatus(0xC0000206);
constexpr NtStatus STATUS_CONNECTION_DISCONNECTED = MakeNtStatus(0xC000020C);
constexpr NtStatus STATUS_NOT_FOUND = MakeNtStatus(0xC0000225);
constexpr NtStatus STATUS_RETRY = MakeNtStatus(0xC000022D);
constexpr NtStatus STATUS_CONNECTION_ACTIVE = MakeNtStatus(0xC000023B);
constexpr NtStatus STATUS_CONNECTION_ABORTED = MakeNtStatus(0xC0000241);
constexpr NtStatus STATUS_NO_MATCH = MakeNtStatus(0xC0000272);
constexpr NtStatus STATUS_ALREADY_INITIALIZED = MakeNtStatus(0xC0000510);
constexpr NtStatus STATUS_FILE_TOO_LARGE = MakeNtStatus(0xC0000904);

// HRESULTs that are not the form of a Win32 error.
constexpr HResult S_OK = 0;
constexpr HResult E_NOTIMPL = static_cast<HResult>(0x80004001);
constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002);
constexpr HResult E_POINTER = static_cast<HResult>(0x80004003);
constexpr HResult E_ABORT = static_cast<HResult>(0x80004004);
constexpr HResult E_FAIL = static_cast<HResult>(0x80004005);
constexpr HResult E_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005);
constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000E);
constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057);

// The HRESULT form of a Win32 error: zero and negative codes unchanged, else 0x80070000 | (code & 0xFFFF).
constexpr HResult HResultFromWin32(int64_t code) {
    if (code <= 0) {
        return static_cast<HResult>(code);
    }
    return static_cast<HResult>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

// The HRESULT form of an NTSTATUS: the status with the facility bit 0x10000000 set.
constexpr HResult HResultFromNtStatus(NtStatus status) {
    return static_cast<HResult>(static_cast<uint32_t>(status) | 0x10000000u);
}

// The Win32 error that a failed (or informational) NTSTATUS becomes at the user-mode boundary.
// STATUS_SUCCESS gives ERROR_SUCCESS; a status missing from the table gives ERROR_MR_MID_NOT_FOUND.
Win32Error NtStatusToWin32(NtStatus status);

// The system's message text for a code, without a trailing line break: code is a Win32 error (positive) or
// an HRESULT (a Win32 error's HRESULT form gives that error's text). An unknown code gives
// "Unknown error 0x%08X".
std::string SystemMessage(int64_t code);

}  // namespace vyr::platform
