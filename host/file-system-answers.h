#pragma once
// What the file system of a machine-model volume answers to the file-system control requests the
// agent sends: the NTFS volume data, the retrieval-pointer base and the volume bitmap.
//
// The model describes no file-system structures, so every volume whose file system is "NTFS" is
// given one fixed layout: clusters of kFsClusterSize bytes from byte kFsDataAreaOffset of the
// volume to its end (the layout the store volume's files use too). A cluster is in use when the
// disk holds data for any of its bytes: the holes of a sparse image file are free clusters; a block
// device, or an image on a file system that cannot tell holes from data, has every cluster in use.
// The NTFS volume data carries the geometry and the cluster counts; its MFT fields are 0 (there is
// no MFT).
//
// Other volumes, and an NTFS volume too small to hold one cluster, answer these requests with
// STATUS_INVALID_DEVICE_REQUEST, as a volume without a mounted file system does.
#include <cstdint>
#include <optional>
#include <span>

#include "host/machine-model.h"
#include "platform/devio-server.h"

namespace vyr::host {

inline constexpr uint64_t kFsDataAreaOffset = uint64_t{1} << 20;
inline constexpr uint32_t kFsClusterSize = 4096;

inline constexpr uint32_t kFsctlGetNtfsVolumeData = 0x00090064;
inline constexpr uint32_t kFsctlGetRetrievalPointerBase = 0x00090234;
inline constexpr uint32_t kFsctlGetVolumeBitmap = 0x0009006F;

inline constexpr uint32_t kNtfsVolumeDataSize = 96;
inline constexpr uint32_t kVolumeBitmapHeaderSize = 16;

// The answer to a file-system control request, or nothing for a code that is not one.
//  - NTFS volume data: 96 bytes (STATUS_BUFFER_TOO_SMALL below that).
//  - Retrieval-pointer base: 8 bytes, the sectors before cluster 0.
//  - Volume bitmap: input at least 8 bytes, the starting cluster (signed); output at least 16
//  bytes.
//    The reply is {starting cluster rounded down to a multiple of 8, clusters from it to the end}
//    and one bit per cluster (least significant first, 1 = in use) as far as the output holds;
//    STATUS_BUFFER_OVERFLOW when it holds less than the rest of the bitmap. A short input or a
//    starting cluster that is negative or at or past the end gives STATUS_INVALID_PARAMETER.
std::optional<platform::DeviceReply> AnswerFileSystemControl(const VolumeModel& volume,
                                                             uint32_t code,
                                                             std::span<const uint8_t> input,
                                                             uint32_t capacity);

}  // namespace vyr::host
