/*
 * Provides test doubles around the replicator: an allocator that exposes stray writes, a packet
 * head decoder, a scripted filter connection and a wrapper that adds hooks to a real one. The
 * allocator records what it grants, for the test to inspect afterwards. Fake connections take
 * their answers from one shared Driver, so a test can change them between or during connections.
 * Hooked connections share their connector's two function objects and call them before forwarding
 * a request.
 */
#pragma once
// For the volume replicators' tests: a traffic allocator that grants every range in the middle of a
// larger buffer whose other bytes are a fence, so that a write outside the granted range shows; and
// packet readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/guid.h"
#include "filter-api/wire.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "replication/traffic-allocator.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest::replicator_testing {

// Holds a reference to each granted buffer, so fences can be checked after the messages using them
// are gone; the memory is freed with the allocator. Its generators keep a raw pointer to it, so it
// must outlive them.
class FencedAllocator final : public IAsyncTrafficAllocator {
public:
    static constexpr std::uint64_t kFence = 100;
    // A stray write shows up only if it stores a value other than this one.
    static constexpr std::uint8_t kFenceByte = 0xEE;

    SizedFunction AllocateFunction() override { return Sized(this); }
    AlignedFunction AlignedAllocateFunction() override { return Aligned(this); }

    // Whether every fence byte of every granted buffer is still intact.
    bool FencesIntact() {
        // The lock guards the list of grants, not the bytes in the buffers, so call this once the
        // writers have finished. With nothing granted yet the result is true.
        std::lock_guard lock(mMutex);
        for (const auto& [buffer, length] : mGranted) {
            const std::uint8_t* bytes = buffer->Data();
            const std::uint64_t size = buffer->Size();
            for (std::uint64_t i = 0; i < size; ++i) {
                // For a grant of 4096 bytes the buffer has 4296: indexes 0 to 99 and 4196 to 4295
                // are checked, and the granted range between them is skipped.
                if ((i < kFence || i >= kFence + length) && bytes[i] != kFenceByte) {
                    return false;
                }
            }
        }
        return true;
    }
    std::vector<std::uint64_t> SizedRequests() {
        std::lock_guard lock(mMutex);
        return mSized;
    }
    std::vector<std::uint64_t> AlignedRequests() {
        std::lock_guard lock(mMutex);
        return mAligned;
    }

private:
    // `requests` is mSized or mAligned, passed by reference and touched only under the lock taken
    // below. The buffer is created and filled before that, while no other thread can see it.
    IBuffer::Type Grant(std::uint64_t size, std::vector<std::uint64_t>& requests) {
        std::shared_ptr<IBuffer> buffer = win_guest::HeapBuffers()->Create(size + 2 * kFence);
        // The granted range is filled too, so bytes a reader failed to write appear as 0xEE and
        // not as zeros.
        std::fill_n(buffer->Data(), buffer->Size(), kFenceByte);
        std::lock_guard lock(mMutex);
        requests.push_back(size);
        // Stores its own reference before the return statement moves `buffer` away; swapping the
        // two would record a null pointer.
        mGranted.emplace_back(buffer, size);
        return IBuffer::Type{std::move(buffer), kFence, size};
    }
    static SizedFunction Sized(FencedAllocator* self) {
        // The first call's arguments come from this await, those of later calls from the result of
        // co_yield. Each grant therefore answers the call that is currently waiting.
        auto [size] = co_await AsyncGenArgs{};
        for (;;) {
            std::tie(size) = co_yield self->Grant(size, self->mSized);
        }
    }
    static AlignedFunction Aligned(FencedAllocator* self) {
        auto [size, alignment] = co_await AsyncGenArgs{};
        for (;;) {
            // Records the size alone. The alignment does not affect the grant, which starts kFence
            // bytes into its buffer here as well.
            std::tie(size, alignment) = co_yield self->Grant(size, self->mAligned);
        }
    }

    std::mutex mMutex;
    std::vector<std::pair<std::shared_ptr<IBuffer>, std::uint64_t>> mGranted;
    std::vector<std::uint64_t> mSized;
    std::vector<std::uint64_t> mAligned;
};

// The fields of a packet head.
struct PacketFields {
    std::uint32_t size = 0;
    std::uint16_t type = 0;
    std::uint64_t number = 0;
    std::uint8_t traffic = 0;
    std::uint64_t field32 = 0;
    std::uint64_t field40 = 0;
};

// The head must hold at least 12 bytes, since the magic and the size are read unconditionally. A
// wrong magic fails the test but decoding goes on. The two last fields stay 0 when the head is too
// short for them, so 0 can mean absent: a 40-byte head fills field32 only, a 48-byte one both.
inline PacketFields Fields(const win_guest::FilterLocalMessage& m) {
    PacketFields f;
    f.size = filter_api::LoadU32(m.Head() + 8);
    f.type = m.Type();
    f.number = m.PacketNumber();
    f.traffic = m.Traffic();
    EXPECT_EQ(filter_api::LoadU64(m.Head()), filter_api::kFilterMessageMagic);
    if (m.HeadLength() >= 40) {
        f.field32 = filter_api::LoadU64(m.Head() + 32);
    }
    if (m.HeadLength() >= 48) {
        f.field40 = filter_api::LoadU64(m.Head() + 40);
    }
    return f;
}

// A filter connection whose driver answers are set by the test; its packet stream is never read.
class FakeFilterConnection final : public IFilterConnection {
public:
    // Owned jointly by the test and the fakes, so settings and counters carry over from one
    // connection to the next. Take the mutex to touch it while a connection is in use.
    struct Driver {
        std::mutex mutex;
        Guid session;
        // Equals 1 << 14, so a VolumeInfo with block shift 14 passes the connector's block size
        // check; another value here provokes the mismatch error.
        std::uint64_t blockSize = 16384;
        std::vector<filter_api::FilterMetricEntry> metrics;
        bool metricsFail = false;
        int metricsCalls = 0;
        int connections = 0;
    };

    explicit FakeFilterConnection(std::shared_ptr<Driver> driver) : mDriver(std::move(driver)) {}

    // This and the sync calls below answer 0, so a synchroniser finds no dirty region and
    // registers nothing.
    std::uint64_t GetDirtyRegions(std::uint64_t, std::span<filter_api::SyncRegion>) override { return 0; }
    std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const filter_api::SyncRegion>,
                                   std::span<filter_api::SyncItem>) override {
        return 0;
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t>) override { return 0; }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t>) override { return 0; }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t>) override { return 0; }
    void StartSending(std::uint64_t) override {}
    void ConfirmDelivery(std::uint64_t) override {}
    void EndInterval(std::uint64_t) override {}
    std::vector<filter_api::FilterMetricEntry> GetMetrics() override {
        std::lock_guard lock(mDriver->mutex);
        // Counted before the failure is thrown, so refused requests are included.
        ++mDriver->metricsCalls;
        if (mDriver->metricsFail) {
            throw std::runtime_error("the driver refused the metrics request");
        }
        return mDriver->metrics;
    }
    FilterMessageReader ReadMessages() override { return Never(); }
    Guid GetSessionId() override {
        std::lock_guard lock(mDriver->mutex);
        return mDriver->session;
    }
    std::uint64_t GetBlockSize() override {
        std::lock_guard lock(mDriver->mutex);
        return mDriver->blockSize;
    }

private:
    static FilterMessageReader Never() {
        // Makes this function a generator and puts the throw off until the first read; obtaining a
        // reader does no harm by itself.
        co_await AsyncGenArgs{};
        throw std::runtime_error("the fake connection has no packets");
    }

    std::shared_ptr<Driver> mDriver;
};

class FakeFilterConnector final : public IFilterConnector {
public:
    explicit FakeFilterConnector(std::shared_ptr<FakeFilterConnection::Driver> driver)
        : mDriver(std::move(driver)) {}
    AsyncTask<std::unique_ptr<IFilterConnection>> Connect(std::string, std::u16string,
                                                          std::uint64_t capacity) override {
        // Written without the driver's mutex, unlike the connection count, so read it when no
        // Connect is running. Name and path are ignored.
        capacities.push_back(capacity);
        {
            std::lock_guard lock(mDriver->mutex);
            ++mDriver->connections;
        }
        co_return std::make_unique<FakeFilterConnection>(mDriver);
    }

    std::vector<std::uint64_t> capacities;

private:
    std::shared_ptr<FakeFilterConnection::Driver> mDriver;
};

// A connection of the real driver whose metrics and sync item tag requests first run hooks (from
// any thread; set them before the connection is used).
class HookedFilterConnection final : public IFilterConnection {
public:
    // Takes pointers to the function objects, not copies of them, so what the test assigns through
    // the connector is seen by connections already open.
    HookedFilterConnection(std::unique_ptr<IFilterConnection> inner,
                           std::shared_ptr<std::function<void()>> onMetrics,
                           std::shared_ptr<std::function<void()>> onTags)
        : mInner(std::move(inner)), mOnMetrics(std::move(onMetrics)), mOnTags(std::move(onTags)) {}

    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<filter_api::SyncRegion> out) override {
        return mInner->GetDirtyRegions(start, out);
    }
    std::uint64_t BeginSyncRegions(std::uint64_t flags, std::span<const filter_api::SyncRegion> regions,
                                   std::span<filter_api::SyncItem> out) override {
        return mInner->BeginSyncRegions(flags, regions, out);
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        return mInner->CleanSyncRegions(ids);
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        return mInner->DropSyncRegions(ids);
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        // Calling an empty std::function would throw, so an unset hook is skipped. The hook runs
        // on the requesting thread before the driver sees the tags; one that blocks holds the
        // request back and keeps the driver from cleaning those items.
        if (*mOnTags) {
            (*mOnTags)();
        }
        return mInner->SendSyncItemTags(ids);
    }
    void StartSending(std::uint64_t packetNumber) override { mInner->StartSending(packetNumber); }
    void ConfirmDelivery(std::uint64_t packetNumber) override { mInner->ConfirmDelivery(packetNumber); }
    void EndInterval(std::uint64_t tag) override { mInner->EndInterval(tag); }
    std::vector<filter_api::FilterMetricEntry> GetMetrics() override {
        // Lets a test change something, such as the synchronisation configuration, after the
        // request was made but before the driver answers it.
        if (*mOnMetrics) {
            (*mOnMetrics)();
        }
        return mInner->GetMetrics();
    }
    FilterMessageReader ReadMessages() override { return mInner->ReadMessages(); }
    Guid GetSessionId() override { return mInner->GetSessionId(); }
    std::uint64_t GetBlockSize() override { return mInner->GetBlockSize(); }

private:
    std::unique_ptr<IFilterConnection> mInner;
    std::shared_ptr<std::function<void()>> mOnMetrics;
    std::shared_ptr<std::function<void()>> mOnTags;
};

// Opens connections through `inner` and hooks their requests to `onMetrics` and `onTags`.
class HookedFilterConnector final : public IFilterConnector {
public:
    explicit HookedFilterConnector(std::shared_ptr<IFilterConnector> inner)
        : mInner(std::move(inner)) {}

    AsyncTask<std::unique_ptr<IFilterConnection>> Connect(std::string name, std::u16string path,
                                                          std::uint64_t capacity) override {
        std::unique_ptr<IFilterConnection> connection =
            co_await mInner->Connect(std::move(name), std::move(path), capacity);
        // Each connection gets the same two function objects, so hooks set once also apply after a
        // reconnection.
        co_return std::make_unique<HookedFilterConnection>(std::move(connection), onMetrics, onTags);
    }

    // The pointer is const but the function is not: assign with `*connector->onMetrics = ...`.
    // Shared ownership keeps it alive for connections that outlast the connector.
    const std::shared_ptr<std::function<void()>> onMetrics = std::make_shared<std::function<void()>>();
    const std::shared_ptr<std::function<void()>> onTags = std::make_shared<std::function<void()>>();

private:
    std::shared_ptr<IFilterConnector> mInner;
};

}  // namespace vyr::guest::replicator_testing
