#pragma once
// Persistence: per active volume, keeps the tracking state across restarts in the volume's store file, and
// captures the volume's offline-change control value so that changes made while the driver was not running
// are detected. Its work runs as named tasks on worker threads; whenever the stored state cannot be trusted,
// the persistent state is given up and every block of the volume becomes dirty.
#include "win-filter/kshim/base.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/kshim/wdf-device.h"

struct FilterContext;
struct DriverContext;
struct SidecarStore;
struct OcControlValue;

struct Persistence {
    FilterContext* context;        // the filter context it is embedded in
    volatile LONG64 octAttemptsLeft;  // starts at 3
    volatile LONG octPending;      // set until a control value was captured or the state given up
    SidecarStore* store;           // or none
    // The store volume's filter device the store was opened on, referenced while the store exists; raw
    // flushes go only there, and only while it is mounted, unlocked and still holds the store role.
    WDFDEVICE storeDevice;
    KSPIN_LOCK controlValueLock;   // guards heldControlValue (swapped under it, copied out under it)
    OcControlValue* heldControlValue;

    void Init(FilterContext* owner);
    void Destroy();

    // Gives the persistent state up when it is still pending: every block dirty, delivery maps reset.
    void GiveUp();
    bool NeedsInitOct() const;
    // The read and write paths' trigger while a control value is still to be captured.
    void TryInitOct(void* request);

    // Task queueing; each takes its own reference on the filter context. The waiting ones wait with the
    // configured operation time-out.
    void QueueOpenStore();
    void QueueOpenStoreNoWait();
    void QueueCloseStore();
    void QueueCloseStoreFile();
    void QueueDeleteStore();
    void QueueFlushStore();
    void QueueFlushAndCloseStore();
    void QueueUpdateOct();
    // On the volume's own worker; the read and write paths wait for it.
    void QueueInitOct();

    // The tasks themselves; they run on a worker thread at PASSIVE_LEVEL, one at a time per volume.
    void OpenStore();
    void CloseStore();
    void CloseStoreFile();
    void DeleteStore();
    NTSTATUS FlushSidecar();
    // Reconciles the tracking state with the sidecar while it is still pending; a failure gives it up.
    NTSTATUS Load();
    // STATUS_SUCCESS when the stored control value equals the held one.
    NTSTATUS CheckControlValue(const class SidecarDocument& document);
    NTSTATUS InitOct();
    NTSTATUS UpdateOct();
};

// Over every active filter, the store volume's own last.
void FlushAllStores(DriverContext* driver);
void FlushAndCloseAllStores(DriverContext* driver);
