#pragma once
// File-system volumes as the file calls see them: a volume device name ("\Device\HarddiskVolumeN") that the
// host has registered, the drive folder under VYR_ROOT that holds the volume's files, and the geometry that
// the file-system queries report.
//
// Clusters: the host gives a file clusters of its own, in a window of total_clusters clusters that starts at
// the volume's data area, the first time a file's retrieval pointers are asked for (and more when the file
// has grown). The window remembers which file each cluster belongs to, so a write to the volume's clusters
// (WriteFsVolume) lands in that file's bytes, exactly as a raw write to an NTFS file's clusters does. Clusters
// never move once given. Cluster 0 is never given to a file.
//
// All calls are synchronous, thread-safe and, for the Zw calls, require PASSIVE_LEVEL.
#include <optional>
#include <string>
#include <string_view>

#include "win-filter/kshim/file.h"

enum FS_INFORMATION_CLASS : ULONG {
    FileFsFullSizeInformation = 7,
};

struct FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
};

constexpr ULONG FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;
constexpr ULONG FSCTL_MARK_HANDLE = 0x000900FC;
constexpr ULONG FSCTL_GET_RETRIEVAL_POINTER_BASE = 0x00090234;
constexpr ULONG FSCTL_SET_COMPRESSION = 0x0009C040;

constexpr USHORT COMPRESSION_FORMAT_NONE = 0;
constexpr USHORT COMPRESSION_FORMAT_DEFAULT = 1;

constexpr ULONG MARK_HANDLE_PROTECT_CLUSTERS = 0x1;

struct MARK_HANDLE_INFO {
    ULONG UsnSourceInfo;
    HANDLE VolumeHandle;
    ULONG HandleInfo;
};
static_assert(sizeof(MARK_HANDLE_INFO) == 24);

struct STARTING_VCN_INPUT_BUFFER {
    LARGE_INTEGER StartingVcn;
};

// The reply of FSCTL_GET_RETRIEVAL_POINTERS: ExtentCount extents follow the 16-byte head. Extent i covers the
// virtual clusters from the previous extent's NextVcn (StartingVcn for the first) up to its own NextVcn; Lcn
// is the first logical cluster of the run, -1 for clusters that are not allocated.
struct RETRIEVAL_POINTERS_EXTENT {
    LARGE_INTEGER NextVcn;
    LARGE_INTEGER Lcn;
};
struct RETRIEVAL_POINTERS_BUFFER {
    ULONG ExtentCount;
    LARGE_INTEGER StartingVcn;
    RETRIEVAL_POINTERS_EXTENT Extents[1];
};
static_assert(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == 16 && sizeof(RETRIEVAL_POINTERS_EXTENT) == 16);

struct RETRIEVAL_POINTER_BASE {
    LARGE_INTEGER FileAreaOffset;  // sectors from the start of the volume to cluster 0
};

// FileFsFullSizeInformation of the volume that holds the handle's file. STATUS_INVALID_DEVICE_REQUEST for a
// file on no registered volume; STATUS_INFO_LENGTH_MISMATCH for a short buffer.
NTSTATUS ZwQueryVolumeInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, void* information, ULONG length,
                                      FS_INFORMATION_CLASS information_class);

// The file-system controls of a registered volume's files and directories:
// - FSCTL_GET_RETRIEVAL_POINTER_BASE: 8 bytes out (RETRIEVAL_POINTER_BASE);
// - FSCTL_GET_RETRIEVAL_POINTERS (a file): 8 bytes in; the extents from the one that holds the starting
//   cluster, STATUS_BUFFER_OVERFLOW when more follow than fit, STATUS_END_OF_FILE for a start at or past
//   the file's last cluster, STATUS_BUFFER_TOO_SMALL for room for less than one extent;
// - FSCTL_SET_COMPRESSION: 2 bytes in (COMPRESSION_FORMAT_NONE clears the compressed attribute, any other
//   format sets it);
// - FSCTL_MARK_HANDLE: 24 bytes in naming an open volume handle; clusters never move here, so it only checks.
// Never pending. Other codes: STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS ZwFsControlFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context, IO_STATUS_BLOCK* io_status,
                         ULONG code, const void* input, ULONG input_length, void* output, ULONG output_length);

namespace kshim {

struct FsVolumeGeometry {
    ULONG bytes_per_sector = 512;      // a power of two, at least 512
    ULONG sectors_per_cluster = 8;     // a power of two
    int64_t data_area_sector = 0;      // the retrieval-pointer base
    int64_t total_clusters = 0;        // the window's size
    int64_t extent_clusters = 0;       // the longest run given at once (0: one run per request)
};

// Registers a volume: its device name (compared case-insensitively) and the drive letter whose folder holds
// its files. STATUS_INVALID_PARAMETER for a geometry out of range or a letter that is not A-Z,
// STATUS_OBJECT_NAME_COLLISION for a name already registered.
NTSTATUS AddFsVolume(std::u16string_view device_name, char16_t drive_letter, const FsVolumeGeometry& geometry);

// Forgets a volume and its window (nothing for an unknown name).
void RemoveFsVolume(std::u16string_view device_name);

// For tests: the clusters [first_vcn, first_vcn + count) of every file of the volume report as not allocated,
// as the holes of a sparse file do (count 0: none).
void SetFsVolumeHoles(std::u16string_view device_name, int64_t first_vcn, int64_t count);

// The drive form ("X:\rest") of a path under a registered volume's device name, or std::nullopt. The device
// name must be followed by the end of the path or a backslash.
std::optional<std::u16string> FsVolumeDrivePath(std::u16string_view windows_path);

// Whether the file with this identity carries the compressed attribute (FSCTL_SET_COMPRESSION).
bool FsFileCompressed(uint64_t device, uint64_t inode);

// Writes length bytes at a byte offset of the volume. Offset and length are whole sectors, inside the window.
// Bytes that fall in a cluster of a file go to that file at the cluster's place (bytes past the file's end are
// dropped); bytes of clusters no file holds are free space and are not kept. *written is set to the bytes
// accepted. STATUS_INVALID_PARAMETER for a misaligned or out-of-window range, STATUS_NO_SUCH_DEVICE for an
// unknown volume.
NTSTATUS WriteFsVolume(std::u16string_view device_name, uint64_t offset, const void* data, ULONG length,
                       ULONG* written);

}  // namespace kshim
