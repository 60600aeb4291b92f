#include "platform/ip-interface-notify.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "platform/net-adapters.h"
#include "platform/unique-fd.h"
#include "platform/utf16.h"

namespace vyr::platform {

namespace {

// Large enough for any message the kernel sends on a link socket.
constexpr size_t kReceiveBytes = 32768;

bool IsKnownFamily(uint16_t family) {
    return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

UniqueFd OpenRouteSocket(uint32_t groups) {
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) {
        return fd;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fd.Reset();
    }
    return fd;
}

bool SendLinkRequest(int fd, uint32_t seq, uint16_t flags, int index) {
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
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

// The LUID of a link as a row carries it; zero for an index the LUID cannot hold.
NetLuid LinkLuid(const ifinfomsg& info) {
    if (info.ifi_index <= 0 || info.ifi_index > 0xFFFFFF) {
        return 0;
    }
    return MakeNetLuid(IfTypeOfLink(info.ifi_type, info.ifi_flags),
                       static_cast<uint32_t>(info.ifi_index));
}

// Asks the kernel for one link. ERROR_NOT_FOUND when there is none.
Win32Error QueryLink(int index, ifinfomsg& out) {
    if (index <= 0) {
        return ERROR_NOT_FOUND;
    }
    UniqueFd fd = OpenRouteSocket(0);
    if (!fd.Valid()) {
        return errno == ENOMEM || errno == ENOBUFS ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    if (!SendLinkRequest(fd.Get(), 1, NLM_F_ACK, index)) {
        return ERROR_GEN_FAILURE;
    }
    std::vector<uint8_t> buffer(kReceiveBytes);
    for (;;) {
        const ssize_t got = recv(fd.Get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ERROR_GEN_FAILURE;
        }
        size_t left = static_cast<size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return ERROR_GEN_FAILURE;
                }
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (error->error == 0) {
                    continue;  // the acknowledgement after the answer
                }
                return error->error == -ENODEV ? ERROR_NOT_FOUND : ERROR_GEN_FAILURE;
            }
            if (header->nlmsg_type == RTM_NEWLINK &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                out = *static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                return ERROR_SUCCESS;
            }
        }
    }
}

}  // namespace

class IpInterfaceNotification {
public:
    IpInterfaceNotification(IpInterfaceChangeCallback callback, void* context, UniqueFd socket,
                            UniqueFd wake)
        : callback_(callback),
          context_(context),
          socket_(std::move(socket)),
          wake_(std::move(wake)) {}

    Win32Error Start(bool initialNotification) {
        initial_ = initialNotification;
        if (!SendLinkRequest(socket_.Get(), kDumpSeq, NLM_F_DUMP, 0)) {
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
        if (std::this_thread::get_id() == thread_.get_id()) {
            return ERROR_INVALID_PARAMETER;
        }
        const uint64_t one = 1;
        while (write(wake_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        return ERROR_SUCCESS;
    }

private:
    static constexpr uint32_t kDumpSeq = 1;

    void Run() {
        std::vector<uint8_t> buffer(kReceiveBytes);
        bool dumping = true;
        for (;;) {
            pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t got = recv(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) {
                    // The kernel dropped notifications: say that anything may have changed.
                    callback_(context_, nullptr, MibParameterNotification);
                } else if (errno != EINTR && errno != EAGAIN) {
                    return;
                }
                continue;
            }
            size_t left = static_cast<size_t>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                const bool dumped = header->nlmsg_seq == kDumpSeq && header->nlmsg_pid != 0;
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
        }
    }

    IpInterfaceChangeCallback callback_;
    void* context_;
    UniqueFd socket_;
    UniqueFd wake_;
    bool initial_ = false;
    std::set<int> known_;  // the notification thread's own
    std::thread thread_;
};

Win32Error NotifyIpInterfaceChange(uint16_t family, IpInterfaceChangeCallback callback,
                                   void* context, bool initialNotification,
                                   IpInterfaceNotification** handle) {
    if (callback == nullptr || handle == nullptr || !IsKnownFamily(family)) {
        return ERROR_INVALID_PARAMETER;
    }
    UniqueFd socket = OpenRouteSocket(RTMGRP_LINK);
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!socket.Valid() || !wake.Valid()) {
        return errno == ENOMEM || errno == ENOBUFS ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    auto* notification = new (std::nothrow)
        IpInterfaceNotification(callback, context, std::move(socket), std::move(wake));
    if (notification == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const Win32Error started = notification->Start(initialNotification);
    if (started != ERROR_SUCCESS) {
        delete notification;
        return started;
    }
    *handle = notification;
    return ERROR_SUCCESS;
}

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
    if (!IsKnownFamily(row.family)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t index =
        row.interfaceLuid != 0 ? NetLuidIndex(row.interfaceLuid) : row.interfaceIndex;
    if (index == 0 || index > 0xFFFFFF) {
        return ERROR_NOT_FOUND;
    }
    ifinfomsg info{};
    const Win32Error found = QueryLink(static_cast<int>(index), info);
    if (found != ERROR_SUCCESS) {
        return found;
    }
    row.interfaceIndex = index;
    row.interfaceLuid = LinkLuid(info);
    return ERROR_SUCCESS;
}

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
    if (name == nullptr || wide.size() + 1 > length) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(name, wide.data(), wide.size() * sizeof(char16_t));
    name[wide.size()] = u'\0';
    return ERROR_SUCCESS;
}

}  // namespace vyr::platform
