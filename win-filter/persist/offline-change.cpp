/*
 * Builds an offline-change control value by reading one boot record, working out from it whether
 * the volume holds NTFS, ReFS v1 or ReFS v3, and calling the builder that matches. The operation
 * context carries the state between steps: it must be initialized first, detection fills in its
 * layout fields and tag, and the builder receives that same context. Volume reads and memory go
 * through the context's callbacks, and the scratch buffer lives until the cleanup at the end of
 * the query. Failures are logged with a routine name and step number.
 */
#include "win-filter/persist/offline-change.h"

#include "win-filter/persist/offline-change-internal.h"

namespace {

constexpr uint32_t kRefsSignature = 0x53525346;  // "FSRS"
// 3.14 is both the fallback and the floor: a configured version below it is rejected, so
// configuration can only raise the limit.
constexpr uint8_t kDefaultRefsV3Major = 3;
constexpr uint8_t kDefaultRefsV3Minor = 14;

// Folds ASCII letters only and compares exactly length bytes. It does not stop at a NUL, so a
// terminator counted in length must match too.
bool SameIgnoringCase(const uint8_t* bytes, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t a = bytes[i];
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (a >= 'a' && a <= 'z') {
            a = static_cast<uint8_t>(a - 'a' + 'A');
        }
        if (b >= 'a' && b <= 'z') {
            b = static_cast<uint8_t>(b - 'a' + 'A');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

// Always yields a usable version. A failed callback, or a version below the default, is logged and
// turned into major 0, which the later test replaces with 3.14. For example, 3.9 becomes 3.14,
// while 3.15 and 4.0 are kept.
void QuerySupportedRefsV3Version(OcOperationContext* context, uint8_t (&version)[2]) {
    uint8_t configured[2] = {0, 0};
    NTSTATUS status = context->callbacks.query_refs_v3_version(context->caller, configured);
    if (!NT_SUCCESS(status)) {
        OcFail("ocQuerySupportedVersionReFS_v3", 1, status);
        configured[0] = 0;
    } else if (configured[0] < kDefaultRefsV3Major ||
               (configured[0] == kDefaultRefsV3Major && configured[1] < kDefaultRefsV3Minor)) {
        OcFail("ocQuerySupportedVersionReFS_v3", 2, STATUS_BAD_DATA);
        configured[0] = 0;
    }
    if (configured[0] == 0) {
        configured[0] = kDefaultRefsV3Major;
        configured[1] = kDefaultRefsV3Minor;
    }
    version[0] = configured[0];
    version[1] = configured[1];
    logPrintExA(kLogOcd, kLogDetl, "detect: op_ctx = [%p], used version ReFS v3 algorithm is [%i.%i]\n",
                context->caller, version[0], version[1]);
}

// STATUS_NOT_IMPLEMENTED means the record is not NTFS at all; once the name matches, every failure
// is STATUS_BAD_DATA. The context is written only after the last check, so a rejected record
// leaves no partial layout behind.
NTSTATUS DetectNtfs(OcOperationContext* context, const uint8_t* boot) {
    const char* routine = "ocDetectFileSystemFromVBR";
    if (!SameIgnoringCase(boot + 0x03, "NTFS    ", 8)) {
        return OcFail(routine, 2, STATUS_NOT_IMPLEMENTED);
    }
    uint64_t bytes_per_sector = OcLoad16(boot + 0x0B);
    auto per_cluster = static_cast<int8_t>(boot[0x0D]);
    uint64_t cluster_size = 0;
    // The byte is read as signed: positive values count sectors, negative ones give a power of
    // two. 0x80 would read as -128 but means 128 sectors, so it is singled out: with 512-byte
    // sectors it gives 65536.
    if (per_cluster >= 1 || boot[0x0D] == 0x80) {
        cluster_size = (boot[0x0D] == 0x80 ? 128u : static_cast<uint64_t>(per_cluster)) * bytes_per_sector;
    } else {
        int shift = -static_cast<int>(per_cluster);
        // Bounding the shift before using it matters because shifting a 64-bit value by 64 or more
        // is undefined, and 0x81 would ask for 127. As a valid case, 0xF4 is -12, and 512 << 12
        // gives 2097152, the largest cluster accepted below.
        if (shift > (bytes_per_sector == 512 ? 22 : 19)) {
            return OcFail(routine, 3, STATUS_BAD_DATA);
        }
        cluster_size = bytes_per_sector << shift;
    }
    logPrintExA(kLogOcd, kLogDetl, "NTFS layout: op_ctx = [%p]: SectorsPerCluster = %i, cb = [%i]", context->caller,
                per_cluster, static_cast<int>(cluster_size));
    // These fields are used by FAT boot records and must be zero on NTFS.
    if (OcLoad16(boot + 0x0E) != 0 || boot[0x10] != 0 || OcLoad16(boot + 0x11) != 0 || OcLoad16(boot + 0x13) != 0 ||
        OcLoad16(boot + 0x16) != 0 || OcLoad32(boot + 0x20) != 0) {
        return OcFail(routine, 4, STATUS_BAD_DATA);
    }
    if (bytes_per_sector < 512 || !OcIsPowerOfTwo(bytes_per_sector)) {
        return OcFail(routine, 5, STATUS_BAD_DATA);
    }
    if (cluster_size < 512 || cluster_size > 2097152 || !OcIsPowerOfTwo(cluster_size)) {
        return OcFail(routine, 6, STATUS_BAD_DATA);
    }
    // Signed like the cluster byte: a positive value counts clusters, otherwise its negation is
    // the exponent of a size in bytes. 0xF6 is -10, so the record is 1 << 10 = 1024 bytes.
    auto per_record = static_cast<int8_t>(boot[0x40]);
    uint64_t record_size = 0;
    if (per_record > 0) {
        record_size = static_cast<uint64_t>(per_record) * cluster_size;
    } else {
        // The remainder keeps the shift below 32. Values that collapse to a tiny size, such as
        // -128 with exponent 0 and size 1, are then refused by the range check.
        int exponent = (-static_cast<int>(per_record)) % 32;
        record_size = uint64_t{1} << exponent;
        logPrintExA(kLogOcd, kLogDetl, "NTFS layout: op_ctx = [%p]: ClustersPerMFTRecord = %i, abs = [%i], cb = [%i]",
                    context->caller, per_record, exponent, static_cast<int>(record_size));
    }
    if (record_size < 512 || record_size > 65536) {
        return OcFail(routine, 7, STATUS_BAD_DATA);
    }
    // Cluster numbers come from the disk: a product that wraps must not pass as an offset inside the volume.
    uint64_t mft_offset = 0;
    if (!OcMultiply(cluster_size, OcLoad64(boot + 0x30), &mft_offset) || mft_offset >= context->volume_length) {
        return OcFail(routine, 8, STATUS_BAD_DATA);
    }
    uint64_t mirror_offset = 0;
    if (!OcMultiply(cluster_size, OcLoad64(boot + 0x38), &mirror_offset) ||
        mirror_offset >= context->volume_length) {
        return OcFail(routine, 9, STATUS_BAD_DATA);
    }
    context->bytes_per_sector = static_cast<uint32_t>(bytes_per_sector);
    context->cluster_size = cluster_size;
    context->mft_record_size = record_size;
    context->mft_offset = mft_offset;
    context->mft_mirror_offset = mirror_offset;
    context->tag = kOcTagNtfs;
    logPrintExA(kLogOcd, kLogDetl, "NTFS layout: op_ctx [%p], NTFS: MFT = 0x%I64x, cb_cluster = %I64x, cb_mft_record = %I64x\n",
                context->caller, mft_offset, cluster_size, record_size);
    return STATUS_SUCCESS;
}

// Order matters here: the signature and length come first, then the checksum, and the version
// fields are interpreted only after those pass. An unknown version gives STATUS_NOT_IMPLEMENTED,
// so callers can tell it from a damaged record.
NTSTATUS DetectRefs(OcOperationContext* context, const uint8_t* boot, uint32_t bytes_read) {
    const char* routine = "ocDetectFileSystemFromVBR";
    // The record states how many of its bytes the checksum covers. A length beyond what was read
    // is refused, since the checksum loop would otherwise run past the data.
    uint32_t checked = OcLoad16(boot + 0x14);
    if (OcLoad32(boot + 0x10) != kRefsSignature || checked > bytes_read) {
        return OcFail(routine, 10, STATUS_NOT_IMPLEMENTED);
    }
    if (OcRefsBootChecksum(boot, checked) != OcLoad16(boot + 0x16)) {
        return OcFail(routine, 11, STATUS_BAD_DATA);
    }
    // Five bytes are compared, so the name must end in a NUL directly after REFS.
    if (!SameIgnoringCase(boot + 0x03, "REFS\0", 5)) {
        return OcFail(routine, 12, STATUS_NOT_SUPPORTED);
    }
    uint8_t supported[2];
    QuerySupportedRefsV3Version(context, supported);
    uint32_t bytes_per_sector = OcLoad32(boot + 0x20);
    uint8_t major = boot[0x28];
    uint8_t minor = boot[0x29];
    // Version 1 is accepted up to 1.2 with a fixed block size; major 2 matches neither branch. For
    // later majors the limit is compared major first: with 3.14 supported, 3.7 and 3.14 pass and
    // 3.15 does not, while with 4.0 supported any 3.x passes.
    if (major == 1 && minor <= 2) {
        context->tag = kOcTagRefsV1;
        context->refs_block_size = 16384;
    } else if (major >= 3 && (major < supported[0] || (major == supported[0] && minor <= supported[1]))) {
        uint64_t block = 0;
        // A block size that does not fit 32 bits is no block size this code can read.
        if (!OcMultiply(bytes_per_sector, OcLoad32(boot + 0x24), &block) || block > UINT32_MAX) {
            return OcFail(routine, 13, STATUS_BAD_DATA);
        }
        context->tag = kOcTagRefsV3;
        context->refs_block_size = static_cast<uint32_t>(block);
    } else {
        return OcFail(routine, 13, STATUS_NOT_IMPLEMENTED);
    }
    context->bytes_per_sector = bytes_per_sector;
    context->major = major;
    context->minor = minor;
    logPrintExA(kLogOcd, kLogDetl, "ReFS layout: op_ctx [%p], ReFS: version = [%i.%i], block = 0x%08x\n",
                context->caller, major, minor, context->refs_block_size);
    return STATUS_SUCCESS;
}

}  // namespace

// Returns the status it was given, so a check can log and return in one statement. Callers that
// ignore the result do so to keep the status they already hold.
NTSTATUS OcFail(const char* routine, int step, NTSTATUS status) {
    logPrintExA(kLogOcd, kLogErr, "%s: %04i: %08x", routine, step, status);
    return status;
}

// A length of 3 or less gives 0. The caller must make sure that length bytes are readable.
uint16_t OcRefsBootChecksum(const uint8_t* boot, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 3; i < length; ++i) {
        // Bytes 22 and 23 are the stored checksum itself, at 0x16, and cannot be part of their own
        // sum.
        if (i == 22 || i == 23) {
            continue;
        }
        // The cast drops the bits above 16 left by the shift and the carry of the addition. If
        // bytes 3 and 4 are 0x01 and 0x02, the sum goes from 0 to 0x0001, then rotates to 0x8000
        // and becomes 0x8002.
        sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + boot[i]);
    }
    return sum;
}

NTSTATUS ocInitializeOperationContext(OcOperationContext* context, const OcCallbacks* callbacks,
                                      const OcGeometry& geometry, void* caller) {
    // Checking every callback here lets the other routines call them without testing for null.
    if (context == nullptr || callbacks == nullptr || callbacks->read == nullptr || callbacks->allocate == nullptr ||
        callbacks->free == nullptr || callbacks->query_refs_v3_version == nullptr || geometry.sector_size < 512 ||
        !OcIsPowerOfTwo(geometry.sector_size) || geometry.volume_length == 0 || geometry.volume_length % 512 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zeroing leaves scratch null and the version 0.0, which NTFS detection does not change. It
    // frees nothing, so a context that still owns buffers must not be initialized again.
    memset(context, 0, sizeof(*context));
    context->callbacks = *callbacks;
    context->caller = caller;
    context->volume_length = geometry.volume_length;
    context->read_unit = geometry.sector_size < 4096 ? 512 : 4096;
    return STATUS_SUCCESS;
}

// Makes scratch at least size bytes and reuses a buffer that is already large enough. Growing it
// discards the old contents and invalidates pointers into them.
NTSTATUS ocReallocateBuffer(OcOperationContext* context, uint32_t size) {
    if (size <= context->scratch_size && context->scratch != nullptr) {
        return STATUS_SUCCESS;
    }
    if (context->scratch != nullptr) {
        context->callbacks.free(context->caller, context->scratch);
    }
    // Cleared before allocating, so that if the allocation fails the context does not keep the
    // freed pointer and the query's cleanup cannot free it twice.
    context->scratch = nullptr;
    context->scratch_size = 0;
    context->scratch_read = 0;
    context->scratch = static_cast<uint8_t*>(context->callbacks.allocate(context->caller, size));
    if (context->scratch == nullptr) {
        return OcFail("ocReallocateBuffer", 1, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->scratch_size = size;
    return STATUS_SUCCESS;
}

// A short read is not turned into an error: callers must check bytes_read as well as the status.
// The count starts at 0, so a callback that fails without setting it reports no data.
NTSTATUS OcRead(OcOperationContext* context, void* buffer, uint64_t offset, uint32_t length, uint32_t* bytes_read) {
    *bytes_read = 0;
    NTSTATUS status = context->callbacks.read(context->caller, buffer, offset, length, bytes_read);
    // A device that claims more than was asked is not believed beyond the buffer.
    if (*bytes_read > length) {
        *bytes_read = length;
    }
    return status;
}

// Returns null when allocation fails. The zeroing marks all four entries unused and gives the
// reserved fields fixed contents, which matters because records are compared byte for byte.
OcControlValue* OcAllocateValue(OcOperationContext* context) {
    auto* value = static_cast<OcControlValue*>(context->callbacks.allocate(context->caller, sizeof(OcControlValue)));
    if (value != nullptr) {
        memset(value, 0, sizeof(*value));
    }
    return value;
}

NTSTATUS ocDetectFileSystemFromVBR(OcOperationContext* context, const uint8_t* boot, uint32_t bytes_read) {
    if (bytes_read < 512) {
        return OcFail("ocDetectFileSystemFromVBR", 1, STATUS_INVALID_PARAMETER);
    }
    // The 0xAA55 mark decides the path for good: a record that carries it is tested only as NTFS,
    // and ReFS is tried only without it. The size check above makes reading offset 0x1FE possible.
    if (OcLoad16(boot + 0x1FE) == 0xAA55) {
        return DetectNtfs(context, boot);
    }
    return DetectRefs(context, boot, bytes_read);
}

// Each stage runs only if the status is still a success, so after the argument check every path
// reaches the release of scratch at the end.
NTSTATUS ocQueryDeviceFsControlValue(OcOperationContext* context, OcControlValue** value) {
    const char* routine = "ocQueryDeviceFsControlValue";
    // A non-null *value is refused because overwriting it would lose a record the caller may still
    // own.
    if (value == nullptr || *value != nullptr) {
        return OcFail(routine, 1, STATUS_INVALID_PARAMETER);
    }
    NTSTATUS status = ocReallocateBuffer(context, context->read_unit);
    if (!NT_SUCCESS(status)) {
        status = OcFail(routine, 2, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (NT_SUCCESS(status)) {
        status = OcRead(context, context->scratch, 0, context->read_unit, &context->scratch_read);
        if (!NT_SUCCESS(status)) {
            OcFail(routine, 3, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = ocDetectFileSystemFromVBR(context, context->scratch, context->scratch_read);
        if (!NT_SUCCESS(status)) {
            OcFail(routine, 4, status);
        }
    }
    // The result stays in a local until everything has succeeded, so *value remains null on
    // failure.
    OcControlValue* built = nullptr;
    if (NT_SUCCESS(status)) {
        int step = 0;
        switch (context->tag) {
        case kOcTagNtfs:
            step = 5;
            status = ocQueryDeviceControlValues_NTFS(context, &built);
            break;
        case kOcTagRefsV1:
            step = 6;
            status = ocQueryDeviceControlValues_ReFS_v1(context, &built);
            break;
        case kOcTagRefsV3:
            step = 7;
            status = ocQueryDeviceControlValues_ReFS_v3(context, &built);
            break;
        // Successful detection sets one of the three tags above, so this is reached only if a tag
        // is introduced without a builder.
        default:
            step = 8;
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        if (!NT_SUCCESS(status)) {
            OcFail(routine, step, status);
        } else if (built == nullptr) {
            status = OcFail(routine, 9, STATUS_INTERNAL_ERROR);
        }
    }
    if (NT_SUCCESS(status)) {
        // The version is stamped here for all file systems, from what detection stored in the
        // context.
        built->major = context->major;
        built->minor = context->minor;
        if (context->tag == kOcTagNtfs) {
            logPrintExA(kLogOcd, kLogDetl, "detect: op_ctx [%p], filesystem [NTFS]", context->caller);
        } else {
            logPrintExA(kLogOcd, kLogDetl, "detect: op_ctx [%p], filesystem [REFS], version [%i.%i]", context->caller,
                        context->major, context->minor);
        }
        for (int i = 0; i < 4; ++i) {
            const OcControlValueEntry& entry = built->entries[i];
            if (entry.length == 0) {
                continue;
            }
            uint8_t b[8];
            // Copying to bytes logs the value in memory order: on a little-endian machine 0x0102
            // appears as [02],[01] followed by zeros.
            memcpy(b, &entry.value, 8);
            logPrintExA(kLogOcd, kLogDetl, "detect: op_ctx [%p], CV = [%i]: type = [%i], offset = [%I64x], length = [%i]",
                        context->caller, i, entry.type, entry.offset, entry.length);
            logPrintExA(kLogOcd, kLogDetl,
                        "detect: op_ctx [%p], CV = [%i]: value: [%02x],[%02x],[%02x],[%02x],[%02x],[%02x],[%02x],[%02x]",
                        context->caller, i, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        }
        *value = built;
    }
    // The record holds plain numbers and no pointers into scratch, so the buffer can go while the
    // record lives on. Resetting the fields lets the context serve another query.
    if (context->scratch != nullptr) {
        context->callbacks.free(context->caller, context->scratch);
    }
    context->scratch = nullptr;
    context->scratch_size = 0;
    context->scratch_read = 0;
    return status;
}

// Needs no operation context, so it also works on a record that did not come from a query just
// made. Entries of length 0 are skipped, but the logged index stays the position in the array.
void OcDumpControlValue(uint64_t persistent_id, const OcControlValue& value) {
    for (int i = 0; i < 4; ++i) {
        const OcControlValueEntry& entry = value.entries[i];
        if (entry.length == 0) {
            continue;
        }
        uint8_t b[8];
        memcpy(b, &entry.value, 8);
        logPrintExA(kLogNone, kLogInfo, "[%08llx] OC: CV = [%i]: type = [%lu], offset = [%I64x], length = [%lu]",
                    persistent_id, i, entry.type, entry.offset, entry.length);
        logPrintExA(kLogNone, kLogInfo,
                    "[%08llx] OC: CV = [%i]: value: [%02x],[%02x],[%02x],[%02x],[%02x],[%02x],[%02x],[%02x]",
                    persistent_id, i, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
}
