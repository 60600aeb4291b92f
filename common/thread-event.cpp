#include "common/thread-event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/exception.h"

namespace vyr {

ManualResetEvent::ManualResetEvent(bool initiallySet)
    : mFd(::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mFd < 0) {
        VYR_THROW("Failed to create event");
    }
}

ManualResetEvent::~ManualResetEvent() {
    ::close(mFd);
}

void ManualResetEvent::Set() {
    // The counter only grows while set; EAGAIN (counter at its limit) means set already.
    const std::uint64_t one = 1;
    while (::write(mFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void ManualResetEvent::Reset() {
    std::uint64_t value = 0;
    while (::read(mFd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

bool ManualResetEvent::IsSet() const {
    pollfd descriptor{mFd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&descriptor, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (descriptor.revents & POLLIN) != 0;
}

ManualResetEvent& GetThreadEvent() {
    thread_local ManualResetEvent event(false);
    return event;
}

}  // namespace vyr
