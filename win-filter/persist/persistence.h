#pragma once
// Persistence: per active volume, keeps the tracking state across restarts in the volume's store file, and
// captures the volume's offline-change control value so that changes made while the driver was not running
// are detected. Its work runs as named tasks on worker threads; whenever the stored state cannot be trusted,
// the persistent state is given up and every block of the volume becomes dirty.
#include "win-filter/kshim/base.h"
#include "win-filter/kshim/spin-lock.h"

struct FilterContext;
struct DriverContext;
struct SidecarStore;
struct OcControlValue;

struct Persistence {
    FilterContext* context;        // the filter context it is embedded in
    volatile LONG64 octAttemptsLeft;  // starts at 3
    volatile LONG octPending;      // set until a control value was captured or the state given up
    SidecarStore* store;           // or none
    KSPIN_LOCK controlValueLock;   // guards heldControlValue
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
};

// Over every active filter, the store volume's own last.
void FlushAllStores(DriverContext* driver);
void FlushAndCloseAllStores(DriverContext* driver);
