/*
 * Turns the bytes of a stream into checked messages. VyrStreamProtocol holds allocators, size
 * limits and a mode, from which Create makes a framing: DefaultImpl, or HintOptimizedImpl, which
 * carries state from one message to the next. A stream takes the header buffer, reads what
 * GetHeaderBytesToRead asks for until it returns 0, calls CreateMessage, reads the rest into the
 * last view and then calls Validate. The header is checked before the message is allocated,
 * because the size to allocate comes from it. Both framings share these checks, MessageBuilder and
 * ValidateMessage.
 */
#include "transport/stream-protocol.h"

#include <algorithm>
#include <cstring>

#include "buffers/default-buffers.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "transport/message-checksum.h"
#include "transport/message-validators.h"
#include "transport/microsnapshot-limits.h"

namespace vyr {
namespace {

// Capped at 36 bytes, so an announced read of 112 logs no body bytes, and at `available`, so a
// short header is not read past its end.
std::string HeaderHex(const std::uint8_t* header, std::uint64_t available) {
    return ToHexString(header, static_cast<std::size_t>(
                                   std::min<std::uint64_t>(available, StreamMessageHeader::kSize)));
}

// The one code for refused input, thrown by the synchronous CreateMessage and passed to the
// handler by the other. Callers can compare it with std::errc::protocol_error.
std::error_code ProtocolError() {
    return make_error_code(GenericErrc::ProtocolError);
}

}  // namespace

// Decides which allocator pays for a message, not how large it may be. FILTER_PUT_HASHES, for
// instance, may be as large as a transaction but is still allocated on the control side.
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

// A linear search that falls back to kControl. A message type added to the enum but not to the
// table is therefore held to the control limit, and larger bodies of it are refused at the header.
BodyClass BodyClassOf(std::uint16_t type) {
    for (const TypeBody& entry : kTypeBodies) {
        if (entry.type == type) {
            return entry.body;
        }
    }
    return BodyClass::kControl;
}

}  // namespace

// The class picks a bound and the default limit caps it in every case, so lowering the default
// limit lowers the others too. The microsnapshot bound is a constant of the builder, not a setting
// of `limit`; with the default limits, type 26 passes at 69730348 bytes and fails at 69730349.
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

// Checks from the cheapest to the most dependent: the length first, since Read loads 36 bytes;
// then the magic, without which the other fields mean nothing; then the version; then the size.
// The first failure logs one line and ends the check. Nothing is allocated for the message here.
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
    // The allocations and the sums of kSize and bodySize made later rely on this bound. A
    // TARGET_BYE that claims 2^62 bytes ends here and does not reach an allocator.
    if (h.bodySize > BodyLimit(h.type, limit)) {
        log.LogFormat(kLogError,
                      "[VyrStreamProtocol::ValidateHeader] Invalid message size %ld, header: %s",
                      h.bodySize, HeaderHex(header, available));
        return false;
    }
    return true;
}

// `header` must point to at least 36 bytes. This checks the message as a whole, its size and
// checksum; whether the body fits its type is left to ValidateMessage.
bool VyrStreamProtocol::Validate(const std::uint8_t* header, const Message& message) {
    const StreamMessageHeader h = StreamMessageHeader::Read(header);
    const std::uint64_t total = message.TotalSize();
    // The first comparison keeps the unsigned subtraction from wrapping for a message shorter than
    // a header. The log line subtracts in signed arithmetic for the same reason: a total of 20
    // prints as -16.
    if (total < StreamMessageHeader::kSize || total - StreamMessageHeader::kSize != h.bodySize) {
        GetLoggerFrontend().LogFormat(
            kLogError,
            "[VyrStreamProtocol::Validate] Message body buffer size '%1%' doesn't match the "
            "size in the message header '%2%'",
            static_cast<std::int64_t>(total) - 36, h.bodySize);
        return false;
    }
    // Bytes 20 to 35 may hold an identifier in this version, and reading them as a checksum would
    // refuse good messages.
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

// Allocates received messages: bulk types from the data allocator, the others from the control
// allocator. The bytes already read (`read`, the header and possibly the start of the body) are
// copied to the start of the message; the stream reads the rest into the last view.
class VyrStreamProtocol::MessageBuilder {
public:
    MessageBuilder(std::shared_ptr<IAllocator> control, std::shared_ptr<IAllocator> data)
        : mControl(std::move(control)), mData(std::move(data)) {}

    // One buffer, split into header and body.
    Message CreateMessage(const IBuffer::Type& header, std::uint64_t read) {
        // Type and size are taken from the header as they are, so the caller must have passed it
        // through ValidateHeader first.
        const StreamMessageHeader h = StreamMessageHeader::Read(header.Data());
        IAllocator& allocator = IsDataType(h.type) ? *mData : *mControl;
        IBuffer::Allocation allocation =
            allocator.AllocateBuffer(StreamMessageHeader::kSize + h.bodySize);
        if (allocation.error) {
            VYR_THROW_SYSTEM(allocation.error, "VyrStreamProtocol::CreateMessage");
        }
        return Fill(header, read, allocation.view);
    }

    // Reports failure through the handler instead of throwing. For control types the handler runs
    // before this returns; for data types it may run later, so callers cannot count on either.
    void CreateMessage(const IBuffer::Type& header, std::uint64_t read,
                       IStreamProtocol::CreateHandler handler) {
        const StreamMessageHeader h = StreamMessageHeader::Read(header.Data());
        const std::uint64_t size = StreamMessageHeader::kSize + h.bodySize;
        if (!IsDataType(h.type)) {
            IBuffer::Allocation allocation = mControl->AllocateBuffer(size);
            if (allocation.error) {
                handler(allocation.error, Message());
                return;
            }
            handler({}, Fill(header, read, allocation.view));
            return;
        }
        // The data allocator may complete later, once memory is available; the header view stays
        // valid until the stream reads the next header, which it does only after this message.
        mData->Allocate(size, IAllocator::Handler([header, read, handler = std::move(handler)](
                                                      IBuffer::Allocation allocation) mutable {
                            // The callback holds copies of the header view and `read` and does not
                            // capture `this`; Fill is static, so a delayed allocation does not
                            // depend on the builder still being there.
                            if (allocation.error) {
                                handler(allocation.error, Message());
                                return;
                            }
                            handler({}, Fill(header, read, allocation.view));
                        }));
    }

    // A copy of the first `size` bytes read: a microsnapshot's header, prefix and entries.
    IBuffer::Type CreateMsHeader(const IBuffer::Type& header, std::uint64_t size) {
        // Taken from the control allocator although a microsnapshot is a data type: the data
        // allocator is charged for the data alone when the message is split.
        IBuffer::Allocation allocation = mControl->AllocateBuffer(size);
        if (allocation.error) {
            VYR_THROW_SYSTEM(allocation.error, "VyrStreamProtocol::CreateMsHeader");
        }
        // The copy is needed because the source is the hint buffer, which the next message
        // overwrites. `size` must not exceed the bytes already read.
        std::memcpy(allocation.view.Data(), header.Data(), static_cast<std::size_t>(size));
        return allocation.view;
    }

    // A microsnapshot in three views: header, prefix with entries (the first `split` bytes), and
    // its data in a buffer of its own, which starts with the `read - split` data bytes read.
    Message CreateMicrosnapshot(const IBuffer::Type& header, std::uint64_t split,
                                std::uint64_t read) {
        // The prefix is copied before the data buffer is requested. For one entry and 1 MiB of
        // data, split is 112 and the data buffer gets 36 + 1048652 - 112 = 1048576 bytes.
        const IBuffer::Type prefix = CreateMsHeader(header, split);
        IBuffer::Allocation data = mData->AllocateBuffer(DataSize(header, split));
        if (data.error) {
            VYR_THROW_SYSTEM(data.error, "VyrStreamProtocol::CreateMicrosnapshot");
        }
        return MakeMicrosnapshot(prefix, header, split, read, data.view);
    }

    void CreateMicrosnapshot(const IBuffer::Type& header, std::uint64_t split, std::uint64_t read,
                             IStreamProtocol::CreateHandler handler) {
        IBuffer::Type prefix;
        // CreateMsHeader throws when its allocation fails; the exception is turned into a handler
        // call here, so this overload reports both of its allocations in the same way.
        try {
            prefix = CreateMsHeader(header, split);
        } catch (const std::system_error& e) {
            handler(e.code(), Message());
            return;
        }
        mData->Allocate(
            DataSize(header, split),
            IAllocator::Handler([prefix, header, split, read,
                                 handler = std::move(handler)](IBuffer::Allocation data) mutable {
                // The hint buffer is still read from at this point, for the data bytes behind the
                // entries. The next header phase must not begin before the handler has run, since
                // it may shrink or overwrite that buffer.
                if (data.error) {
                    handler(data.error, Message());
                    return;
                }
                handler({}, MakeMicrosnapshot(prefix, header, split, read, data.view));
            }));
    }

private:
    // Cannot wrap, because the framing sets `split` no higher than the bytes read, and goes no
    // further with a message when those exceed 36 + bodySize.
    static std::uint64_t DataSize(const IBuffer::Type& header, std::uint64_t split) {
        return StreamMessageHeader::kSize + StreamMessageHeader::Read(header.Data()).bodySize -
               split;
    }

    // `read` must fit the view, which was allocated as 36 + bodySize: the default framing passes
    // 36, and the hint framing refuses longer reads before it gets here. When `read` is above 36,
    // the start of the body is already filled in and the stream has to continue behind it.
    static Message Fill(const IBuffer::Type& header, std::uint64_t read,
                        const IBuffer::Type& view) {
        std::memcpy(view.Data(), header.Data(), static_cast<std::size_t>(read));
        return Message::FromBufferViews(SplitHeaderAndBody(view));
    }

    static Message MakeMicrosnapshot(const IBuffer::Type& prefix, const IBuffer::Type& header,
                                     std::uint64_t split, std::uint64_t read,
                                     const IBuffer::Type& data) {
        // Copies nothing when reading stopped exactly at the end of the entries. For 1.5 MiB of
        // data in three entries, read is 524440 and split 152, so the first 524288 data bytes move
        // here.
        std::memcpy(data.Data(), header.Data() + split, static_cast<std::size_t>(read - split));
        Message::Views views;
        // The first two views share the prefix buffer, and the three joined give the bytes in wire
        // order. The data must come last, because the stream reads the rest of the message into
        // the last view.
        views.push_back({prefix.buffer, prefix.offset, StreamMessageHeader::kSize});
        views.push_back({prefix.buffer, prefix.offset + StreamMessageHeader::kSize,
                         split - StreamMessageHeader::kSize});
        views.push_back(data);
        return Message::FromBufferViews(std::move(views));
    }

    // Serves the types outside IsDataType and the copied header, prefix and entries of a split
    // microsnapshot.
    std::shared_ptr<IAllocator> mControl;
    std::shared_ptr<IAllocator> mData;
};

namespace {

// Sizes, checksum and body of a message: the body is view 1, or, with `split`, a microsnapshot of
// three views is checked as header, prefix with entries, and data.
bool ValidateMessage(const Message& message, bool split) {
    const Message::Views& views = message.GetViews();
    // Emptiness is tested before the first view's length is used, and that view must hold the
    // whole header, since the fields are read through a single pointer.
    if (message.Empty() || views.front().length < StreamMessageHeader::kSize) {
        return false;
    }
    const std::uint8_t* header = message.Header();
    if (!VyrStreamProtocol::Validate(header, message)) {
        return false;
    }
    const StreamMessageHeader h = StreamMessageHeader::Read(header);
    // The view count tells how the message was built: a microsnapshot the hint framing built whole
    // has two views and takes the ordinary path below. The split check needs the entries and just
    // the length of the data, so the data bytes are not read again here.
    if (split && views.size() == 3 && h.type == protocol::TARGET_TAKE_MICROSNAPSHOT &&
        h.version != PROTOCOL_VERSION_V12) {
        return ValidateTargetTakeMicrosnapshotSplit(views[1], views[2].length);
    }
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
            // Types without a check of their own go to a table chosen by the header's version, as
            // record layouts differ: a 12-byte TARGET_BYE passes the version-12 table.
            return h.version == PROTOCOL_VERSION_V12
                       ? ProtocolTypeValidator<iof::v12::SupportedProtocolTypes>::Validate(h.type,
                                                                                           body)
                       : ProtocolTypeValidator<SupportedProtocolTypes>::Validate(h.type, body);
    }
}

}  // namespace

// The default framing: a 36-byte header, then the whole body in one read.
class VyrStreamProtocol::DefaultImpl final : public IStreamProtocol {
public:
    // Without a control allocator, control messages come from the framing's own buffers, which
    // have no limit attached. mBuffers must stay declared before mBuilder, because the fallback
    // allocator is built from it.
    DefaultImpl(std::shared_ptr<IAllocator> data, std::shared_ptr<protocol::IVersion> version,
                std::shared_ptr<IVyrMessageSizeLimit> limit, std::shared_ptr<IAllocator> control)
        : mBuffers(std::make_shared<DefaultBuffers>(nullptr, nullptr)),
          mBuilder(control ? std::move(control) : std::make_shared<DefaultAllocator>(mBuffers),
                   std::move(data)),
          mVersion(std::move(version)),
          mLimit(std::move(limit)) {}

    // Makes a new 36-byte buffer at each call; this framing keeps no state between messages.
    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override {
        return {{}, {mBuffers->Create(StreamMessageHeader::kSize), 0, StreamMessageHeader::kSize}};
    }

    // Any count other than 0 ends the header phase, so the caller must have read all 36 bytes
    // before asking again.
    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type&, std::uint64_t bytesRead) override {
        return bytesRead == 0 ? StreamMessageHeader::kSize : 0;
    }

    Message CreateMessage(const IBuffer::Type& header) override {
        if (!ValidateHeader(header.Data(), header.length, *mVersion, *mLimit)) {
            VYR_THROW_SYSTEM(ProtocolError(), "VyrStreamProtocol::CreateMessage");
        }
        return mBuilder.CreateMessage(header, StreamMessageHeader::kSize);
    }

    // A refusal calls the handler before this returns, and nothing is thrown for it.
    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override {
        if (!ValidateHeader(header.Data(), header.length, *mVersion, *mLimit)) {
            handler(ProtocolError(), Message());
            return;
        }
        mBuilder.CreateMessage(header, StreamMessageHeader::kSize, std::move(handler));
    }

    bool Validate(const Message& message) override { return ValidateMessage(message, false); }

private:
    std::shared_ptr<DefaultBuffers> mBuffers;
    MessageBuilder mBuilder;
    std::shared_ptr<protocol::IVersion> mVersion;
    std::shared_ptr<IVyrMessageSizeLimit> mLimit;
};

// The hint-optimised framing: a microsnapshot's header, prefix and entries are read into the hint
// buffer, its data lands in a buffer of its own. A microsnapshot part announces (its hint) how
// many bytes of header, prefix and entries the next part has, and the next read takes them at
// once, before its header has been seen.
//
// Bounds: nothing is read into the hint buffer beyond its size, which never exceeds mMaxHint; a
// read of announced bytes that turns out longer than the message found is refused before anything
// is copied; a microsnapshot is split only where its entries end and its data (exactly dataSize
// bytes) begins, every other message is built in one buffer as by the default framing. The prefix
// and entries are checked as they arrive and again, with the data's size, once the message is
// whole.
class VyrStreamProtocol::HintOptimizedImpl final : public IStreamProtocol {
public:
    // The chunk is 1 to 32 MiB. For 1 MiB the default hint size is 92 + 2048 * 20 = 41052, room
    // for one entry per 512-byte sector, and the maximum is 92 + (52428 + 2048) * 20 = 1089612,
    // about one chunk more. The initialisers depend on declaration order: the sizes come before
    // the buffer made from them, and `limit` is read before it is moved into mLimit.
    HintOptimizedImpl(std::shared_ptr<IAllocator> data, std::shared_ptr<protocol::IVersion> version,
                      std::shared_ptr<IVyrMessageSizeLimit> limit,
                      std::shared_ptr<IAllocator> control)
        : mChunk(std::uint64_t{std::clamp<std::uint32_t>(limit->GetHintChunkMb(), 1, kMostChunkMb)}
                 << 20),
          mDefaultHint(kHeaderBlock + (mChunk / 512) * kEntry),
          mMaxHint(kHeaderBlock + (mChunk / 20 + mChunk / 512) * kEntry),
          mHintSize(mDefaultHint),
          mBuffers(std::make_shared<DefaultBuffers>(nullptr, nullptr)),
          mHint(mBuffers->Create(mHintSize)),
          mBuilder(control ? std::move(control) : std::make_shared<DefaultAllocator>(mBuffers),
                   std::move(data)),
          mVersion(std::move(version)),
          mLimit(std::move(limit)) {}

    // Hands out the same buffer each time. The view's length is that of the moment and goes stale
    // after a Resize, so CreateMessage must be given a view whose length is the number of bytes
    // read.
    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override {
        return {{}, {mHint, 0, mHintSize}};
    }

    // Called with the bytes read so far, and works as a small state machine: 0 starts a message,
    // 36 decides whether its start goes through the hint buffer, and a larger n parses prefix and
    // entries. A return of 0 ends the phase for good and bad input alike; CreateMessage tells them
    // apart by mPending and the length.
    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type&, std::uint64_t n) override {
        constexpr std::uint64_t kHeader = StreamMessageHeader::kSize;
        if (n == 0) {
            // An announcement is good for one read: it is cleared here, so a message that
            // announces nothing is followed by a plain 36-byte read.
            const std::uint64_t first = mNextRead != 0 ? mNextRead : kHeader;
            mNextRead = 0;
            mPending = kHeaderPending;
            mSplit = 0;
            // Gives back what a large microsnapshot made the buffer grow by: from 524440 it
            // returns to 41052. It is not cut below the coming read, which is known to fit because
            // the announcement was compared with mHintSize when it was accepted.
            if (mHintSize > std::max(mDefaultHint, first)) {
                Resize(std::max(mDefaultHint, first));
            }
            return first;
        }
        const std::uint8_t* bytes = mHint->Data();
        // Cleared once per message, so later calls for the same message skip the check and its log
        // line. After an announced read n may be 112, of which the first 36 bytes are checked.
        if ((mPending & kHeaderPending) != 0 &&
            ValidateHeader(bytes, std::min(n, kHeader), *mVersion, *mLimit)) {
            mPending &= ~kHeaderPending;
        }
        if ((mPending & kHeaderPending) != 0) {
            return 0;
        }
        const StreamMessageHeader h = StreamMessageHeader::Read(bytes);
        // Other messages need nothing from the hint buffer beyond what has been read; the rest
        // goes into the message's own buffer.
        if (h.version == PROTOCOL_VERSION_V12 || h.type != protocol::TARGET_TAKE_MICROSNAPSHOT) {
            return 0;
        }
        if (n == kHeader) {
            // Header, prefix and entries when the data is one chunk; more entries are read below,
            // more data is left to the message's own buffer.
            if (h.bodySize < mChunk + 76 || kHeader + h.bodySize - mChunk > mMaxHint) {
                return 0;
            }
            // From here on CreateMessage refuses the message unless a later call clears both
            // flags.
            mPending |= kPrefixPending | kMetaPending;
            // Leaves one chunk unread, so with exactly one chunk of data the read stops where the
            // entries end: 1048652 - 1048576 = 76, the 56-byte prefix and one entry. The test
            // above keeps this at 76 or more and within mMaxHint.
            const std::uint64_t want = h.bodySize - mChunk;
            if (kHeader + want > mHintSize) {
                Resize(kHeader + want);
            }
            return want;
        }
        // Below 92 bytes the prefix is incomplete; above the message's end the bytes belong to the
        // next one and must not be parsed as entries.
        if (n < kHeader + ProtocolTargetTakeMicrosnapshot::kPrefixSize ||
            n > kHeader + h.bodySize) {
            return 0;  // refused, or built whole, by CreateMessage
        }
        // Covers just the bytes read so far, so a field that reaches beyond them raises
        // BufferOverrun.
        MessageValidationState state(bytes + kHeader, n - kHeader,
                                     ProtocolTargetTakeMicrosnapshot::kName,
                                     protocol::TARGET_TAKE_MICROSNAPSHOT);
        ProtocolTargetTakeMicrosnapshot prefix;
        try {
            prefix = ProtocolTargetTakeMicrosnapshot::Read(state);
        } catch (const BufferOverrun&) {
            LogValidationFailure(state);
            return 0;  // CreateMessage fails on the pending prefix
        }
        mPending &= ~kPrefixPending;
        const std::uint64_t entriesEnd =
            kHeader + ProtocolTargetTakeMicrosnapshot::kPrefixSize +
            MicrosnapshotMetadataEntry::kSize * std::uint64_t{prefix.meta.count};
        // Happens when the data is smaller than a chunk but many entries lift the body above the
        // threshold. With 2047 entries of 512 bytes, n is 40520 and the entries end at 41032, so
        // 512 more bytes are asked for. A count reaching past the body makes n exceed the message
        // on the next call, and CreateMessage refuses it.
        if (n < entriesEnd) {
            if (entriesEnd <= mMaxHint) {
                if (entriesEnd > mHintSize) {
                    Resize(entriesEnd);
                }
                return entriesEnd - n;
            }
            // Entries beyond the hint buffer: the message is built whole and checked whole.
            mPending &= ~kMetaPending;
            return 0;
        }
        // With bit 0 of the flags set and bit 2 clear, the entries are not checked here; flags 0
        // and 5, for instance, do lead to the check.
        if ((prefix.flags & 5) != 1 &&
            !CheckMicrosnapshotMetadata(
                state, state.body + ProtocolTargetTakeMicrosnapshot::kMetadataOffset, n - kHeader,
                prefix.dataSize, false)) {
            LogValidationFailure(state);
            return 0;  // CreateMessage fails on the pending metadata
        }
        mPending &= ~kMetaPending;
        // A split is made when the bytes behind the entries are exactly dataSize: 36 + 1572980 -
        // 152 = 1572864 for 1.5 MiB in three entries. Otherwise mSplit stays 0 and the message is
        // built whole, and so is one without data, which would leave an empty last view.
        if (prefix.dataSize != 0 && kHeader + h.bodySize - entriesEnd == prefix.dataSize) {
            mSplit = entriesEnd;
        }
        // An announcement is taken up when reading stopped right at the entries, it covers at
        // least a header, prefix and one entry (92 + 20), and it fits the buffer as it is now.
        // Otherwise it is ignored without an error and the next message starts with 36 bytes.
        if (n == entriesEnd && prefix.hint >= 112 && prefix.hint <= mHintSize) {
            mNextRead = prefix.hint;
        }
        return 0;
    }

    Message CreateMessage(const IBuffer::Type& header) override {
        if (const std::error_code error = Refusal(header)) {
            VYR_THROW_SYSTEM(error, "VyrStreamProtocol::CreateMessage");
        }
        // mSplit belongs to the message whose header phase has just ended, so CreateMessage has to
        // come before the next call with 0 bytes read.
        if (mSplit != 0) {
            return mBuilder.CreateMicrosnapshot(header, mSplit, header.length);
        }
        return mBuilder.CreateMessage(header, header.length);
    }

    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override {
        if (const std::error_code error = Refusal(header)) {
            handler(error, Message());
            return;
        }
        if (mSplit != 0) {
            mBuilder.CreateMicrosnapshot(header, mSplit, header.length, std::move(handler));
            return;
        }
        mBuilder.CreateMessage(header, header.length, std::move(handler));
    }

    bool Validate(const Message& message) override { return ValidateMessage(message, true); }

private:
    static constexpr std::uint64_t kHeaderBlock = 92;  // header and prefix
    static constexpr std::uint64_t kEntry = MicrosnapshotMetadataEntry::kSize;
    // Keeps the hint buffer bounded whatever the settings say: at 32 MiB mMaxHint is 34865232
    // bytes.
    static constexpr std::uint32_t kMostChunkMb = 32;
    // These flags are bits, and Refusal logs their sum: 4 means that the prefix was read but the
    // entries failed their check, 6 that neither was accepted.
    static constexpr std::uint32_t kHeaderPending = 1;
    static constexpr std::uint32_t kPrefixPending = 2;
    static constexpr std::uint32_t kMetaPending = 4;

    // Why the bytes read cannot become a message, or nothing.
    std::error_code Refusal(const IBuffer::Type& header) {
        if (mPending != 0) {
            GetLoggerFrontend().LogFormat(
                kLogError, "[VyrStreamProtocol::CreateMessage] Validation flags remain unset: %1%",
                mPending);
            return ProtocolError();
        }
        // Announced bytes that reach beyond the message found belong to the next one.
        const StreamMessageHeader h = StreamMessageHeader::Read(header.Data());
        // For example, 112 announced bytes that meet a 44-byte control message. Without this test
        // the copy in Fill would run past a buffer of 44 bytes.
        if (header.length > StreamMessageHeader::kSize + h.bodySize) {
            GetLoggerFrontend().LogFormat(
                kLogError,
                "[VyrStreamProtocol::CreateMessage] %1% bytes read for a message of %2% bytes, "
                "header: %3%",
                header.length, StreamMessageHeader::kSize + h.bodySize,
                HeaderHex(header.Data(), header.length));
            return ProtocolError();
        }
        return {};
    }

    // Keeps mHintSize equal to the buffer's size, which the bounds above are tested against.
    // Growing in mid-message relies on the buffer keeping the bytes already read, and a data
    // pointer taken earlier must not be used afterwards.
    void Resize(std::uint64_t size) {
        mHint->Resize(size);
        mHintSize = size;
    }

    const std::uint64_t mChunk;
    const std::uint64_t mDefaultHint;
    const std::uint64_t mMaxHint;
    std::uint64_t mHintSize;
    std::shared_ptr<DefaultBuffers> mBuffers;
    std::shared_ptr<IBuffer> mHint;
    MessageBuilder mBuilder;
    std::shared_ptr<protocol::IVersion> mVersion;
    std::shared_ptr<IVyrMessageSizeLimit> mLimit;
    std::uint64_t mNextRead = 0;  // bytes the last microsnapshot announced for the next read
    // Starts as pending, so CreateMessage refuses if it is called before any header phase has run.
    std::uint32_t mPending = kHeaderPending;
    std::uint64_t mSplit = 0;  // where the current microsnapshot's data begins; 0: built whole
};

// The control allocator may be null; each framing then falls back to buffers of its own.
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

// Affects later calls of Create; framings already made stay as they are.
void VyrStreamProtocol::SetMode(Mode mode) {
    mMode = mode;
}

// Each call makes a framing with its own header buffer, while allocators and limits are shared.
// Streams must not share a framing, as the hint-optimised one keeps the state of the message being
// read.
std::shared_ptr<IStreamProtocol> VyrStreamProtocol::Create(
    std::shared_ptr<protocol::IVersion> version) {
    switch (mMode) {
        case Mode::kDefault:
            return std::make_shared<DefaultImpl>(mDataAllocator, std::move(version), mSizeLimit,
                                                 mControlAllocator);
        case Mode::kHintOptimized:
            return std::make_shared<HintOptimizedImpl>(mDataAllocator, std::move(version),
                                                       mSizeLimit, mControlAllocator);
    }
    // Reached when mMode holds a value outside the two cases; the caller then gets a null pointer.
    return nullptr;
}

}  // namespace vyr
