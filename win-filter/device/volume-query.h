#pragma once
// Synchronous queries of the volume below a filter and of the mount manager. Every helper waits for its
// request and must be called at PASSIVE_LEVEL; results are valid only on success. Replies are checked before
// use: one shorter than its record fails with STATUS_BUFFER_TOO_SMALL, one that reports more bytes than the
// buffer it was given, or counts more entries than it holds, with STATUS_BUFFER_OVERFLOW.
#include "win-filter/byte-buffer.h"
#include "win-filter/kernel-handle.h"
#include "win-filter/kshim/wdf-device.h"

// Mounted file system kinds.
constexpr uint8_t kMountedNone = 0;
constexpr uint8_t kMountedRaw = 1;
constexpr uint8_t kMountedRefs = 2;
constexpr uint8_t kMountedOther = 3;

namespace VolumeQuery {
NTSTATUS IsOnline(WDFIOTARGET target, uint8_t* online);
NTSTATUS SetOnline(WDFIOTARGET target, bool online);
NTSTATUS GetLength(WDFIOTARGET target, uint64_t* length);
// The unique id's bytes (without the 16-bit length) in a new buffer of exactly that length.
NTSTATUS GetUniqueId(WDFIOTARGET target, OwnedBuffer* uniqueId);
NTSTATUS GetAccessAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical);
NTSTATUS GetDiskExtentsAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical);
NTSTATUS QueryStorageAlignment(WDFIOTARGET target, uint64_t* physical, uint64_t* logical);
NTSTATUS GetDriveGeometry(WDFIOTARGET target, uint64_t* physical, uint64_t* logical);
NTSTATUS Read(WDFIOTARGET target, uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead);
NTSTATUS Write(WDFIOTARGET target, uint64_t offset, const void* buffer, uint32_t length);
NTSTATUS GetMountedFileSystem(WDFDEVICE filterDevice, uint8_t* kind);
NTSTATUS QueryObjectName(void* object, WDFSTRING* name);
}  // namespace VolumeQuery

struct MountManagerConnection {
    uint64_t deviceId;
    KernelHandle handle;
};

namespace MountManager {
NTSTATUS Connect(uint64_t deviceId, MountManagerConnection* connection);
void Close(MountManagerConnection* connection);
NTSTATUS QueryVolumeUniqueName(MountManagerConnection* connection, const uint8_t* id, size_t idLength,
                               WDFSTRING* name);
}  // namespace MountManager
