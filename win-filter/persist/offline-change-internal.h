#pragma once
// Helpers shared by the file-system builders of control values.
#include <cstring>

#include "win-filter/logging.h"
#include "win-filter/persist/offline-change.h"

inline uint16_t OcLoad16(const uint8_t* at) {
    uint16_t value;
    memcpy(&value, at, 2);
    return value;
}
inline uint32_t OcLoad32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}
inline uint64_t OcLoad64(const uint8_t* at) {
    uint64_t value;
    memcpy(&value, at, 8);
    return value;
}

inline bool OcIsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// a * b without wrapping; false on overflow.
inline bool OcMultiply(uint64_t a, uint64_t b, uint64_t* product) {
    return !__builtin_mul_overflow(a, b, product);
}

// Logs a failing step of routine at error level and returns status.
NTSTATUS OcFail(const char* routine, int step, NTSTATUS status);

// Grows the scratch buffer to at least size bytes (the contents are not kept).
NTSTATUS ocReallocateBuffer(OcOperationContext* context, uint32_t size);

// Reads length bytes at offset into buffer; *bytes_read is what the device returned.
NTSTATUS OcRead(OcOperationContext* context, void* buffer, uint64_t offset, uint32_t length, uint32_t* bytes_read);

NTSTATUS ocQueryDeviceControlValues_NTFS(OcOperationContext* context, OcControlValue** value);
NTSTATUS ocQueryDeviceControlValues_ReFS_v1(OcOperationContext* context, OcControlValue** value);
NTSTATUS ocQueryDeviceControlValues_ReFS_v3(OcOperationContext* context, OcControlValue** value);

// A zeroed record from the allocate callback, or nullptr.
OcControlValue* OcAllocateValue(OcOperationContext* context);
