#pragma once
// The driver's registry operations over kernel key handles. Keys are opened with full access, as kernel
// handles, with case-insensitive names relative to a parent key. All run at PASSIVE_LEVEL, log their failures
// with the tag "[Registry]" and return NT statuses; a failed operation leaves its out parameter as it was.
// Reads of a missing value return STATUS_OBJECT_NAME_NOT_FOUND without logging, so that callers can fall
// back to defaults; a value of another type gives STATUS_OBJECT_TYPE_MISMATCH.
#include "win-filter/byte-buffer.h"
#include "win-filter/kernel-handle.h"
#include "win-filter/kshim/unicode-string.h"
#include "win-filter/kshim/wdf-string.h"

// Called once per subkey in index order with the subkey's name (valid during the call) and 0; returning
// false ends the enumeration (with success).
using SubkeyCallback = bool(void* context, const UNICODE_STRING* name, ULONG reserved);

struct KernelRegistry {
    // Creates the subkey (non-volatile) or opens it when it exists.
    static NTSTATUS CreateSubkey(KernelHandle* key, HANDLE parent, const UNICODE_STRING* name);
    // Opens an existing subkey (a missing one is logged too).
    static NTSTATUS OpenSubkey(KernelHandle* key, HANDLE parent, const UNICODE_STRING* name);
    // *exists tells whether the subkey exists; only other failures are errors.
    static NTSTATUS SubkeyExists(bool* exists, HANDLE parent, const UNICODE_STRING* name);
    // Calls callback for each subkey. A key that gained subkeys meanwhile ends with STATUS_BUFFER_OVERFLOW
    // after the callback saw the first ones.
    static NTSTATUS EnumerateSubkeys(HANDLE key, SubkeyCallback* callback, void* context);

    // A REG_BINARY value into a new buffer of its length.
    static NTSTATUS GetBinary(OwnedBuffer* buffer, HANDLE key, const UNICODE_STRING* name);
    // A REG_DWORD (zero-extended) or REG_QWORD value.
    static NTSTATUS GetDword(uint64_t* value, HANDLE key, const UNICODE_STRING* name);
    // A REG_SZ value into a new framework string; one terminating zero character at the end of the data is
    // not part of the string.
    static NTSTATUS GetString(WDFSTRING* string, HANDLE key, const UNICODE_STRING* name);

    static NTSTATUS SetBinary(HANDLE key, const UNICODE_STRING* name, const void* data, ULONG length);
    static NTSTATUS SetDword(HANDLE key, const UNICODE_STRING* name, uint32_t value);
    // The data is the string's buffer over its maximum length (the text and its terminating zero when the
    // maximum length covers it).
    static NTSTATUS SetString(HANDLE key, const UNICODE_STRING* name, const UNICODE_STRING* string);
};
