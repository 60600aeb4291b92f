/*
 * Sends a gate id over an already connected socket and turns the gate's answer into a connect
 * outcome. Writing, reading and judging are separate steps on one strand, the later ones posted
 * from the stream's completions. The socket pointer doubles as the cancel flag: cancelling empties
 * it on the strand, and each step checks it before doing anything else. The protocol class tells
 * the stream how many header bytes to read and builds the message with room for the error text. On
 * success the caller gets the same socket back and no stream.
 */
#include "transport/connectors/pass-through-gate.h"

#include <cstring>
#include <utility>

#include "common/errc-categories.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "transport/simple-message-stream.h"

namespace vyr {
namespace {

constexpr std::uint64_t kTextLengthSize = 4;

// Builds the value from the lowest byte up, so neither host byte order nor alignment matters: 0B
// 00 00 00 gives 11. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
std::uint32_t LoadU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void StoreU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Reads four bytes, so the caller must already have that many.
bool HasText(const std::uint8_t* response) {
    return (LoadU32(response) & 1) != 0;
}

}  // namespace

// The buffer holds 36 bytes but the view reports 32: the spare four let the text length be read
// into the same buffer, right behind the fixed part.
std::pair<std::error_code, IBuffer::Type> GateStreamProtocol::GetHeaderBuffer() {
    std::shared_ptr<IBuffer> buffer = mBuffers->Create(kResponseSize + kTextLengthSize);
    if (!buffer) {
        return {make_error_code(GenericErrc::NotEnoughMemory), {}};
    }
    std::memset(buffer->Data(), 0, kResponseSize + kTextLengthSize);
    return {{}, {std::move(buffer), 0, kResponseSize}};
}

// Called with the running total, so the answers go 32, then 4 or 0, then 0. The flag is looked at
// only once the 32 bytes that contain it have arrived.
std::uint64_t GateStreamProtocol::GetHeaderBytesToRead(const IBuffer::Type& header,
                                                       std::uint64_t bytesRead) {
    if (bytesRead == 0) {
        return kResponseSize;
    }
    if (bytesRead == kResponseSize && HasText(header.Data())) {
        return kTextLengthSize;
    }
    return 0;
}

Message GateStreamProtocol::CreateMessage(const IBuffer::Type& header) {
    const std::uint8_t* head = header.Data();
    // `header.length` must be the number of bytes read, since the length checks here are what keep
    // the reads below within received data.
    if (head == nullptr || header.length < kResponseSize) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::ProtocolError), "Short gate response");
    }
    const bool text = HasText(head);
    // Offset 32 holds a text length only when the flag is set, so a plain response of 32 bytes
    // passes.
    if (text && header.length < kResponseSize + kTextLengthSize) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::ProtocolError), "Short gate response");
    }
    // Sized in 64 bits and capped before anything is allocated: the length comes from a peer that
    // has not been authenticated.
    const std::uint64_t textSize = text ? LoadU32(head + kResponseSize) : 0;
    if (textSize > kMaxTextSize) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::ProtocolError),
                         "Gate response text of " + std::to_string(textSize) + " bytes");
    }
    const std::uint64_t headSize = text ? kResponseSize + kTextLengthSize : kResponseSize;
    // At most 36 + 4096 = 4132 bytes after the cap.
    std::shared_ptr<IBuffer> buffer = mBuffers->Create(headSize + textSize);
    if (!buffer) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::NotEnoughMemory), "Gate response buffer");
    }
    std::memset(buffer->Data(), 0, headSize + textSize);
    // The text is not part of `header`, so its area stays zero here and the second view only marks
    // where it belongs. For an 11-byte text the buffer has 47 bytes, with views at 0 to 36 and 36
    // to 47.
    std::memcpy(buffer->Data(), head, headSize);
    return Message::FromBufferViews({{buffer, 0, headSize}, {buffer, headSize, textSize}});
}

// Turns the throwing overload's error into a code for the handler, which runs before this returns.
void GateStreamProtocol::CreateMessage(const IBuffer::Type& header, CreateHandler handler) {
    Message message;
    try {
        message = CreateMessage(header);
    } catch (const std::system_error& e) {
        handler(e.code(), Message());
        return;
    }
    // Called outside the try block, so that a system_error thrown by the handler itself cannot
    // cause a second call.
    handler({}, std::move(message));
}

std::vector<std::uint8_t> BuildGateRequest(const std::string& gateId) {
    const auto length = static_cast<std::uint32_t>(gateId.size());
    std::vector<std::uint8_t> bytes(12 + gateId.size());
    // Counts the bytes after this word: the two words that follow and the id.
    StoreU32(bytes.data(), length + 8);
    StoreU32(bytes.data() + 4, 0);
    StoreU32(bytes.data() + 8, length);
    std::memcpy(bytes.data() + 12, gateId.data(), gateId.size());
    return bytes;
}

// Members are initialised in declaration order, and the strand and the stream are built from
// members rather than from the moved-from parameters. The service must therefore stay declared
// before the strand, and the socket and protocol before the stream.
PassThroughGate::PassThroughGate(std::shared_ptr<IAsioService> service,
                                 std::shared_ptr<IAsyncSocket> socket,
                                 std::shared_ptr<LoggerFrontendBase> logger)
    : mService(std::move(service)),
      mStrand(*mService),
      mSocket(std::move(socket)),
      mProtocol(std::make_shared<GateStreamProtocol>()),
      mStream(std::make_shared<SimpleMessageStream>(*mService, mSocket, mProtocol)),
      mLogger(std::move(logger)) {
}

void PassThroughGate::Connect(const Node& node, ConnectHandler handler) {
    if (node.gateId.empty()) {
        handler(ConnectSuccess(), mSocket, nullptr);
        return;
    }
    // Only the id is copied into the step, because `node` is a reference that may be gone when the
    // strand runs it.
    PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                    [gateId = node.gateId](PassThroughGate& self, ConnectHandler handler) {
                        self.WriteRequest(gateId, std::move(handler));
                    });
}

void PassThroughGate::Connect(ConnectHandler handler) {
    handler(ConnectResult(make_error_code(GenericErrc::FunctionNotSupported)), nullptr, nullptr);
}

// Closing on the strand keeps the socket from vanishing in the middle of a step. A step that runs
// afterwards finds no socket and reports operation_canceled.
void PassThroughGate::Cancel() {
    std::shared_ptr<PassThroughGate> self = SharedSelf();
    self->PostStep(mStrand, [](PassThroughGate& gate) { CloseTakenSocket(gate.mSocket); });
}

void PassThroughGate::WriteRequest(const std::string& gateId, ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::PassThroughGate] Canceled before writing request to gate");
        handler(ConnectResult(make_error_code(GenericErrc::OperationCanceled)), nullptr, nullptr);
        return;
    }
    mLogger->LogFormat(kLogInfo, "[Connector::PassThroughGate] Sending gate request with id %1%",
                       gateId);
    const std::vector<std::uint8_t> request = BuildGateRequest(gateId);
    std::shared_ptr<IBuffer> buffer = GetDefaultBuffers()->Create(request.size());
    std::memcpy(buffer->Data(), request.data(), request.size());
    // The completion holds the gate strongly while the write is under way, but the step it posts
    // holds it only weakly. Someone else must keep the gate alive between steps, or the handler
    // receives owner_dead.
    mStream->Write(
        Message::FromBufferViews({{buffer, 0, request.size()}}),
        IMessageStream::WriteHandler([self = SharedSelf(),
                                      handler = std::move(handler)](std::error_code error) mutable {
            // Delivered straight from the completion, without a hop to the strand; nothing but the
            // logger is touched.
            if (error) {
                self->mLogger->LogFormat(kLogInfo,
                                         "[Connector::PassThroughGate] Passing through gate failed "
                                         "on sending gate request: 0x%x %s",
                                         error.value(), error.message());
                handler(ConnectResult(error), nullptr, nullptr);
                return;
            }
            PostConnectStep(self->mStrand, self->WeakSelf(), std::move(handler),
                            [](PassThroughGate& gate, ConnectHandler handler) {
                                gate.ReadResponse(std::move(handler));
                            });
        }));
}

void PassThroughGate::ReadResponse(ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(
            kLogInfo, "[Connector::PassThroughGate] Canceled before reading response from gate");
        handler(ConnectResult(make_error_code(GenericErrc::OperationCanceled)), nullptr, nullptr);
        return;
    }
    mLogger->LogFormat(kLogInfo, "[Connector::PassThroughGate] Getting gate response");
    // A read has no separate error argument: a failure arrives as a message, and OnResponse tells
    // it from a real gate response.
    mStream->Read(IMessageStream::ReadHandler(
        [self = SharedSelf(), handler = std::move(handler)](Message response) mutable {
            PostConnectStep(
                self->mStrand, self->WeakSelf(), std::move(handler),
                [response = std::move(response)](PassThroughGate& gate, ConnectHandler handler) {
                    gate.OnResponse(response, std::move(handler));
                });
        }));
}

void PassThroughGate::OnResponse(const Message& response, ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::PassThroughGate] Canceled before completing gate passing");
        handler(ConnectResult(make_error_code(GenericErrc::OperationCanceled)), nullptr, nullptr);
        return;
    }
    std::error_code error;
    std::string text;
    const std::uint8_t* head = response.Empty() ? nullptr : response.Header();
    std::uint64_t magic = 0;
    // Stays 0 when the first view is too short to hold the magic. Copying avoids an unaligned
    // read.
    if (head != nullptr && response.GetViews().front().length >= sizeof magic) {
        std::memcpy(&magic, head, sizeof magic);
    }
    // Size alone cannot decide, since a response with an 11-byte text has 47 bytes, so the magic
    // must match too. This test comes before the flag test, or a stream error whose first byte is
    // odd would be taken for gate text.
    if (response.TotalSize() > 36 && magic == MESSAGE_MAGIC) {
        // How the stream reports a failed read.
        error = static_cast<std::error_code>(response);
    } else if (head != nullptr && HasText(head)) {
        const IBuffer::Type body = response.Body();
        // Built with an explicit length, as the text need not end in a zero byte.
        const std::string said(reinterpret_cast<const char*>(body.Data()), body.length);
        const std::error_code known = errc::GateErrc::TargetNotRecognized;
        // The gate sends words, not codes, so the one known refusal is recognised by exact
        // comparison with its message. Other wording becomes GateError and is kept for the log.
        if (said == known.message()) {
            error = known;
        } else {
            error = errc::GateErrc::GateError;
            text = said;
        }
    }
    if (!text.empty()) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::PassThroughGate] Passing through gate failed: %1%", text);
        handler(ConnectResult(error), nullptr, nullptr);
        return;
    }
    // Reached by stream errors, by the recognised refusal and by a flagged response with empty
    // text, which set a code but leave `text` empty.
    if (error) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::PassThroughGate] Passing through gate failed: 0x%x %s",
                           error.value(), error.message());
        handler(ConnectResult(error), nullptr, nullptr);
        return;
    }
    handler(ConnectSuccess(), mSocket, nullptr);
}

}  // namespace vyr
