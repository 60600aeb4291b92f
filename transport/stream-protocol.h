#pragma once
// Framing of stream messages on a byte stream. A message stream reads a header into the protocol's
// header buffer until GetHeaderBytesToRead answers 0, lets the protocol build the message (one
// allocation for header and body, the body views ready to be filled), reads the rest of the last
// view and asks Validate. A framing object serves one reader at a time.
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "buffers/allocator.h"
#include "common/abstract.h"
#include "threading/completion-handler.h"
#include "transport/message.h"
#include "transport/protocol-version.h"

namespace vyr {

class IStreamProtocol : public Abstract<IStreamProtocol> {
public:
    using CreateHandler = CompletionHandler<std::error_code, Message>;

    // The view into which every header is read.
    virtual std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() = 0;
    // How many more bytes to read into the header view after `bytesRead`; 0 when the header part is
    // complete.
    virtual std::uint64_t GetHeaderBytesToRead(const IBuffer::Type& header,
                                               std::uint64_t bytesRead) = 0;
    // Checks the header and allocates the message; the handler gets (error, empty message) on
    // failure.
    virtual void CreateMessage(const IBuffer::Type& header, CreateHandler handler) = 0;
    // The same, throwing SystemException on failure.
    virtual Message CreateMessage(const IBuffer::Type& header) = 0;
    // Sizes, checksum and body of a message whose bytes have all arrived; never throws.
    virtual bool Validate(const Message& message) = 0;
};

// Per-type limits of the announced body size.
class IVyrMessageSizeLimit : public Abstract<IVyrMessageSizeLimit> {
public:
    virtual std::uint32_t GetTransactionLimit() const = 0;        // types 4 and 6
    virtual std::uint32_t GetMicrosnapshotMetaLimit() const = 0;  // type 27
    virtual std::uint32_t GetHintChunkMb() const = 0;
    virtual std::uint32_t GetDefaultLimit() const = 0;  // every other type
};

class VyrMessageSizeLimit final : public IVyrMessageSizeLimit {
public:
    VyrMessageSizeLimit(std::uint32_t transaction = 0x2000000,
                        std::uint32_t microsnapshotMeta = 0x2000000, std::uint32_t hintChunkMb = 1,
                        std::uint32_t defaultLimit = 0xFFFFFFFF)
        : mTransaction(transaction),
          mMicrosnapshotMeta(microsnapshotMeta),
          mHintChunkMb(hintChunkMb),
          mDefault(defaultLimit) {}
    std::uint32_t GetTransactionLimit() const override { return mTransaction; }
    std::uint32_t GetMicrosnapshotMetaLimit() const override { return mMicrosnapshotMeta; }
    std::uint32_t GetHintChunkMb() const override { return mHintChunkMb; }
    std::uint32_t GetDefaultLimit() const override { return mDefault; }

private:
    std::uint32_t mTransaction;
    std::uint32_t mMicrosnapshotMeta;
    std::uint32_t mHintChunkMb;
    std::uint32_t mDefault;
};

class IVyrStreamProtocol : public Abstract<IVyrStreamProtocol> {
public:
    // A new framing that accepts the versions `version` accepts.
    virtual std::shared_ptr<IStreamProtocol> Create(
        std::shared_ptr<protocol::IVersion> version) = 0;
};

// The stream-message framing factory. Bulk messages (types 4, 6, 26, 27) are allocated from the
// data allocator given here, every other type from the framing's own heap buffers. Every type has
// a body limit (the table in stream-protocol.cpp) that no valid message exceeds: control messages
// 1 MiB, lists and transactions the transaction limit, microsnapshots what the builder cuts, meta
// the meta limit; a peer's header alone never makes the receiver allocate more than that before
// the body arrives.
class VyrStreamProtocol final : public IVyrStreamProtocol {
public:
    // Bodies of small control messages (hello, bye, error, markers ...).
    static constexpr std::uint64_t kControlBodyLimit = 1 << 20;

    // `controlAllocator`, when given, replaces the framing's own heap for the other types.
    VyrStreamProtocol(std::shared_ptr<IAllocator> dataAllocator,
                      std::shared_ptr<IVyrMessageSizeLimit> sizeLimit,
                      std::shared_ptr<IAllocator> controlAllocator = nullptr);
    static std::shared_ptr<VyrStreamProtocol> WithDefaultSizeLimit(
        std::shared_ptr<IAllocator> dataAllocator);

    // The framing that Create makes: the default reads a header, then the whole body into one
    // buffer; the hint-optimised one reads a microsnapshot's header, prefix and entries together
    // (with the size its previous part announced) and its data into a buffer of its own.
    enum class Mode : std::uint32_t { kDefault = 0, kHintOptimized = 1 };
    void SetMode(Mode mode);

    std::shared_ptr<IStreamProtocol> Create(std::shared_ptr<protocol::IVersion> version) override;

    // The header check of n available bytes: size, magic, version, body size against the type's
    // limit. Logs the failing check at level 1.
    static bool ValidateHeader(const std::uint8_t* header, std::uint64_t available,
                               const protocol::IVersion& version,
                               const IVyrMessageSizeLimit& limit);
    // The message check: the views add up to the header's size, and the checksum matches (not for
    // version 12).
    static bool Validate(const std::uint8_t* header, const Message& message);
    // The body size a header of `type` may announce.
    static std::uint64_t BodyLimit(std::uint16_t type, const IVyrMessageSizeLimit& limit);
    // Types whose messages come from the data allocator.
    static bool IsDataType(std::uint16_t type);

    class DefaultImpl;
    class HintOptimizedImpl;
    class MessageBuilder;

private:
    std::shared_ptr<IAllocator> mDataAllocator;
    std::shared_ptr<IVyrMessageSizeLimit> mSizeLimit;
    std::shared_ptr<IAllocator> mControlAllocator;
    Mode mMode = Mode::kDefault;
};

}  // namespace vyr
