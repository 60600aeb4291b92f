#pragma once
// An owned Windows-style event (an eventfd underneath: see platform/event.h), and the waits on one.
// Set, Reset and WaitFor take the event itself, so any thread may call them on an event another
// object owns: the filter connection polls and resets the ring event the driver signals, and the
// change monitor sets its wake-up event from notification threads.
#include <cstdint>

#include "platform/event.h"

namespace vyr {

// Results of a wait, with their Windows values (WAIT_TIMEOUT is in platform/win-error.h).
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

class WinEventObject {
public:
    WinEventObject() = default;
    WinEventObject(WinEventObject&&) noexcept = default;
    WinEventObject& operator=(WinEventObject&&) noexcept = default;

    // A new event, not signalled. Failure: WinException "Failed to create event".
    static WinEventObject Create(bool manualReset, bool initialState = false);

    const platform::Event& Get() const { return mEvent; }
    bool IsValid() const { return mEvent.Valid(); }

    // Failure: WinException "Failed to signal event".
    static void Set(const platform::Event& event);
    // Failure: WinException "Failed to reset event".
    static void Reset(const platform::Event& event);
    // Waits up to durationMs milliseconds; true when the event was signalled, false on time-out. A
    // duration of 0xFFFFFFFF ms or more, or a negative one, is refused with RuntimeException
    // "Invalid timeout value: <n> ms (too large)" / "(negative)" before any wait.
    static bool WaitFor(const platform::Event& event, int64_t durationMs);

private:
    platform::Event mEvent;
};

// Returns for WAIT_OBJECT_0; any other wait result throws WinException "Failed to wait for event"
// with the given error (the wait's own failure; ERROR_GEN_FAILURE for a result that is not a
// failure, such as WAIT_ABANDONED).
void CheckWaitStatus(uint32_t waitResult, uint32_t lastError = 31 /* ERROR_GEN_FAILURE */);

}  // namespace vyr
