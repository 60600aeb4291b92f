/*
 * Queries and controls a volume through synchronous requests to its I/O target, and asks the mount
 * manager for the name that belongs to a volume's unique id. Fixed-layout replies land in raw byte
 * buffers, have their returned length checked against what is about to be read, and are then
 * picked apart by offset. Sector sizes come from a chain of fallbacks: the volume itself, then the
 * disks under it, and for a disk that does not report alignment, its geometry. For the mount
 * manager, Connect must succeed before QueryVolumeUniqueName is used, and Close ends the
 * connection. The requests block until answered, so callers must run at PASSIVE_LEVEL.
 */
#include "win-filter/device/volume-query.h"

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/file.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/logging.h"

namespace {


// This has warning severity, so NT_SUCCESS is false for it and a caller of Write sees a short
// write as a failure.
constexpr NTSTATUS kStatusPartialCopy = MakeNtStatus(0x8000000D);
// Access asked for when opening a physical disk. The disk target is used here only for property
// and geometry queries, so no right to read or write its data is requested.
constexpr ACCESS_MASK kReadControl = 0x00020000;

// Unique id reply: u16 length, then the id's bytes.
constexpr ULONG kUniqueIdReplySize = 4096;
constexpr size_t kUniqueIdHeaderSize = 2;

// Storage property query {property id, query type, one parameter byte padded} and the access-alignment
// descriptor it answers.
constexpr ULONG kPropertyQuerySize = 12;
constexpr uint32_t kStorageAccessAlignmentProperty = 6;
constexpr uint32_t kPropertyStandardQuery = 0;
// Seven 32-bit fields make up the 28 bytes; the logical sector size is the fifth, at 16, and the
// physical one the sixth, at 20.
constexpr ULONG kAlignmentDescriptorSize = 28;
constexpr size_t kAlignmentLogicalOffset = 16;
constexpr size_t kAlignmentPhysicalOffset = 20;

constexpr ULONG kDriveGeometrySize = 24;
constexpr size_t kGeometryBytesPerSectorOffset = 20;

// Disk extents: {u32 count, 4 bytes padding} then {u32 disk number, padding, u64 offset, u64 length} each.
constexpr size_t kExtentsHeaderSize = 8;
constexpr size_t kExtentSize = 24;
constexpr size_t kDiskNameChars = 40;

// Mount manager records: a points reply is {u32 total size, u32 count} then count mount points; a mount point
// holds {u32 offset, u16 length, u16 padding} for its link name, its unique id and its device name, offsets
// counted from the start of the record that holds it.
constexpr size_t kMountPointSize = 24;
constexpr size_t kMountPointsHeaderSize = 8;
constexpr size_t kMountPointLinkOffset = 0;
constexpr size_t kMountPointLinkLength = 4;
constexpr size_t kMountPointIdOffset = 8;
constexpr size_t kMountPointIdLength = 12;
constexpr size_t kMaximumUniqueIdLength = 0xFFFF;
// Output sizes tried in turn by QueryPoints. A reply that does not fit in the last one is reported
// as a failure.
constexpr ULONG kQueryPointsSizes[] = {4096, 8192, 16384};

// "\??\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", optionally with a trailing backslash.
constexpr size_t kGuidLinkChars = 48;

const UNICODE_STRING kMountManagerName = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
const UNICODE_STRING kRawFileSystem = RTL_CONSTANT_STRING(u"\\FileSystem\\RAW");
const UNICODE_STRING kRefsFileSystem = RTL_CONSTANT_STRING(u"\\FileSystem\\ReFS");

// Copying through memcpy keeps the read valid at any alignment, which matters because offsets
// inside mount manager replies are chosen by the sender. The caller must have checked that offset
// + 2 lies within the data.
uint16_t ReadU16(const uint8_t* data, size_t offset) {
    uint16_t value;
    memcpy(&value, data + offset, sizeof(value));
    return value;
}

uint32_t ReadU32(const uint8_t* data, size_t offset) {
    uint32_t value;
    memcpy(&value, data + offset, sizeof(value));
    return value;
}

void WriteU32(uint8_t* data, size_t offset, uint32_t value) { memcpy(data + offset, &value, sizeof(value)); }

void WriteU16(uint8_t* data, size_t offset, uint16_t value) { memcpy(data + offset, &value, sizeof(value)); }

// Sends a control request with an optional input and output and returns the bytes the target answered with.
NTSTATUS SendIoctl(WDFIOTARGET target, ULONG code, void* input, ULONG input_length, void* output,
                   ULONG output_length, uintptr_t* returned) {
    // Both descriptors are filled in even for a null buffer, but a null buffer makes the call
    // below receive no descriptor at all, which is how requests without input or output are sent.
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, input, input_length);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, output_length);
    // Starts at zero so that a request that fails before transferring anything reports no bytes.
    // No send options are passed below, so the wait has no time limit.
    uintptr_t bytes = 0;
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(target, nullptr, code, input != nullptr ? &in : nullptr,
                                                        output != nullptr ? &out : nullptr, nullptr, &bytes);
    if (returned != nullptr) {
        *returned = bytes;
    }
    return status;
}

// A fixed-size reply: the target must answer with at least `needed` bytes, and never with more than it was
// given room for.
NTSTATUS CheckReplySize(uintptr_t returned, size_t needed, size_t capacity) {
    // The upper bound comes first because callers go on to use the returned count as the limit for
    // parsing; a count above the capacity would let them read past their own buffer.
    if (returned > capacity) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (returned < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Whether the first prefix->Length bytes of text equal prefix, ignoring case.
bool StartsWithIgnoringCase(const UNICODE_STRING* text, const UNICODE_STRING* prefix) {
    if (text->Length < prefix->Length) {
        return false;
    }
    // Only the descriptor is copied, not the characters, so shortening it leaves the caller's
    // string as it was. For example, "\FileSystem\ReFSv1" (36 bytes) is cut to 32 bytes and then
    // equals "\FileSystem\ReFS".
    UNICODE_STRING head = *text;
    head.Length = prefix->Length;
    return RtlEqualUnicodeString(&head, prefix, TRUE);
}

// The name of the driver that owns a device object (empty when it has none).
void DriverNameOf(DEVICE_OBJECT* device, UNICODE_STRING* name) {
    *name = UNICODE_STRING{};
    // The result borrows the driver object's own name buffer. It may be used only while something
    // keeps the device, and with it the driver, alive; GetMountedFileSystem holds a reference for
    // that long.
    if (device->DriverObject != nullptr) {
        *name = device->DriverObject->DriverName;
    }
}

// Whether a mount point's link name is a volume GUID link; `text` holds `length` bytes of unaligned UTF-16.
bool IsVolumeGuidLink(const uint8_t* text, size_t length) {
    // Indexes are in characters and are not checked here, so the length test below has to come
    // before the first use.
    auto at = [text](size_t index) { return static_cast<WCHAR>(ReadU16(text, index * sizeof(WCHAR))); };
    // Exactly two lengths pass: 98 bytes (49 characters) when the last one is a backslash, and 96
    // bytes without it. FindGuidLink relies on this limit for its fixed-size copy.
    if (length == kGuidLinkChars * sizeof(WCHAR) + sizeof(WCHAR)) {
        if (at(kGuidLinkChars) != u'\\') {
            return false;
        }
    } else if (length != kGuidLinkChars * sizeof(WCHAR)) {
        return false;
    }
    static constexpr char16_t kPrefix[] = u"?\\Volume{";
    if (at(0) != u'\\' || (at(1) != u'?' && at(1) != u'\\')) {
        return false;
    }
    // The "+ 1" leaves out the terminating null of kPrefix, so nine characters are compared, at
    // indexes 2 to 10. The comparison is case-sensitive.
    for (size_t i = 0; i + 1 < sizeof(kPrefix) / sizeof(kPrefix[0]); ++i) {
        if (at(2 + i) != kPrefix[i]) {
            return false;
        }
    }
    // The GUID starts at index 11, after the brace. Its groups of 8, 4, 4, 4 and 12 digits put the
    // dashes at 19, 24, 29 and 34 and the closing brace at 47.
    return at(19) == u'-' && at(24) == u'-' && at(29) == u'-' && at(34) == u'-' && at(47) == u'}';
}

// Finds the first volume GUID link of a validated points reply and makes a framework string of it.
NTSTATUS FindGuidLink(const uint8_t* reply, size_t reply_size, WDFSTRING* name, int* line) {
    // Needs a reply of at least kMountPointsHeaderSize bytes, which QueryPoints ensures; otherwise
    // this read and the subtraction below would go out of range.
    const uint32_t count = ReadU32(reply, 4);
    // Dividing the space that is there, instead of multiplying the count, avoids overflow. A reply
    // of 104 bytes has room for (104 - 8) / 24 = 4 mount points, so a count of 5 is refused.
    if (count > (reply_size - kMountPointsHeaderSize) / kMountPointSize) {
        *line = __LINE__;
        return STATUS_BUFFER_OVERFLOW;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const size_t point = kMountPointsHeaderSize + size_t{i} * kMountPointSize;
        const size_t offset = ReadU32(reply, point + kMountPointLinkOffset);
        const size_t length = ReadU16(reply, point + kMountPointLinkLength);
        // A mount point without a link name is skipped, not treated as an error.
        if (offset == 0 || length == 0) {
            continue;
        }
        // The offset is tested first so that the subtraction cannot wrap. Adding offset and length
        // instead could overflow where size_t is 32 bits wide.
        if (offset > reply_size || length > reply_size - offset) {
            *line = __LINE__;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (!IsVolumeGuidLink(reply + offset, length)) {
            continue;
        }
        // The reply's text need not be aligned for WCHAR; the copy is.
        WCHAR text[kGuidLinkChars + 1];
        // The length is 96 or 98 bytes at this point, and text holds 49 characters, or 98 bytes,
        // so the copy fits. There is no terminator; the length in the UNICODE_STRING marks the
        // end.
        memcpy(text, reply + offset, length);
        UNICODE_STRING link{static_cast<USHORT>(length), static_cast<USHORT>(sizeof(text)), text};
        // The framework copies the characters, so the new string outlives both text and the reply.
        // With no attributes given its parent is the driver object, so the caller should delete it
        // when done.
        NTSTATUS status = WdfStringCreate(&link, WDF_NO_OBJECT_ATTRIBUTES, name);
        *line = __LINE__;
        return status;
    }
    *line = __LINE__;
    return STATUS_NOT_FOUND;
}

// One query-points exchange with a growing output buffer; on success *reply holds the answer, validated to
// be at least a header long and to hold its declared size.
NTSTATUS QueryPoints(HANDLE handle, const uint8_t* query, ULONG query_size, OwnedBuffer* reply,
                     size_t* reply_size, int* line) {
    NTSTATUS status = STATUS_BUFFER_OVERFLOW;
    // Only STATUS_BUFFER_OVERFLOW leads to another round with a larger buffer; success or a
    // different error leaves the loop at once.
    for (ULONG capacity : kQueryPointsSizes) {
        status = reply->Allocate(capacity);
        if (!NT_SUCCESS(status)) {
            *line = __LINE__;
            return status;
        }
        memset(reply->pointer, 0, capacity);
        IO_STATUS_BLOCK io_status{};
        status = ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &io_status, IOCTL_MOUNTMGR_QUERY_POINTS,
                                       query, query_size, reply->pointer, capacity);
        if (status != STATUS_BUFFER_OVERFLOW) {
            // Information becomes the bound for all later parsing, so a value larger than the
            // buffer must not get through.
            if (NT_SUCCESS(status) && io_status.Information > capacity) {
                *line = __LINE__;
                return STATUS_BUFFER_OVERFLOW;
            }
            *reply_size = io_status.Information;
            break;
        }
    }
    if (status == STATUS_INVALID_PARAMETER) {
        // The mount manager's answer for an id that no volume has.
        status = STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    // The declared total may not exceed what arrived: a reply that declares 200 bytes but delivers
    // 120 is refused. The header length is tested first because the declared size is read from it.
    if (*reply_size < kMountPointsHeaderSize || ReadU32(reply->pointer, 0) > *reply_size) {
        *line = __LINE__;
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

}  // namespace

namespace VolumeQuery {

NTSTATUS IsOnline(WDFIOTARGET target, uint8_t* online) {
    // The request asks whether the volume is offline, so the meaning is inverted: success means
    // offline, and STATUS_UNSUCCESSFUL is the normal answer of an online volume. Any other failure
    // is returned and leaves *online unchanged.
    NTSTATUS status = SendIoctl(target, IOCTL_VOLUME_IS_OFFLINE, nullptr, 0, nullptr, 0, nullptr);
    if (status == STATUS_UNSUCCESSFUL) {
        *online = 1;
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        *online = 0;
    }
    return status;
}

NTSTATUS SetOnline(WDFIOTARGET target, bool online) {
    return SendIoctl(target, online ? IOCTL_VOLUME_ONLINE : IOCTL_VOLUME_OFFLINE, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS GetLength(WDFIOTARGET target, uint64_t* length) {
    uint64_t value = 0;
    uintptr_t returned = 0;
    NTSTATUS status = SendIoctl(target, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &value, sizeof(value), &returned);
    if (NT_SUCCESS(status)) {
        // Needed size and capacity are the same here, so only a reply of exactly 8 bytes is
        // accepted. The value stays in a local until then, and *length is untouched on failure.
        status = CheckReplySize(returned, sizeof(value), sizeof(value));
    }
    if (NT_SUCCESS(status)) {
        *length = value;
    }
    return status;
}

NTSTATUS GetUniqueId(WDFIOTARGET target, OwnedBuffer* uniqueId) {
    OwnedBuffer reply;
    NTSTATUS status = reply.Allocate(kUniqueIdReplySize);
    // Records the source line of the latest step, so that the single failure exit below can log
    // where things went wrong.
    int line = __LINE__;
    uintptr_t returned = 0;
    if (NT_SUCCESS(status)) {
        memset(reply.pointer, 0, kUniqueIdReplySize);
        status = SendIoctl(target, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, reply.pointer, kUniqueIdReplySize,
                           &returned);
        line = __LINE__;
    }
    size_t id_length = 0;
    if (NT_SUCCESS(status)) {
        // Asks for more than the two-byte header, which also keeps the subtraction in the next
        // check from wrapping.
        status = CheckReplySize(returned, 4, kUniqueIdReplySize);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        id_length = ReadU16(reply.pointer, 0);
        // The length prefix must fit in what was returned: with 18 bytes returned, an id of up to
        // 16 bytes passes. An empty id counts as a failure, as it could not identify a volume.
        if (id_length == 0 || id_length > returned - kUniqueIdHeaderSize) {
            status = STATUS_BUFFER_TOO_SMALL;
            line = __LINE__;
        }
    }
    OwnedBuffer id;
    if (NT_SUCCESS(status)) {
        // The id gets a buffer of its own exact length, so the caller does not hold on to the
        // 4096-byte reply.
        status = id.Allocate(id_length);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[VolumeQuery] Failed to get unique id: 0x%x (:%d)", status, line);
        reply.Reset();
        return status;
    }
    memcpy(id.pointer, reply.pointer + kUniqueIdHeaderSize, id_length);
    reply.Reset();
    // The caller's buffer is changed only here, once no step can fail any more.
    uniqueId->Take(&id);
    return STATUS_SUCCESS;
}

NTSTATUS QueryStorageAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical) {
    // The last four bytes, the parameter byte and its padding, stay zero because this property
    // takes no parameter.
    uint8_t query[kPropertyQuerySize] = {};
    WriteU32(query, 0, kStorageAccessAlignmentProperty);
    WriteU32(query, 4, kPropertyStandardQuery);
    uint8_t descriptor[kAlignmentDescriptorSize] = {};
    uintptr_t returned = 0;
    NTSTATUS status = SendIoctl(target, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof(query), descriptor,
                                sizeof(descriptor), &returned);
    if (NT_SUCCESS(status)) {
        // Requires 20 + 4 = 24 bytes, enough to cover both sector sizes; the final field of the
        // descriptor is not used, so a reply without it is still accepted.
        status = CheckReplySize(returned, kAlignmentPhysicalOffset + sizeof(uint32_t), sizeof(descriptor));
    }
    if (NT_SUCCESS(status)) {
        *physical = ReadU32(descriptor, kAlignmentPhysicalOffset);
        *logical = ReadU32(descriptor, kAlignmentLogicalOffset);
    }
    return status;
}

NTSTATUS GetDriveGeometry(WDFIOTARGET target, uint64_t* physical, uint64_t* logical) {
    uint8_t geometry[kDriveGeometrySize] = {};
    uintptr_t returned = 0;
    NTSTATUS status =
        SendIoctl(target, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geometry, sizeof(geometry), &returned);
    if (NT_SUCCESS(status)) {
        status = CheckReplySize(returned, sizeof(geometry), sizeof(geometry));
    }
    // Geometry carries a single sector size, so both results get the same value and a difference
    // between physical and logical sectors cannot be seen this way.
    if (NT_SUCCESS(status)) {
        *physical = *logical = ReadU32(geometry, kGeometryBytesPerSectorOffset);
    }
    return status;
}

NTSTATUS GetAccessAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical) {
    NTSTATUS status = QueryStorageAlignment(target, physical, logical);
    // A failed query has not written the results, so the fallback below starts afresh. It is an
    // expected case for volumes that do not answer this property, hence the information-level log.
    if (NT_SUCCESS(status)) {
        return status;
    }
    logPrintExA(kLogNone, kLogInfo,
                "[VolumeQuery] Failed to query volume access aligment: 0x%x. Fallback to querying of disk extents",
                status);
    return GetDiskExtentsAlignment(target, physical, logical);
}

namespace {

// The framework device whose default target this is (the device attached directly above the target's), or
// none for another target; the disk targets are created under it.
WDFDEVICE TargetOwner(WDFIOTARGET target) {
    // AttachedDevice points upwards, from the target's device to the one layered on it.
    DEVICE_OBJECT* lower = WdfIoTargetWdmGetTargetDeviceObject(target);
    if (lower == nullptr || lower->AttachedDevice == nullptr) {
        return nullptr;
    }
    return WdfWdmDeviceGetWdfDeviceHandle(lower->AttachedDevice);
}

// Opens the disk with the given number as a target under `device` and raises the results to its sector sizes.
NTSTATUS RaiseToDiskAlignment(WDFDEVICE device, ULONG index, uint32_t disk_number, uint64_t* physical,
                              uint64_t* logical) {
    // The longest name fits: 23 characters of prefix and at most 10 digits for a 32-bit disk
    // number make 33, below the 40 available.
    WCHAR text[kDiskNameChars];
    UNICODE_STRING name{0, static_cast<USHORT>(sizeof(text)), text};
    NTSTATUS status = RtlUnicodeStringPrintf(&name, u"\\Global??\\PhysicalDrive%u", disk_number);
    if (!NT_SUCCESS(status) || name.Length / sizeof(WCHAR) >= kDiskNameChars) {
        return STATUS_INTERNAL_ERROR;
    }
    WDFIOTARGET disk = nullptr;
    status = WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &disk);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, kReadControl);
    params.ShareAccess = 0;
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    status = WdfIoTargetOpen(disk, &params);
    uint64_t disk_physical = 0;
    uint64_t disk_logical = 0;
    if (NT_SUCCESS(status)) {
        // On failure the two locals are still zero, and the geometry query then fills them. They
        // are merged into the caller's results only if one of the two queries succeeded.
        status = QueryStorageAlignment(disk, &disk_physical, &disk_logical);
        if (!NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogInfo,
                        "[VolumeQuery] Query of disk extent %lu: fallback to querying of drive geometry", index);
            status = GetDriveGeometry(disk, &disk_physical, &disk_logical);
        }
    }
    // Deleting the target also closes it, and this runs whether or not the open worked. The status
    // of the queries is kept for the return.
    WdfObjectDelete(disk);
    // Keeps the larger value of each size separately. Disks with 512/512 and 4096/512 bytes
    // (physical/logical) give 4096/512, and since sector sizes are powers of two, the larger is a
    // multiple of the smaller and suits both disks.
    if (NT_SUCCESS(status)) {
        *physical = disk_physical > *physical ? disk_physical : *physical;
        *logical = disk_logical > *logical ? disk_logical : *logical;
    }
    return status;
}

}  // namespace

NTSTATUS GetDiskExtentsAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical) {
    *physical = 0;
    *logical = 0;
    // Has room for one extent (8 + 24 = 32 bytes), so a volume on a single extent needs no
    // allocation.
    uint8_t single[kExtentsHeaderSize + kExtentSize] = {};
    OwnedBuffer extents;
    const uint8_t* reply = single;
    size_t capacity = sizeof(single);
    uintptr_t returned = 0;
    NTSTATUS status = SendIoctl(target, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, single, sizeof(single),
                                &returned);
    // On this status the reply is cut short but its count is filled in, which gives the size for a
    // second request. That request is not repeated, so if the extents grow in between, the
    // function fails.
    if (status == STATUS_BUFFER_OVERFLOW) {
        const size_t reported = ReadU32(single, 0);
        // Keeps the total within a 32-bit ULONG, the type the request takes. The limit is
        // 178956970 extents, which need 4294967288 bytes; one more would not fit and the cast
        // below would cut the size.
        if (reported > (ULONG{0xFFFFFFFF} - kExtentsHeaderSize) / kExtentSize) {
            status = STATUS_INTEGER_OVERFLOW;
        } else {
            capacity = kExtentsHeaderSize + kExtentSize * reported;
            status = extents.Allocate(capacity);
        }
        if (NT_SUCCESS(status)) {
            memset(extents.pointer, 0, capacity);
            reply = extents.pointer;
            status = SendIoctl(target, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.pointer,
                               static_cast<ULONG>(capacity), &returned);
        }
    }
    // A reply must hold every extent it counts.
    if (NT_SUCCESS(status)) {
        // Must precede the count check, which reads the header and subtracts its size from the
        // returned length. Capacity is that of whichever buffer was used last.
        status = CheckReplySize(returned, kExtentsHeaderSize, capacity);
    }
    // For example, 80 returned bytes hold (80 - 8) / 24 = 3 extents, so a count of 4 is refused
    // before the loop can read beyond the reply.
    if (NT_SUCCESS(status) && ReadU32(reply, 0) > (returned - kExtentsHeaderSize) / kExtentSize) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogInfo, "[VolumeQuery] Failed to query volume disk extents: 0x%x", status);
        extents.Reset();
        return status;
    }

    const ULONG count = ReadU32(reply, 0);
    WDFDEVICE device = TargetOwner(target);
    // Stops at the first disk that fails. The results then hold the maximum of the disks before
    // it, so they are meaningful only on success. A disk that appears in several extents is opened
    // again each time, which does not alter the maximum.
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const uint32_t disk_number = ReadU32(reply, kExtentsHeaderSize + size_t{i} * kExtentSize);
        status = RaiseToDiskAlignment(device, i, disk_number, physical, logical);
    }
    extents.Reset();
    return status;
}

NTSTATUS Read(WDFIOTARGET target, uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead) {
    // The device offset is a signed 64-bit number, so anything above INT64_MAX would turn negative
    // in the cast below.
    if (offset > uint64_t{INT64_MAX}) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, buffer, length);
    int64_t device_offset = static_cast<int64_t>(offset);
    uintptr_t transferred = 0;
    NTSTATUS status =
        WdfIoTargetSendReadSynchronously(target, nullptr, &descriptor, &device_offset, nullptr, &transferred);
    // Also guarantees that the count fits the 32-bit result. A transfer shorter than length is
    // still a success, so the caller has to look at *bytesRead.
    if (NT_SUCCESS(status) && transferred > length) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    if (NT_SUCCESS(status)) {
        *bytesRead = static_cast<uint32_t>(transferred);
    }
    return status;
}

NTSTATUS Write(WDFIOTARGET target, uint64_t offset, const void* buffer, uint32_t length) {
    if (offset > uint64_t{INT64_MAX}) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_MEMORY_DESCRIPTOR descriptor;
    // The descriptor takes a non-const pointer, but a write request only reads from the buffer.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, const_cast<void*>(buffer), length);
    int64_t device_offset = static_cast<int64_t>(offset);
    uintptr_t transferred = 0;
    NTSTATUS status =
        WdfIoTargetSendWriteSynchronously(target, nullptr, &descriptor, &device_offset, nullptr, &transferred);
    // Unlike Read, Write has no output for the byte count, so a short transfer is turned into an
    // error; otherwise the caller could not notice it.
    if (NT_SUCCESS(status) && transferred < length) {
        status = kStatusPartialCopy;
    }
    return status;
}

NTSTATUS GetMountedFileSystem(WDFDEVICE filterDevice, uint8_t* kind) {
    *kind = kMountedNone;
    // The volume parameter block that links a volume to its file system hangs off the physical
    // device, at the bottom of the stack, not off the filter's own device. If there is none, the
    // answer is kMountedNone with a success status, as in the other cases below where nothing can
    // be determined.
    DEVICE_OBJECT* volume = WdfDeviceWdmGetPhysicalDevice(filterDevice);
    if (volume == nullptr) {
        logPrintExA(kLogNone, kLogWarn, "[VolumeQuery] Failed to obtain fs info: 0x%x (:%d)", STATUS_NOT_SUPPORTED,
                    __LINE__);
        return STATUS_SUCCESS;
    }
    DEVICE_OBJECT* file_system = nullptr;
    KIRQL irql;
    // A mount or dismount can change the block at any time, so it is read under the lock. The
    // reference taken inside keeps the file system device valid after the release; logging and
    // comparing wait until then because the lock raises the IRQL to DISPATCH_LEVEL.
    IoAcquireVpbSpinLock(&irql);
    if (volume->Vpb != nullptr && volume->Vpb->DeviceObject != nullptr) {
        file_system = volume->Vpb->DeviceObject;
        ObReferenceObject(file_system);
    }
    IoReleaseVpbSpinLock(irql);
    if (file_system == nullptr) {
        logPrintExA(kLogNone, kLogInfo, "[VolumeQuery] Filesystem is not mounted");
        return STATUS_SUCCESS;
    }

    UNICODE_STRING driver_name;
    DriverNameOf(file_system, &driver_name);
    if (driver_name.Length == 0) {
        ObDereferenceObject(file_system);
        logPrintExA(kLogNone, kLogWarn, "[VolumeQuery] Failed to obtain fs info: 0x%x (:%d)", STATUS_NOT_SUPPORTED,
                    __LINE__);
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogNone, kLogInfo, "[VolumeQuery] Mounted FS driver name: %wZ", &driver_name);
    // Matching by prefix lets driver names with a suffix after "ReFS" or "RAW" fall into the same
    // kind.
    if (StartsWithIgnoringCase(&driver_name, &kRawFileSystem)) {
        logPrintExA(kLogNone, kLogInfo, "[VolumeQuery] RawFS is mounted");
        *kind = kMountedRaw;
    } else if (StartsWithIgnoringCase(&driver_name, &kRefsFileSystem)) {
        logPrintExA(kLogNone, kLogInfo, "[VolumeQuery] ReFS is mounted");
        *kind = kMountedRefs;
    } else {
        *kind = kMountedOther;
    }
    // Has to come after the last use of driver_name, whose characters belong to the driver object.
    ObDereferenceObject(file_system);
    return STATUS_SUCCESS;
}

NTSTATUS QueryObjectName(void* object, WDFSTRING* name) {
    constexpr ULONG kNameBufferSize = 4096;
    auto* information = static_cast<OBJECT_NAME_INFORMATION*>(DriverAllocate(kNameBufferSize));
    if (information == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Clears only the structure at the front; the query places the name's characters after it, in
    // the rest of the buffer. A name that does not fit makes the query fail, and no larger size is
    // tried.
    memset(information, 0, sizeof(OBJECT_NAME_INFORMATION));
    ULONG returned = 0;
    NTSTATUS status = ObQueryNameString(object, information, kNameBufferSize, &returned);
    if (NT_SUCCESS(status)) {
        // Name points into this same allocation, so the string has to be created before the buffer
        // is freed.
        status = WdfStringCreate(&information->Name, WDF_NO_OBJECT_ATTRIBUTES, name);
    }
    DriverFree(information);
    return status;
}

}  // namespace VolumeQuery

namespace MountManager {

NTSTATUS Connect(uint64_t deviceId, MountManagerConnection* connection) {
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle is not tied to the handle table of the current process, so the connection
    // can be used and closed from another process context.
    InitializeObjectAttributes(&attributes, &kMountManagerName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK io_status{};
    HANDLE handle = nullptr;
    // Opening for synchronous I/O makes ZwDeviceIoControlFile wait for completion, which is why
    // QueryPoints can read its status block straight away without an event.
    NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ, &attributes, &io_status, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [MountManager] Failed to connect to %wZ: 0x%x (:%d)", deviceId,
                    &kMountManagerName, status, __LINE__);
        return status;
    }
    // The connection is filled in only after a successful open. The device id serves to tag log
    // messages.
    connection->deviceId = deviceId;
    connection->handle.Reset(handle);
    return STATUS_SUCCESS;
}

void Close(MountManagerConnection* connection) { connection->handle.Reset(); }

NTSTATUS QueryVolumeUniqueName(MountManagerConnection* connection, const uint8_t* id, size_t idLength,
                               WDFSTRING* name) {
    NTSTATUS status = STATUS_SUCCESS;
    int line = __LINE__;
    OwnedBuffer query;
    OwnedBuffer reply;
    size_t reply_size = 0;
    // The record stores the id's length in 16 bits, so a longer id would be cut by the cast below.
    if (idLength > kMaximumUniqueIdLength) {
        status = STATUS_BUFFER_OVERFLOW;
        line = __LINE__;
    } else {
        // The query is one mount point record followed directly by the id; a 16-byte id gives 24 +
        // 16 = 40 bytes.
        status = query.Allocate(kMountPointSize + idLength);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // Zeroing leaves the link name and device name with offset and length 0, so the mount
        // manager matches on the unique id alone. The id's offset is 24, the first byte after the
        // record.
        memset(query.pointer, 0, kMountPointSize);
        WriteU32(query.pointer, kMountPointIdOffset, kMountPointSize);
        WriteU16(query.pointer, kMountPointIdLength, static_cast<uint16_t>(idLength));
        memcpy(query.pointer + kMountPointSize, id, idLength);
        status = QueryPoints(connection->handle.Get(), query.pointer, static_cast<ULONG>(query.length), &reply,
                             &reply_size, &line);
    }
    if (NT_SUCCESS(status)) {
        status = FindGuidLink(reply.pointer, reply_size, name, &line);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [MountManager] Failed to query volume unique name: 0x%x (:%d);",
                    connection->deviceId, status, line);
    }
    query.Reset();
    reply.Reset();
    return status;
}

}  // namespace MountManager
