/*
 * Keeps an event's state in the counter of an eventfd: above zero is signalled, zero is not. Set
 * adds 1, while Reset and a successful auto-reset Wait read the counter, which returns it to zero.
 * Wait polls first and then reads if the mode asks for it, so waiters may race for one signal and
 * the losers go back to polling.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace vyr::platform {
namespace {

Win32Error Win32FromErrno(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return ERROR_NO_SYSTEM_RESOURCES;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

Win32Error Event::Create(Mode mode, bool signalled, Event& out) {
    // Non-blocking mode is what lets Reset return on an unsignalled event and lets a waiter that
    // lost the race for a signal get EAGAIN instead of hanging in read.
    const int fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    out = Adopt(UniqueFd(fd), mode);
    return ERROR_SUCCESS;
}

Event Event::Adopt(UniqueFd fd, Mode mode) {
    Event event;
    event.fd_ = std::move(fd);
    event.mode_ = mode;
    return event;
}

Win32Error Event::Set() const {
    const uint64_t one = 1;
    while (::write(fd_.Get(), &one, sizeof one) < 0) {
        if (errno == EAGAIN) {
            return ERROR_SUCCESS;  // the counter is full: signalled already
        }
        if (errno != EINTR) {
            return Win32FromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

Win32Error Event::Reset() const {
    uint64_t count = 0;
    // One read takes the whole count, so a single Reset clears any number of earlier sets.
    while (::read(fd_.Get(), &count, sizeof count) < 0) {
        if (errno == EAGAIN) {
            return ERROR_SUCCESS;  // not signalled
        }
        if (errno != EINTR) {
            return Win32FromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

Event::WaitResult Event::Wait(int64_t timeout_ms) const {
    if (!fd_.Valid()) {
        return WaitResult::Failed;
    }
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps interruptions and lost races from restarting the full timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
    while (true) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A negative remainder must become 0, since poll takes a negative timeout as no limit.
            // A remainder beyond the int range is waited for in several turns of the loop.
            wait_ms = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 0),
                                                         std::numeric_limits<int>::max()));
        }
        pollfd pfd{fd_.Get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return WaitResult::Failed;
        }
        if (ready > 0) {
            if (mode_ == Mode::ManualReset) {
                return WaitResult::Signalled;
            }
            uint64_t count = 0;
            if (::read(fd_.Get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
                return WaitResult::Signalled;
            }
            if (errno != EAGAIN && errno != EINTR) {
                return WaitResult::Failed;
            }
            // Another waiter took the signal: wait on.
        }
        if (timeout_ms >= 0 && Clock::now() >= deadline) {
            return WaitResult::TimedOut;
        }
    }
}

}  // namespace vyr::platform
