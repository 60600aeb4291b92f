#pragma once
// Byte buffers of the driver's pool.
//
// OwnedBuffer: a pool block (pointer, offset of the first byte, length); its data are the length bytes at
// pointer + offset. Movable by hand: Take transfers the block.
// SharedBuffer: a reference-counted record holding an OwnedBuffer, freed (block and record) when its last
// holder drops it. References change by atomic add, so holders may live on any thread.
#include "win-filter/kshim/base.h"

struct OwnedBuffer {
    uint8_t* pointer = nullptr;
    size_t offset = 0;
    size_t length = 0;

    const uint8_t* Data() const { return pointer + offset; }

    // Frees the block (if any) and empties the buffer.
    void Reset();

    // Moves from into this buffer (freeing what this one held); from is left empty.
    void Take(OwnedBuffer* from);

    // Allocates length bytes (a zero length allocates nothing); STATUS_INSUFFICIENT_RESOURCES on failure, the
    // buffer unchanged.
    NTSTATUS Allocate(size_t length);
};

struct SharedBuffer {
    volatile LONG references;
    OwnedBuffer buffer;

    // A new record with one reference that takes over *from; STATUS_INSUFFICIENT_RESOURCES (from unchanged)
    // when the record cannot be allocated.
    static NTSTATUS Create(SharedBuffer** shared, OwnedBuffer* from);
    // Takes a reference (nothing for nullptr) and returns shared.
    static SharedBuffer* Reference(SharedBuffer* shared);
    // Drops a reference (nothing for nullptr).
    static void Dereference(SharedBuffer* shared);
};
