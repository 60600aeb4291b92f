#pragma once
// One volume's configuration record, as kept in its subkey of the registry volume database:
//   "Active"    REG_DWORD 0 or 1 (read as REG_DWORD or REG_QWORD, non-zero is active), default 0;
//   "SessionId" REG_SZ, the braced GUID text with its terminating zero (78 bytes), default the zero GUID;
//   "BlockSize" REG_DWORD, a power of two of at least 512, default 16384.
#include "win-filter/kshim/unicode-string.h"

struct VolumeConfig {
    static constexpr uint64_t kDefaultBlockSize = 16384;
    static constexpr uint8_t kDefaultBlockShift = 14;
    static constexpr uint64_t kMinimumBlockSize = 512;
    // The largest block size the record can store: "BlockSize" is a REG_DWORD.
    static constexpr uint64_t kMaximumBlockSize = uint64_t{1} << 31;
    // The braced GUID text: 38 characters.
    static constexpr size_t kSessionIdChars = 38;

    uint8_t active = 0;
    GUID session_id = {};
    uint64_t block_size = kDefaultBlockSize;
    uint8_t block_shift = kDefaultBlockShift;

    // Reads the record from a volume's subkey, starting from the defaults. Never fails: a value that is
    // absent keeps its default silently; one that cannot be read or is invalid is logged and keeps it too.
    static void Load(VolumeConfig* record, HANDLE subkey);

    // Writes the record: "Active" = 0 first when inactive, then "SessionId" and "BlockSize", then
    // "Active" = 1 when active, so that a subkey never reads as active with a stale session or block size.
    // The first failure stops and is returned.
    static NTSTATUS Store(const VolumeConfig* record, HANDLE subkey);

    // Sets the record from a request. STATUS_INVALID_PARAMETER (record unchanged) for a block size that is not
    // a power of two between 512 and kMaximumBlockSize, or for any option (none is defined).
    static NTSTATUS Apply(VolumeConfig* record, uint8_t active, const GUID& session_id, uint64_t block_size,
                          const uint64_t* options, uint64_t option_count);

    // The three record lines, prefixed with the device id.
    static void Print(const VolumeConfig* record, uint64_t device_id);

    // Whether a block size is one the record accepts.
    static bool IsValidBlockSize(uint64_t block_size);

    // The braced upper-case text of a GUID, zero-terminated (kSessionIdChars + 1 characters).
    static void FormatSessionId(const GUID& guid, WCHAR (&text)[kSessionIdChars + 1]);
    static void FormatSessionId(const GUID& guid, char (&text)[kSessionIdChars + 1]);
};
