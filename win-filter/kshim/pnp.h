#pragma once
// Plug-and-play notifications: arrivals and removals of device interfaces, and the events of a target device
// (removal, lock, mount ...). Callbacks run at PASSIVE_LEVEL on the thread that reports the event, after the
// registration lock is released, so a callback may register or unregister. Thread-safe.
#include "win-filter/kshim/io.h"
#include "win-filter/kshim/unicode-string.h"

enum IO_NOTIFICATION_EVENT_CATEGORY : ULONG {
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3,
};

using DRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS(void* notification, void* context);

// The head of every notification.
struct PLUGPLAY_NOTIFICATION_HEADER {
    USHORT Version;  // 1
    USHORT Size;     // bytes of the whole record
    GUID Event;
};

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    UNICODE_STRING* SymbolicLinkName;
};
static_assert(sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION) == 48);

struct TARGET_DEVICE_REMOVAL_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    FILE_OBJECT* FileObject;
};
static_assert(sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION) == 32);

// Interface classes and events.
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {
    0xCB3A4006, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {
    0xCB3A4007, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {
    0xCB3A4008, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_IO_VOLUME_LOCK = {
    0x50708874, 0xC9AF, 0x11D1, {0x8F, 0xEF, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_UNLOCK = {
    0x9A8C3D68, 0xD0CB, 0x11D1, {0x8F, 0xEF, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_LOCK_FAILED = {
    0xAE2EED10, 0x0BA8, 0x11D2, {0x8F, 0xFB, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_MOUNT = {
    0xB5804878, 0x1A96, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_DISMOUNT = {
    0xD16A55E8, 0x1059, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_DISMOUNT_FAILED = {
    0xE3C5B178, 0x105D, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};

// Registers a callback. Interface change: category_data is the interface class (GUID*); flags 0 (interfaces
// that exist already are not reported). Target device change: category_data is a FILE_OBJECT* opened on the
// device; events of the device's stack are reported. STATUS_INSUFFICIENT_RESOURCES when memory is short.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags,
                                        void* category_data, DRIVER_OBJECT* driver,
                                        DRIVER_NOTIFICATION_CALLBACK_ROUTINE* callback, void* context,
                                        void** entry);

// Unregisters; a report already under way may still call it once (the machine model reports events from its
// life-cycle thread, which is also the one that removes devices). STATUS_INVALID_PARAMETER
// for an unknown entry.
NTSTATUS IoUnregisterPlugPlayNotificationEx(void* entry);

namespace kshim {

// Reports an interface arrival or removal to the callbacks registered for its class (machine model).
void ReportInterfaceChange(const GUID& event, const GUID& interface_class, const UNICODE_STRING* link);

// Reports an event of the stack a device belongs to (machine model).
void ReportTargetDeviceChange(DEVICE_OBJECT* device, const GUID& event);

// The number of registrations (for tests).
size_t PnpNotificationCount();

}  // namespace kshim
