#pragma once
// A volume's filter connection: the controlling handle of the volume's control device, the shared
// ring the driver mapped for it, and the packets read from the ring. The connection is live from
// the end of its constructor to its destruction; destroying it marks the ring broken, closes the
// ring's event and mapping, and then closes the handle, on which the driver disconnects and frees
// its side of the ring.
//
// ReadMessages runs in one task at a time. The control requests may come from other threads at the
// same time: each is a request of its own on the shared handle.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "async/async-gen-function.h"
#include "buffers/buffer.h"
#include "common/guid.h"
#include "filter-api/records.h"
#include "win-guest/filter/async-ipc-reader.h"
#include "win-guest/filter/filter-local-message.h"
#include "win-guest/filter/win-ioctl.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr {
class IAsyncSocketState;
}  // namespace vyr

namespace vyr::guest {

// The synchronisation requests of a volume's filter.
class IVolumeSyncSource {
public:
    virtual ~IVolumeSyncSource() = default;
    // Up to 32 dirty regions from `startOffset` (bytes) on; returns the regions written.
    virtual std::uint64_t GetDirtyRegions(std::uint64_t startOffset,
                                          std::span<filter_api::SyncRegion> out) = 0;
    // Registers up to 32 regions as sync items; returns the items written.
    virtual std::uint64_t BeginSyncRegions(std::uint64_t flags,
                                           std::span<const filter_api::SyncRegion> regions,
                                           std::span<filter_api::SyncItem> out) = 0;
    // Item-id requests on up to 32 ids: the driver's answers replace the first ids; returns their
    // number.
    virtual std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) = 0;
    virtual std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) = 0;
    virtual std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) = 0;
};

// The view a head source yields for a byte count, and the request of a data source.
struct DataBufferRequest {
    std::uint32_t kind = 0;
    std::uint64_t alignment = 0;
    std::uint64_t size = 0;
};
using HeadBufferSource = AsyncGenFunction<IBuffer::Type(std::uint64_t)>;
using DataBufferSource = AsyncGenFunction<IBuffer::Type(DataBufferRequest)>;
using FilterMessagePtr = std::unique_ptr<win_guest::FilterLocalMessage>;
// Each pull passes the head source and the data source of that pull.
using FilterMessageReader =
    AsyncGenFunction<FilterMessagePtr(HeadBufferSource*, DataBufferSource*)>;

class IFilterConnection : public IVolumeSyncSource {
public:
    virtual void StartSending(std::uint64_t packetNumber) = 0;
    virtual void ConfirmDelivery(std::uint64_t packetNumber) = 0;
    virtual void EndInterval(std::uint64_t intervalTag) = 0;
    virtual std::vector<filter_api::FilterMetricEntry> GetMetrics() = 0;
    // The packet stream: one packet per pull, in ring order; it ends only with an error. The
    // generator must not outlive the connection.
    virtual FilterMessageReader ReadMessages() = 0;
    virtual Guid GetSessionId() = 0;
    virtual std::uint64_t GetBlockSize() = 0;
};

}  // namespace vyr::guest

namespace vyr::win_guest {

// The connect reply after it was checked, with the ring mapped.
struct ConnectedRing {
    filter_api::IoctlVyrConnectResponse response;
    std::unique_ptr<RingMapping> mapping;
};

// Sends the connect request with the ring's event and maps the ring the driver passes back; the
// reply's address field is set to the local mapping before anything is checked.
ConnectedRing IoctlConnect(platform::DeviceHandle& handle, const platform::Event& event,
                           std::uint64_t capacity);

class FilterConnection final : public guest::IFilterConnection {
public:
    // Connects at once; a failure throws and no connection exists. Each packet read is reported
    // to `readState`, when given, as two reads: its 16-byte head, then the rest.
    FilterConnection(boost::asio::io_context& context, std::string name, WinHandle handle,
                     std::uint64_t capacity, Guid sessionId, std::uint64_t blockSize,
                     std::shared_ptr<IAsyncSocketState> readState = {});
    ~FilterConnection() override;

    std::uint64_t GetDirtyRegions(std::uint64_t startOffset,
                                  std::span<filter_api::SyncRegion> out) override;
    std::uint64_t BeginSyncRegions(std::uint64_t flags,
                                   std::span<const filter_api::SyncRegion> regions,
                                   std::span<filter_api::SyncItem> out) override;
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override;
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override;
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override;
    void StartSending(std::uint64_t packetNumber) override;
    void ConfirmDelivery(std::uint64_t packetNumber) override;
    void EndInterval(std::uint64_t intervalTag) override;
    std::vector<filter_api::FilterMetricEntry> GetMetrics() override;
    guest::FilterMessageReader ReadMessages() override;
    Guid GetSessionId() override { return mSessionId; }
    std::uint64_t GetBlockSize() override { return mBlockSize; }

private:
    // A class of the connection rather than a file-local one: the reader's coroutine frame holds it.
    class ReportedRead;

    std::string mName;
    WinHandle mHandle;
    std::unique_ptr<AsyncIpcReader> mReader;
    Guid mSessionId;
    std::uint64_t mBlockSize;
    std::shared_ptr<IAsyncSocketState> mReadState;
};

// Head room behind a packet's head by type, for consumers that rewrite the head in place.
std::uint64_t HeadRoomOf(std::uint16_t type);

}  // namespace vyr::win_guest
