#pragma once
// Windows-style events over eventfd: manual-reset (stays signalled until reset, releases every waiter) and
// auto-reset (each signal releases one waiter). The descriptor is readable while the event is signalled,
// so an Asio posix descriptor (or poll) can wait for it and then call Wait(0) to take the signal.
// An event's descriptor can be passed to another process (SCM_RIGHTS) and adopted there; a write of 1 to
// it is a Set. Thread-safe: Set, Reset and Wait may be called from any thread.
#include <cstdint>

#include "platform/unique-fd.h"
#include "platform/win-error.h"

namespace vyr::platform {

class Event {
public:
    enum class Mode { ManualReset, AutoReset };
    enum class WaitResult { Signalled, TimedOut, Failed };

    Event() = default;
    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;

    // Creates an event, signalled or not. Fails with the Win32 error of the system's refusal.
    static Win32Error Create(Mode mode, bool signalled, Event& out);
    // Takes over an eventfd (received from another process) and uses it in the given mode.
    static Event Adopt(UniqueFd fd, Mode mode);

    bool Valid() const { return fd_.Valid(); }
    // The eventfd; owned by this object.
    int Fd() const { return fd_.Get(); }

    Win32Error Set() const;
    Win32Error Reset() const;
    // Waits up to timeout_ms milliseconds (negative: no limit). An auto-reset event is reset by the wait
    // that takes its signal; a manual-reset one stays signalled.
    WaitResult Wait(int64_t timeout_ms) const;

private:
    UniqueFd fd_;
    Mode mode_ = Mode::ManualReset;
};

}  // namespace vyr::platform
