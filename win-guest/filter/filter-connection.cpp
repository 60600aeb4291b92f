#include "win-guest/filter/filter-connection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "async/reschedule.h"
#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-exception.h"
#include "filter-api/ring-layout.h"
#include "filter-api/wire.h"
#include "guest/guest-error.h"
#include "metrics/socket-state.h"
#include "platform/win-error.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::win_guest {
namespace fa = filter_api;
namespace {

// The device socket names the n-th descriptor passed with a request by the handle 4 * (n + 1), as
// Windows numbers handles; the connect request passes the ring's event first.
constexpr std::uint64_t kFirstPassedHandle = 4;

// Packets read on one stack before the generator resumes itself on a fresh one.
constexpr std::uint64_t kPullsPerStack = 64;

// The packet head every read starts with: magic, size and type.
constexpr std::uint64_t kPacketHead = 16;

[[noreturn]] void ThrowBadConnectReply() {
    ThrowInvalidResponse(fa::FilterMessageStatus::BufferTooSmall, "IoctlVyrConnectResponse");
}

// The view a source gave must be of exactly the size asked for.
void CheckView(const IBuffer::Type& view, std::uint64_t size, const char* source) {
    if (!view.buffer || view.length != size || view.offset > view.buffer->Size() ||
        view.buffer->Size() - view.offset < size) {
        VYR_THROW(std::string("The ") + source + " gave a buffer of " +
                  std::to_string(view.length) + " bytes instead of " + std::to_string(size));
    }
}

}  // namespace

// One read of the ring as the connection's read state sees it: a message of one operation
// (`head`: a packet's head, else the rest of the packet), begun when made, ended by End or, when
// the read is abandoned (an error, or the generator destroyed while it waits), when dropped.
class FilterConnection::ReportedRead {
public:
    ReportedRead(IAsyncSocketState* state, std::uint64_t size, bool head)
        : mState(state), mSize(size) {
        if (mState != nullptr) {
            mState->BeginMessage(head);
            mState->Begin(mSize);
        }
    }
    ReportedRead(const ReportedRead&) = delete;
    ReportedRead& operator=(const ReportedRead&) = delete;
    ~ReportedRead() { End(); }

    void End() {
        if (mState != nullptr) {
            IAsyncSocketState* state = std::exchange(mState, nullptr);
            state->End(mSize);
            state->EndMessage();
        }
    }

private:
    IAsyncSocketState* mState;
    std::uint64_t mSize;
};

std::uint64_t HeadRoomOf(std::uint16_t type) {
    switch (type) {
        case static_cast<std::uint16_t>(fa::PacketType::Transaction):
        case static_cast<std::uint16_t>(fa::PacketType::ZeroTransaction):
            return 64;
        case static_cast<std::uint16_t>(fa::PacketType::SyncItemTag):
            return 72;
        default:
            return 0;
    }
}

ConnectedRing IoctlConnect(platform::DeviceHandle& handle, const platform::Event& event,
                           std::uint64_t capacity) {
    const fa::IoctlVyrConnectRequest request{kFirstPassedHandle, capacity};
    std::uint8_t reply[sizeof(fa::IoctlVyrConnectResponse)] = {};
    std::vector<platform::UniqueFd> passed;
    const int eventFd = event.Fd();
    const std::uint64_t bytes =
        SendIoctl(handle, kConnect, &request, sizeof request, reply, sizeof reply,
                  IoctlDescriptors{std::span(&eventFd, 1), &passed});
    if (bytes < sizeof reply || passed.size() != 1) {
        ThrowBadConnectReply();
    }
    // The ring is what the driver passed, whatever the reply claims: map all of it and no more.
    struct stat info {};
    if (::fstat(passed[0].Get(), &info) != 0 || info.st_size <= 0) {
        VYR_THROW_SYSTEM(std::error_code(errno, std::generic_category()),
                         "Failed to map the filter's IPC buffer");
    }
    // Pages cut off the end of a shared memory file fault in every process that maps them: the
    // ring must be sealed against shrinking, or the driver's side could take the pages out from
    // under the reader.
    const int seals = ::fcntl(passed[0].Get(), F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        VYR_THROW_SYSTEM(std::make_error_code(std::errc::operation_not_permitted),
                         "Failed to map the filter's IPC buffer: it is not sealed against "
                         "shrinking");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, passed[0].Get(), 0);
    if (base == MAP_FAILED) {
        VYR_THROW_SYSTEM(std::error_code(errno, std::generic_category()),
                         "Failed to map the filter's IPC buffer");
    }
    ConnectedRing ring{{}, std::make_unique<RingMapping>(base, size)};
    fa::StoreU64(reply + offsetof(fa::IoctlVyrConnectResponse, ringAddress),
                 reinterpret_cast<std::uintptr_t>(base));
    std::memcpy(&ring.response, reply, sizeof ring.response);
    if (ring.response.mappingSize > size) {
        // A layout that reaches past what was mapped is refused by the layout check below.
        ring.response.mappingSize = size;
    }
    return ring;
}

FilterConnection::FilterConnection(boost::asio::io_context& context, std::string name,
                                   WinHandle handle, std::uint64_t capacity, Guid sessionId,
                                   std::uint64_t blockSize,
                                   std::shared_ptr<IAsyncSocketState> readState)
    : mName(std::move(name)),
      mHandle(std::move(handle)),
      mSessionId(sessionId),
      mBlockSize(blockSize),
      mReadState(std::move(readState)) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(3, "[%1%] [Filter] Connecting...", mName);
    platform::Event event;
    const platform::Win32Error created =
        platform::Event::Create(platform::Event::Mode::ManualReset, false, event);
    if (created != platform::ERROR_SUCCESS) {
        ThrowWinException(platform::HResultFromWin32(created), "Failed to create event", VYR_HERE);
    }
    ConnectedRing ring = IoctlConnect(*mHandle.Get(), event, capacity);
    const fa::IoctlVyrConnectResponse& r = ring.response;
    if (r.protocolVersion != fa::kRingProtocolVersion) {
        GuestError::ThrowDataProtocolMismatch(r.protocolVersion, fa::kRingProtocolVersion);
    }
    FilterIpcBuffer::ValidateLayout(r.ringAddress, r.headerOffset, r.dataOffset, r.capacity,
                                    r.mappingSize);
    std::uint8_t* base = ring.mapping->Base();
    auto* counter = reinterpret_cast<std::uint32_t*>(base + r.headerOffset);
    auto asyncEvent = std::make_unique<AsyncObjectEvent>(context, std::move(event));
    mReader = std::make_unique<AsyncIpcReader>(
        std::move(ring.mapping), counter, base + r.dataOffset, r.capacity, std::move(asyncEvent));
    log.LogFormat(3, "[%1%] [Filter] Connected.", mName);
}

FilterConnection::~FilterConnection() {
    mReadState.reset();
    // The reader marks the ring broken in the mapping that the handle keeps alive on the driver's
    // side: it goes first.
    mReader.reset();
    mHandle.Close();
}

std::uint64_t FilterConnection::GetDirtyRegions(std::uint64_t startOffset,
                                                std::span<fa::SyncRegion> out) {
    return IoctlGetDirtyRegions(*mHandle.Get(), startOffset, out);
}

std::uint64_t FilterConnection::BeginSyncRegions(std::uint64_t flags,
                                                 std::span<const fa::SyncRegion> regions,
                                                 std::span<fa::SyncItem> out) {
    return IoctlBeginSyncRegions(*mHandle.Get(), flags, regions, out);
}

std::uint64_t FilterConnection::CleanSyncRegions(std::span<std::uint64_t> ids) {
    return DoItemIdsListIoctlInplace(*mHandle.Get(), kCleanSyncRegions, ids);
}

std::uint64_t FilterConnection::DropSyncRegions(std::span<std::uint64_t> ids) {
    return DoItemIdsListIoctlInplace(*mHandle.Get(), kDropSyncRegions, ids);
}

std::uint64_t FilterConnection::SendSyncItemTags(std::span<std::uint64_t> ids) {
    return DoItemIdsListIoctlInplace(*mHandle.Get(), kSendSyncItemTags, ids);
}

void FilterConnection::StartSending(std::uint64_t packetNumber) {
    SendIoctl(*mHandle.Get(), kStartSending, &packetNumber, sizeof packetNumber, nullptr, 0);
}

void FilterConnection::ConfirmDelivery(std::uint64_t packetNumber) {
    SendIoctl(*mHandle.Get(), kConfirmDelivery, &packetNumber, sizeof packetNumber, nullptr, 0);
}

void FilterConnection::EndInterval(std::uint64_t intervalTag) {
    SendIoctl(*mHandle.Get(), kEndInterval, &intervalTag, sizeof intervalTag, nullptr, 0);
}

std::vector<fa::FilterMetricEntry> FilterConnection::GetMetrics() {
    return IoctlGetMetrics(*mHandle.Get());
}

guest::FilterMessageReader FilterConnection::ReadMessages() {
    auto [heads, datas] = co_await AsyncGenArgs{};
    AsyncIpcReader& reader = *mReader;
    IAsyncSocketState* const readState = mReadState.get();
    for (std::uint64_t pulls = 1;; ++pulls) {
        if (pulls % kPullsPerStack == 0) {
            co_await RescheduleAwaiter{};
        }
        std::uint8_t head[kPacketHead];
        {
            ReportedRead read(readState, sizeof head, true);
            co_await reader.ReadExactly(head, sizeof head);
            read.End();
        }
        FilterLocalMessage::ValidateHeaderBuffer(head, sizeof head);
        const std::uint32_t size = fa::LoadU32(head + 8);
        // The driver commits whole packets into the ring, so none can be larger than the ring. A
        // larger size would have the sources allocate it and the reader take the packets behind
        // it for its payload.
        if (size > reader.Capacity()) {
            VYR_THROW("Invalid message: declared message size " + std::to_string(size) +
                      " exceeds IPC buffer capacity " + std::to_string(reader.Capacity()));
        }
        std::uint16_t type = 0;
        std::memcpy(&type, head + 12, sizeof type);
        const bool split = type == static_cast<std::uint16_t>(fa::PacketType::Transaction) &&
                           size >= fa::kTransactionHeaderSize;
        const std::uint64_t headLength = split ? fa::kTransactionHeaderSize : size;
        const std::uint64_t dataLength = split ? size - fa::kTransactionHeaderSize : 0;
        const std::uint64_t room = HeadRoomOf(type);

        std::optional<IBuffer::Type> headView = co_await (*heads)(room + headLength);
        if (!headView) {
            VYR_THROW("The head buffer source has ended");
        }
        CheckView(*headView, room + headLength, "head buffer source");
        std::optional<IBuffer::Type> dataView;
        if (dataLength != 0) {
            dataView = co_await (*datas)(guest::DataBufferRequest{2, 0, dataLength});
            if (!dataView) {
                VYR_THROW("The data buffer source has ended");
            }
            CheckView(*dataView, dataLength, "data buffer source");
        }
        std::uint8_t* headBytes = headView->Data();
        std::memcpy(headBytes, head, sizeof head);
        std::uint8_t* dataBytes = dataView ? dataView->Data() : nullptr;
        if (headLength > kPacketHead) {
            ReportedRead read(readState, headLength - kPacketHead + dataLength, false);
            co_await reader.ReadExactly(headBytes + kPacketHead, headLength - kPacketHead);
            if (dataBytes != nullptr) {
                co_await reader.ReadExactly(dataBytes, dataLength);
            }
            read.End();
        }
        if (dataView) {
            FilterLocalMessage::ValidateBuffers(headBytes, headLength, dataBytes, dataLength);
        } else {
            FilterLocalMessage::ValidateBuffer(headBytes, headLength);
        }
        auto message = std::make_unique<FilterLocalMessage>(
            std::move(headView->buffer), headBytes, headLength,
            dataView ? std::move(dataView->buffer) : std::shared_ptr<IBuffer>(), dataBytes,
            dataLength);
        headView.reset();
        dataView.reset();
        std::tie(heads, datas) = co_yield std::move(message);
    }
}

}  // namespace vyr::win_guest
