/*
 * Makes ordinary host files look as if they lived on a volume with clusters. Control requests come
 * in through a file handle, are matched to a registered volume by host path, and are answered from
 * made-up cluster runs that are handed out when a file's retrieval pointers are asked for. Raw
 * writes go the other way: a volume offset becomes a logical cluster, then the file and position
 * that hold it. A raw write therefore reaches a file only after its retrieval pointers were
 * queried. Volumes, runs and compression marks are shared by the whole process and guarded by
 * volumes_lock.
 */
#include "win-filter/kshim/fs-volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/path-map.h"
#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/registry-backend.h"

namespace {

// Upper limit in bytes for sector size times sectors per cluster, checked at registration.
constexpr int64_t kLargestCluster = 2 * 1024 * 1024;

// A run of a file's clusters: virtual clusters [vcn, vcn + count) sit at logical clusters [lcn, lcn + count).
struct Run {
    int64_t vcn;
    int64_t lcn;
    int64_t count;
};

// A file that has been given clusters. Identified by its inode, so that a file deleted and made again under
// the same name does not inherit the old clusters.
struct WindowFile {
    uint64_t device;
    uint64_t inode;
    // Where the file was when its retrieval pointers were last asked for. WriteCluster opens this
    // path, so it also checks the inode before writing.
    std::string host_path;
    // The sum of the counts in runs. It never goes down, even when the file shrinks.
    int64_t clusters = 0;
    // In order of vcn and without gaps from 0, because Grow starts each new run at the current
    // value of clusters.
    std::vector<Run> runs;
};

struct FsVolume {
    std::u16string device_name;
    // The device name after case folding; names are compared in this form.
    std::u16string folded_name;
    char16_t drive_letter;
    // Kept without a trailing slash, because FindByHostPath expects the slash right after this
    // prefix.
    std::string root;  // host path of the drive folder
    kshim::FsVolumeGeometry geometry;
    // The next logical cluster to hand out. It only moves up, so no two runs share a cluster and
    // those of a deleted file are not used again. Starting at 1 keeps a file's first cluster from
    // being at its own number.
    int64_t next_lcn = 1;
    // The hole is a range of virtual clusters and applies to every file on the volume; a count of
    // 0 means no hole.
    int64_t hole_first = 0;
    int64_t hole_count = 0;
    std::vector<WindowFile> files;

    int64_t ClusterSize() const {
        // One factor is widened first, so the product is computed in 64 bits.
        return static_cast<int64_t>(geometry.bytes_per_sector) * geometry.sectors_per_cluster;
    }
    int64_t DataArea() const { return geometry.data_area_sector * geometry.bytes_per_sector; }
};

// Also protects the FsVolume pointers the lookups return: adding or removing a volume can move the
// vector's elements, so such a pointer must not be used after the lock is released.
std::mutex volumes_lock;
std::vector<FsVolume> volumes;
// Device and inode pairs of the files marked compressed, so that every handle and name of a file
// sees the same mark.
std::set<std::pair<uint64_t, uint64_t>> compressed_files;

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only when a single
// bit was set: 768 & 767 leaves 512.
bool PowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Under volumes_lock.
FsVolume* FindByName(std::u16string_view device_name) {
    std::u16string folded = kshim::RegistryFoldCase(device_name);
    for (FsVolume& volume : volumes) {
        if (volume.folded_name == folded) {
            return &volume;
        }
    }
    return nullptr;
}

// The volume whose drive folder holds host_path (under volumes_lock).
FsVolume* FindByHostPath(const std::string& host_path) {
    for (FsVolume& volume : volumes) {
        // A bare prefix match is not enough: with a root ending in /S, a path ending in /Store
        // would match too. The next character has to be a slash.
        if (host_path == volume.root ||
            (host_path.size() > volume.root.size() && host_path.compare(0, volume.root.size(), volume.root) == 0 &&
             host_path[volume.root.size()] == '/')) {
            return &volume;
        }
    }
    return nullptr;
}

// Gives the file clusters up to `clusters` (under volumes_lock). Runs are at most extent_clusters long and a
// free cluster is left after each, so that a file's clusters are neither contiguous nor at their own numbers.
NTSTATUS Grow(FsVolume* volume, WindowFile* file, int64_t clusters) {
    // With runs of at most 3 and next_lcn at 1, four clusters become {0, 1, 3} and {3, 5, 1}, and
    // next_lcn ends at 7. Growing to five later adds {4, 7, 1} and leaves the earlier runs alone,
    // so addresses already reported stay valid.
    while (file->clusters < clusters) {
        int64_t count = clusters - file->clusters;
        if (volume->geometry.extent_clusters > 0) {
            count = std::min(count, volume->geometry.extent_clusters);
        }
        // Clusters added by earlier rounds stay with the file after this failure; clusters and
        // runs still agree, and a later call goes on from there.
        if (count > volume->geometry.total_clusters - volume->next_lcn) {
            return STATUS_DISK_FULL;
        }
        file->runs.push_back(Run{file->clusters, volume->next_lcn, count});
        file->clusters += count;
        volume->next_lcn += count + 1;
    }
    return STATUS_SUCCESS;
}

// The file's runs from the one holding vcn on, with the volume's holes cut out as unallocated runs.
std::vector<Run> RunsFrom(const FsVolume& volume, const WindowFile& file, int64_t vcn) {
    std::vector<Run> pieces;
    int64_t hole_end = volume.hole_first + volume.hole_count;
    // Cuts each run where the hole begins and ends. With runs {0, 1, 3} and {3, 5, 3} and a hole
    // over clusters 2 to 4, the pieces are {0, 1, 2}, {2, -1, 3} and {5, 7, 1}. The stored runs do
    // not change, so removing the hole brings the old addresses back.
    for (const Run& run : file.runs) {
        int64_t at = run.vcn;
        int64_t end = run.vcn + run.count;
        while (at < end) {
            bool in_hole = volume.hole_count > 0 && at >= volume.hole_first && at < hole_end;
            int64_t stop = end;
            if (in_hole) {
                stop = std::min(end, hole_end);
            } else if (volume.hole_count > 0 && at < volume.hole_first) {
                // Stops at the hole's start so that a piece is either wholly inside or wholly
                // outside. Beyond the hole, the piece runs to the end of the run.
                stop = std::min(end, volume.hole_first);
            }
            Run piece{at, in_hole ? -1 : run.lcn + (at - run.vcn), stop - at};
            // Drops the pieces that end at or before vcn. The piece holding vcn is kept whole,
            // which is why a reply can start below the cluster asked for.
            if (piece.vcn + piece.count > vcn) {
                // Merge neighbouring holes so that each unallocated stretch is one extent.
                if (!pieces.empty() && piece.lcn == -1 && pieces.back().lcn == -1) {
                    pieces.back().count += piece.count;
                } else {
                    pieces.push_back(piece);
                }
            }
            at = stop;
        }
    }
    return pieces;
}

// Carries the arguments of ZwFsControlFile through the single context pointer of VisitFileHandle,
// and the number of bytes produced back in information.
struct ControlRequest {
    ULONG code;
    const void* input;
    ULONG input_length;
    void* output;
    ULONG output_length;
    uintptr_t information;
};

// Brings the file's runs up to its current size, then reports those from the requested cluster on.
// The caller must hold volumes_lock, since this may add a file and move next_lcn.
NTSTATUS RetrievalPointers(FsVolume* volume, const kshim::FileHandleView& view, ControlRequest* request) {
    if (view.directory) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request->input == nullptr || request->input_length < sizeof(STARTING_VCN_INPUT_BUFFER)) {
        return STATUS_INVALID_PARAMETER;
    }
    STARTING_VCN_INPUT_BUFFER start;
    std::memcpy(&start, request->input, sizeof start);
    // Size of the part before the first extent. The buffer must hold this and at least one extent,
    // so a successful reply is never without one.
    constexpr ULONG kHead = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
    if (request->output == nullptr || request->output_length < kHead + sizeof(RETRIEVAL_POINTERS_EXTENT)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (start.StartingVcn.QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    struct stat info {};
    if (fstat(view.fd, &info) != 0) {
        return STATUS_IO_DEVICE_ERROR;
    }
    int64_t cluster = volume->ClusterSize();
    // Rounds up: with 4096-byte clusters, 36865 bytes take 10. An empty file has 0 clusters, so
    // any start that is not negative gives end of file.
    int64_t clusters = info.st_size / cluster + (info.st_size % cluster != 0 ? 1 : 0);
    if (start.StartingVcn.QuadPart >= clusters) {
        return STATUS_END_OF_FILE;
    }
    auto same = [&](const WindowFile& file) { return file.device == info.st_dev && file.inode == info.st_ino; };
    auto found = std::find_if(volume->files.begin(), volume->files.end(), same);
    if (found == volume->files.end()) {
        volume->files.push_back(WindowFile{info.st_dev, info.st_ino, *view.host_path});
        // Adding an element may move the vector's storage, so the iterator is taken anew.
        found = volume->files.end() - 1;
    }
    // The file may have been renamed since its last query; raw writes need the current path.
    found->host_path = *view.host_path;
    NTSTATUS status = Grow(volume, &*found, clusters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<Run> runs = RunsFrom(*volume, *found, start.StartingVcn.QuadPart);
    // Only the clusters below the end of file are reported, even when more were given before a shrink.
    while (!runs.empty() && runs.back().vcn >= clusters) {
        runs.pop_back();
    }
    if (runs.empty()) {
        return STATUS_END_OF_FILE;
    }
    // After a shrink the end of file can fall inside a run: {0, 1, 3} in a file that is now two
    // clusters long is reported with a count of 2.
    if (runs.back().vcn + runs.back().count > clusters) {
        runs.back().count = clusters - runs.back().vcn;
    }
    // Counts whole extents only; leftover bytes at the end of the buffer stay untouched.
    size_t room = (request->output_length - kHead) / sizeof(RETRIEVAL_POINTERS_EXTENT);
    size_t count = std::min(room, runs.size());
    auto* out = static_cast<uint8_t*>(request->output);
    ULONG extent_count = static_cast<ULONG>(count);
    LARGE_INTEGER first{runs.front().vcn};
    // Clears the padding between the count and the starting cluster as well. The fields are then
    // copied bytewise, so the output buffer needs no particular alignment.
    std::memset(out, 0, kHead);
    std::memcpy(out + offsetof(RETRIEVAL_POINTERS_BUFFER, ExtentCount), &extent_count, sizeof extent_count);
    std::memcpy(out + offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn), &first, sizeof first);
    for (size_t i = 0; i < count; ++i) {
        // An extent stores the cluster after its end, not its length. Its start is the previous
        // extent's NextVcn, or StartingVcn for the first one.
        RETRIEVAL_POINTERS_EXTENT extent{{runs[i].vcn + runs[i].count}, {runs[i].lcn}};
        std::memcpy(out + kHead + i * sizeof extent, &extent, sizeof extent);
    }
    request->information = kHead + count * sizeof(RETRIEVAL_POINTERS_EXTENT);
    // On the warning, the caller can go on by asking again from the last NextVcn it received.
    return count < runs.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Validates the request and stores nothing: success means that the structure was long enough and
// its handle named the root of this volume.
NTSTATUS MarkHandle(FsVolume* volume, ControlRequest* request) {
    if (request->input == nullptr || request->input_length < sizeof(MARK_HANDLE_INFO)) {
        return STATUS_INVALID_PARAMETER;
    }
    MARK_HANDLE_INFO mark;
    std::memcpy(&mark, request->input, sizeof mark);
    // The volume handle must name an open handle on the same volume.
    std::string volume_path;
    // The callback just copies the path out. It must not take volumes_lock, which Control already
    // holds and which is not recursive.
    NTSTATUS status = kshim::VisitFileHandle(
        mark.VolumeHandle,
        [](void* context, const kshim::FileHandleView& view) {
            *static_cast<std::string*>(context) = *view.host_path;
            return STATUS_SUCCESS;
        },
        &volume_path);
    if (!NT_SUCCESS(status) || volume_path != volume->root) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Runs inside VisitFileHandle and holds the lock for the whole request, so that the volume found
// here stays in place while the helpers use it.
NTSTATUS Control(void* context, const kshim::FileHandleView& view) {
    auto* request = static_cast<ControlRequest*>(context);
    std::lock_guard lock(volumes_lock);
    FsVolume* volume = FindByHostPath(*view.host_path);
    if (volume == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    switch (request->code) {
        case FSCTL_GET_RETRIEVAL_POINTER_BASE: {
            if (request->output == nullptr || request->output_length < sizeof(RETRIEVAL_POINTER_BASE)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            // Given in sectors, as registered; DataArea has the same position in bytes.
            RETRIEVAL_POINTER_BASE base{{volume->geometry.data_area_sector}};
            std::memcpy(request->output, &base, sizeof base);
            request->information = sizeof base;
            return STATUS_SUCCESS;
        }
        case FSCTL_GET_RETRIEVAL_POINTERS:
            return RetrievalPointers(volume, view, request);
        case FSCTL_SET_COMPRESSION: {
            if (request->input == nullptr || request->input_length < sizeof(USHORT)) {
                return STATUS_INVALID_PARAMETER;
            }
            USHORT format = 0;
            std::memcpy(&format, request->input, sizeof format);
            struct stat info {};
            if (fstat(view.fd, &info) != 0) {
                return STATUS_IO_DEVICE_ERROR;
            }
            std::pair<uint64_t, uint64_t> key{info.st_dev, info.st_ino};
            // Any value other than COMPRESSION_FORMAT_NONE counts as compressed; which format was
            // asked for is not kept.
            if (format == COMPRESSION_FORMAT_NONE) {
                compressed_files.erase(key);
            } else {
                compressed_files.insert(key);
            }
            return STATUS_SUCCESS;
        }
        case FSCTL_MARK_HANDLE:
            return MarkHandle(volume, request);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Fills the caller's structure from the registered geometry, or leaves it alone when no volume
// holds the path.
NTSTATUS FullSize(void* context, const kshim::FileHandleView& view) {
    auto* information = static_cast<FILE_FS_FULL_SIZE_INFORMATION*>(context);
    std::lock_guard lock(volumes_lock);
    const FsVolume* volume = FindByHostPath(*view.host_path);
    if (volume == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    int64_t available = volume->geometry.total_clusters - volume->next_lcn;
    information->TotalAllocationUnits.QuadPart = volume->geometry.total_clusters;
    information->CallerAvailableAllocationUnits.QuadPart = available;
    information->ActualAvailableAllocationUnits.QuadPart = available;
    information->SectorsPerAllocationUnit = volume->geometry.sectors_per_cluster;
    information->BytesPerSector = volume->geometry.bytes_per_sector;
    return STATUS_SUCCESS;
}

// Writes the part of one cluster that a raw write covers into the file that holds the cluster, if any
// (under volumes_lock).
NTSTATUS WriteCluster(const FsVolume& volume, int64_t lcn, int64_t within, const uint8_t* data, int64_t length) {
    for (const WindowFile& file : volume.files) {
        for (const Run& run : file.runs) {
            if (lcn < run.lcn || lcn >= run.lcn + run.count) {
                continue;
            }
            int fd = open(file.host_path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                return STATUS_SUCCESS;  // the file is gone: its clusters are free space
            }
            struct stat info {};
            NTSTATUS status = STATUS_SUCCESS;
            // Another file may have taken the path since the runs were given out. Without this
            // comparison its contents would be overwritten.
            if (fstat(fd, &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode) {
                // For run {3, 5, 1}, 4096-byte clusters, lcn 5 and within 512, this is 3 * 4096 +
                // 512 = 12800.
                int64_t at = (run.vcn + (lcn - run.lcn)) * volume.ClusterSize() + within;
                // A raw write never makes the file longer. In a file of 10000 bytes, a full
                // cluster written at 8192 keeps 1808 bytes and drops the rest; a position past the
                // end keeps none.
                int64_t keep = std::min<int64_t>(length, std::max<int64_t>(0, info.st_size - at));
                int64_t done = 0;
                while (done < keep) {
                    // pwrite may write less than asked, so the loop goes on from where it stopped
                    // and repeats a call that a signal interrupted.
                    ssize_t n = pwrite(fd, data + done, static_cast<size_t>(keep - done), at + done);
                    if (n < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        status = STATUS_IO_DEVICE_ERROR;
                        break;
                    }
                    done += n;
                }
            }
            close(fd);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Collects the answer in a local structure and copies it out on success only, so a failed call
// leaves the caller's buffer as it was. io_status is written on every outcome and must not be
// null.
NTSTATUS ZwQueryVolumeInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, void* information, ULONG length,
                                      FS_INFORMATION_CLASS information_class) {
    KSHIM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    NTSTATUS status = STATUS_SUCCESS;
    FILE_FS_FULL_SIZE_INFORMATION full{};
    if (information_class != FileFsFullSizeInformation) {
        status = STATUS_INVALID_PARAMETER;
    } else if (information == nullptr || length < sizeof full) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
        status = kshim::VisitFileHandle(file, FullSize, &full);
    }
    if (NT_SUCCESS(status)) {
        std::memcpy(information, &full, sizeof full);
    }
    io_status->Status = status;
    io_status->Information = NT_SUCCESS(status) ? sizeof full : 0;
    return status;
}

// Packs the arguments and lets Control do the work under the handle's view; the event and
// completion arguments are ignored, as the request is finished on return. io_status must not be
// null.
NTSTATUS ZwFsControlFile(HANDLE file, HANDLE /*event*/, void* /*apc_routine*/, void* /*apc_context*/,
                         IO_STATUS_BLOCK* io_status, ULONG code, const void* input, ULONG input_length, void* output,
                         ULONG output_length) {
    KSHIM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    ControlRequest request{code, input, input_length, output, output_length, 0};
    NTSTATUS status = kshim::VisitFileHandle(file, Control, &request);
    io_status->Status = status;
    // A warning (more extents follow) still carries the bytes it filled in.
    io_status->Information = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? request.information : 0;
    return status;
}

namespace kshim {

NTSTATUS AddFsVolume(std::u16string_view device_name, char16_t drive_letter, const FsVolumeGeometry& geometry) {
    char16_t letter = drive_letter >= u'a' && drive_letter <= u'z' ? drive_letter - u'a' + u'A' : drive_letter;
    // Widened before multiplying, so that large 32-bit factors cannot wrap to a small value and
    // pass the size check.
    uint64_t cluster = uint64_t{geometry.bytes_per_sector} * geometry.sectors_per_cluster;
    // The order matters: a sector size below 512, including 0, is refused before the division by
    // it further down. A cluster of 0 bytes is refused too, which makes the next division valid.
    if (device_name.empty() || letter < u'A' || letter > u'Z' || geometry.bytes_per_sector < 512 ||
        !PowerOfTwo(geometry.bytes_per_sector) || !PowerOfTwo(geometry.sectors_per_cluster) ||
        cluster > kLargestCluster || geometry.data_area_sector < 0 ||
        geometry.data_area_sector > INT64_MAX / geometry.bytes_per_sector || geometry.total_clusters < 2 ||
        geometry.extent_clusters < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The window's end must be a byte offset that fits.
    int64_t data_area = geometry.data_area_sector * geometry.bytes_per_sector;
    // Dividing the remaining range avoids computing a product that could overflow. WriteFsVolume
    // relies on this bound when it works out the end of the window.
    if (geometry.total_clusters > (INT64_MAX - data_area) / static_cast<int64_t>(cluster)) {
        return STATUS_INVALID_PARAMETER;
    }
    const char16_t drive[] = {letter, u':', u'\\'};
    // The array has no terminating zero, so the length is given explicitly.
    auto root = vyr::platform::MapWindowsPath(std::u16string_view(drive, 3));
    if (!root) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(volumes_lock);
    // Checked under the same lock as the insertion, so two callers cannot both register one name.
    if (FindByName(device_name) != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    FsVolume volume;
    volume.device_name = std::u16string(device_name);
    volume.folded_name = RegistryFoldCase(device_name);
    volume.drive_letter = letter;
    volume.root = root->string();
    // Keeps a lone "/" intact while bringing other roots to the form that FindByHostPath compares.
    while (volume.root.size() > 1 && volume.root.back() == '/') {
        volume.root.pop_back();
    }
    volume.geometry = geometry;
    volumes.push_back(std::move(volume));
    return STATUS_SUCCESS;
}

// The runs given to the volume's files go with it. An unknown name is ignored.
void RemoveFsVolume(std::u16string_view device_name) {
    std::lock_guard lock(volumes_lock);
    std::u16string folded = RegistryFoldCase(device_name);
    std::erase_if(volumes, [&](const FsVolume& volume) { return volume.folded_name == folded; });
}

// Replaces the earlier hole, and a count of 0 removes it. It affects later queries only, and an
// unknown name is ignored.
void SetFsVolumeHoles(std::u16string_view device_name, int64_t first_vcn, int64_t count) {
    std::lock_guard lock(volumes_lock);
    FsVolume* volume = FindByName(device_name);
    if (volume != nullptr) {
        volume->hole_first = first_vcn;
        volume->hole_count = count;
    }
}

// Turns a path that starts with a registered device name into a drive path; the bare device name
// becomes the drive's root. Without a match the result is empty, which leaves the caller to treat
// the path as something else.
std::optional<std::u16string> FsVolumeDrivePath(std::u16string_view windows_path) {
    std::lock_guard lock(volumes_lock);
    for (const FsVolume& volume : volumes) {
        size_t length = volume.device_name.size();
        if (windows_path.size() < length ||
            RegistryFoldCase(windows_path.substr(0, length)) != volume.folded_name ||
            (windows_path.size() > length && windows_path[length] != u'\\')) {
            continue;
        }
        std::u16string drive{volume.drive_letter, u':', u'\\'};
        std::u16string_view rest = windows_path.substr(length);
        if (!rest.empty()) {
            // The drive prefix already ends in a backslash, so the one that begins the rest is
            // dropped.
            rest.remove_prefix(1);
        }
        drive += rest;
        return drive;
    }
    return std::nullopt;
}

bool FsFileCompressed(uint64_t device, uint64_t inode) {
    std::lock_guard lock(volumes_lock);
    return compressed_files.count({device, inode}) != 0;
}

// Checks the whole range before the first byte is written, then goes cluster by cluster. If a
// cluster fails, written still tells how many bytes the earlier ones took. A length of 0 within
// the window succeeds without writing.
NTSTATUS WriteFsVolume(std::u16string_view device_name, uint64_t offset, const void* data, ULONG length,
                       ULONG* written) {
    *written = 0;
    std::lock_guard lock(volumes_lock);
    const FsVolume* volume = FindByName(device_name);
    if (volume == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto cluster = static_cast<uint64_t>(volume->ClusterSize());
    auto data_area = static_cast<uint64_t>(volume->DataArea());
    uint64_t window_end = data_area + static_cast<uint64_t>(volume->geometry.total_clusters) * cluster;
    // The offset is compared with window_end before the subtraction, so window_end - offset cannot
    // wrap around.
    if (data == nullptr || offset % volume->geometry.bytes_per_sector != 0 ||
        length % volume->geometry.bytes_per_sector != 0 || offset < data_area || offset > window_end ||
        length > window_end - offset) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < length) {
        uint64_t at = offset + done - data_area;
        uint64_t within = at % cluster;
        // Neighbouring clusters may belong to different files, so no piece crosses a boundary:
        // with 4096-byte clusters, 1024 bytes starting at 3584 are split into 512 and 512.
        uint64_t piece = std::min<uint64_t>(cluster - within, length - done);
        NTSTATUS status = WriteCluster(*volume, static_cast<int64_t>(at / cluster), static_cast<int64_t>(within),
                                       bytes + done, static_cast<int64_t>(piece));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        done += piece;
        *written = static_cast<ULONG>(done);
    }
    return STATUS_SUCCESS;
}

}  // namespace kshim
