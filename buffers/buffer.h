#pragma once
// The byte buffers that every message lives in, and the sources that hand them out. A buffer is
// shared: views (IBuffer::Type) of one buffer travel from reader to socket without copies. A heap
// buffer carries the reservation it was charged with and gives it back to its limit when the last
// owner lets it go.
//
// A buffer is not synchronised: its bytes belong to whoever holds it, and Resize must not race with
// readers. Sources may be used from any thread at once.
#include <cstdint>
#include <memory>
#include <system_error>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "common/blob.h"

namespace vyr {

class IBuffer : public Abstract<IBuffer> {
public:
    // Flag bits. Bit 0 chooses the variant of the buffer-slice operations; bit 1 marks a buffer
    // lent out of a fixed-size pool.
    static constexpr std::uint8_t kFlagSlice = 1;
    static constexpr std::uint8_t kFlagPooled = 2;

    // A view of a shared buffer: `length` bytes from `offset`. An empty view (no buffer, 0, 0)
    // stands for the absence of a buffer. Copies share the buffer.
    struct Type {
        std::shared_ptr<IBuffer> buffer;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;

        std::uint8_t* Data() const { return buffer ? buffer->Data() + offset : nullptr; }
        bool Empty() const { return !buffer; }
    };

    // The outcome of one allocation: an error (0 on success) and the view (empty on failure).
    struct Allocation {
        std::error_code error;
        Type view;
    };

    // The first byte; null for a buffer without storage.
    virtual std::uint8_t* Data() = 0;
    // The byte count; 0 for a buffer without storage.
    virtual std::uint64_t Size() = 0;
    virtual std::uint8_t Flags() = 0;
    // Changes the size keeping the contents; views over foreign memory ignore it.
    virtual void Resize(std::uint64_t size) = 0;
};

// The heap buffer: a blob, charged against a limit through its reservation (which may be empty).
class Buffer final : public IBuffer {
public:
    explicit Buffer(Blob blob) : mBlob(std::move(blob)) {}
    Buffer(IBufferLimit::Reservation reservation, Blob blob)
        : mReservation(std::move(reservation)), mBlob(std::move(blob)) {}

    std::uint8_t* Data() override { return mBlob.data(); }
    std::uint64_t Size() override { return mBlob.size(); }
    std::uint8_t Flags() override { return 0; }
    // Growth is filled with zeros. The reservation keeps the size the buffer was created with.
    void Resize(std::uint64_t size) override;

private:
    // Declared before the blob so that the memory is freed before the limit is credited.
    IBufferLimit::Reservation mReservation;
    Blob mBlob;
};

// A source of buffers.
class IBuffers : public Abstract<IBuffers> {
public:
    // A buffer with the blob's bytes (adopted or copied, as the source does); null when the source
    // refuses.
    virtual std::shared_ptr<IBuffer> Create(const Blob& blob) = 0;
    // A new buffer of `size` bytes (not initialised); null when the source refuses.
    virtual std::shared_ptr<IBuffer> Create(std::uint64_t size) = 0;
    // Registers a listener for the state changes of the limits behind the source.
    virtual void Subscribe(std::weak_ptr<IBufferNotifications> listener) = 0;
};

}  // namespace vyr
