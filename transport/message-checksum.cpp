/*
 * Computes and verifies message checksums by streaming the views through XXH3-64, so the way a
 * message is split into views does not change the result. The stored-form functions, verification
 * and ComputeMessageChecksum all end in one MaskedChecksum template, which feeds zeros in place of
 * the header's checksum fields, while CalcMessageChecksum hashes the bytes as they stand. Because
 * of the masking, the value is the same before and after it is stored in the header.
 */
#include "transport/message-checksum.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace vyr {
namespace {

class Digest {
public:
    Digest() { XXH3_64bits_reset(&mState); }
    void Update(const std::uint8_t* data, std::uint64_t length) {
        // Empty views and empty mask pieces end up here too; skipping them means their data
        // pointer is never used.
        if (length != 0) {
            XXH3_64bits_update(&mState, data, length);
        }
    }
    MessageChecksum Finish() {
        return {1, static_cast<std::uint32_t>(XXH3_64bits_digest(&mState))};
    }

private:
    XXH3_state_t mState;
};

struct Span {
    const std::uint8_t* data;
    std::uint64_t length;
};

// Feeds the spans with bytes [20, 26) of their concatenation read as zero, without writing
// anything.
template <class SpanAt>
MessageChecksum MaskedChecksum(std::size_t count, SpanAt&& spanAt) {
    static constexpr std::uint8_t kZeros[StreamMessageHeader::kChecksumFieldsEnd] = {};
    constexpr std::uint64_t kBegin = StreamMessageHeader::kChecksumKindOffset;
    constexpr std::uint64_t kEnd = StreamMessageHeader::kChecksumFieldsEnd;
    Digest digest;
    std::uint64_t position = 0;  // of the view's first byte in the concatenation
    for (std::size_t i = 0; i < count; ++i) {
        const Span span = spanAt(i);
        const std::uint8_t* data = span.data;
        const std::uint64_t length = span.length;
        const std::uint64_t end = position + length;
        // A view wholly before or behind the fields is hashed unchanged.
        if (end <= kBegin || position >= kEnd) {
            digest.Update(data, length);
        } else {
            // Both bounds are relative to this view, which may hold part of the fields. With views
            // of 22 and 14 bytes, the first masks its bytes 20 to 21 and the second its bytes 0 to
            // 3.
            const std::uint64_t maskFrom = std::max(position, kBegin) - position;
            const std::uint64_t maskTo = std::min(end, kEnd) - position;
            digest.Update(data, maskFrom);
            digest.Update(kZeros, maskTo - maskFrom);
            digest.Update(data + maskTo, length - maskTo);
        }
        position = end;
    }
    return digest.Finish();
}

MessageChecksum MaskedChecksum(const IBuffer::Type* views, std::size_t count) {
    return MaskedChecksum(count, [views](std::size_t i) {
        return Span{views[i].Data(), views[i].length};
    });
}

MessageChecksum MaskedChecksum(const std::uint8_t* data, std::uint64_t size) {
    return MaskedChecksum(1, [=](std::size_t) { return Span{data, size}; });
}

}  // namespace

MessageChecksum CalcMessageChecksum(const IBuffer::Type* views, std::size_t count) {
    Digest digest;
    for (std::size_t i = 0; i < count; ++i) {
        digest.Update(views[i].Data(), views[i].length);
    }
    return digest.Finish();
}

MessageChecksum CalcStoredFormChecksum(const IBuffer::Type* views, std::size_t count) {
    return MaskedChecksum(views, count);
}

bool VerifyMessageChecksum(const Message& message) {
    // The header is read from one stretch of memory, so it must lie whole in the first view.
    if (message.Empty() || message.GetViews().front().length < StreamMessageHeader::kSize) {
        return false;
    }
    const StreamMessageHeader header = StreamMessageHeader::Read(message.Header());
    if ((header.checksumKind & 1) == 0) {
        return true;
    }
    const MessageChecksum computed =
        MaskedChecksum(message.GetViews().data(), message.GetViews().size());
    // The kind must match exactly: 3 also has bit 0 set, but is rejected because the computed kind
    // is 1.
    return header.checksumKind == computed.kind && header.checksum == computed.value;
}

MessageChecksum ComputeMessageChecksum(const Message& message, IBuffer* target) {
    const Message::Views& views = message.GetViews();
    if (target == nullptr || target->Data() == nullptr) {
        return MaskedChecksum(views.data(), views.size());
    }
    std::uint64_t total = 0;
    for (const IBuffer::Type& view : views) {
        total += view.length;
    }
    if (total > target->Size()) {
        throw std::length_error("The checksum target buffer is smaller than the message");
    }
    std::uint8_t* cursor = target->Data();
    for (const IBuffer::Type& view : views) {
        if (view.length != 0) {
            std::memcpy(cursor, view.Data(), view.length);
        }
        cursor += view.length;
    }
    // The sum is taken over the copy, so it describes the bytes the target now holds. The copied
    // header keeps its old checksum fields; storing the result is left to the caller.
    return MaskedChecksum(target->Data(), static_cast<std::uint64_t>(cursor - target->Data()));
}

MessageChecksum CalcStoredFormChecksum(const std::uint8_t* message, std::uint64_t size) {
    return MaskedChecksum(message, size);
}

}  // namespace vyr
