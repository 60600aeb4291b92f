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
#include "transport/microsnapshot-limits.h"

namespace vyr {
namespace {

std::string HeaderHex(const std::uint8_t* header, std::uint64_t available) {
    return ToHexString(header, static_cast<std::size_t>(
                                   std::min<std::uint64_t>(available, StreamMessageHeader::kSize)));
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

namespace {

// What bounds the body of each message type.
enum class BodyClass : std::uint8_t {
    kControl,        // fixed fields and short texts: kControlBodyLimit
    kList,           // hash lists, block maps, metrics, failover data: the transaction limit
    kTransaction,    // transactions and disk blocks: the transaction limit
    kMicrosnapshot,  // what the microsnapshot builder can cut: kMicrosnapshotMostBodySize
    kMeta,           // separate microsnapshot meta: the meta limit
};

struct TypeBody {
    std::uint16_t type;
    BodyClass body;
};

// Every message type with the class of its largest valid body. A type not listed is bounded like
// a control message.
constexpr TypeBody kTypeBodies[] = {
    {protocol::ERROR_CODE, BodyClass::kControl},
    {protocol::INTRODUCTION, BodyClass::kControl},
    {protocol::TARGET_HELLO, BodyClass::kControl},
    {protocol::TARGET_BYE, BodyClass::kControl},
    {protocol::TARGET_TAKE_TRANSACTION, BodyClass::kTransaction},
    {protocol::TARGET_SET_MARKER, BodyClass::kControl},
    {protocol::TARGET_DISK_BLOCK, BodyClass::kTransaction},
    {protocol::TARGET_END_SHORT_TERM_INTERVAL, BodyClass::kControl},
    {protocol::TARGET_ON_SET_CONFIG, BodyClass::kControl},
    {protocol::TARGET_ON_VMOTION_STARTED, BodyClass::kControl},
    {protocol::SPEED_NOTIFICATION, BodyClass::kList},
    {protocol::TARGET_START_CALC_HASHES, BodyClass::kControl},
    {protocol::TARGET_STOP_CALC_HASHES, BodyClass::kControl},
    {protocol::TARGET_CALC_HASHES, BodyClass::kList},
    {protocol::TARGET_NODE_STATE, BodyClass::kControl},
    {protocol::TARGET_SOURCE_REPLICATION_STATE_RESULT, BodyClass::kControl},
    {protocol::TARGET_ERROR_CODE_17, BodyClass::kControl},
    {protocol::TARGET_CREATE_RESTORE_POINT, BodyClass::kControl},
    {protocol::TARGET_FIRST_SYNC_COMPLETE, BodyClass::kControl},
    {protocol::TARGET_FIRST_SYNC_PROGRESS, BodyClass::kControl},
    {protocol::TARGET_PUT_METRICS, BodyClass::kList},
    {protocol::TARGET_ON_ERROR_OCCURRED, BodyClass::kControl},
    {protocol::FAILOVER_OPEN_REQUEST, BodyClass::kControl},
    {protocol::FAILOVER_CLOSE_REQUEST, BodyClass::kControl},
    {protocol::FAILOVER_READ_REQUEST, BodyClass::kControl},
    {protocol::TARGET_TAKE_MICROSNAPSHOT, BodyClass::kMicrosnapshot},
    {protocol::TARGET_TAKE_MICROSNAPSHOT_META, BodyClass::kMeta},
    {protocol::SOURCE_PROXY_START_TRANSFER, BodyClass::kControl},
    {protocol::TARGET_PROXY_START_TRANSFER, BodyClass::kControl},
    {protocol::TARGET_DAEMON_START_TRANSFER, BodyClass::kControl},
    {protocol::TARGET_GET_SAVED_DELIVERY_CONFIRM, BodyClass::kControl},
    {protocol::INTERNAL_END_MICROSNAPSHOT, BodyClass::kControl},
    {protocol::TARGET_START_TRANSFER, BodyClass::kControl},
    {protocol::FILTER_START_SENDING, BodyClass::kControl},
    {protocol::FILTER_DIE, BodyClass::kControl},
    {protocol::FILTER_STOP_SENDING, BodyClass::kControl},
    {protocol::FILTER_RESET_REPLICATION, BodyClass::kControl},
    {protocol::FILTER_DELIVERY_CONFIRM, BodyClass::kControl},
    {protocol::FILTER_PUT_ALLOCATED_BLOCKS, BodyClass::kList},
    {protocol::FILTER_PUT_HASHES, BodyClass::kList},
    {protocol::FILTER_SET_CONFIG, BodyClass::kControl},
    {protocol::FILTER_GET_SOURCE_REPLICATION_STATE, BodyClass::kControl},
    {protocol::FILTER_GET_METRICS, BodyClass::kControl},
    {protocol::FILTER_CREATE_RESTORE_POINT, BodyClass::kControl},
    {protocol::FAILOVER_OPEN_RESPONSE, BodyClass::kControl},
    {protocol::FAILOVER_READ_RESPONSE, BodyClass::kList},
    {protocol::FAILOVER_WRITE_REQUEST, BodyClass::kList},
    {protocol::FAILOVER_WRITE_RESPONSE, BodyClass::kControl},
    {protocol::FAILOVER_CLOSE_RESPONSE, BodyClass::kControl},
    {protocol::HEARTBEAT, BodyClass::kControl},
    {protocol::FILTER_LAST_MESSAGE_ID, BodyClass::kControl},
};

BodyClass BodyClassOf(std::uint16_t type) {
    for (const TypeBody& entry : kTypeBodies) {
        if (entry.type == type) {
            return entry.body;
        }
    }
    return BodyClass::kControl;
}

}  // namespace

std::uint64_t VyrStreamProtocol::BodyLimit(std::uint16_t type, const IVyrMessageSizeLimit& limit) {
    std::uint64_t most = kControlBodyLimit;
    switch (BodyClassOf(type)) {
        case BodyClass::kControl:
            break;
        case BodyClass::kList:
        case BodyClass::kTransaction:
            most = limit.GetTransactionLimit();
            break;
        case BodyClass::kMicrosnapshot:
            most = kMicrosnapshotMostBodySize;
            break;
        case BodyClass::kMeta:
            most = limit.GetMicrosnapshotMetaLimit();
            break;
    }
    return std::min<std::uint64_t>(most, limit.GetDefaultLimit());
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
