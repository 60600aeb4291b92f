#pragma once
// For tests of link notifications: running a body in a network namespace of its own, where links
// can be added and removed without touching the machine's.
#include <sched.h>

#include <functional>
#include <thread>

namespace vyr::platform {

// Runs `body` on a thread of its own in a new network namespace (threads and processes it starts
// share it). Returns false when this process may not make one.
inline bool InPrivateNetwork(const std::function<void()>& body) {
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            return;
        }
        made = true;
        body();
    });
    worker.join();
    return made;
}

}  // namespace vyr::platform
