#pragma once
// The store file of one protected volume: "Device_<persistent id, at least 8 lowercase hex digits>.vyr" in
// "\ProgramData\Kelvo\Halvane\Filter" on the store volume. It holds the volume's sidecar document from
// offset 0 and zeros after it; its size is kSidecarCapacity rounded up to the I/O unit.
//
// While the file handle is open, reads and flushes go through the file system. Once the handle has been
// closed (shutdown, or the store volume about to go away), a flush is written straight to the clusters the
// file occupies, through a cluster map taken when the store was prepared; a flush through the file drops that
// map, because the file system may have moved clusters since.
//
// States: open (not prepared: flushes go through the file); open and prepared; file closed and mapped (raw
// flushes); file closed and unmapped (raw flush refused with STATUS_FILE_CLOSED); file closed and never
// prepared (raw flush refused with STATUS_STORE_MAP_TOO_SMALL).
//
// All operations run on the protected volume's worker thread at PASSIVE_LEVEL; the store is not locked.
// Every failure is logged once where it happens.
#include "win-filter/kernel-handle.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/unicode-string.h"
#include "win-filter/persist/sidecar-records.h"

// How a store reaches its volume's clusters once the file handle is closed: the device below the store
// volume's filter, so that the writes are not tracked as changes of the store volume.
struct StoreVolumeWriter {
    // Writes length bytes at a byte offset of the store volume, synchronously; *written gets the bytes
    // written.
    NTSTATUS (*write)(void* context, uint64_t offset, const void* bytes, ULONG length, ULONG* written);
    // STATUS_SUCCESS while the store volume may be written raw; the reason otherwise. A locked or dismounted
    // volume may have been changed under the file system's own control (its clusters freed or reused), so
    // it must answer with a failure. Asked before every cluster write.
    NTSTATUS (*check_writable)(void* context);
    void* context;
};

// kSidecarCapacity rounded up to the I/O unit: the store file's end of file (0 when it does not fit).
uint64_t StoreFileSize(uint64_t io_unit);

// The clusters that hold size bytes: size / cluster_size rounded up (cluster_size > 0).
uint64_t StoreClusterCount(uint64_t size, uint64_t cluster_size);

// What a raw flush of length bytes writes, in order: zeros over clusters [needed, mapped), then clusters
// [0, needed) from the document, the last one holding tail bytes of it followed by zeros (tail 0: all full).
struct RawFlushPlan {
    uint64_t needed;
    uint64_t mapped;
    uint64_t tail;
};

// STATUS_FILE_CLOSED for cluster size 0 (the map was dropped by a file flush); STATUS_STORE_MAP_TOO_SMALL
// when the document needs more clusters than are mapped.
NTSTATUS PlanRawFlush(uint64_t length, uint64_t cluster_size, uint64_t mapped, RawFlushPlan* plan);

// The store volume's cluster size and data-area offset in bytes, from its full-size information and its
// retrieval-pointer base (in sectors). Both come from the file system and are checked: STATUS_INTERNAL_ERROR
// for a sector size below 512 or not a power of two, a cluster size that is not a power of two or above
// 2 MiB, or an offset that is negative or does not fit in 63 bits.
NTSTATUS StoreGeometry(const FILE_FS_FULL_SIZE_INFORMATION& full, int64_t file_area_offset, uint64_t* cluster_size,
                       uint64_t* data_area_offset);

// Enters one FSCTL_GET_RETRIEVAL_POINTERS reply (returned bytes) into a map of clusters entries: each cluster
// of an extent gets its logical cluster times cluster_size. *next_vcn is where the next request starts. The
// reply is checked before use: STATUS_INTERNAL_ERROR when it is shorter than its head, declares more extents
// than it holds, or has an extent that does not move forward, runs past clusters, or lies where its volume
// byte offset would not fit in 63 bits; STATUS_NOT_SUPPORTED for an extent that is not allocated (logical cluster -1).
NTSTATUS MapRetrievalPointers(const uint8_t* reply, ULONG returned, uint64_t clusters, uint64_t cluster_size,
                              uint64_t data_area_offset, uint64_t* entries, uint64_t* next_vcn);

class SidecarStore final : public SidecarSource, public SidecarTarget {
public:
    // Opens the store of a volume: checks the store volume's geometry, opens the store directory (which must
    // exist) and opens or creates the file. volume_name is the store volume's device name, copied. io_unit
    // is the protected volume's physical sector size (a power of two, 512 to 65,536). writer.write and
    // writer.check_writable are required. On failure *store is nullptr and nothing is left open.
    static NTSTATUS Open(SidecarStore** store, uint64_t device_id, const UNICODE_STRING* volume_name,
                         const StoreVolumeWriter& writer, uint64_t persistent_id, uint64_t io_unit);

    // Closes the file handle when open, frees the map and the store (nothing for nullptr).
    static void Destroy(SidecarStore* store);

    // Readies the store for flushes of up to size bytes: first zeroes the file's first I/O unit durably (or,
    // failing that, empties the file), so that the document on disk is invalid whatever fails next; then
    // decompresses the file, sizes it, pins its clusters and takes the cluster map. A failure before the file is
    // touched (closed file, bad size) leaves the previous map; any later failure leaves none, as a file flush
    // does, since the file's clusters may have moved. STATUS_FILE_CLOSED without an open file.
    NTSTATUS Prepare(uint64_t size);

    // The first n bytes of the file (n rounded up to the I/O unit is read; bytes the file did not return are
    // zero), out->length = n. STATUS_FILE_CLOSED without an open file; STATUS_INVALID_PARAMETER for n above
    // the file's size.
    NTSTATUS Read(uint64_t n, OwnedBuffer* out) override;

    // Writes a finished document of length bytes (a multiple of the I/O unit, at most the file's size)
    // through the file when it is open, else raw to the mapped clusters.
    NTSTATUS Flush(const uint8_t* bytes, uint64_t length) override;

    // Closes the file handle (when open); the map stays for raw flushes.
    void CloseFile();

    bool IsFileOpen() const { return file_.IsValid(); }

    // Marks the open file for deletion and closes it. STATUS_FILE_CLOSED (the file stays) without an open
    // file.
    NTSTATUS Delete();

    uint64_t DataAreaOffset() const { return data_area_offset_; }
    uint64_t ClusterSize() const { return cluster_size_; }
    uint64_t ClusterCount() const { return cluster_count_; }
    // Entry i: the byte offset of the file's cluster i from the data area.
    const uint64_t* ClusterMap() const { return cluster_map_; }

private:
    SidecarStore() = default;
    ~SidecarStore();

    NTSTATUS OpenVolume(KernelHandle* volume) const;
    NTSTATUS OpenDirectory(KernelHandle* directory) const;
    NTSTATUS QueryGeometry(HANDLE volume);
    NTSTATUS DisableCompression(HANDLE handle) const;
    NTSTATUS Resize(uint64_t target);
    NTSTATUS ZeroFirstUnit();
    NTSTATUS InvalidateDocument();
    NTSTATUS BuildClusterMap(uint64_t size, uint64_t** map, uint64_t* count) const;
    NTSTATUS FlushFile(const uint8_t* bytes, uint64_t length);
    NTSTATUS FlushRaw(const uint8_t* bytes, uint64_t length);
    NTSTATUS WriteCluster(uint64_t index, const void* bytes) const;
    void DropRawWriteState();
    void DropClusterMap();

    uint64_t device_id_ = 0;
    UNICODE_STRING volume_name_{};  // pool copy
    StoreVolumeWriter writer_{};
    uint64_t persistent_id_ = 0;
    uint64_t io_unit_ = 0;
    // The store volume's geometry, checked when the store was opened.
    uint64_t volume_data_area_ = 0;     // bytes from the volume's start to cluster 0
    uint64_t volume_cluster_size_ = 0;  // bytes
    // The raw-write state: set by opening and by a preparation, cleared by a file flush (cluster size 0).
    uint64_t data_area_offset_ = 0;
    uint64_t cluster_size_ = 0;
    KernelHandle file_;
    uint64_t* cluster_map_ = nullptr;
    uint64_t cluster_count_ = 0;
};
