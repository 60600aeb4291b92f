#pragma once
// Storage change events: the filter host tells subscribed processes when a volume or disk device
// interface arrives or leaves, and when a volume raises one of its own device events (a mount, a
// size change ...). A subscription is one open handle of the host's device "\\.\VyrStorageEvents":
// from the open on, every event is queued for that handle until the subscriber collects it, so
// nothing is missed between two waits; devices present before the open are not reported. Closing
// the handle ends the subscription.
//
// Collecting is one control request, kIoctlStorageEventsWait:
//   input   u32 time-out in milliseconds (the device waits at most kMaxStorageEventsWaitMs of it)
//   output  a batch: u32 record count, u32 lost-event count, then the records
//   record  u32 type, u32 device kind, 16-byte event GUID, u32 path bytes, UTF-16LE device
//   interface path
// little-endian throughout. The device answers STATUS_SUCCESS as soon as its queue holds events or
// has lost some, with as many whole records as fit the output capacity (the rest stay queued), and
// STATUS_TIMEOUT with an empty batch when nothing came in time. A subscription's queue is bounded:
// when it is full the oldest event is dropped and counted, and the next batch carries that count,
// so a subscriber that falls behind learns that it must look at the machine afresh.
//
// The record format is checked in full when decoded: a batch from the device is untrusted.
// Thread-safe: the codec functions are pure; one StorageEventSubscription serves one thread at a
// time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devio-client.h"
#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr std::u16string_view kStorageEventsDevicePath = u"\\\\.\\VyrStorageEvents";

// Device type FILE_DEVICE_UNKNOWN, function 0x901, METHOD_BUFFERED, FILE_READ_ACCESS.
constexpr uint32_t kIoctlStorageEventsWait = (0x22u << 16) | (1u << 14) | (0x901u << 2);

// The longest wait one request gets; a subscriber that wants to wait longer sends further requests,
// so a subscriber that has gone away holds nothing on the host for longer than this.
constexpr uint32_t kMaxStorageEventsWaitMs = 5000;
// A time-out without end for StorageEventSubscription::Wait.
constexpr uint32_t kStorageEventsWaitForever = 0xFFFFFFFF;

enum class StorageEventType : uint32_t {
    Add = 0,     // a device interface arrived
    Remove = 1,  // a device interface left
    Change = 2,  // the device raised the custom event named by the record's GUID
};

enum class StorageDeviceKind : uint32_t {
    Volume = 0,
    Disk = 1,
};

// A GUID in the Windows layout.
struct EventGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    bool IsZero() const;
    friend bool operator==(const EventGuid&, const EventGuid&) = default;
};

// A GUID's 16 bytes in the Windows layout (the integers little-endian).
void StoreEventGuid(uint8_t* out, const EventGuid& guid);
EventGuid LoadEventGuid(const uint8_t* in);

struct StorageEvent {
    StorageEventType type = StorageEventType::Add;
    StorageDeviceKind kind = StorageDeviceKind::Volume;
    EventGuid custom;     // zero unless type is Change
    std::u16string path;  // the device interface path, as a subscriber opens it ("\\?\Volume{...}")

    friend bool operator==(const StorageEvent&, const StorageEvent&) = default;
};

struct StorageEventBatch {
    std::vector<StorageEvent> events;  // in the order they happened
    uint32_t lost = 0;                 // events dropped before these because the queue was full
};

constexpr size_t kStorageBatchHeaderBytes = 8;
constexpr size_t kStorageEventHeaderBytes = 28;
// Device interface paths are at most this many UTF-16 units, as Windows paths are.
constexpr size_t kMaxStorageEventPathUnits = 32767;
// The output capacity a subscriber offers: room for the largest record.
constexpr uint32_t kStorageEventsReplyCapacity = 128u << 10;

// True for a device path that names the events device (compared without regard to ASCII case).
bool IsStorageEventsDevicePath(std::u16string_view path);

// False (with detail) for an event the format cannot carry: an unknown type or kind, a GUID on an
// add or remove or none on a change, an empty path or one above kMaxStorageEventPathUnits.
bool IsValidStorageEvent(const StorageEvent& event, std::string& detail);

// The bytes of one record. REQUIRES: IsValidStorageEvent(event).
size_t StorageEventBytes(const StorageEvent& event);
void AppendStorageEvent(std::vector<uint8_t>& out, const StorageEvent& event);
// A batch: the header followed by the records (each REQUIRES: IsValidStorageEvent).
std::vector<uint8_t> EncodeStorageEventBatch(std::span<const StorageEvent> events, uint32_t lost);

// Decodes a whole batch. False (with detail, and out unchanged) when the bytes are not exactly a
// well-formed batch: truncated, a count that cannot fit, an invalid record, bytes after the last
// one.
bool DecodeStorageEventBatch(std::span<const uint8_t> bytes, StorageEventBatch& out,
                             std::string& detail);

// A subscriber's handle on the events device.
class StorageEventSubscription {
public:
    // Subscribes through the device server at socket_path. Returns the open's status (a server that
    // is not there gives STATUS_OBJECT_NAME_NOT_FOUND); on success out holds the subscription.
    static NtStatus Open(const std::filesystem::path& socket_path,
                         std::unique_ptr<StorageEventSubscription>& out);
    // Takes over an open handle of the events device.
    explicit StorageEventSubscription(std::unique_ptr<DeviceHandle> handle);

    // Waits up to timeout_ms (kStorageEventsWaitForever: without end) for the next batch. Returns
    // STATUS_SUCCESS with at least one event or a lost count in out, STATUS_TIMEOUT with out empty,
    // STATUS_IO_DEVICE_ERROR (with detail) when the device's answer is malformed, or the failure of
    // the request (STATUS_DEVICE_NOT_CONNECTED once the host has gone).
    NtStatus Wait(uint32_t timeout_ms, StorageEventBatch& out, std::string& detail);

private:
    std::unique_ptr<DeviceHandle> handle_;
    std::vector<uint8_t> reply_;
};

}  // namespace vyr::platform
