#pragma once
// IpcRing: the driver's writing side of the ring shared with the agent.
//
// Senders reserve space (under the change tracker's lock, so that reservation order is packet-number
// order), copy their bytes without any lock, and commit. Bytes become visible to the reader only in
// reservation order: a commit publishes its reservation when it is the oldest open one, and otherwise
// hands its size to its predecessor, which publishes both. The reader is woken (the signal callback
// runs, after the ring's lock is released) only on the transition of the unread count from 0 or when
// the ring breaks.
//
// The unread count at the head of the shared mapping is changed only atomically: added to on commit,
// exchanged with the broken value, and decremented by the reader. Any count above the capacity is
// taken as a broken ring. The ring's own spin lock guards the other fields; it nests inside the
// change tracker's lock.
//
// The mapping itself (pages, views, the agent's event) belongs to the connection that embeds the ring.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"
#include "win-filter/memory/spin-lock.h"

namespace vyr::win_filter {

// Pieces of at least this many bytes are copied into the ring with streaming stores.
constexpr uint64_t kRingStreamingCopyBytes = 4096;

// Copies `count` bytes to ring memory that the caches do not hold (see kRingStreamingCopyBytes); the
// bytes are ordered before any later store. Used by CopyIn for each contiguous piece.
void CopyIntoRing(uint8_t* to, const uint8_t* from, uint64_t count);

// One packet's reservation, owned by its sender from Reserve to Commit.
struct IpcReservation {
    IpcReservation* previous;
    IpcReservation* next;
    uint64_t cursor;    // data offset of this packet's next byte
    uint64_t size;      // bytes published at commit (grows when younger reservations fold into it)
    uint64_t copyLeft;  // bytes of its own that may still be copied
};

// Wakes the reader (sets the agent's event).
using RingSignalFn = void (*)(void* context);

struct IpcRing {
    SpinLock lock;
    uint64_t deviceId;
    uint32_t* unreadCount;  // mapping + 0, shared with the reader
    uint8_t* data;          // mapping + 128
    uint64_t capacity;
    uint8_t connected;
    uint64_t writeCursor;    // data offset where the next reservation starts
    uint64_t reservedBytes;  // bytes reserved and not yet added to the count
    IpcReservation* oldest;
    IpcReservation* newest;
    RingSignalFn signal;
    void* signalContext;

    // Prepares a ring over a zeroed mapping of `mappingSize` bytes. STATUS_INVALID_BUFFER_SIZE for a
    // capacity of 0xFFFFFFFF or more, or a mapping smaller than the layout needs.
    NTSTATUS Init(uint64_t deviceId, void* mapping, uint64_t mappingSize, uint64_t capacity,
                  RingSignalFn signal, void* signalContext);

    // Reserves `size` bytes for one packet. Requires the change tracker's lock (numbering order).
    // STATUS_CONNECTION_DISCONNECTED (broken or disconnected), STATUS_BUFFER_OVERFLOW (reservation
    // total overflows), STATUS_CONNECTION_ABORTED (the reader's count exceeds the capacity: the ring
    // is now broken and the reader woken), STATUS_BUFFER_TOO_SMALL (can never fit beside the
    // reservations in flight), STATUS_RETRY (no room now), STATUS_INVALID_PARAMETER (size 0).
    NTSTATUS Reserve(IpcReservation* reservation, uint64_t size);

    // Copies the next `count` bytes of the packet into its reserved space, wrapping at the capacity.
    // Takes no lock. STATUS_BUFFER_OVERFLOW (nothing copied) when the bytes exceed the reservation.
    NTSTATUS CopyIn(IpcReservation* reservation, const void* bytes, uint64_t count);

    // Publishes the packet (or hands it to an older open reservation). Must not be called with the
    // change tracker's lock held. STATUS_CONNECTION_DISCONNECTED when the ring broke meanwhile
    // (nothing is published), STATUS_CONNECTION_ABORTED when the count was found corrupt.
    NTSTATUS Commit(IpcReservation* reservation);

    // Breaks the ring for good and wakes the reader.
    void MarkBroken();

    bool IsConnected();
    uint32_t UnreadCount() const;

private:
    void Unlink(IpcReservation* reservation);
    void BreakLocked();
};

}  // namespace vyr::win_filter
