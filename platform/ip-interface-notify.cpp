/*
 * Watches and queries network links over rtnetlink and reports them in the shape of Windows IP
 * Helper calls. A subscription opens a netlink socket joined to the link group, asks for a dump of
 * the links already present, and starts a thread that turns later messages into callbacks. The
 * indexes gathered from the dump let that thread tell a new link from a changed one. An eventfd
 * wakes the thread for cancellation, which must join it before the subscription is deleted.
 * Look-ups use a short-lived socket of their own and wait for the answer under a deadline. Both
 * reach the kernel through a RouteSocketCalls table, so the socket functions can be replaced by a
 * caller.
 */
#include "platform/ip-interface-notify.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ip-interface-notify-socket.h"
#include "platform/net-adapters.h"
#include "platform/unique-fd.h"
#include "platform/utf16.h"

namespace vyr::platform {

namespace {

// Large enough for any message the kernel sends on a link socket.
constexpr size_t kReceiveBytes = 32768;
// The sequence numbers of a subscription's dump and of a look-up (each on a socket of its own).
constexpr uint32_t kDumpSeq = 1;
// Other programs may number their requests 1 as well, so a reader must match the port along with
// the sequence number before taking a message as its own answer.
constexpr uint32_t kQuerySeq = 1;

bool IsKnownFamily(uint16_t family) {
    return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The mutex guards the sink, which one thread may replace while another copies it for a new
// subscription.
struct SharedLogSink {
    std::mutex mutex;
    LogSink sink = StderrLogSink();
};

SharedLogSink& GlobalLogSink() {
    static SharedLogSink* const shared = new SharedLogSink;  // never destroyed: used by threads
    return *shared;
}

// Binds with port 0 so that the kernel picks a free port, then reads that port back; replies to
// this socket's requests carry it. With groups 0 the socket receives no multicast notifications,
// which suits a single look-up. On failure the returned descriptor is invalid and errno tells why.
UniqueFd OpenKernelSocket(uint32_t groups, uint32_t& port) {
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) {
        return fd;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    socklen_t length = sizeof local;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // Closing the descriptor may overwrite errno, and callers choose their error code from it,
        // so it is saved across the reset.
        const int error = errno;
        fd.Reset();
        errno = error;
        return fd;
    }
    port = local.nl_pid;
    return fd;
}

// The zeroed address has port 0 and no groups, which addresses the kernel itself. A partial send
// counts as failure.
bool SendToKernel(int fd, const void* message, size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(size);
}

RouteDatagram ReceiveFromKernel(int fd, void* buffer, size_t size) {
    sockaddr_nl from{};
    iovec part{buffer, size};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    RouteDatagram datagram;
    // Reading without blocking matters even after poll reported data: if nothing is there after
    // all, a blocking read would hold up the look-up's deadline or keep the notification thread
    // from seeing its wake descriptor.
    datagram.size = recvmsg(fd, &message, MSG_DONTWAIT);
    if (datagram.size < 0) {
        // The error travels in the result, so later calls that change errno cannot disturb it.
        datagram.error = errno;
        return datagram;
    }
    // Port 0 is the kernel; any other sender is a process's socket.
    datagram.fromKernel =
        message.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
    datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return datagram;
}

// One request serves both uses: NLM_F_DUMP with index 0 lists every link, while NLM_F_ACK with a
// positive index asks for that link and an acknowledgement.
bool SendLinkRequest(const RouteSocketCalls& calls, int fd, uint32_t seq, uint16_t flags,
                     int index) {
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    request.header.nlmsg_seq = seq;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    return calls.send(fd, &request, sizeof request);
}

// The LUID of a link as a row carries it; zero for an index the LUID cannot hold.
NetLuid LinkLuid(const ifinfomsg& info) {
    // A LUID has 24 bits for the index, so 0xFFFFFF is the largest that fits. Without this check
    // MakeNetLuid would mask 0x1000001 down to 1 and name a different link.
    if (info.ifi_index <= 0 || info.ifi_index > 0xFFFFFF) {
        return 0;
    }
    return MakeNetLuid(IfTypeOfLink(info.ifi_type, info.ifi_flags),
                       static_cast<uint32_t>(info.ifi_index));
}

// Asks the kernel for one link. ERROR_NOT_FOUND when there is none; ERROR_GEN_FAILURE when the
// answer does not come in time, comes cut short, or the acknowledgement comes without it (the
// kernel sends the answer first).
Win32Error QueryLink(const RouteSocketCalls& calls, int index, ifinfomsg& out) {
    if (index <= 0) {
        return ERROR_NOT_FOUND;
    }
    uint32_t port = 0;
    UniqueFd fd = calls.open(0, port);
    if (!fd.Valid()) {
        return errno == ENOMEM || errno == ENOBUFS ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    if (!SendLinkRequest(calls, fd.Get(), kQuerySeq, NLM_F_ACK, index)) {
        return ERROR_GEN_FAILURE;
    }
    // The deadline is fixed once, on a clock that does not jump, so interrupted waits and
    // unrelated messages cannot stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + calls.answerTimeout;
    std::vector<uint8_t> buffer(kReceiveBytes);
    for (;;) {
        // Rounding up keeps a remainder of 0.3 ms as a 1 ms wait; rounding down would make it 0
        // and give up before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ERROR_GEN_FAILURE;
        }
        pollfd input{fd.Get(), POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return ERROR_GEN_FAILURE;
        }
        // A timeout or an interrupting signal goes back to the top, where the remaining time is
        // worked out afresh and decides whether to stop.
        if (ready <= 0) {
            continue;
        }
        const RouteDatagram got = calls.receive(fd.Get(), buffer.data(), buffer.size());
        if (got.size < 0) {
            if (got.error == EINTR || got.error == EAGAIN) {
                continue;
            }
            return ERROR_GEN_FAILURE;
        }
        if (!got.fromKernel) {
            continue;
        }
        if (got.truncated) {
            return ERROR_GEN_FAILURE;
        }
        size_t rest = static_cast<size_t>(got.size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, rest);
             header = NLMSG_NEXT(header, rest)) {
            if (header->nlmsg_seq != kQuerySeq || header->nlmsg_pid != port) {
                continue;  // not the answer to this request
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return ERROR_GEN_FAILURE;
                }
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // An acknowledgement here means the answer was lost.
                return error->error == -ENODEV ? ERROR_NOT_FOUND : ERROR_GEN_FAILURE;
            }
            if (header->nlmsg_type == RTM_NEWLINK &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                // Copied out because the message lies in a buffer that is freed on return.
                out = *static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                return ERROR_SUCCESS;
            }
        }
    }
}

}  // namespace

// One subscription: it owns the link socket, the wake descriptor and the thread that reads them.
// Start is called once after construction, and the object may be deleted only if Start failed or
// Cancel succeeded, since destroying a std::thread that is still joinable terminates the program.
class IpInterfaceNotification {
public:
    IpInterfaceNotification(const RouteSocketCalls& calls, IpInterfaceChangeCallback callback,
                            void* context, UniqueFd socket, uint32_t port, UniqueFd wake)
        : calls_(calls),
          callback_(callback),
          context_(context),
          socket_(std::move(socket)),
          port_(port),
          wake_(std::move(wake)) {}

    // The socket joined the link group when it was bound, before this dump request, so a link that
    // appears in between is still announced. The answers wait in the socket until the thread reads
    // them. The initial_ flag is set before the thread starts, so the thread can read it without a
    // lock.
    Win32Error Start(bool initialNotification) {
        initial_ = initialNotification;
        if (!SendLinkRequest(calls_, socket_.Get(), kDumpSeq, NLM_F_DUMP, 0)) {
            return ERROR_GEN_FAILURE;
        }
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        return ERROR_SUCCESS;
    }

    Win32Error Cancel() {
        // A thread cannot join itself, so a call from within the callback is turned away before
        // anything is signalled.
        if (std::this_thread::get_id() == thread_.get_id()) {
            return ERROR_INVALID_PARAMETER;
        }
        const uint64_t one = 1;
        // Adding 1 to the eventfd makes it readable, which ends the thread's poll. Nothing reads
        // the counter back, so the signal stays up even if the thread is busy in a callback and
        // polls only later.
        while (write(wake_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        // Waits for a callback in progress to return; this is what lets the caller release the
        // context afterwards.
        thread_.join();
        return ERROR_SUCCESS;
    }

private:
    void Run() {
        std::vector<uint8_t> buffer(kReceiveBytes);
        // True until the dump's end or an error answer to it arrives. While it holds, links listed
        // by the dump are recorded silently.
        bool dumping = true;
        for (;;) {
            pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            // There is no timeout: an idle subscription sleeps until a link message or the wake
            // descriptor rouses it.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                End("waiting for", errno);
                return;
            }
            // Checked before the socket, so cancellation wins over link messages still queued
            // there. Messages of a datagram already being walked are delivered first.
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            const RouteDatagram got = calls_.receive(socket_.Get(), buffer.data(), buffer.size());
            if (got.size < 0) {
                // ENOBUFS means that the kernel dropped messages because the queue was full. The
                // socket still works, so the loop reports the loss and goes on; other errors,
                // apart from an interruption or an empty queue, end the thread.
                if (got.error == ENOBUFS) {
                    Lost("the socket overran");
                } else if (got.error != EINTR && got.error != EAGAIN) {
                    End("reading", got.error);
                    return;
                }
                continue;
            }
            if (!got.fromKernel) {
                continue;  // another process's socket: nothing the kernel said
            }
            size_t rest = static_cast<size_t>(got.size);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, rest);
                 header = NLMSG_NEXT(header, rest)) {
                // The dump's messages answer this socket's request; notifications caused by other
                // sockets' requests carry those sockets' ports.
                const bool dumped = header->nlmsg_seq == kDumpSeq && header->nlmsg_pid == port_;
                // An error answer also ends the dump phase, so the initial notification is sent
                // even when the kernel refused the dump.
                if (dumped &&
                    (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)) {
                    dumping = false;
                    if (initial_) {
                        callback_(context_, nullptr, MibInitialNotification);
                    }
                    continue;
                }
                if ((header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    continue;
                }
                const auto& info = *static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                // Both conditions are needed: a live notification that arrives amid the dump is
                // not an answer to it and must still reach the callback.
                if (dumped && dumping) {
                    known_.insert(info.ifi_index);  // present before the subscription: no event
                    continue;
                }
                MibIpInterfaceRow row;
                row.family = AF_UNSPEC;
                row.interfaceIndex = static_cast<uint32_t>(info.ifi_index);
                row.interfaceLuid = LinkLuid(info);
                MibNotificationType type = MibParameterNotification;
                if (header->nlmsg_type == RTM_DELLINK) {
                    known_.erase(info.ifi_index);
                    type = MibDeleteInstance;
                } else if (known_.insert(info.ifi_index).second) {
                    type = MibAddInstance;
                }
                callback_(context_, &row, type);
            }
            // Handled after the walk, so messages that arrived whole are delivered first; NLMSG_OK
            // stops at one whose stated length runs past the bytes received.
            if (got.truncated) {
                Lost("a message was longer than the receive buffer");
            }
        }
    }

    // Notifications were dropped: anything may have changed.
    void Lost(const std::string& why) {
        Log(LogSeverity::Warning, "IP interface notifications: link changes were lost (" + why +
                                      "); reporting a change of any interface");
        callback_(context_, nullptr, MibParameterNotification);
    }

    // The socket cannot be read any more: the subscription reports nothing after this.
    void End(const char* doing, int error) {
        Log(LogSeverity::Error, std::string("IP interface notifications: ") + doing +
                                    " the link socket failed (" + ErrorText(error) +
                                    "); no further link changes are reported");
        callback_(context_, nullptr, MibParameterNotification);
    }

    void Log(LogSeverity severity, const std::string& line) {
        if (calls_.log) {
            calls_.log(severity, line);
        }
    }

    // A copy private to this subscription, so the thread uses the log sink without taking the
    // global lock, and replacing the global sink does not affect it.
    const RouteSocketCalls calls_;
    IpInterfaceChangeCallback callback_;
    void* context_;
    UniqueFd socket_;
    uint32_t port_;
    UniqueFd wake_;
    bool initial_ = false;
    std::set<int> known_;  // the notification thread's own
    std::thread thread_;
};

// The sink is copied under the lock; the returned table then shares nothing with the global one.
RouteSocketCalls KernelRouteSocket() {
    RouteSocketCalls calls;
    calls.open = OpenKernelSocket;
    calls.send = SendToKernel;
    calls.receive = ReceiveFromKernel;
    SharedLogSink& shared = GlobalLogSink();
    std::lock_guard lock(shared.mutex);
    calls.log = shared.sink;
    return calls;
}

void SetIpInterfaceNotifyLogSink(LogSink sink) {
    SharedLogSink& shared = GlobalLogSink();
    std::lock_guard lock(shared.mutex);
    // An empty sink restores standard error, so the global sink is not left empty by a reset.
    shared.sink = sink ? std::move(sink) : StderrLogSink();
}

// The family is only checked, not kept: rows carry AF_UNSPEC whichever was asked for. The handle
// is written only on success, and on every failure path the descriptors are closed by their
// owners.
Win32Error NotifyIpInterfaceChangeOn(const RouteSocketCalls& calls, uint16_t family,
                                     IpInterfaceChangeCallback callback, void* context,
                                     bool initialNotification, IpInterfaceNotification** handle) {
    if (callback == nullptr || handle == nullptr || !IsKnownFamily(family)) {
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t port = 0;
    UniqueFd socket = calls.open(RTMGRP_LINK, port);
    if (!socket.Valid()) {
        return errno == ENOMEM || errno == ENOBUFS ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake.Valid()) {
        return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    auto* notification = new (std::nothrow)
        IpInterfaceNotification(calls, callback, context, std::move(socket), port, std::move(wake));
    if (notification == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const Win32Error started = notification->Start(initialNotification);
    if (started != ERROR_SUCCESS) {
        // Start failed, so no thread is running and plain deletion is enough; Cancel would try to
        // join a thread that does not exist.
        delete notification;
        return started;
    }
    *handle = notification;
    return ERROR_SUCCESS;
}

Win32Error NotifyIpInterfaceChange(uint16_t family, IpInterfaceChangeCallback callback,
                                   void* context, bool initialNotification,
                                   IpInterfaceNotification** handle) {
    return NotifyIpInterfaceChangeOn(KernelRouteSocket(), family, callback, context,
                                     initialNotification, handle);
}

// On success the handle is freed and must not be used again. When the call comes from the
// subscription's own callback, the object is kept and goes on reporting, so another thread can
// still cancel it.
Win32Error CancelMibChangeNotify2(IpInterfaceNotification* handle) {
    if (handle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const Win32Error cancelled = handle->Cancel();
    if (cancelled == ERROR_SUCCESS) {
        delete handle;
    }
    return cancelled;
}

Win32Error GetIpInterfaceEntry(MibIpInterfaceRow& row) {
    return GetIpInterfaceEntryOn(KernelRouteSocket(), row);
}

// The row is changed only on success, and its family is left as it was.
Win32Error GetIpInterfaceEntryOn(const RouteSocketCalls& calls, MibIpInterfaceRow& row) {
    if (!IsKnownFamily(row.family)) {
        return ERROR_INVALID_PARAMETER;
    }
    // A non-zero LUID wins even if interfaceIndex is also set. For 0x0006000003000000 the index
    // bits give 3; the type bits are not compared with the link's, and the LUID written back is
    // rebuilt from the kernel's answer.
    const uint32_t index =
        row.interfaceLuid != 0 ? NetLuidIndex(row.interfaceLuid) : row.interfaceIndex;
    // The upper bound keeps to indexes a LUID can hold, and also keeps the cast to int below from
    // turning negative.
    if (index == 0 || index > 0xFFFFFF) {
        return ERROR_NOT_FOUND;
    }
    ifinfomsg info{};
    const Win32Error found = QueryLink(calls, static_cast<int>(index), info);
    if (found != ERROR_SUCCESS) {
        return found;
    }
    row.interfaceIndex = index;
    row.interfaceLuid = LinkLuid(info);
    return ERROR_SUCCESS;
}

// Only the index bits are used. The name is fetched merely to learn whether a link with that index
// exists, and index is left untouched on failure.
Win32Error ConvertInterfaceLuidToIndex(NetLuid luid, uint32_t& index) {
    char name[IF_NAMESIZE];
    const uint32_t candidate = NetLuidIndex(luid);
    if (candidate == 0 || if_indextoname(candidate, name) == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    index = candidate;
    return ERROR_SUCCESS;
}

Win32Error ConvertInterfaceLuidToNameW(NetLuid luid, char16_t* name, size_t length) {
    char text[IF_NAMESIZE];
    const uint32_t index = NetLuidIndex(luid);
    if (index == 0 || if_indextoname(index, text) == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    const std::u16string wide = Utf8ToUtf16(text, Utf16Mode::Lenient).value_or(std::u16string());
    // The terminator needs a unit of its own: "eth0" takes 4 units, so length must be at least 5.
    // A null buffer gives the same error as a short one, and nothing is written in either case.
    if (name == nullptr || wide.size() + 1 > length) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(name, wide.data(), wide.size() * sizeof(char16_t));
    name[wide.size()] = u'\0';
    return ERROR_SUCCESS;
}

}  // namespace vyr::platform
