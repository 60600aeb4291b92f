/*
 * Turns the status results of a platform event into exceptions. Each operation asks the event,
 * compares the answer with success and throws with its own fixed message; WaitFor also checks its
 * range first and hands a failed wait to CheckWaitStatus, which does the throwing.
 */
#include "common/windows/win-event-object.h"

#include <string>

#include "common/windows/win-exception.h"
#include "platform/win-error.h"

namespace vyr {

WinEventObject WinEventObject::Create(bool manualReset, bool initialState) {
    WinEventObject created;
    const platform::Win32Error error = platform::Event::Create(
        manualReset ? platform::Event::Mode::ManualReset : platform::Event::Mode::AutoReset,
        initialState, created.mEvent);
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to create event");
    }
    return created;
}

void WinEventObject::Set(const platform::Event& event) {
    // An empty event is not asked at all; it is reported as ERROR_INVALID_HANDLE.
    const platform::Win32Error error = event.Valid() ? event.Set() : platform::ERROR_INVALID_HANDLE;
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to signal event");
    }
}

void WinEventObject::Reset(const platform::Event& event) {
    const platform::Win32Error error =
        event.Valid() ? event.Reset() : platform::ERROR_INVALID_HANDLE;
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to reset event");
    }
}

bool WinEventObject::WaitFor(const platform::Event& event, int64_t durationMs) {
    // 0xFFFFFFFF means an endless wait in the Windows API, so the longest accepted duration is one
    // less, 4294967294 ms or about 49.7 days.
    if (durationMs >= 0xFFFFFFFFll) {
        VYR_THROW("Invalid timeout value: " + std::to_string(durationMs) + " ms (too large)");
    }
    // A negative duration would become a huge unsigned one in the system call: refused as well.
    if (durationMs < 0) {
        VYR_THROW("Invalid timeout value: " + std::to_string(durationMs) + " ms (negative)");
    }
    switch (event.Wait(durationMs)) {
        case platform::Event::WaitResult::Signalled:
            return true;
        case platform::Event::WaitResult::TimedOut:
            return false;
        case platform::Event::WaitResult::Failed:
            break;
    }
    // Reached only for a failed wait. WAIT_FAILED differs from WAIT_OBJECT_0, so this call throws
    // and the return after it is not reached.
    CheckWaitStatus(WAIT_FAILED,
                    event.Valid() ? platform::ERROR_GEN_FAILURE : platform::ERROR_INVALID_HANDLE);
    return true;
}

void CheckWaitStatus(uint32_t waitResult, uint32_t lastError) {
    if (waitResult != WAIT_OBJECT_0) {
        VYR_THROW_WIN32(lastError, "Failed to wait for event");
    }
}

}  // namespace vyr
