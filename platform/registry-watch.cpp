/*
 * Turns inotify events on a key's directory and on its parent into a mask of registry changes.
 * Open places both watches on one non-blocking descriptor, and Wait empties its queue, passes each
 * event through Classify and sleeps in poll until something relevant arrives or the time is up.
 * The watch owns the descriptor; moving it leaves the source closed, for which Wait returns 0 at
 * once.
 */
#include "platform/registry-watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

namespace vyr::platform {
namespace {

// Moves count as well as creations because the store puts a new values file in place by renaming a
// temporary one over it.
constexpr uint32_t kEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The store's own scratch and lock files change on every write; only their results count.
uint32_t Classify(const inotify_event& event, int parent_watch, const std::string& name) {
    // The parent also reports the key's siblings, so a removal counts only for a directory with
    // this key's name.
    if (event.wd == parent_watch) {
        return event.len != 0 && (event.mask & IN_ISDIR) != 0 && name == event.name
                   ? kRegistryKeyDeleted
                   : 0;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        return kRegistryKeyDeleted;
    }
    // An event without a name concerns the directory itself, such as the notice that its watch has
    // ended.
    if (event.len == 0) {
        return 0;
    }
    if ((event.mask & IN_ISDIR) != 0) {
        return event.name[0] == '.' ? 0 : kRegistrySubkeysChanged;
    }
    return std::string_view(event.name) == ".values" ? kRegistryValuesChanged : 0;
}

}  // namespace

RegistryWatch::~RegistryWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

RegistryWatch::RegistryWatch(RegistryWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      parent_watch_(std::exchange(other.parent_watch_, -1)),
      name_(std::move(other.name_)) {}

RegistryWatch& RegistryWatch::operator=(RegistryWatch&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        parent_watch_ = std::exchange(other.parent_watch_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

NtStatus RegistryWatch::Open(const RegistryKey& key, RegistryWatch& out) {
    if (!key.IsOpen()) {
        return STATUS_INVALID_HANDLE;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (::inotify_add_watch(fd, key.Directory().c_str(), kEvents | IN_ONLYDIR) < 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error == ENOENT ? STATUS_KEY_DELETED : STATUS_INSUFFICIENT_RESOURCES;
    }
    RegistryWatch watch;
    // The root key has an empty path and gets no parent watch, so parent_watch_ stays -1.
    if (!key.Path().empty()) {
        watch.parent_watch_ = ::inotify_add_watch(fd, key.Directory().parent_path().c_str(),
                                                  IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
        if (watch.parent_watch_ < 0) {
            ::close(fd);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        watch.name_ = key.Directory().filename().string();
    }
    // Handed over last: the failure returns above close fd by hand, and a watch already holding it
    // would close it a second time.
    watch.fd_ = fd;
    out = std::move(watch);
    return STATUS_SUCCESS;
}

uint32_t RegistryWatch::Wait(int timeout_ms) {
    if (fd_ < 0) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps ignored events, such as those of the temporary file, from prolonging
    // the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    uint32_t changed = 0;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        // Drain whatever is queued.
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue ends the loop with -1. Reading
            // before polling lets Wait(0) collect what is already queued.
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                // The kernel pads each record so that the next one stays aligned.
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                changed |= Classify(*event, parent_watch_, name_);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed != 0) {
            return changed;
        }
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                return 0;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait_ms);
        // After a signal the loop reads again and computes the time left afresh.
        if (ready < 0 && errno != EINTR) {
            return 0;
        }
    }
}

}  // namespace vyr::platform
