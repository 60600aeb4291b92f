#include "transport/stream-protocol.h"

#include <algorithm>
#include <cstring>

#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "replication/default-buffers.h"
#include "transport/message-checksum.h"
#include "transport/message-validators.h"

namespace vyr {
namespace {

std::string HeaderHex(const std::uint8_t* header, std::uint64_t available) {
    return ToHexString(header, static_cast<std::size_t>(
                                   std::min<std::uint64_t>(available, StreamMessageHeader::kSize)));
}

// Control types that legitimately carry lists or blocks: hash lists, block maps, metrics, failover
// data.
bool IsBulkControlType(std::uint16_t type) {
    using namespace protocol;
    switch (type) {
        case SPEED_NOTIFICATION:
        case TARGET_CALC_HASHES:
        case TARGET_PUT_METRICS:
        case FILTER_PUT_ALLOCATED_BLOCKS:
        case FILTER_PUT_HASHES:
        case FAILOVER_READ_RESPONSE:
        case FAILOVER_WRITE_REQUEST:
            return true;
        default:
            return false;
    }
}

std::error_code ProtocolError() {
    return make_error_code(GenericErrc::ProtocolError);
}

}  // namespace

bool VyrStreamProtocol::IsDataType(std::uint16_t type) {
    return type == protocol::TARGET_TAKE_TRANSACTION || type == protocol::TARGET_DISK_BLOCK ||
           type == protocol::TARGET_TAKE_MICROSNAPSHOT ||
           type == protocol::TARGET_TAKE_MICROSNAPSHOT_META;
}

std::uint64_t VyrStreamProtocol::BodyLimit(std::uint16_t type, const IVyrMessageSizeLimit& limit) {
    switch (type) {
        case protocol::TARGET_TAKE_TRANSACTION:
        case protocol::TARGET_DISK_BLOCK:
            return limit.GetTransactionLimit();
        case protocol::TARGET_TAKE_MICROSNAPSHOT_META:
            return limit.GetMicrosnapshotMetaLimit();
        case protocol::TARGET_TAKE_MICROSNAPSHOT:
            return limit.GetDefaultLimit();
        default:
            break;
    }
    const std::uint64_t cap =
        IsBulkControlType(type) ? limit.GetTransactionLimit() : kControlBodyLimit;
    return std::min<std::uint64_t>(cap, limit.GetDefaultLimit());
}

bool VyrStreamProtocol::ValidateHeader(const std::uint8_t* header, std::uint64_t available,
                                       const protocol::IVersion& version,
                                       const IVyrMessageSizeLimit& limit) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    if (available < StreamMessageHeader::kSize) {
        log.LogFormat(kLogError,
                      "[VyrStreamProtocol::ValidateHeader] Invalid header size: %ld, header: %s",
                      available, HeaderHex(header, available));
        return false;
    }
    const StreamMessageHeader h = StreamMessageHeader::Read(header);
    if (h.magic != MESSAGE_MAGIC) {
        log.LogFormat(kLogError, "[VyrStreamProtocol::ValidateHeader] Invalid magic, header: %s",
                      HeaderHex(header, available));
        return false;
    }
    if (!version.Accepts(h.version)) {
        log.LogFormat(kLogError,
                      "[VyrStreamProtocol::ValidateHeader] Invalid protocol version %d, header: %s",
                      h.version, HeaderHex(header, available));
        return false;
    }
    if (h.bodySize > BodyLimit(h.type, limit)) {
        log.LogFormat(kLogError,
                      "[VyrStreamProtocol::ValidateHeader] Invalid message size %ld, header: %s",
                      h.bodySize, HeaderHex(header, available));
        return false;
    }
    return true;
}

bool VyrStreamProtocol::Validate(const std::uint8_t* header, const Message& message) {
    const StreamMessageHeader h = StreamMessageHeader::Read(header);
    const std::uint64_t total = message.TotalSize();
    if (total < StreamMessageHeader::kSize || total - StreamMessageHeader::kSize != h.bodySize) {
        GetLoggerFrontend().LogFormat(
            kLogError,
            "[VyrStreamProtocol::Validate] Message body buffer size '%1%' doesn't match the "
            "size in the message header '%2%'",
            static_cast<std::int64_t>(total) - 36, h.bodySize);
        return false;
    }
    if (h.version == PROTOCOL_VERSION_V12) {
        return true;
    }
    if (!VerifyMessageChecksum(message)) {
        GetLoggerFrontend().LogFormat(
            kLogError, "[VyrStreamProtocol::Validate] Checksum mismatch, header: %1%",
            ToHexString(header, StreamMessageHeader::kSize));
        return false;
    }
    return true;
}

// The default framing: a 36-byte header, then the whole body in one read.
class VyrStreamProtocol::DefaultImpl final : public IStreamProtocol {
public:
    DefaultImpl(std::shared_ptr<IAllocator> data, std::shared_ptr<protocol::IVersion> version,
                std::shared_ptr<IVyrMessageSizeLimit> limit, std::shared_ptr<IAllocator> control)
        : mBuffers(std::make_shared<DefaultBuffers>(nullptr, nullptr)),
          mControl(control ? std::move(control) : std::make_shared<DefaultAllocator>(mBuffers)),
          mData(std::move(data)),
          mVersion(std::move(version)),
          mLimit(std::move(limit)) {}

    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override {
        return {{}, {mBuffers->Create(StreamMessageHeader::kSize), 0, StreamMessageHeader::kSize}};
    }

    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type&, std::uint64_t bytesRead) override {
        return bytesRead == 0 ? StreamMessageHeader::kSize : 0;
    }

    Message CreateMessage(const IBuffer::Type& header) override {
        if (!ValidateHeader(header.Data(), header.length, *mVersion, *mLimit)) {
            VYR_THROW_SYSTEM(ProtocolError(), "VyrStreamProtocol::CreateMessage");
        }
        const StreamMessageHeader h = StreamMessageHeader::Read(header.Data());
        IAllocator& allocator = IsDataType(h.type) ? *mData : *mControl;
        IBuffer::Allocation allocation =
            allocator.AllocateBuffer(StreamMessageHeader::kSize + h.bodySize);
        if (allocation.error) {
            VYR_THROW_SYSTEM(allocation.error, "VyrStreamProtocol::CreateMessage");
        }
        return Fill(header, allocation.view);
    }

    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override {
        if (!ValidateHeader(header.Data(), header.length, *mVersion, *mLimit)) {
            handler(ProtocolError(), Message());
            return;
        }
        const StreamMessageHeader h = StreamMessageHeader::Read(header.Data());
        const std::uint64_t size = StreamMessageHeader::kSize + h.bodySize;
        if (!IsDataType(h.type)) {
            IBuffer::Allocation allocation = mControl->AllocateBuffer(size);
            if (allocation.error) {
                handler(allocation.error, Message());
                return;
            }
            handler({}, Fill(header, allocation.view));
            return;
        }
        // The data allocator may complete later, once memory is available; the header view stays
        // valid until the stream reads the next header, which it does only after this message.
        mData->Allocate(size, IAllocator::Handler([header, handler = std::move(handler)](
                                                      IBuffer::Allocation allocation) mutable {
                            if (allocation.error) {
                                handler(allocation.error, Message());
                                return;
                            }
                            handler({}, Fill(header, allocation.view));
                        }));
    }

    bool Validate(const Message& message) override {
        if (message.Empty() || message.GetViews().front().length < StreamMessageHeader::kSize) {
            return false;
        }
        const std::uint8_t* header = message.Header();
        if (!VyrStreamProtocol::Validate(header, message)) {
            return false;
        }
        const StreamMessageHeader h = StreamMessageHeader::Read(header);
        const IBuffer::Type body = message.Body();
        switch (h.type) {
            case protocol::TARGET_TAKE_TRANSACTION:
            case protocol::TARGET_DISK_BLOCK:
                return TransactionValidator::Validate(body, h.type);
            case protocol::TARGET_TAKE_MICROSNAPSHOT:
                return ValidateTargetTakeMicrosnapshot(body, h.version);
            case protocol::TARGET_TAKE_MICROSNAPSHOT_META:
                return ValidateTargetTakeMicrosnapshotMeta(body);
            default:
                return h.version == PROTOCOL_VERSION_V12
                           ? ProtocolTypeValidator<iof::v12::SupportedProtocolTypes>::Validate(
                                 h.type, body)
                           : ProtocolTypeValidator<SupportedProtocolTypes>::Validate(h.type, body);
        }
    }

private:
    // Copies the header bytes read to the start of the new buffer and splits it into header and
    // body.
    static Message Fill(const IBuffer::Type& header, const IBuffer::Type& view) {
        std::memcpy(view.Data(), header.Data(), StreamMessageHeader::kSize);
        return Message::FromBufferViews(SplitHeaderAndBody(view));
    }

    std::shared_ptr<DefaultBuffers> mBuffers;
    std::shared_ptr<IAllocator> mControl;
    std::shared_ptr<IAllocator> mData;
    std::shared_ptr<protocol::IVersion> mVersion;
    std::shared_ptr<IVyrMessageSizeLimit> mLimit;
};

VyrStreamProtocol::VyrStreamProtocol(std::shared_ptr<IAllocator> dataAllocator,
                                     std::shared_ptr<IVyrMessageSizeLimit> sizeLimit,
                                     std::shared_ptr<IAllocator> controlAllocator)
    : mDataAllocator(std::move(dataAllocator)),
      mSizeLimit(std::move(sizeLimit)),
      mControlAllocator(std::move(controlAllocator)) {
}

std::shared_ptr<VyrStreamProtocol> VyrStreamProtocol::WithDefaultSizeLimit(
    std::shared_ptr<IAllocator> dataAllocator) {
    return std::make_shared<VyrStreamProtocol>(std::move(dataAllocator),
                                               std::make_shared<VyrMessageSizeLimit>());
}

std::shared_ptr<IStreamProtocol> VyrStreamProtocol::Create(
    std::shared_ptr<protocol::IVersion> version) {
    return std::make_shared<DefaultImpl>(mDataAllocator, std::move(version), mSizeLimit,
                                         mControlAllocator);
}

}  // namespace vyr
