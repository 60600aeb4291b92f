#pragma once
// One packet taken from a volume's ring: its head (the packet, or a transaction's first 48 bytes)
// in a slice of one buffer and, for a transaction whose data was split off, the data in a slice of
// another. The checks of this file are the only place that decides whether the bytes of a packet
// are well formed.
#include <cstdint>
#include <memory>
#include <string>

#include "buffers/buffer.h"
#include "filter-api/packet.h"

namespace vyr::win_guest {

// The owner a message hands an amount back to when it is destroyed (a quota it holds).
class IReservationOwner {
public:
    virtual ~IReservationOwner() = default;
    virtual void Release(std::uint64_t amount) noexcept = 0;
};

class FilterLocalMessage {
public:
    // A message of one head slice and nothing else.
    static std::unique_ptr<FilterLocalMessage> Create(std::shared_ptr<IBuffer> buffer,
                                                      const std::uint8_t* head,
                                                      std::uint64_t headLength);
    FilterLocalMessage(std::shared_ptr<IBuffer> headBuffer, const std::uint8_t* head,
                       std::uint64_t headLength, std::shared_ptr<IBuffer> dataBuffer,
                       const std::uint8_t* data, std::uint64_t dataLength);
    // Hands the reservation back, then drops the data buffer, then the head buffer.
    ~FilterLocalMessage();
    FilterLocalMessage(const FilterLocalMessage&) = delete;
    FilterLocalMessage& operator=(const FilterLocalMessage&) = delete;

    // Checks a whole packet of `size` bytes in one piece. Throws RuntimeException for a declared
    // size that is not `size` or an unknown type, WinException (the HRESULT of the failed check)
    // for a packet too short, with a bad traffic byte, a range that overflows or missing data.
    static void ValidateBuffer(const void* packet, std::uint64_t size);
    // The same for a transaction held in two pieces; only the first piece is read.
    static void ValidateBuffers(const void* first, std::uint64_t firstSize, const void* second,
                                std::uint64_t secondSize);
    // Checks a 16-byte packet head: the declared size first (at least 16), then the magic.
    static void ValidateHeaderBuffer(const void* head, std::uint64_t length);

    const std::uint8_t* Head() const noexcept { return mHead; }
    std::uint64_t HeadLength() const noexcept { return mHeadLength; }
    const std::uint8_t* Data() const noexcept { return mData; }
    std::uint64_t DataLength() const noexcept { return mDataLength; }
    const std::shared_ptr<IBuffer>& HeadBuffer() const noexcept { return mHeadBuffer; }
    const std::shared_ptr<IBuffer>& DataBuffer() const noexcept { return mDataBuffer; }

    // Replaces the reservation (handing the previous one back).
    void SetReservation(std::shared_ptr<IReservationOwner> owner, std::uint64_t amount) noexcept;
    // Moves the reservation out without handing it back: the message's destruction then returns
    // nothing, and the caller answers for the amount. Returns the amount (0 with no owner).
    std::uint64_t TakeReservation(std::shared_ptr<IReservationOwner>& owner) noexcept;

    // Fields of the head; the head holds at least the packet's minimum size once it was validated.
    std::uint32_t Size() const noexcept;
    std::uint16_t Type() const noexcept;
    std::uint64_t PacketNumber() const noexcept;
    std::uint8_t Traffic() const noexcept;

private:
    std::shared_ptr<IBuffer> mHeadBuffer;
    const std::uint8_t* mHead;
    std::uint64_t mHeadLength;
    std::shared_ptr<IBuffer> mDataBuffer;
    const std::uint8_t* mData;
    std::uint64_t mDataLength;
    std::shared_ptr<IReservationOwner> mReservationOwner;
    std::uint64_t mReservation = 0;
};

// The text of a packet type ("TRANSACTION", ... or "UNKNOWN(<n>)").
std::string PacketTypeText(std::uint32_t type);

}  // namespace vyr::win_guest
