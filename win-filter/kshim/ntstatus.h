/*
 * Defines the status type as a signed 32-bit integer, the conversion from the hexadecimal spelling
 * and the constants, all usable at compile time. Callers test the sign through NT_SUCCESS and
 * compare with a constant when one particular outcome matters.
 */
#pragma once
// NT status values used by the driver and its kernel substitute. Only the values the code uses are declared.
// A status is a success when its top bit is clear (NT_SUCCESS); 0x4... are informational, 0x8... warnings and
// 0xC... errors.
#include <cstdint>

using NTSTATUS = int32_t;

// The top bit is the sign bit of int32_t, so one comparison is enough: 0x00000103 is 259 and
// passes, while 0x8000001A is negative and does not.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// 0xC0000001 exceeds the largest int32_t; the cast keeps its bits and yields -1073741823.
constexpr NTSTATUS MakeNtStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }

constexpr NTSTATUS STATUS_SUCCESS = MakeNtStatus(0x00000000);
// Equal to STATUS_SUCCESS, so the two cannot both be cases of one switch.
constexpr NTSTATUS STATUS_WAIT_0 = MakeNtStatus(0x00000000);
// Passes NT_SUCCESS, so code that waits must compare with it explicitly to notice a timeout.
constexpr NTSTATUS STATUS_TIMEOUT = MakeNtStatus(0x00000102);
constexpr NTSTATUS STATUS_PENDING = MakeNtStatus(0x00000103);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeNtStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeNtStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeNtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeNtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeNtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeNtStatus(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeNtStatus(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = MakeNtStatus(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEMORY = MakeNtStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeNtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeNtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeNtStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeNtStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = MakeNtStatus(0xC000003A);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeNtStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeNtStatus(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeNtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = MakeNtStatus(0xC00000E5);
constexpr NTSTATUS STATUS_CANCELLED = MakeNtStatus(0xC0000120);
constexpr NTSTATUS STATUS_NOT_FOUND = MakeNtStatus(0xC0000225);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeNtStatus(0xC0000206);
constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeNtStatus(0x80000011);
