#pragma once
// An event that a task can wait for without blocking a thread: the event's descriptor is watched on
// an I/O context, and a waiting task is resumed through its own executor once the event is
// signalled. Interrupting the waiting task cancels the wait, which then throws Interrupt.
//
// One task waits at a time. Destroying the object cancels a pending wait and closes the event.
#include <memory>

#include "async/async-task.h"
#include "async/unit.h"
#include "platform/event.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr::win_guest {

class AsyncObjectEvent {
public:
    AsyncObjectEvent(boost::asio::io_context& context, platform::Event event);
    ~AsyncObjectEvent();
    AsyncObjectEvent(const AsyncObjectEvent&) = delete;
    AsyncObjectEvent& operator=(const AsyncObjectEvent&) = delete;

    const platform::Event& Event() const noexcept;

    // Completes once the event is signalled (at once when it is). A cancelled wait throws
    // Interrupt; any other failure SystemException "Failed to wait for event to become ready".
    // Leaves the event signalled.
    AsyncTask<Unit> WaitSignalled();

private:
    struct Impl;
    // A class of the event rather than a file-local one: the wait's coroutine frame holds it.
    class ReadableAwaiter;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr::win_guest
