#pragma once
// Helpers of the allocator tests: a service driven by the test thread, and a source that counts
// the requests it passes on.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "buffers/buffer.h"
#include "threading/asio-service.h"

namespace vyr::testing {

// Runs the service's ready handlers (also those they post) on the calling thread, at most `limit`
// of them; returns how many ran. A bounded count lets a test see a request that keeps
// re-posting itself instead of hanging on it.
inline int Drain(IAsioService& service, int limit = 100000) {
    boost::asio::io_context& context = service.io_context();
    context.restart();
    int ran = 0;
    while (ran < limit && context.poll_one() != 0) {
        ++ran;
    }
    return ran;
}

class CountingBuffers final : public IBuffers {
public:
    explicit CountingBuffers(std::shared_ptr<IBuffers> inner) : mInner(std::move(inner)) {}

    std::shared_ptr<IBuffer> Create(const Blob& blob) override { return mInner->Create(blob); }
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override {
        creates.fetch_add(1);
        std::shared_ptr<IBuffer> buffer = mInner->Create(size);
        if (!buffer && onRefusal) {
            std::exchange(onRefusal, nullptr)();
        }
        return buffer;
    }
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override {
        mInner->Subscribe(std::move(listener));
    }

    std::atomic<int> creates{0};
    // Runs once, on the refusing thread, after the next refusal: what another thread might do
    // between a refusal and the moment its requester hears of it.
    std::function<void()> onRefusal;

private:
    std::shared_ptr<IBuffers> mInner;
};

}  // namespace vyr::testing
