#pragma once
// The calling thread's event for waiting on its own device requests.
#include "platform/event.h"

namespace vyr {

// The calling thread's event (manual reset, initially not signalled), created on first use and closed
// when the thread ends. Throws RuntimeException "Failed to create event" when it cannot be created.
platform::Event& GetThreadEvent();

}  // namespace vyr
