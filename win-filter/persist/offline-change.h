#pragma once
// Offline-change control values: a few fields of a volume's file-system metadata (NTFS: the log file's restart
// page; ReFS: the superblock's and checkpoints' self-descriptors) that change whenever the file system is
// mounted and written. Captured with the persistent state and compared byte for byte when it is loaded again,
// they reveal changes made while the driver was not running.
//
// The oc routines know nothing of the driver: they read the volume and allocate memory through callbacks.
// One query runs on one thread at passive level; its operation context is private to it. Every size and
// offset read from the volume is checked before use.
#include "win-filter/kshim/base.h"

struct OcControlValueEntry {
    uint64_t value;   // only the first length bytes are meaningful; the rest are zero
    uint64_t offset;  // device byte offset of the value
    uint32_t length;  // bytes; 0 marks an unused entry
    uint32_t type;
};

// Persisted and compared as raw little-endian bytes: the layout is binding.
struct OcControlValue {
    uint32_t tag;
    uint8_t major;
    uint8_t minor;
    uint16_t reserved0;
    uint32_t count;
    uint32_t reserved1;
    OcControlValueEntry entries[4];
};
static_assert(sizeof(OcControlValue) == 112);
static_assert(offsetof(OcControlValue, entries) == 16 && sizeof(OcControlValueEntry) == 24);

constexpr uint32_t kOcTagNtfs = 0x4E544653;
constexpr uint32_t kOcTagRefsV1 = 0x52465331;
constexpr uint32_t kOcTagRefsV3 = 0x52465333;

enum OcEntryType : uint32_t {
    kOcNtfsLsn = 1,
    kOcNtfsUsn = 2,
    kOcNtfsCheckDisk = 3,
    kOcRefsV1Superblock = 4,
    kOcRefsV1Checkpoint1 = 6,
    kOcRefsV3Superblock = 8,
    kOcRefsV3Checkpoint1 = 10,
};

struct OcCallbacks {
    NTSTATUS (*read)(void* caller, void* buffer, uint64_t offset, uint32_t length, uint32_t* bytes_read);
    void* (*allocate)(void* caller, uint32_t size);
    void (*free)(void* caller, void* block);
    NTSTATUS (*query_refs_v3_version)(void* caller, uint8_t (&version)[2]);
};

struct OcGeometry {
    uint64_t volume_length;  // bytes
    uint64_t sector_size;    // bytes
};

struct OcOperationContext {
    OcCallbacks callbacks;
    void* caller;
    uint8_t* scratch;
    uint32_t scratch_size;
    uint32_t scratch_read;
    uint64_t volume_length;
    uint32_t read_unit;  // 512 below 4096-byte sectors, else 4096
    uint32_t tag;
    uint8_t major;
    uint8_t minor;
    uint32_t bytes_per_sector;
    uint32_t refs_block_size;
    uint64_t cluster_size;
    uint64_t mft_record_size;
    uint64_t mft_offset;
    uint64_t mft_mirror_offset;
    uint8_t* mft_record0;  // owned copy of MFT record 0 while an NTFS value is built
};

// STATUS_INVALID_PARAMETER when context or a callback is missing, the sector size is below 512 or not a
// power of two, or the volume length is 0 or not a multiple of 512.
NTSTATUS ocInitializeOperationContext(OcOperationContext* context, const OcCallbacks* callbacks,
                                      const OcGeometry& geometry, void* caller);

// Builds the volume's control value. *value must be nullptr on entry; on success it holds a record from the
// allocate callback, which the caller frees with the free callback. STATUS_NOT_IMPLEMENTED: neither NTFS nor
// a trusted ReFS version; STATUS_BAD_DATA: a structure failed a consistency check.
NTSTATUS ocQueryDeviceFsControlValue(OcOperationContext* context, OcControlValue** value);

// Recognises the file system from the boot record (bytes_read bytes at device offset 0) and fills in the
// context's layout fields.
NTSTATUS ocDetectFileSystemFromVBR(OcOperationContext* context, const uint8_t* boot, uint32_t bytes_read);

// Writes a record's used entries to the log under the volume's persistent id.
void OcDumpControlValue(uint64_t persistent_id, const OcControlValue& value);

// The 16-bit check sum a ReFS boot record carries at 0x16: over bytes 3 .. length-1 without 22 and 23, each
// step rotating right by one bit and adding the byte.
uint16_t OcRefsBootChecksum(const uint8_t* boot, uint32_t length);
