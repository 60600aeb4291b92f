/*
 * Moves storage events between their in-memory form and a little-endian byte format, and collects
 * them from the events device. An encoded batch is an 8-byte header followed by records, each a
 * 28-byte header and a UTF-16LE path. The encoder trusts its callers to pass valid events, while
 * the decoder checks sizes before each read and runs every record through the event validator. A
 * subscription ties this together: it opens the device, sends wait requests in slices, decodes
 * each answer from one reused reply buffer, and hands out a batch only once it has events or a
 * lost count.
 */
#include "platform/storage-events.h"

#include <algorithm>
#include <cstdio>

#include "platform/counted-text.h"
#include "platform/little-endian.h"

namespace vyr::platform {

namespace {

constexpr size_t kEventGuidBytes = 16;

// Prefix that tells which record a decoding error belongs to, counted from 0.
std::string Record(size_t index) {
    return "record " + std::to_string(index) + ": ";
}

}  // namespace

// Compares with a value-initialised GUID, so all 16 bytes take part.
bool EventGuid::IsZero() const {
    return *this == EventGuid{};
}

// Writes exactly 16 bytes, so out must have room for them. The three integers go low byte first
// (data2 of 0x1234 becomes 34 12), while data4 is a plain byte array and keeps its order.
void StoreEventGuid(uint8_t* out, const EventGuid& guid) {
    StoreLe32(out, guid.data1);
    out[4] = static_cast<uint8_t>(guid.data2);
    out[5] = static_cast<uint8_t>(guid.data2 >> 8);
    out[6] = static_cast<uint8_t>(guid.data3);
    out[7] = static_cast<uint8_t>(guid.data3 >> 8);
    std::copy(std::begin(guid.data4), std::end(guid.data4), out + 8);
}

// Inverse of StoreEventGuid; reads 16 bytes without a length check, so the caller makes sure they
// are there.
EventGuid LoadEventGuid(const uint8_t* in) {
    EventGuid guid;
    guid.data1 = LoadLe32(in);
    guid.data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    guid.data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    std::copy(in + 8, in + kEventGuidBytes, guid.data4);
    return guid;
}

bool IsStorageEventsDevicePath(std::u16string_view path) {
    return EqualsIgnoringAsciiCase(path, kStorageEventsDevicePath);
}

// Both enums can hold raw numbers read from a batch, so they are compared as integers. The range
// checks rely on Change and Disk being the highest enumerators: one added after them is refused
// until the check names it. On success detail is left as it was.
bool IsValidStorageEvent(const StorageEvent& event, std::string& detail) {
    const auto type = static_cast<uint32_t>(event.type);
    const auto kind = static_cast<uint32_t>(event.kind);
    if (type > static_cast<uint32_t>(StorageEventType::Change)) {
        detail = "unknown event type " + std::to_string(type);
        return false;
    }
    if (kind > static_cast<uint32_t>(StorageDeviceKind::Disk)) {
        detail = "unknown device kind " + std::to_string(kind);
        return false;
    }
    // This check and the next make the GUID present exactly when the type is Change, so a reader
    // can rely on the type alone.
    if (event.type == StorageEventType::Change && event.custom.IsZero()) {
        detail = "a change event without its event GUID";
        return false;
    }
    if (event.type != StorageEventType::Change && !event.custom.IsZero()) {
        detail = "an interface event carrying an event GUID";
        return false;
    }
    if (event.path.empty() || event.path.size() > kMaxStorageEventPathUnits) {
        detail = "a device path of " + std::to_string(event.path.size()) + " UTF-16 units (1 to " +
                 std::to_string(kMaxStorageEventPathUnits) + " allowed)";
        return false;
    }
    return true;
}

// Must agree with what AppendStorageEvent writes: a path of 10 units takes 28 + 20 = 48 bytes.
size_t StorageEventBytes(const StorageEvent& event) {
    return kStorageEventHeaderBytes + 2 * event.path.size();
}

void AppendStorageEvent(std::vector<uint8_t>& out, const StorageEvent& event) {
    const size_t start = out.size();
    out.resize(start + kStorageEventHeaderBytes);
    // Taken after the resize, which may move the buffer. Appending the path may move it again, so
    // the header is finished first and head is not used afterwards.
    uint8_t* head = out.data() + start;
    StoreLe32(head, static_cast<uint32_t>(event.type));
    StoreLe32(head + 4, static_cast<uint32_t>(event.kind));
    StoreEventGuid(head + 8, event.custom);
    StoreLe32(head + 24, static_cast<uint32_t>(2 * event.path.size()));
    AppendUtf16Le(out, event.path);
}

std::vector<uint8_t> EncodeStorageEventBatch(std::span<const StorageEvent> events, uint32_t lost) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<uint32_t>(events.size()));
    AppendLe32(out, lost);
    for (const StorageEvent& event : events) {
        AppendStorageEvent(out, event);
    }
    return out;
}

// Works on a shrinking view of the input and builds a local batch, which replaces out only after
// the last check; that is what keeps out unchanged on failure.
bool DecodeStorageEventBatch(std::span<const uint8_t> bytes, StorageEventBatch& out,
                             std::string& detail) {
    if (bytes.size() < kStorageBatchHeaderBytes) {
        detail = "a batch of " + std::to_string(bytes.size()) + " bytes is shorter than its " +
                 std::to_string(kStorageBatchHeaderBytes) + "-byte header";
        return false;
    }
    const uint32_t count = LoadLe32(bytes.data());
    const uint32_t lost = LoadLe32(bytes.data() + 4);
    std::span<const uint8_t> rest = bytes.subspan(kStorageBatchHeaderBytes);
    // Checked before anything is reserved for the records.
    if (count > rest.size() / kStorageEventHeaderBytes) {
        detail = std::to_string(count) + " records cannot fit in " + std::to_string(rest.size()) +
                 " bytes";
        return false;
    }
    StorageEventBatch batch;
    batch.lost = lost;
    batch.events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The count check only proved room for bare headers. Paths of earlier records use up bytes
        // too, so the room is checked again for each record.
        if (rest.size() < kStorageEventHeaderBytes) {
            detail = Record(i) + "truncated: " + std::to_string(rest.size()) + " bytes left, " +
                     std::to_string(kStorageEventHeaderBytes) + " needed for its header";
            return false;
        }
        StorageEvent event;
        // The casts accept any number; IsValidStorageEvent refuses unknown ones below, once the
        // path has been read.
        event.type = static_cast<StorageEventType>(LoadLe32(rest.data()));
        event.kind = static_cast<StorageDeviceKind>(LoadLe32(rest.data() + 4));
        event.custom = LoadEventGuid(rest.data() + 8);
        const uint32_t pathBytes = LoadLe32(rest.data() + 24);
        rest = rest.subspan(kStorageEventHeaderBytes);
        // The limit is 65534 bytes, twice 32767 units. An odd length would split a UTF-16 unit.
        if (pathBytes % 2 != 0 || pathBytes > 2 * kMaxStorageEventPathUnits) {
            detail = Record(i) + "a device path of " + std::to_string(pathBytes) +
                     " bytes (an even count up to " +
                     std::to_string(2 * kMaxStorageEventPathUnits) + " expected)";
            return false;
        }
        if (pathBytes > rest.size()) {
            detail = Record(i) + "truncated: a device path of " + std::to_string(pathBytes) +
                     " bytes with " + std::to_string(rest.size()) + " left";
            return false;
        }
        event.path = FromUtf16Le(rest.first(pathBytes));
        rest = rest.subspan(pathBytes);
        std::string why;
        if (!IsValidStorageEvent(event, why)) {
            detail = Record(i) + why;
            return false;
        }
        batch.events.push_back(std::move(event));
    }
    if (!rest.empty()) {
        detail = std::to_string(rest.size()) + " bytes after the last of " + std::to_string(count) +
                 " records";
        return false;
    }
    out = std::move(batch);
    return true;
}

// On failure out keeps what it held.
NtStatus StorageEventSubscription::Open(const std::filesystem::path& socket_path,
                                        std::unique_ptr<StorageEventSubscription>& out) {
    constexpr uint32_t kGenericRead = 0x80000000;
    constexpr uint32_t kShareReadWrite = 3;
    std::unique_ptr<DeviceHandle> handle;
    const NtStatus status = DeviceHandle::Open(socket_path, kStorageEventsDevicePath, kGenericRead,
                                               kShareReadWrite, handle);
    if (NtSuccess(status)) {
        out = std::make_unique<StorageEventSubscription>(std::move(handle));
    }
    return status;
}

StorageEventSubscription::StorageEventSubscription(std::unique_ptr<DeviceHandle> handle)
    : handle_(std::move(handle)), reply_(kStorageEventsReplyCapacity) {
}

NtStatus StorageEventSubscription::Wait(uint32_t timeout_ms, StorageEventBatch& out,
                                        std::string& detail) {
    // The device waits at most kMaxStorageEventsWaitMs per request; a longer time-out is spent in
    // slices, each counted as waited in full when the device answers that it timed out.
    uint32_t remaining = timeout_ms;
    while (true) {
        // A time-out of 12000 ms becomes requests of 5000, 5000 and 2000 ms. A time-out of 0 still
        // sends one request, which collects whatever is already queued.
        const uint32_t slice = std::min(remaining, kMaxStorageEventsWaitMs);
        uint8_t input[4];
        StoreLe32(input, slice);
        const DeviceIoResult result = handle_->Control(kIoctlStorageEventsWait, input, reply_);
        // STATUS_TIMEOUT counts as a success code, so a timed-out wait passes this check and is
        // recognised below by its empty batch.
        if (!NtSuccess(result.status)) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(result.status));
            detail = std::string("the events device refused the wait: ") + text;
            return result.status;
        }
        StorageEventBatch batch;
        if (!DecodeStorageEventBatch(std::span(reply_).first(result.bytes), batch, detail)) {
            detail = "Invalid storage event batch: " + detail;
            return STATUS_IO_DEVICE_ERROR;
        }
        // A lost count alone is worth returning, since the subscriber has to learn of the gap even
        // with no events to read.
        if (!batch.events.empty() || batch.lost != 0) {
            out = std::move(batch);
            return STATUS_SUCCESS;
        }
        // For an endless wait remaining never shrinks, so the loop ends only with a batch or a
        // failure.
        if (timeout_ms != kStorageEventsWaitForever) {
            remaining -= slice;
        }
        if (remaining == 0) {
            out = StorageEventBatch{};
            return STATUS_TIMEOUT;
        }
    }
}

}  // namespace vyr::platform
