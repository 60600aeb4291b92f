#pragma once
// IP interface change notifications and interface look-ups in the shape of the system's IP Helper
// calls (NotifyIpInterfaceChange, CancelMibChangeNotify2, GetIpInterfaceEntry,
// ConvertInterfaceLuidToIndex, ConvertInterfaceLuidToNameW), over rtnetlink.
//
// Mapping choices:
// - a link is one IP interface for both families: rows carry AF_UNSPEC as their family, and a link
//   that comes, goes or changes is one notification (RTM_NEWLINK of an index not seen before: add;
//   of a known one: parameter change; RTM_DELLINK: delete);
// - an interface's LUID holds its IANA type in bits 48-63 and its link index in bits 24-47 (a link
//   index above 24 bits gives a zero LUID); the type follows IfTypeOfLink;
// - when notifications were lost (the socket overran, or a datagram was longer than the buffer),
//   one parameter change without a row says that anything may have changed; the same comes once
//   when the socket fails for good, after which the subscription reports nothing more (both are
//   written to the log sink);
// - only messages the kernel sent are read; those of other processes' sockets are dropped;
// - family numbers are the host's (AF_INET, AF_INET6, AF_UNSPEC).
// Every call acts in the network namespace of the calling thread; the notification thread runs in
// that of the thread that subscribed.
#include <cstddef>
#include <cstdint>

#include "platform/log-sink.h"
#include "platform/win-error.h"

namespace vyr::platform {

using NetLuid = uint64_t;

constexpr NetLuid MakeNetLuid(uint32_t ifType, uint32_t netLuidIndex) {
    return (static_cast<uint64_t>(ifType & 0xFFFF) << 48) |
           (static_cast<uint64_t>(netLuidIndex & 0xFFFFFF) << 24);
}
constexpr uint32_t NetLuidIfType(NetLuid luid) {
    return static_cast<uint32_t>(luid >> 48);
}
constexpr uint32_t NetLuidIndex(NetLuid luid) {
    return static_cast<uint32_t>((luid >> 24) & 0xFFFFFF);
}

struct MibIpInterfaceRow {
    uint16_t family = 0;
    NetLuid interfaceLuid = 0;
    uint32_t interfaceIndex = 0;
};

enum MibNotificationType : uint32_t {
    MibParameterNotification = 0,
    MibAddInstance = 1,
    MibDeleteInstance = 2,
    MibInitialNotification = 3,
};

// Called on the subscription's own thread, one notification at a time; `row` is null when the
// notification names no interface. The row lives for the call only.
using IpInterfaceChangeCallback = void (*)(void* context, const MibIpInterfaceRow* row,
                                           MibNotificationType type);

class IpInterfaceNotification;

// Subscribes to link changes. `family` must be AF_UNSPEC, AF_INET or AF_INET6 (all see the same
// links). With `initialNotification`, one MibInitialNotification without a row comes first. Returns
// ERROR_INVALID_PARAMETER for a bad argument, ERROR_NOT_ENOUGH_MEMORY or ERROR_GEN_FAILURE when
// the socket or the thread cannot be made; on success `handle` holds the subscription.
Win32Error NotifyIpInterfaceChange(uint16_t family, IpInterfaceChangeCallback callback,
                                   void* context, bool initialNotification,
                                   IpInterfaceNotification** handle);

// Ends the subscription: when this returns, no callback runs or will run. REQUIRES: not called from
// the subscription's own callback (that gives ERROR_INVALID_PARAMETER and ends nothing).
Win32Error CancelMibChangeNotify2(IpInterfaceNotification* handle);

// Fills in the LUID and index of the interface named by `row` (its LUID when non-zero, else its
// index). ERROR_NOT_FOUND when there is no such interface, ERROR_INVALID_PARAMETER for a family
// other than AF_UNSPEC, AF_INET and AF_INET6, ERROR_GEN_FAILURE when the kernel's answer is
// missing, cut short or does not come within a few seconds.
Win32Error GetIpInterfaceEntry(MibIpInterfaceRow& row);

// ERROR_FILE_NOT_FOUND when the LUID names no present interface.
Win32Error ConvertInterfaceLuidToIndex(NetLuid luid, uint32_t& index);
// The interface's name with its terminator in `name` (`length` units). ERROR_FILE_NOT_FOUND when
// the LUID names no present interface, ERROR_NOT_ENOUGH_MEMORY when the name does not fit.
Win32Error ConvertInterfaceLuidToNameW(NetLuid luid, char16_t* name, size_t length);

// Where subscriptions report lost notifications and a failed socket; by default standard error.
// Takes effect for subscriptions made afterwards.
void SetIpInterfaceNotifyLogSink(LogSink sink);

}  // namespace vyr::platform
