#pragma once
// The route socket behind the IP interface calls of ip-interface-notify.h, as a record of calls
// that tests replace to play the kernel's side (messages from other sockets, an acknowledgement
// without its answer, datagrams longer than the buffer, a failing socket). KernelRouteSocket() is
// the real record; the public calls use it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/ip-interface-notify.h"
#include "platform/log-sink.h"
#include "platform/unique-fd.h"

namespace vyr::platform {

struct RouteDatagram {
    ssize_t size = -1;  // bytes placed in the buffer; -1 when `error` holds an errno value
    int error = 0;
    bool fromKernel = false;  // sent by the kernel itself, not by another process's socket
    bool truncated = false;   // longer than the buffer: the rest of it is lost
};

struct RouteSocketCalls {
    // A socket bound to the multicast `groups` with its own port in `port`; an invalid descriptor
    // with errno set when it cannot be made. The descriptor is polled for input.
    std::function<UniqueFd(uint32_t groups, uint32_t& port)> open;
    // Sends one request to the kernel; false when it did not go out whole.
    std::function<bool(int fd, const void* message, size_t size)> send;
    // Takes one waiting datagram without blocking.
    std::function<RouteDatagram(int fd, void* buffer, size_t size)> receive;
    // The longest a look-up waits for the kernel's answer.
    std::chrono::milliseconds answerTimeout{5000};
    // Where a subscription reports lost notifications and its end.
    LogSink log;
};

// The kernel's socket, with the sink set by SetIpInterfaceNotifyLogSink.
RouteSocketCalls KernelRouteSocket();

// NotifyIpInterfaceChange and GetIpInterfaceEntry over the socket `calls` describes (copied).
Win32Error NotifyIpInterfaceChangeOn(const RouteSocketCalls& calls, uint16_t family,
                                     IpInterfaceChangeCallback callback, void* context,
                                     bool initialNotification, IpInterfaceNotification** handle);
Win32Error GetIpInterfaceEntryOn(const RouteSocketCalls& calls, MibIpInterfaceRow& row);

}  // namespace vyr::platform
