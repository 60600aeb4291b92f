/*
 * Moves pool blocks between owners by hand and counts the holders of shared ones. A block has one
 * owner at a time: Take empties its source, so the block is freed once.
 */
#include "win-filter/byte-buffer.h"

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/interlocked.h"

void OwnedBuffer::Reset() {
    if (pointer != nullptr) {
        DriverFree(pointer);
    }
    pointer = nullptr;
    offset = 0;
    length = 0;
}

void OwnedBuffer::Take(OwnedBuffer* from) {
    // Without this test, Reset would free the very block being moved.
    if (from == this) {
        return;
    }
    Reset();
    *this = *from;
    from->pointer = nullptr;
    from->offset = 0;
    from->length = 0;
}

NTSTATUS OwnedBuffer::Allocate(size_t size) {
    uint8_t* block = nullptr;
    if (size != 0) {
        block = static_cast<uint8_t*>(DriverAllocate(size));
        if (block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The old block is given up only once the new one exists.
    Reset();
    pointer = block;
    length = size;
    return STATUS_SUCCESS;
}

NTSTATUS SharedBuffer::Create(SharedBuffer** shared, OwnedBuffer* from) {
    auto* created = static_cast<SharedBuffer*>(DriverAllocate(sizeof(SharedBuffer)));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->references = 1;
    // No constructor has run on this memory, and Take would otherwise free whatever its pointer
    // field happens to hold.
    new (&created->buffer) OwnedBuffer();
    created->buffer.Take(from);
    *shared = created;
    return STATUS_SUCCESS;
}

SharedBuffer* SharedBuffer::Reference(SharedBuffer* shared) {
    if (shared != nullptr) {
        InterlockedIncrement(&shared->references);
    }
    return shared;
}

void SharedBuffer::Dereference(SharedBuffer* shared) {
    if (shared == nullptr || InterlockedDecrement(&shared->references) != 0) {
        return;
    }
    shared->buffer.Reset();
    DriverFree(shared);
}
