/*
 * Answers three NTFS control codes for a volume of the model by deriving cluster use from where
 * the disk holds data. AnswerFileSystemControl filters the codes and asks TotalClusters whether
 * the volume can answer, then hands that total to the answering function that needs it. The volume
 * data and the bitmap both go through ForEachUsedRun, which turns the disk's byte ranges into runs
 * of clusters; one sums them, the other sets a bit for each cluster. Nothing is cached, so both
 * replies reflect the disk at the time of the request.
 */
#include "host/file-system-answers.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "host/byte-order.h"

namespace vyr::host {

namespace {

using platform::DeviceReply;
using platform::NtStatus;

DeviceReply FsStatus(NtStatus status) {
    DeviceReply reply;
    reply.status = status;
    return reply;
}

// The clusters of the volume's file system, or 0 when it has none.
uint64_t TotalClusters(const VolumeModel& volume) {
    // The comparison is case-sensitive. The length test also keeps the subtraction below from
    // wrapping around for a volume shorter than the data area.
    if (volume.fileSystem != "NTFS" || volume.disk == nullptr ||
        volume.length < kFsDataAreaOffset + kFsClusterSize) {
        return 0;
    }
    // A partial cluster at the end of the volume is dropped by the division.
    return (volume.length - kFsDataAreaOffset) / kFsClusterSize;
}

// Calls used(from, to) for the runs of clusters in use among [first, first + count), as cluster
// numbers relative to first, in ascending order; runs do not overlap. 0 or an errno value.
template <typename F>
int ForEachUsedRun(const VolumeModel& volume, uint64_t first, uint64_t count, F used) {
    // Byte positions handed to FindData are positions on the disk, hence the volume's own offset.
    const uint64_t base = volume.offset + kFsDataAreaOffset;
    uint64_t at = base + first * kFsClusterSize;
    const uint64_t limit = base + (first + count) * kFsClusterSize;
    uint64_t done = 0;  // clusters before this one are reported
    while (at < limit) {
        uint64_t start = 0;
        uint64_t end = 0;
        if (const int error = volume.disk->FindData(at, limit, start, end); error != 0) {
            return error;
        }
        if (start >= end) {
            break;
        }
        // The start is rounded down and the end up, so one byte of data claims its whole cluster.
        // With first = 8, data at bytes 100 to 200 of cluster 10 gives the run [2, 3). A second
        // range in that cluster would begin at 2 again; done raises it to 3 and leaves nothing, so
        // no cluster is reported twice.
        const uint64_t from = std::max(done, (start - base) / kFsClusterSize - first);
        const uint64_t to = (end - base + kFsClusterSize - 1) / kFsClusterSize - first;
        if (from < to) {
            used(from, to);
            done = to;
        }
        at = end;
    }
    return 0;
}

DeviceReply NtfsVolumeData(const VolumeModel& volume, uint64_t total, uint32_t capacity) {
    if (capacity < kNtfsVolumeDataSize) {
        return FsStatus(platform::STATUS_BUFFER_TOO_SMALL);
    }
    // Runs do not overlap and stay below total, so total - used below cannot wrap around.
    uint64_t used = 0;
    if (ForEachUsedRun(volume, 0, total, [&](uint64_t from, uint64_t to) { used += to - from; }) !=
        0) {
        return FsStatus(platform::STATUS_IO_DEVICE_ERROR);
    }
    const uint32_t sector = volume.disk->SectorSize();
    DeviceReply reply;
    reply.data.resize(kNtfsVolumeDataSize);
    auto* out = reinterpret_cast<std::byte*>(reply.data.data());
    // The first field, the volume serial number, is taken from the first 8 bytes of the volume's
    // GUID and so stays the same between requests.
    StoreLe<uint64_t>(
        out, LoadLe<uint64_t>(reinterpret_cast<const std::byte*>(volume.guid.bytes.data())));
    // Counts the whole volume, including the part before the data area, whereas the cluster totals
    // leave that part out.
    StoreLe<uint64_t>(out + 8, volume.length / sector);
    StoreLe<uint64_t>(out + 16, total);
    StoreLe<uint64_t>(out + 24, total - used);
    // Offset 32 and the bytes from 48 on keep the zeros of resize().
    StoreLe<uint32_t>(out + 40, sector);
    StoreLe<uint32_t>(out + 44, kFsClusterSize);
    reply.information = kNtfsVolumeDataSize;
    return reply;
}

DeviceReply RetrievalPointerBase(const VolumeModel& volume, uint32_t capacity) {
    if (capacity < 8) {
        return FsStatus(platform::STATUS_BUFFER_TOO_SMALL);
    }
    DeviceReply reply;
    reply.data.resize(8);
    // 2048 for sectors of 512 bytes, 256 for sectors of 4096.
    StoreLe<uint64_t>(reinterpret_cast<std::byte*>(reply.data.data()),
                      kFsDataAreaOffset / volume.disk->SectorSize());
    reply.information = 8;
    return reply;
}

DeviceReply VolumeBitmap(const VolumeModel& volume, uint64_t total, std::span<const uint8_t> input,
                         uint32_t capacity) {
    if (input.size() < 8) {
        return FsStatus(platform::STATUS_INVALID_PARAMETER);
    }
    const auto requested = LoadLe<int64_t>(reinterpret_cast<const std::byte*>(input.data()));
    // The range is tested before any arithmetic on the value, so even the largest signed number is
    // refused without overflow. It also precedes the capacity test: a bad start in a small buffer
    // gives the parameter error.
    if (requested < 0 || static_cast<uint64_t>(requested) >= total) {
        return FsStatus(platform::STATUS_INVALID_PARAMETER);
    }
    if (capacity < kVolumeBitmapHeaderSize) {
        return FsStatus(platform::STATUS_BUFFER_TOO_SMALL);
    }
    // Rounding down to a multiple of 8 makes the first cluster bit 0 of the first byte. For 1792
    // clusters, start 13 and a capacity of 26: first 8, size 1784, wanted 223, room 10.
    const uint64_t first = static_cast<uint64_t>(requested) & ~uint64_t{7};
    const uint64_t size = total - first;
    const uint64_t wanted = (size + 7) / 8;
    const uint64_t room = std::min<uint64_t>(wanted, capacity - kVolumeBitmapHeaderSize);
    DeviceReply reply;
    reply.data.resize(kVolumeBitmapHeaderSize + room);
    auto* out = reinterpret_cast<std::byte*>(reply.data.data());
    StoreLe<uint64_t>(out, first);
    StoreLe<uint64_t>(out + 8, size);
    const std::span<uint8_t> bits(reply.data.data() + kVolumeBitmapHeaderSize, room);
    const auto mark = [&](uint64_t from, uint64_t to) {
        for (uint64_t c = from; c < to; ++c) {
            bits[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
        }
    };
    // The count is limited to the bits that fit, which keeps mark inside the span, and to size, so
    // spare bits in the last byte stay 0.
    if (ForEachUsedRun(volume, first, std::min(size, room * 8), mark) != 0) {
        return FsStatus(platform::STATUS_IO_DEVICE_ERROR);
    }
    reply.information = reply.data.size();
    reply.status = room < wanted ? platform::STATUS_BUFFER_OVERFLOW : platform::STATUS_SUCCESS;
    return reply;
}

}  // namespace

std::optional<DeviceReply> AnswerFileSystemControl(const VolumeModel& volume, uint32_t code,
                                                   std::span<const uint8_t> input,
                                                   uint32_t capacity) {
    // No value means that the code is not handled here, which differs from a refusal. A new code
    // must be added to this test and to the switch, whose default branch takes what is left as the
    // bitmap request.
    if (code != kFsctlGetNtfsVolumeData && code != kFsctlGetRetrievalPointerBase &&
        code != kFsctlGetVolumeBitmap) {
        return std::nullopt;
    }
    const uint64_t total = TotalClusters(volume);
    if (total == 0) {
        return FsStatus(platform::STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (code) {
        case kFsctlGetNtfsVolumeData:
            return NtfsVolumeData(volume, total, capacity);
        case kFsctlGetRetrievalPointerBase:
            return RetrievalPointerBase(volume, capacity);
        default:
            return VolumeBitmap(volume, total, input, capacity);
    }
}

}  // namespace vyr::host
