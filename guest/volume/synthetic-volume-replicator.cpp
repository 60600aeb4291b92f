/*
 * Streams a fixed device's content as numbered packets, with no driver behind it. StartSending,
 * EndInterval and EnterSyncTag only queue a command; the ReadMessage generator takes commands in
 * order and turns them into packets. Packets are numbered and built inside that generator alone,
 * so mLastPacketNumber has no lock and one reader at a time is required. The queue has a mutex
 * because other tasks push to it, and mContentSent is atomic because GetSyncState reads it from
 * outside the generator.
 */
#include "guest/volume/synthetic-volume-replicator.h"

#include <algorithm>
#include <cstring>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "filter-api/packet.h"
#include "filter-api/wire.h"

namespace vyr::guest {
namespace fa = filter_api;
namespace {

// A transaction's head is asked for with 64 bytes of room behind it, as the ring reader gives one,
// so that the target write loop can build its block there in place.
constexpr std::uint64_t kTransactionHeadRoom = 64;

// Turns an allocator's grant into a view that is sure to hold `size` bytes, and throws on an empty
// grant, a missing buffer, a short view or one that reaches past its buffer.
IBuffer::Type CheckedView(std::optional<IBuffer::Type> view, std::uint64_t size) {
    // The offset is compared with the buffer size first, so the subtraction after it cannot wrap.
    // With a 100-byte buffer, offset 90 and length 20, the 10 bytes left are fewer than 20 and the
    // view is refused.
    if (!view || !view->buffer || view->length < size || view->offset > view->buffer->Size() ||
        view->buffer->Size() - view->offset < view->length) {
        VYR_THROW("The traffic allocator did not grant " + std::to_string(size) + " bytes");
    }
    return std::move(*view);
}

}  // namespace

SyntheticVolumeReplicator::SyntheticVolumeReplicator(
    VolumeInfo volume, std::shared_ptr<const disklib::ISyntheticLbaDevice> device,
    std::shared_ptr<IAsyncTrafficAllocator> allocator)
    : mVolume(std::move(volume)), mDevice(std::move(device)), mAllocator(std::move(allocator)) {
}

SyntheticVolumeReplicator::~SyntheticVolumeReplicator() = default;

AsyncTask<Unit> SyntheticVolumeReplicator::Start() {
    co_return;
}

// Signals only when the queue goes from empty to non-empty. That is enough because Take looks at
// the queue again before each wait, so a reader never waits while it has seen commands left.
AsyncTask<Unit> SyntheticVolumeReplicator::Push(Command command) {
    bool wasEmpty = false;
    {
        auto lock = co_await mMutex.Lock();
        wasEmpty = mCommands.empty();
        mCommands.push_back(command);
    }
    if (wasEmpty) {
        mCommandQueued.Set();
    }
}

AsyncTask<SyntheticVolumeReplicator::Command> SyntheticVolumeReplicator::Take() {
    for (;;) {
        {
            auto lock = co_await mMutex.Lock();
            if (!mCommands.empty()) {
                const Command command = mCommands.front();
                mCommands.pop_front();
                co_return command;
            }
        }
        // The lock is released by now, so Push can get in during the wait. A Push between the
        // check and this wait must still wake the reader, so the event has to keep a Set made
        // early. Such a kept Set may also be stale, its command already taken, which is why the
        // loop checks the queue again.
        co_await mCommandQueued;
    }
}

AsyncTask<Unit> SyntheticVolumeReplicator::StartSending(std::uint64_t packetNumber) {
    co_await Push({packetNumber, kStartSending});
}

AsyncTask<Unit> SyntheticVolumeReplicator::ConfirmDelivery(std::uint64_t) {
    co_return;
}

AsyncTask<Unit> SyntheticVolumeReplicator::EndInterval(std::uint64_t intervalId) {
    co_await Push({intervalId, kEndInterval});
}

void SyntheticVolumeReplicator::SetSynchronizationConfig(const SynchronizationConfig&) {
}

// Digests and allocated blocks change nothing here: the content goes out whole whatever the target
// already holds.
AsyncTask<Unit> SyntheticVolumeReplicator::PutDigests(std::uint32_t, std::span<const DigestEntry>) {
    co_return;
}

AsyncTask<Unit> SyntheticVolumeReplicator::PutAllocatedBlocks(AllocatedBlocksMap) {
    co_return;
}

// The second number falls to 0 in one step, when ReadMessage sets the flag before the first
// transaction, not gradually as blocks go out.
std::optional<std::pair<std::uint64_t, std::uint64_t>> SyntheticVolumeReplicator::GetSyncState() {
    const std::uint64_t total = mDevice->Extent().Bytes();
    return std::pair<std::uint64_t, std::uint64_t>{
        total, mContentSent.load(std::memory_order_acquire) ? 0 : total};
}

AsyncTask<Unit> SyntheticVolumeReplicator::EnterSyncTag(std::uint64_t id) {
    co_await Push({id, kSyncTag});
}

AsyncTask<Unit> SyntheticVolumeReplicator::ExitSyncTag(std::uint64_t) {
    co_return;
}

// `heads` is held by reference across the wait, so it must outlive this task; ReadMessage keeps it
// in its own frame and awaits the task at once.
AsyncTask<std::unique_ptr<win_guest::FilterLocalMessage>> SyntheticVolumeReplicator::BuildMarker(
    IAsyncTrafficAllocator::SizedFunction& heads, std::uint16_t type, std::uint64_t id) {
    const std::uint32_t size = fa::PacketFixedSize(type);
    IBuffer::Type view = CheckedView(co_await heads(std::uint64_t{size}), size);
    // The number is taken after the allocation, so a refused grant throws without leaving a gap in
    // the numbering.
    const std::uint64_t number = ++mLastPacketNumber;
    // Markers are Dirty until the content has begun to go out and Clean from then on.
    const auto traffic = mContentSent.load(std::memory_order_acquire) ? fa::TrafficClass::Clean
                                                                       : fa::TrafficClass::Dirty;
    const fa::FilterMessageHeader header =
        fa::MakePacketHeader(static_cast<fa::PacketType>(type), size, number, traffic);
    std::uint8_t* out = view.Data();
    std::memcpy(out, &header, sizeof header);
    // The id takes bytes 32 to 39. A plain marker ends at byte 32, so the write would run past it
    // and its id is dropped.
    if (size >= fa::kTaggedPacketSize) {
        fa::StoreU64(out + 32, id);
    }
    co_return win_guest::FilterLocalMessage::Create(std::move(view.buffer), out, size);
}

// The loop has no exit of its own: each `break` below leaves only the switch, and the stream ends
// when an awaited call throws or the generator is destroyed.
IVolumeReplicator::MessageReader SyntheticVolumeReplicator::ReadMessage() {
    co_await AsyncGenArgs{};
    IAsyncTrafficAllocator::SizedFunction heads = mAllocator->AllocateFunction();
    IAsyncTrafficAllocator::AlignedFunction datas = mAllocator->AlignedAllocateFunction();
    for (;;) {
        const Command command = co_await Take();
        switch (command.kind) {
            case kStartSending: {
                // A different number means the stream has to go on from there, so the content is
                // due again. With 5 sent last, StartSending(3) makes the next marker number 4,
                // Dirty, and the first transaction number 5. StartSending(5) after the content
                // went out gives only marker 6, Clean.
                if (command.value != mLastPacketNumber) {
                    GetLoggerFrontend().LogFormat(
                        kLogInfo,
                        "[SyntheticVolumeReplicator] [%1%] StartSending: received packet number %2% is "
                        "not equal to the last sent: %3%; resetting state",
                        mVolume.GetName(), command.value, mLastPacketNumber);
                    mLastPacketNumber = command.value;
                    mContentSent.exchange(false, std::memory_order_acq_rel);
                }
                // This marker must be built before the flag is set below, or the marker that
                // precedes the content would be Clean.
                co_yield co_await BuildMarker(
                    heads, static_cast<std::uint16_t>(fa::PacketType::TrafficMarker), 0);
                // The exchange tests and sets in one step; if the flag was already set, the marker
                // alone answers the command.
                if (mContentSent.exchange(true, std::memory_order_acq_rel)) {
                    break;
                }
                // The content in transactions of at most 1 MiB, each read in the device's own
                // block size.
                const disklib::Lba extent = mDevice->Extent();
                const std::uint64_t blockSize = extent.blockSize;
                // With 512-byte blocks this is 2048 blocks. The lower bound of 1 serves blocks
                // larger than the limit, where a count of 0 would keep the loop from advancing.
                const std::uint64_t blocksPerPacket =
                    std::max<std::uint64_t>(1, kMaxTransactionBytes / blockSize);
                // 5000 blocks of 512 bytes go out as 2048, 2048 and 904 blocks; an empty extent
                // sends no transaction.
                for (std::uint64_t first = 0; first < extent.value;) {
                    const std::uint64_t count = std::min(blocksPerPacket, extent.value - first);
                    const std::uint64_t bytes = disklib::CheckedMul(count, blockSize, "packet size");
                    const std::uint64_t offset = disklib::CheckedMul(first, blockSize, "packet offset");
                    const std::uint64_t headSize = fa::kTransactionHeaderSize + kTransactionHeadRoom;
                    IBuffer::Type head = CheckedView(co_await heads(headSize), headSize);
                    IBuffer::Type data = CheckedView(co_await datas(bytes, std::uint64_t{0}), bytes);
                    mDevice->Read(disklib::Lba{blockSize, first}, data.Data(), count);
                    // Both buffers are granted and the read is done before the number is taken, so
                    // a throw in any of them uses up no number.
                    const std::uint64_t number = ++mLastPacketNumber;
                    // The size in the header counts the payload too, although head and payload lie
                    // in separate buffers.
                    const fa::FilterMessageHeader header = fa::MakePacketHeader(
                        fa::PacketType::Transaction,
                        static_cast<std::uint32_t>(fa::kTransactionHeaderSize + bytes), number,
                        fa::TrafficClass::Clean);
                    std::uint8_t* out = head.Data();
                    std::memcpy(out, &header, sizeof header);
                    // The offset is in bytes from the start of the device: the second packet of
                    // 512-byte blocks starts at block 2048 and carries 1048576.
                    fa::StoreU64(out + 32, offset);
                    fa::StoreU64(out + 40, bytes);
                    std::uint8_t* payload = data.Data();
                    // The extra room stays allocated behind the head but is taken off its length,
                    // so it does not count as packet bytes.
                    co_yield std::make_unique<win_guest::FilterLocalMessage>(
                        std::move(head.buffer), out, head.length - kTransactionHeadRoom,
                        std::move(data.buffer), payload, bytes);
                    first += count;
                }
                break;
            }
            case kEndInterval:
                co_yield co_await BuildMarker(
                    heads, static_cast<std::uint16_t>(fa::PacketType::IntervalMarker), command.value);
                break;
            case kSyncTag:
                co_yield co_await BuildMarker(
                    heads, static_cast<std::uint16_t>(fa::PacketType::SyncTag), command.value);
                break;
            default:
                break;
        }
    }
}

SyntheticVolumeReplicatorConnector::SyntheticVolumeReplicatorConnector(
    VolumeInfo volume, std::shared_ptr<const disklib::ISyntheticLbaDevice> device,
    std::shared_ptr<IAsyncTrafficAllocator> allocator)
    : mVolume(std::move(volume)), mDevice(std::move(device)), mAllocator(std::move(allocator)) {
}

AsyncTask<IVolumeReplicatorConnector::Connection> SyntheticVolumeReplicatorConnector::Connect(
    std::shared_ptr<IVolumeSyncDigestSource> digestSource,
    IVolumeReplicator::SynchronizationConfig) {
    // The source is not used, and without this the coroutine frame would keep it alive until the
    // frame itself goes.
    digestSource.reset();
    co_return Connection{
        std::make_unique<SyntheticVolumeReplicator>(mVolume, mDevice, mAllocator),
        VolumeReplicationState{}};
}

}  // namespace vyr::guest
