/*
 * Keeps one document at the start of a file of bounded size and writes it either through the file
 * system or straight to the volume clusters the file occupies. Open checks the volume geometry and
 * opens the file; Prepare then wipes the old document, sizes and pins the file and records where
 * its clusters lie. Flush picks its path by whether the file handle is still open. The raw path
 * depends on shared state, the cluster map with its cluster size and data area offset, which
 * Prepare fills and a file flush clears. A raw flush therefore needs a Prepare with no file flush
 * after it, then CloseFile.
 */
#include "win-filter/persist/store-file.h"

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/object.h"
#include "win-filter/logging.h"
#include "win-filter/persist/persist-status.h"

namespace {

// Starts with a backslash because JoinName appends it to the volume name without adding a
// separator.
constexpr WCHAR kStoreDirectory[] = u"\\ProgramData\\Kelvo\\Halvane\\Filter";
constexpr uint64_t kLargestIoUnit = 65536;
// NTFS's largest allocation unit; also bounds the one cluster buffer a raw flush allocates.
constexpr uint64_t kLargestCluster = 2 * 1024 * 1024;
// One reply holds a 16-byte head and 16-byte extents, so 4096 bytes carry up to 255 extents; a
// more fragmented file takes several requests in BuildClusterMap.
constexpr ULONG kRetrievalBufferSize = 4096;
// All bits set, so that a memset with 0xFF marks a whole map as unmapped.
constexpr uint64_t kUnmapped = ~uint64_t{0};
// The largest even byte count a USHORT can hold, terminator included, since UNICODE_STRING keeps
// its lengths in USHORT fields.
constexpr ULONG kMaxNameBytes = 0xFFFE;

// Zero needs its own test because 0 & (0 - 1) is also 0 and would pass as a power of two.
bool PowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// value rounded up to unit (a power of two); false when that does not fit in 64 bits.
bool RoundUpTo(uint64_t value, uint64_t unit, uint64_t* rounded) {
    // Tested by subtraction before the sum is formed, since the sum itself could wrap. With unit
    // 512, value 1000 becomes 1511 and the mask brings it down to 1024; 1024 stays 1024.
    if (value > UINT64_MAX - (unit - 1)) {
        return false;
    }
    *rounded = (value + unit - 1) & ~(unit - 1);
    return true;
}

// A pool string holding first followed by second (a zero-terminated text), itself zero-terminated.
NTSTATUS JoinName(UNICODE_STRING* joined, const UNICODE_STRING* first, const WCHAR* second) {
    size_t second_units = 0;
    while (second[second_units] != 0) {
        ++second_units;
    }
    // Length counts bytes while second is counted in characters, so the second part is scaled. The
    // sum is made in size_t because two USHORT-sized lengths could wrap in 16 bits.
    size_t bytes = size_t{first->Length} + second_units * sizeof(WCHAR);
    // Holding back room for the terminator keeps bytes + sizeof(WCHAR) within 0xFFFE, so both
    // casts to USHORT below lose nothing.
    if (bytes > kMaxNameBytes - sizeof(WCHAR)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto* buffer = static_cast<WCHAR*>(DriverAllocate(bytes + sizeof(WCHAR)));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An empty string may have a null Buffer, which memcpy must not be given even for zero bytes.
    if (first->Length != 0) {
        memcpy(buffer, first->Buffer, first->Length);
    }
    // The offset is applied to a byte pointer because Length is in bytes; added to a WCHAR pointer
    // it would land twice as far in.
    memcpy(reinterpret_cast<uint8_t*>(buffer) + first->Length, second, second_units * sizeof(WCHAR));
    buffer[bytes / sizeof(WCHAR)] = 0;
    *joined = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(WCHAR)), buffer};
    return STATUS_SUCCESS;
}

// Clears the whole string after freeing it, so a second call, or a call on a string that was never
// filled, does nothing.
void FreeName(UNICODE_STRING* name) {
    if (name->Buffer != nullptr) {
        DriverFree(name->Buffer);
    }
    *name = UNICODE_STRING{};
}

// Opens or creates by name, relative to root when root is given and by full path when it is null.
// OBJ_KERNEL_HANDLE keeps the handle out of the reach of user-mode code in whatever process is
// current. On failure the caller's handle is left as it was.
NTSTATUS CreateFile(KernelHandle* handle, const UNICODE_STRING* name, HANDLE root, ACCESS_MASK access,
                    ULONG attributes, ULONG share, ULONG disposition, ULONG options) {
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    NTSTATUS status =
        ZwCreateFile(&opened, access, &object, &io, nullptr, attributes, share, disposition, options, nullptr, 0);
    if (NT_SUCCESS(status)) {
        handle->Reset(opened);
    }
    return status;
}

// An FSCTL on a handle; when it pends, waits for the file object's event and takes the final status.
NTSTATUS FsControl(HANDLE handle, ULONG code, const void* input, ULONG input_length, void* output,
                   ULONG output_length, ULONG* returned) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, code, input, input_length, output,
                                      output_length);
    // OpenVolume asks for no synchronous I/O, so a request on its handle can pend. STATUS_PENDING
    // counts as success for NT_SUCCESS, so without this wait a caller would read the output and
    // the byte count before they are filled in.
    if (status == STATUS_PENDING) {
        void* object = nullptr;
        status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
        if (NT_SUCCESS(status)) {
            KeWaitForSingleObject(&static_cast<FILE_OBJECT*>(object)->Event, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(object);
            status = io.Status;
        }
    }
    // Callers that expect no output pass null. io starts zeroed, so a request that fails before
    // the block is written reports 0 bytes.
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(io.Information);
    }
    return status;
}

}  // namespace

NTSTATUS StoreGeometry(const FILE_FS_FULL_SIZE_INFORMATION& full, int64_t file_area_offset, uint64_t* cluster_size,
                       uint64_t* data_area_offset) {
    // Multiplied in 64 bits: two 32-bit fields from the file system must not wrap into a small cluster.
    uint64_t bytes_per_sector = full.BytesPerSector;
    uint64_t cluster = bytes_per_sector * full.SectorsPerAllocationUnit;
    // The sector size is tested first, which also rules out a zero divisor in the last term. That
    // term compares by division so that the multiplication below cannot exceed INT64_MAX. For
    // example, 512-byte sectors with 8 per cluster give 4096, and a file area offset of 2048
    // sectors gives 1,048,576 bytes. The outputs are written after all checks have passed.
    if (bytes_per_sector < 512 || !PowerOfTwo(bytes_per_sector) || !PowerOfTwo(cluster) || cluster > kLargestCluster ||
        file_area_offset < 0 || static_cast<uint64_t>(file_area_offset) > INT64_MAX / bytes_per_sector) {
        return STATUS_INTERNAL_ERROR;
    }
    *cluster_size = cluster;
    *data_area_offset = static_cast<uint64_t>(file_area_offset) * bytes_per_sector;
    return STATUS_SUCCESS;
}

// Walks the extents in order, each starting at the cluster where the one before ended. With
// 4096-byte clusters, a reply starting at 0 with extents (next 3, logical 100) and (next 5,
// logical 200) fills entries 0 to 2 with 409600, 413696, 417792 and entries 3 and 4 with 819200,
// 823296, and sets *next_vcn to 5.
NTSTATUS MapRetrievalPointers(const uint8_t* reply, ULONG returned, uint64_t clusters, uint64_t cluster_size,
                              uint64_t data_area_offset, uint64_t* entries, uint64_t* next_vcn) {
    constexpr ULONG kHead = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
    // These tests make the later arithmetic valid: returned - kHead cannot wrap, the division by
    // cluster_size has a nonzero divisor, and the subtraction that yields largest_lcn cannot go
    // below zero.
    if (returned < kHead || cluster_size == 0 || data_area_offset > INT64_MAX - cluster_size) {
        return STATUS_INTERNAL_ERROR;
    }
    ULONG extent_count = 0;
    LARGE_INTEGER first{};
    // Fields are copied out with memcpy because reply is a plain byte pointer with no promised
    // alignment.
    memcpy(&extent_count, reply + offsetof(RETRIEVAL_POINTERS_BUFFER, ExtentCount), sizeof extent_count);
    memcpy(&first, reply + offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn), sizeof first);
    // The declared count is compared with how many whole extents fit in the returned bytes.
    // Dividing the size, instead of multiplying the untrusted count, leaves nothing to overflow.
    if (first.QuadPart < 0 || extent_count > (returned - kHead) / sizeof(RETRIEVAL_POINTERS_EXTENT)) {
        return STATUS_INTERNAL_ERROR;
    }
    // A cluster's volume byte offset, data area included, must leave room for the whole cluster within a
    // signed 64-bit offset, which is what a write request carries.
    uint64_t largest_lcn = (INT64_MAX - data_area_offset - cluster_size) / cluster_size;
    // Numbering starts from the reply's own start, not from the cluster that was asked for,
    // because the file system may round a request down to the beginning of the extent that
    // contains it.
    auto vcn = static_cast<uint64_t>(first.QuadPart);
    for (ULONG i = 0; i < extent_count; ++i) {
        RETRIEVAL_POINTERS_EXTENT extent;
        memcpy(&extent, reply + kHead + i * sizeof extent, sizeof extent);
        int64_t next = extent.NextVcn.QuadPart;
        int64_t lcn = extent.Lcn.QuadPart;
        // Keeps the writes to entries in bounds: the extent has to start inside the map, advance
        // by at least one cluster and end no later than clusters. Since next is above a
        // non-negative vcn, the casts to unsigned that follow are exact.
        if (vcn >= clusters || next <= static_cast<int64_t>(vcn) || static_cast<uint64_t>(next) > clusters) {
            return STATUS_INTERNAL_ERROR;
        }
        // Tested ahead of the general negative check so that an unallocated run gets its own
        // status and is not reported as a malformed reply.
        if (lcn == -1) {
            return STATUS_NOT_SUPPORTED;
        }
        // The second half checks the extent's last cluster, lcn + (next - vcn - 1) <= largest_lcn,
        // rearranged into subtractions that cannot wrap once lcn <= largest_lcn is known. An
        // extent of 4 clusters at 10 thus needs largest_lcn to be at least 13.
        if (lcn < 0 || static_cast<uint64_t>(lcn) > largest_lcn ||
            static_cast<uint64_t>(next) - vcn - 1 > largest_lcn - static_cast<uint64_t>(lcn)) {
            return STATUS_INTERNAL_ERROR;
        }
        // vcn itself is advanced and carries over to the next extent, so run_start has to remember
        // where this one began. The stored offsets leave out the data area, which WriteCluster
        // adds.
        for (uint64_t run_start = vcn; vcn < static_cast<uint64_t>(next); ++vcn) {
            entries[vcn] = (static_cast<uint64_t>(lcn) + (vcn - run_start)) * cluster_size;
        }
    }
    *next_vcn = vcn;
    return STATUS_SUCCESS;
}

// A unit that is not a power of two gives 0 as well. Callers compare sizes against this result, so
// 0 makes them turn down any nonzero size.
uint64_t StoreFileSize(uint64_t io_unit) {
    uint64_t size = 0;
    return PowerOfTwo(io_unit) && RoundUpTo(kSidecarCapacity, io_unit, &size) ? size : 0;
}

// Adding the remainder's cluster separately avoids the wrap that size + cluster_size - 1 could
// have. 10,000 bytes in 4096-byte clusters are 2 full ones plus a remainder of 1808, so 3.
uint64_t StoreClusterCount(uint64_t size, uint64_t cluster_size) {
    return size / cluster_size + (size % cluster_size != 0 ? 1 : 0);
}

// With 10,240 bytes, 4096-byte clusters and 8 mapped, needed is 3 and tail is 2048: clusters 3 to
// 7 get zeros, 0 and 1 are full, and 2 holds 2048 bytes of the document.
NTSTATUS PlanRawFlush(uint64_t length, uint64_t cluster_size, uint64_t mapped, RawFlushPlan* plan) {
    // Comes first because zero both marks a dropped map and would be the divisor below.
    if (cluster_size == 0) {
        return STATUS_FILE_CLOSED;
    }
    uint64_t needed = StoreClusterCount(length, cluster_size);
    if (needed > mapped) {
        return STATUS_STORE_MAP_TOO_SMALL;
    }
    *plan = RawFlushPlan{needed, mapped, length % cluster_size};
    return STATUS_SUCCESS;
}

// The map and the name are raw pool pointers without an owning type, so they have to be released
// by hand.
SidecarStore::~SidecarStore() {
    DropClusterMap();
    FreeName(&volume_name_);
}

// The object was built with placement new in memory from DriverAllocate, so it is destroyed
// explicitly and its memory returned through DriverFree; a plain delete would not pair with that
// allocation.
void SidecarStore::Destroy(SidecarStore* store) {
    if (store != nullptr) {
        store->~SidecarStore();
        DriverFree(store);
    }
}

// Runs as a chain in which a step is skipped once status holds a failure, leading to one exit that
// cleans up. line is set just before a step to the source position of that step for the log; its
// offset assumes the step follows directly, so text inserted between the two makes the log point
// elsewhere.
NTSTATUS SidecarStore::Open(SidecarStore** store, uint64_t device_id, const UNICODE_STRING* volume_name,
                            const StoreVolumeWriter& writer, uint64_t persistent_id, uint64_t io_unit) {
    *store = nullptr;
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Opening store...", device_id);
    NTSTATUS status = STATUS_SUCCESS;
    int line = __LINE__ + 2;
    if (volume_name == nullptr || volume_name->Length == 0 || volume_name->Buffer == nullptr ||
        writer.write == nullptr || writer.check_writable == nullptr || !PowerOfTwo(io_unit) || io_unit < 512 ||
        io_unit > kLargestIoUnit) {
        status = STATUS_INVALID_PARAMETER;
    }
    SidecarStore* opened = nullptr;
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        void* memory = DriverAllocate(sizeof(SidecarStore));
        status = memory == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            // Assigned before the first step that can fail on the object, so the exit path can
            // hand a half-built store to Destroy.
            opened = new (memory) SidecarStore();
            opened->device_id_ = device_id;
            opened->writer_ = writer;
            opened->persistent_id_ = persistent_id;
            opened->io_unit_ = io_unit;
            // Joining with an empty text turns JoinName into a plain copy, which the store owns
            // and can use after the caller's string is gone.
            const WCHAR nothing[] = {0};
            line = __LINE__ + 1;
            status = JoinName(&opened->volume_name_, volume_name, nothing);
        }
    }
    KernelHandle volume;
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = opened->OpenVolume(&volume);
    }
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = opened->QueryGeometry(volume.Get());
        if (!NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to query store volume FS cluster size attributes",
                        device_id);
        }
    }
    // The volume is needed just for the geometry query, so its handle is given up before the file
    // is opened. Prepare opens its own.
    volume.Reset();
    KernelHandle directory;
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = opened->OpenDirectory(&directory);
    }
    if (NT_SUCCESS(status)) {
        // The longest name is 7 characters of prefix, 16 hex digits and 4 of suffix, 27 in all,
        // which fits in 32 with a terminator.
        WCHAR name_buffer[32];
        UNICODE_STRING name{0, sizeof name_buffer, name_buffer};
        line = __LINE__ + 1;
        status = RtlUnicodeStringPrintf(&name, u"Device_%08llx.vyr", persistent_id);
        // A name that was cut short could open some other file, so anything but full success stops
        // here.
        if (status != STATUS_SUCCESS) {
            status = STATUS_INTERNAL_ERROR;
        } else {
            // Unbuffered access requires transfers in whole sectors, which is why sizes are
            // rounded to the I/O unit elsewhere. The synchronous option makes reads and writes
            // finish before they return, so their stack status blocks and buffers stay valid.
            // DELETE access is what the Delete method relies on, and sharing for read alone keeps
            // other writers out.
            line = __LINE__ + 1;
            status = CreateFile(&opened->file_, &name, directory.Get(),
                                FILE_READ_DATA | FILE_WRITE_DATA | DELETE | SYNCHRONIZE, FILE_ATTRIBUTE_SYSTEM,
                                FILE_SHARE_READ, FILE_OPEN_IF,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                    FILE_NO_INTERMEDIATE_BUFFERING);
        }
        if (!NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to open store file: 0x%x (:%d)", device_id,
                        status, line);
        }
    }
    directory.Reset();
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to open store: 0x%x (:%d)", device_id, status,
                    line);
        // Works for each stage of failure: opened is null when validation or the allocation
        // failed, and Destroy accepts that.
        Destroy(opened);
        return status;
    }
    *store = opened;
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Opened store.", device_id);
    return STATUS_SUCCESS;
}

// The name carries no path after the device, so this opens the volume itself. Sharing everything
// lets it coexist with handles others already hold on the volume.
NTSTATUS SidecarStore::OpenVolume(KernelHandle* volume) const {
    return CreateFile(volume, &volume_name_, nullptr, GENERIC_READ | SYNCHRONIZE, 0,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                      FILE_NO_INTERMEDIATE_BUFFERING);
}

// FILE_OPEN makes a missing directory an error, since nothing here creates it. Read and write
// access are requested because changing the compression state needs both.
NTSTATUS SidecarStore::OpenDirectory(KernelHandle* directory) const {
    UNICODE_STRING path{};
    int line = __LINE__ + 1;
    NTSTATUS status = JoinName(&path, &volume_name_, kStoreDirectory);
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = CreateFile(directory, &path, nullptr, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to prepare store directory: 0x%x (:%d)", device_id_,
                    status, line);
    } else if (!NT_SUCCESS(DisableCompression(directory->Get()))) {
        logPrintExA(kLogNone, kLogWarn, "[%08llx] [Sidecar] Failed to disable compression on store directory: '%wZ'",
                    device_id_, &path);
    }
    // Freed after the warning above has printed the path. When the join failed the string is still
    // empty and this does nothing.
    FreeName(&path);
    return status;
}

// The checked values are stored twice. The volume_ pair stays for the life of the store, while the
// other pair is the raw-write state that DropRawWriteState clears and Prepare restores from the
// first.
NTSTATUS SidecarStore::QueryGeometry(HANDLE volume) {
    FILE_FS_FULL_SIZE_INFORMATION full{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ZwQueryVolumeInformationFile(volume, &io, &full, sizeof full, FileFsFullSizeInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RETRIEVAL_POINTER_BASE base{};
    ULONG returned = 0;
    status = FsControl(volume, FSCTL_GET_RETRIEVAL_POINTER_BASE, nullptr, 0, &base, sizeof base, &returned);
    // A short reply would leave base partly zero, and an offset of 0 passes the checks in
    // StoreGeometry, so it has to be caught here.
    if (NT_SUCCESS(status) && returned < sizeof base) {
        status = STATUS_INTERNAL_ERROR;
    }
    if (NT_SUCCESS(status)) {
        status = StoreGeometry(full, base.FileAreaOffset.QuadPart, &volume_cluster_size_, &volume_data_area_);
    }
    if (NT_SUCCESS(status)) {
        cluster_size_ = volume_cluster_size_;
        data_area_offset_ = volume_data_area_;
    }
    return status;
}

// Looks at the attributes first and sends the request just when the compressed bit is set. Both
// callers log a failure as a warning and carry on.
NTSTATUS SidecarStore::DisableCompression(HANDLE handle) const {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    int line = __LINE__ + 1;
    NTSTATUS status = ZwQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (NT_SUCCESS(status) && (basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_NONE;
        line = __LINE__ + 1;
        status = FsControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to disable compression: 0x%x (:%d)", device_id_,
                    status, line);
    }
    return status;
}

// The order of steps matters: the old document is invalidated, then decompression and resizing,
// which can move or add clusters, come before pinning, and the map is read last so that it
// describes the final layout. Size and handle are checked before anything is changed.
NTSTATUS SidecarStore::Prepare(uint64_t size) {
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Preparing store...", device_id_);
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t target = 0;
    int line = __LINE__;
    if (!IsFileOpen()) {
        status = STATUS_FILE_CLOSED;
    } else if (size == 0 || !RoundUpTo(size, io_unit_, &target) ||
               target > StoreFileSize(io_unit_)) {
        // The file never needs to be larger than the biggest document.
        line = __LINE__;
        status = STATUS_INVALID_PARAMETER;
    }
    // The document loaded before this call is invalidated on disk before any step that can fail, so
    // that no failed preparation leaves it to be trusted again after a crash. Writing or emptying the
    // file lets the file system move or free its clusters, so the old map goes first: a raw flush after a
    // failed preparation is refused instead of writing over clusters the file may no longer own.
    if (NT_SUCCESS(status)) {
        // Sets cluster_size_ to 0 as well, so after a later failure PlanRawFlush answers
        // STATUS_FILE_CLOSED until another Prepare succeeds.
        DropRawWriteState();
        line = __LINE__ + 1;
        status = InvalidateDocument();
    }
    // Declared at this level because the volume handle must still be open when the mark request
    // below passes it along with the file handle.
    KernelHandle volume;
    KernelHandle directory;
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = OpenVolume(&volume);
    }
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = OpenDirectory(&directory);
    }
    if (NT_SUCCESS(status)) {
        NTSTATUS compression = DisableCompression(file_.Get());
        if (!NT_SUCCESS(compression)) {
            logPrintExA(kLogNone, kLogWarn, "[%08llx] [Sidecar] Failed to disable compression on store file: 0x%x",
                        device_id_, compression);
        }
        line = __LINE__ + 1;
        status = Resize(target);
    }
    if (NT_SUCCESS(status)) {
        // Tells the file system not to relocate the file's clusters while this handle is open.
        // Without it a defragmenter could move them between the mapping and its use.
        MARK_HANDLE_INFO mark{0, volume.Get(), MARK_HANDLE_PROTECT_CLUSTERS};
        line = __LINE__ + 1;
        status = FsControl(file_.Get(), FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr, 0, nullptr);
    }
    // Built in locals and installed once complete, so the members never refer to a partial map.
    uint64_t* map = nullptr;
    uint64_t count = 0;
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = BuildClusterMap(size, &map, &count);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to prepare store: 0x%x (:%d)", device_id_, status,
                    line);
        return status;
    }
    DropClusterMap();
    cluster_map_ = map;
    cluster_count_ = count;
    // Restores the pair that DropRawWriteState cleared. Map, count and cluster size have to be set
    // together, since a raw flush judges by the size and count and then indexes the map.
    cluster_size_ = volume_cluster_size_;
    data_area_offset_ = volume_data_area_;
    logPrintExA(kLogNone, kLogInfo,
                "[%08llx] [Sidecar] Store prepared. Data area offset: 0x%llx, cluster size: %llu, total clusters: %llu",
                device_id_, data_area_offset_, cluster_size_, cluster_count_);
    return STATUS_SUCCESS;
}

NTSTATUS SidecarStore::Resize(uint64_t target) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    int line = __LINE__ + 1;
    NTSTATUS status = ZwQueryInformationFile(file_.Get(), &io, &standard, sizeof standard, FileStandardInformation);
    // A file that already has the right size is left alone, so its clusters are not disturbed by a
    // repeated preparation.
    if (NT_SUCCESS(status) && static_cast<uint64_t>(standard.EndOfFile.QuadPart) != target) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Resizing store file %llu -> %llu", device_id_,
                    static_cast<uint64_t>(standard.EndOfFile.QuadPart), target);
        FILE_END_OF_FILE_INFORMATION end{{static_cast<int64_t>(target)}};
        line = __LINE__ + 1;
        status = ZwSetInformationFile(file_.Get(), &io, &end, sizeof end, FileEndOfFileInformation);
        if (NT_SUCCESS(status)) {
            // Raw writes pass beneath the file system and cannot advance the file's valid data
            // length, and reads beyond that length return zeros. Raising it to the end of file
            // lets a raw-written document be read back later. The end of file is set first because
            // the valid length may not exceed it.
            FILE_VALID_DATA_LENGTH_INFORMATION valid{{static_cast<int64_t>(target)}};
            line = __LINE__ + 1;
            status = ZwSetInformationFile(file_.Get(), &io, &valid, sizeof valid, FileValidDataLengthInformation);
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to resize store file: 0x%x (:%d)", device_id_,
                    status, line);
    }
    return status;
}

// Zeroing the first unit invalidates the document loaded just before, durably. When that cannot be done
// (no memory for the zeros, a refused write), emptying the file serves as well and needs no buffer; the
// resize that follows gives the file its size back, zero-filled.
NTSTATUS SidecarStore::InvalidateDocument() {
    NTSTATUS status = ZeroFirstUnit();
    if (NT_SUCCESS(status)) {
        return status;
    }
    IO_STATUS_BLOCK io{};
    FILE_END_OF_FILE_INFORMATION end{{0}};
    NTSTATUS truncated = ZwSetInformationFile(file_.Get(), &io, &end, sizeof end, FileEndOfFileInformation);
    // The flush makes the truncation durable; otherwise a crash could bring back the old size and
    // with it the old document.
    if (NT_SUCCESS(truncated)) {
        truncated = ZwFlushBuffersFile(file_.Get(), &io);
    }
    if (!NT_SUCCESS(truncated)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to invalidate store file: 0x%x", device_id_,
                    status);
        // Hands back the zeroing failure that led here. The truncation's own status just decides
        // whether the fallback worked.
        return status;
    }
    return STATUS_SUCCESS;
}

// Writes exactly one I/O unit at offset 0, the smallest transfer the unbuffered handle is sure to
// take, which is enough to destroy the start of the document. On a newly created file it also
// extends the file to one unit.
NTSTATUS SidecarStore::ZeroFirstUnit() {
    auto* zeros = static_cast<uint8_t*>(DriverAllocate(io_unit_));
    if (zeros == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(zeros, 0, io_unit_);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{0};
    NTSTATUS status = ZwWriteFile(file_.Get(), nullptr, nullptr, nullptr, &io, zeros, static_cast<ULONG>(io_unit_),
                                  &offset, nullptr);
    DriverFree(zeros);
    if (NT_SUCCESS(status)) {
        // Success is reported after the flush, because a completed write may still sit in a device
        // cache and be lost in a crash.
        status = ZwFlushBuffersFile(file_.Get(), &io);
    }
    return status;
}

// On success the caller owns the array in *map and has to free it; on failure both outputs are
// untouched and both buffers are released.
NTSTATUS SidecarStore::BuildClusterMap(uint64_t size, uint64_t** map, uint64_t* count) const {
    uint64_t cluster = volume_cluster_size_;
    uint64_t clusters = StoreClusterCount(size, cluster);
    uint64_t* entries = nullptr;
    uint8_t* reply = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    int line = __LINE__;
    // Keeps the multiplication for the allocation size from wrapping into a small buffer.
    if (clusters > SIZE_MAX / sizeof(uint64_t)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        entries = static_cast<uint64_t*>(DriverAllocate(clusters * sizeof(uint64_t)));
        reply = static_cast<uint8_t*>(DriverAllocate(kRetrievalBufferSize));
        line = __LINE__;
        status = entries == nullptr || reply == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        // Presets each entry to kUnmapped, so clusters that no reply covers can be told apart in
        // the final pass.
        memset(entries, 0xFF, clusters * sizeof(uint64_t));
    }
    uint64_t next_request = 0;
    while (NT_SUCCESS(status) && next_request < clusters) {
        STARTING_VCN_INPUT_BUFFER start{{static_cast<int64_t>(next_request)}};
        ULONG returned = 0;
        line = __LINE__;
        status = FsControl(file_.Get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, reply,
                           kRetrievalBufferSize, &returned);
        // STATUS_BUFFER_OVERFLOW means the reply is valid but more extents remain. It is a warning
        // code that NT_SUCCESS rejects, so it is accepted by name, and the mapping call below
        // replaces it with its own status before the loop condition is tested.
        if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
            status = NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status;
            break;
        }
        uint64_t vcn = 0;
        line = __LINE__;
        // A count larger than the buffer cannot be right, so it is passed as 0, which
        // MapRetrievalPointers turns down as shorter than the head.
        status = MapRetrievalPointers(reply, returned > kRetrievalBufferSize ? 0 : returned, clusters, cluster,
                                      volume_data_area_, entries, &vcn);
        // Each reply must move the next request forward, or a reply without progress would loop forever.
        if (NT_SUCCESS(status) && vcn <= next_request) {
            line = __LINE__;
            status = STATUS_INTERNAL_ERROR;
        }
        next_request = vcn;
    }
    // Catches gaps the replies left and entries at logical cluster 0, which on NTFS holds the boot
    // sector and not file data. A raw write there would damage the volume.
    for (uint64_t i = 0; NT_SUCCESS(status) && i < clusters; ++i) {
        if (entries[i] == 0 || entries[i] == kUnmapped) {
            line = __LINE__;
            status = STATUS_NOT_SUPPORTED;
        }
    }
    if (reply != nullptr) {
        DriverFree(reply);
    }
    if (!NT_SUCCESS(status)) {
        if (entries != nullptr) {
            DriverFree(entries);
        }
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to get store file cluster map: 0x%x (:%d)",
                    device_id_, status, line);
        return status;
    }
    *map = entries;
    *count = clusters;
    return STATUS_SUCCESS;
}

// Reads whole I/O units but reports the size asked for: with a 4096-byte unit, n = 5000 reads 8192
// bytes and sets length to 5000.
NTSTATUS SidecarStore::Read(uint64_t n, OwnedBuffer* out) {
    if (!IsFileOpen()) {
        return STATUS_FILE_CLOSED;
    }
    // n comes from a document's header: bounded by the file before it sizes a buffer or a ULONG transfer.
    uint64_t rounded = 0;
    if (n == 0 || !RoundUpTo(n, io_unit_, &rounded) || rounded > StoreFileSize(io_unit_)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = out->Allocate(static_cast<size_t>(rounded));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A read that reaches the end of the file can succeed with fewer bytes than requested, and the
    // rest of the buffer must not hold stale pool contents.
    memset(out->pointer, 0, static_cast<size_t>(rounded));
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{0};
    status = ZwReadFile(file_.Get(), nullptr, nullptr, nullptr, &io, out->pointer, static_cast<ULONG>(rounded),
                        &offset, nullptr);
    if (!NT_SUCCESS(status)) {
        out->Reset();
        return status;
    }
    out->length = static_cast<size_t>(n);
    return STATUS_SUCCESS;
}

// length has to arrive already rounded to the I/O unit. Rounding it up here would mean reading
// past the caller's bytes.
NTSTATUS SidecarStore::Flush(const uint8_t* bytes, uint64_t length) {
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Flushing store...", device_id_);
    NTSTATUS status = STATUS_SUCCESS;
    int line = __LINE__ + 1;
    if (bytes == nullptr || length == 0 || length % io_unit_ != 0 || length > StoreFileSize(io_unit_)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        line = __LINE__ + 1;
        status = IsFileOpen() ? FlushFile(bytes, length) : FlushRaw(bytes, length);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to flush store: 0x%x (:%d)", device_id_, status,
                    line);
        return status;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Flushed store...", device_id_);
    return STATUS_SUCCESS;
}

// The file system may move the file's clusters once it has been written through, so the map is dropped
// first: a later raw flush is refused instead of writing over clusters the file no longer owns.
NTSTATUS SidecarStore::FlushFile(const uint8_t* bytes, uint64_t length) {
    // Done before the write and kept even if the write fails, since a failed write may still have
    // changed the file. A new Prepare is needed before raw flushes work again.
    DropRawWriteState();
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{0};
    int line = __LINE__ + 1;
    NTSTATUS status = ZwWriteFile(file_.Get(), nullptr, nullptr, nullptr, &io, bytes, static_cast<ULONG>(length),
                                  &offset, nullptr);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to flush store using file IO: 0x%x (:%d)",
                    device_id_, status, line);
    }
    return status;
}

// Clusters past the document are zeroed first, so that a flush cut short leaves a document whose tail does
// not verify rather than an older one that does.
NTSTATUS SidecarStore::FlushRaw(const uint8_t* bytes, uint64_t length) {
    // A single cluster buffer serves both passes: all zeros for the clusters past the document,
    // then the padded last cluster. The zeroing pass therefore has to finish before the tail is
    // copied in.
    RawFlushPlan plan{};
    uint8_t* cluster = nullptr;
    int line = __LINE__ + 1;
    NTSTATUS status = PlanRawFlush(length, cluster_size_, cluster_count_, &plan);
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        cluster = static_cast<uint8_t*>(DriverAllocate(cluster_size_));
        status = cluster == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        memset(cluster, 0, cluster_size_);
    }
    for (uint64_t i = plan.needed; NT_SUCCESS(status) && i < plan.mapped; ++i) {
        line = __LINE__ + 1;
        status = WriteCluster(i, cluster);
    }
    for (uint64_t i = 0; NT_SUCCESS(status) && i < plan.needed; ++i) {
        const uint8_t* source = bytes + i * cluster_size_;
        // The last cluster cannot be written from bytes directly when the document ends inside it,
        // as that would read beyond the caller's buffer. The copy covers plan.tail bytes and the
        // zeros from the memset fill the rest.
        if (i + 1 == plan.needed && plan.tail != 0) {
            memcpy(cluster, source, plan.tail);
            source = cluster;
        }
        line = __LINE__ + 1;
        status = WriteCluster(i, source);
    }
    if (cluster != nullptr) {
        DriverFree(cluster);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to flush store using raw IO: 0x%x (:%d)",
                    device_id_, status, line);
    }
    return status;
}

// index must be below cluster_count_, which PlanRawFlush ensures for both loops in FlushRaw. The
// volume is asked again for each cluster because its state can change in the middle of a flush.
NTSTATUS SidecarStore::WriteCluster(uint64_t index, const void* bytes) const {
    NTSTATUS status = writer_.check_writable(writer_.context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG written = 0;
    // The map entry counts from the data area, so that offset is added to get a volume position:
    // entry 409600 with a data area at 1,048,576 writes at 1,458,176. The size fits a ULONG
    // because StoreGeometry caps clusters at 2 MiB.
    status = writer_.write(writer_.context, data_area_offset_ + cluster_map_[index], bytes,
                           static_cast<ULONG>(cluster_size_), &written);
    // A short write that reports success would leave a cluster half old and half new, so it is
    // turned into a failure that stops the flush.
    if (NT_SUCCESS(status) && written != cluster_size_) {
        status = STATUS_PARTIAL_COPY;
    }
    return status;
}

// Clears the active copy and leaves the volume_ pair alone, so Prepare can bring it back without
// querying the volume again.
void SidecarStore::DropRawWriteState() {
    data_area_offset_ = 0;
    cluster_size_ = 0;
    DropClusterMap();
}

// Leaves a null pointer and a count of 0, so repeated calls are harmless; Prepare and the
// destructor both rely on that.
void SidecarStore::DropClusterMap() {
    if (cluster_map_ != nullptr) {
        DriverFree(cluster_map_);
    }
    cluster_map_ = nullptr;
    cluster_count_ = 0;
}

// Switches Flush to the raw path. No method opens the file again, so Read, Prepare and Delete
// return STATUS_FILE_CLOSED from then on.
void SidecarStore::CloseFile() {
    if (IsFileOpen()) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Closing file handle.", device_id_);
        file_.Reset();
    }
}

NTSTATUS SidecarStore::Delete() {
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Deleting store file...", device_id_);
    // Preset to the answer for a store whose handle is already closed, which skips the block
    // below.
    NTSTATUS status = STATUS_FILE_CLOSED;
    int line = __LINE__;
    if (IsFileOpen()) {
        FILE_DISPOSITION_INFORMATION disposition{TRUE};
        IO_STATUS_BLOCK io{};
        line = __LINE__ + 1;
        status = ZwSetInformationFile(file_.Get(), &io, &disposition, sizeof disposition, FileDispositionInformation);
        if (NT_SUCCESS(status)) {
            // The disposition just marks the file; the file system removes it when the last handle
            // closes. If marking failed, the handle stays open and the store remains usable
            // through the file.
            file_.Reset();
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to delete store file: 0x%x (:%d)", device_id_,
                    status, line);
        return status;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] Deleted store file.", device_id_);
    return STATUS_SUCCESS;
}
