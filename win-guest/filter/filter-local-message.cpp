/*
 * Checks whether packet bytes are well formed and holds one packet's slices together with an
 * amount reserved for it. The checks read header fields at fixed offsets and throw at the first
 * fault, so the order of their steps decides which fault a caller sees. The field accessors read
 * the same offsets without any test, so they need a head that was validated before. A reservation
 * enters through SetReservation and leaves once, either back to its owner or through
 * TakeReservation to the caller. Nothing here locks, so one message must not be changed by two
 * threads at once.
 */
#include "win-guest/filter/filter-local-message.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/exception.h"
#include "common/windows/win-exception.h"
#include "filter-api/status.h"
#include "filter-api/wire.h"
#include "platform/win-error.h"

namespace vyr::win_guest {
namespace fa = filter_api;
namespace {

// The bytes every check reads: magic, size and type.
constexpr std::uint64_t kReadableHead = 16;

// Needs 14 readable bytes, which is why callers with a short packet compare the size with 14
// first. The copy avoids an aligned 16-bit read from a pointer that may have any alignment.
std::uint16_t TypeAt(const void* packet) {
    std::uint16_t type = 0;
    std::memcpy(&type, static_cast<const std::uint8_t*>(packet) + 12, sizeof type);
    return type;
}

[[noreturn]] void ThrowInvalidMessage(fa::FilterMessageStatus status, std::uint64_t size,
                                      std::uint32_t type) {
    // The status becomes an NTSTATUS and then an HRESULT, which keeps the NTSTATUS and sets one
    // more bit: 0xC0000023, buffer too small, is thrown as 0xD0000023.
    ThrowWinException(
        platform::HResultFromNtStatus(fa::ToNtStatus(status)),
        "Invalid message. Size: " + std::to_string(size) + ". Type: " + PacketTypeText(type),
        VYR_HERE);
}

[[noreturn]] void ThrowSizeMismatch(std::uint32_t declared, std::uint64_t size) {
    VYR_THROW("Invalid message: declared message size " + std::to_string(declared) +
              " does not match data size " + std::to_string(size));
}

bool GoodTraffic(const std::uint8_t* packet) {
    return packet[24] == 1 || packet[24] == 2;
}

// Reads up to byte 47, so the caller must have checked the size. Comparing with the room left
// above the offset avoids a sum that could wrap itself: offset 0xFFFFFFFFFFFFF000 leaves 0xFFF, so
// a length of 0x2000 is refused.
bool RangeWraps(const std::uint8_t* packet) {
    const std::uint64_t offset = fa::LoadU64(packet + 32);
    const std::uint64_t length = fa::LoadU64(packet + 40);
    return length > UINT64_MAX - offset;
}

// Whether a transaction of `total` bytes holds its whole payload (48 + length, overflow-safe).
bool HoldsPayload(const std::uint8_t* packet, std::uint64_t total) {
    const std::uint64_t length = fa::LoadU64(packet + 40);
    // The first comparison keeps the subtraction from going below zero. For a length of 100, a
    // total of 148 leaves 100 and passes, while 147 leaves 99 and fails; extra bytes are accepted.
    return total >= fa::kTransactionHeaderSize && total - fa::kTransactionHeaderSize >= length;
}

}  // namespace

std::string PacketTypeText(std::uint32_t type) {
    if (const char* name = fa::PacketTypeName(type)) {
        return name;
    }
    return "UNKNOWN(" + std::to_string(type) + ")";
}

std::unique_ptr<FilterLocalMessage> FilterLocalMessage::Create(std::shared_ptr<IBuffer> buffer,
                                                               const std::uint8_t* head,
                                                               std::uint64_t headLength) {
    return std::make_unique<FilterLocalMessage>(std::move(buffer), head, headLength, nullptr,
                                                nullptr, 0);
}

FilterLocalMessage::FilterLocalMessage(std::shared_ptr<IBuffer> headBuffer,
                                       const std::uint8_t* head, std::uint64_t headLength,
                                       std::shared_ptr<IBuffer> dataBuffer,
                                       const std::uint8_t* data, std::uint64_t dataLength)
    : mHeadBuffer(std::move(headBuffer)),
      mHead(head),
      mHeadLength(headLength),
      mDataBuffer(std::move(dataBuffer)),
      mData(data),
      mDataLength(dataLength) {
}

FilterLocalMessage::~FilterLocalMessage() {
    // Setting an empty reservation doubles as the release. After TakeReservation there is no owner
    // left, so nothing is handed back.
    SetReservation(nullptr, 0);
    mDataBuffer.reset();
    mHeadBuffer.reset();
}

// Only the old amount is released; nothing is requested from the new owner, so the caller must
// already hold `amount` there.
void FilterLocalMessage::SetReservation(std::shared_ptr<IReservationOwner> owner,
                                        std::uint64_t amount) noexcept {
    if (mReservationOwner) {
        mReservationOwner->Release(mReservation);
    }
    mReservationOwner = std::move(owner);
    mReservation = amount;
}

std::uint64_t FilterLocalMessage::TakeReservation(
    std::shared_ptr<IReservationOwner>& owner) noexcept {
    // Amount and owner are both cleared, so neither a second call nor the destructor can return
    // the same amount again.
    const std::uint64_t amount = std::exchange(mReservation, 0);
    owner = std::move(mReservationOwner);
    mReservationOwner.reset();
    return owner ? amount : 0;
}

std::uint32_t FilterLocalMessage::Size() const noexcept {
    // This is the size the packet declares, not HeadLength: for a split transaction it covers the
    // head and the data together.
    return fa::LoadU32(mHead + 8);
}
std::uint16_t FilterLocalMessage::Type() const noexcept {
    return TypeAt(mHead);
}
std::uint64_t FilterLocalMessage::PacketNumber() const noexcept {
    return fa::LoadU64(mHead + 16);
}
std::uint8_t FilterLocalMessage::Traffic() const noexcept {
    return mHead[24];
}

// Meant for a head read before the rest of the packet: the declared size is not compared with
// `length`, so 16 bytes of a 32-byte packet pass.
void FilterLocalMessage::ValidateHeaderBuffer(const void* head, std::uint64_t length) {
    if (length < kReadableHead) {
        ThrowInvalidMessage(fa::FilterMessageStatus::BufferTooSmall, length, 0);
    }
    const std::uint32_t size = fa::LoadU32(static_cast<const std::uint8_t*>(head) + 8);
    if (size < kReadableHead) {
        VYR_THROW("Invalid message: declared message size is less than header size " +
                  std::to_string(size));
    }
    const std::uint64_t magic = fa::LoadU64(head);
    if (magic != fa::kFilterMessageMagic) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(magic));
        VYR_THROW(std::string("Invalid magic value: ") + text);
    }
}

void FilterLocalMessage::ValidateBuffer(const void* packet, std::uint64_t size) {
    const auto* p = static_cast<const std::uint8_t*>(packet);
    if (size < kReadableHead) {
        // With 14 or 15 bytes the type can already be read and goes into the message; below that
        // it is given as 0.
        ThrowInvalidMessage(fa::FilterMessageStatus::BufferTooSmall, size,
                            size >= 14 ? TypeAt(p) : 0);
    }
    const std::uint32_t declared = fa::LoadU32(p + 8);
    if (declared != size) {
        ThrowSizeMismatch(declared, size);
    }
    const std::uint16_t type = TypeAt(p);
    // A fixed size of 0 marks a type that is not known.
    const std::uint32_t minimum = fa::PacketFixedSize(type);
    if (minimum == 0) {
        VYR_THROW("Invalid message type: " + std::to_string(type));
    }
    fa::FilterMessageStatus status = fa::FilterMessageStatus::Success;
    // The size test must stay first, because the later ones read byte 24 and, for types 3 and 5,
    // the range up to byte 47.
    if (size < minimum) {
        status = fa::FilterMessageStatus::BufferTooSmall;
    } else if (!GoodTraffic(p)) {
        status = fa::FilterMessageStatus::InvalidMessage;
    } else if ((type == 3 || type == 5) && RangeWraps(p)) {
        // Type 5 has a range but carries no data, so 48 bytes may describe 1 MiB; only type 3 must
        // also hold its length in bytes.
        status = fa::FilterMessageStatus::IntegerOverflow;
    } else if (type == 3 && !HoldsPayload(p, size)) {
        status = fa::FilterMessageStatus::BufferTooSmall;
    }
    if (status != fa::FilterMessageStatus::Success) {
        ThrowInvalidMessage(status, size, type);
    }
}

void FilterLocalMessage::ValidateBuffers(const void* first, std::uint64_t firstSize,
                                         const void* /*second*/, std::uint64_t secondSize) {
    const auto* p = static_cast<const std::uint8_t*>(first);
    // Both sizes describe bytes held in memory, so their sum cannot wrap.
    const std::uint64_t total = firstSize + secondSize;
    if (firstSize < kReadableHead) {
        ThrowInvalidMessage(fa::FilterMessageStatus::BufferTooSmall, total,
                            firstSize >= 14 ? TypeAt(p) : 0);
    }
    const std::uint32_t declared = fa::LoadU32(p + 8);
    // The declared size covers both pieces, so a header of 48 bytes with 4096 bytes of data must
    // declare 4144.
    if (declared != total) {
        ThrowSizeMismatch(declared, total);
    }
    const std::uint16_t type = TypeAt(p);
    if (type != static_cast<std::uint16_t>(fa::PacketType::Transaction)) {
        VYR_THROW("Invalid message type: " + std::to_string(type));
    }
    fa::FilterMessageStatus status = fa::FilterMessageStatus::Success;
    // The whole header has to lie in the first piece, since the following tests read its fields
    // from there and never from the second.
    if (firstSize < fa::kTransactionHeaderSize) {
        status = fa::FilterMessageStatus::BufferTooSmall;
    } else if (!GoodTraffic(p)) {
        status = fa::FilterMessageStatus::InvalidMessage;
    } else if (RangeWraps(p)) {
        status = fa::FilterMessageStatus::IntegerOverflow;
    } else if (!HoldsPayload(p, total)) {
        status = fa::FilterMessageStatus::BufferTooSmall;
    }
    if (status != fa::FilterMessageStatus::Success) {
        ThrowInvalidMessage(status, total, type);
    }
}

}  // namespace vyr::win_guest
