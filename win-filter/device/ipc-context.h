#pragma once
// IpcContext: one agent connection's ring: the shared pages, the driver's view of them, the agent's event and
// the ring core (win-filter/memory/ipc-ring.h) that senders reserve, copy and commit through.
//
// Reference counted: the filter context's connection slot holds one reference, every sender one while it
// works. The pages stay valid until Destroy, which runs only after the last reference is gone; the agent's own
// view of them stays valid for as long as the agent maps it (the pages are a shared memory file).
#include "win-filter/device/ref-slot.h"
#include "win-filter/kshim/mdl.h"
#include "win-filter/memory/ipc-ring.h"

struct IpcContext {
    RefCount ref;
    uint64_t deviceId;
    MDL* pages;
    void* kernelView;
    void* userView;        // address token of the owner's view; null once unmapped
    HANDLE owner;          // process id of the connecting process
    void* event;           // the agent's event object (a reference)
    uint64_t mappingSize;
    vyr::win_filter::IpcRing ring;
};

// The fields of the CONNECT reply.
struct IpcConnectInfo {
    uint64_t userAddress;
    uint64_t headerOffset;
    uint64_t dataOffset;
    uint64_t capacity;
    uint64_t mappingSize;
};

namespace Ipc {
// Builds a ring of `capacity` data bytes mapped into the calling process (which must be the one whose thread
// `requestingThread` sent the CONNECT). Takes over the event reference on success only.
NTSTATUS Connect(uint64_t deviceId, HANDLE requestingThread, void* event, uint64_t capacity,
                 IpcContext** ring, IpcConnectInfo* info);
// Unmaps the owner's view when called on behalf of the owner; else logs the mismatch and leaves it.
void Disconnect(IpcContext* ring);
// Releases the event, the kernel view, the pages and the record.
void Destroy(IpcContext* ring);
}  // namespace Ipc
