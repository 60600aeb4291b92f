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

constexpr uint32_t kEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The store's own scratch files change on every write; only their results count.
bool IsRelevant(const inotify_event& event) {
    if (event.len == 0) {
        return true;  // the key's directory itself
    }
    const std::string_view name(event.name);
    return name.rfind(".values.tmp", 0) != 0 && name != ".lock";
}

}  // namespace

RegistryWatch::~RegistryWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

RegistryWatch::RegistryWatch(RegistryWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RegistryWatch& RegistryWatch::operator=(RegistryWatch&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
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
        const int error = errno;
        ::close(fd);
        return error == ENOENT ? STATUS_KEY_DELETED : STATUS_INSUFFICIENT_RESOURCES;
    }
    RegistryWatch watch;
    watch.fd_ = fd;
    out = std::move(watch);
    return STATUS_SUCCESS;
}

bool RegistryWatch::Wait(int timeout_ms) {
    if (fd_ < 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        // Drain whatever is queued.
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                // The kernel pads each record so that the next one stays aligned.
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                changed = changed || IsRelevant(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) {
            return true;
        }
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace vyr::platform
