/*
 * Creates one event per thread on demand.
 */
#include "common/thread-event.h"

#include "common/exception.h"

namespace vyr {
namespace {

platform::Event CreateThreadEvent() {
    platform::Event event;
    if (platform::Event::Create(platform::Event::Mode::ManualReset, false, event) != 0) {
        VYR_THROW("Failed to create event");
    }
    return event;
}

}  // namespace

platform::Event& GetThreadEvent() {
    // If creation throws, the variable stays uninitialised and the thread's next call tries again.
    thread_local platform::Event event = CreateThreadEvent();
    return event;
}

}  // namespace vyr
