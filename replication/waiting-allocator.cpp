/*
 * Offers a waiting and a direct way to allocate from the same source. Allocate hands a request to
 * the LimitedResourceAllocator together with the Impl, whose own Allocate makes the actual try on
 * the DefaultAllocator; AllocateBuffer calls the DefaultAllocator itself. The constructor joins
 * these parts and then subscribes the waiting logic to the source's limits, and the destructor
 * closes it. The Logger turns events of the waiting logic into log lines when it is verbose.
 */
#include "replication/waiting-allocator.h"

#include "common/logging/log-singleton.h"

namespace vyr {
namespace {

// A value outside the three enumerators falls past the switch and reads UNKNOWN.
const char* StateName(IBufferNotifications::State state) {
    switch (state) {
        case IBufferNotifications::State::Available:
            return "AVAILABLE";
        case IBufferNotifications::State::AlmostExceeded:
            return "ALMOST_EXCEEDED";
        case IBufferNotifications::State::Exceeded:
            return "EXCEEDED";
    }
    return "UNKNOWN";
}

// Values from 2^63 up turn negative, so UINT64_MAX becomes -1. The MB figures are shifted while
// still unsigned and therefore stay positive.
std::int64_t Signed(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

}  // namespace

class WaitingAllocator::Impl final : public LimitedResourceAllocator::INext,
                                     public std::enable_shared_from_this<Impl> {
public:
    Impl(std::shared_ptr<LimitedResourceAllocator> limited,
         std::shared_ptr<DefaultAllocator> allocator)
        : limited(std::move(limited)), allocator(std::move(allocator)) {}

    // Goes straight to the DefaultAllocator; going through `limited` would send the try back into
    // the waiting logic.
    void Allocate(std::uint64_t size, LimitedResourceAllocator::Handler handler) override {
        allocator->Allocate(size, std::move(handler));
    }

    const std::shared_ptr<LimitedResourceAllocator> limited;
    const std::shared_ptr<DefaultAllocator> allocator;
};

WaitingAllocator::WaitingAllocator(IAsioService& service, const std::weak_ptr<IBuffers>& buffers,
                                   const std::weak_ptr<Recorder>& recorder,
                                   std::uint64_t retryDelayMs, bool verbose) {
    // Null when the recorder is already gone, which is not an error, unlike a missing source.
    std::shared_ptr<LimitedResourceAllocator::StateCell> cell = recorder.lock();
    auto limited = std::make_shared<LimitedResourceAllocator>(
        service, std::move(cell), std::make_shared<Logger>(verbose), retryDelayMs);
    // This strong reference lasts until the constructor ends, so the source cannot disappear
    // between the check and Subscribe.
    std::shared_ptr<IBuffers> source = buffers.lock();
    mImpl = std::make_shared<Impl>(limited, std::make_shared<DefaultAllocator>(source));
    if (!source) {
        GetLoggerFrontend().LogFormat(kLogError,
                                      "[WeakPtr<T>::operator->] %s, throwing std::bad_weak_ptr",
                                      "vyr::WeakPtr<struct vyr::IBuffers>::operator ->");
        // The destructor does not run after a throw from here, so Close is not called; nothing has
        // been parked yet, so there is no cycle to break.
        throw std::bad_weak_ptr();
    }
    source->Subscribe(limited);
}

// Handlers of parked requests run inside this call, so whatever they refer to must outlive the
// allocator.
WaitingAllocator::~WaitingAllocator() {
    // Parked requests hold the Impl, which holds the waiting logic: closing breaks that cycle and
    // completes them.
    mImpl->limited->Close();
}

void WaitingAllocator::Allocate(std::uint64_t size, Handler handler) {
    if (size == 0) {
        handler({});
        return;
    }
    // Each request carries the Impl as its next step and so keeps it alive while parked.
    mImpl->limited->Allocate(mImpl, size, std::move(handler));
}

IBuffer::Allocation WaitingAllocator::AllocateBuffer(std::uint64_t size) {
    if (size == 0) {
        return {};
    }
    return mImpl->allocator->AllocateBuffer(size);
}

// The reference points into the Impl: copy the pointer to use it beyond the allocator's life.
const std::shared_ptr<LimitedResourceAllocator>& WaitingAllocator::Waiting() const noexcept {
    return mImpl->limited;
}

void WaitingAllocator::Logger::RetryStarted(std::uint64_t milliseconds) {
    if (mVerbose) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[WaitingAllocator::AllocateBufferForBody] Retrying after %1% ms",
            milliseconds);
    }
}

// A cancelled timer is reported here too, with a code other than 0.
void WaitingAllocator::Logger::RetryCompleted(std::error_code code) {
    if (mVerbose) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[WaitingAllocator::AllocateBufferForBody] Timer completed with ec: 0x%x %s",
            code.value(), code.message());
    }
}

void WaitingAllocator::Logger::RetryCancelled() {
    if (mVerbose) {
        GetLoggerFrontend().LogFormat(kLogInfo,
                                      "[WaitingAllocator::MemoryStateChanged] Cancelling timer");
    }
}

// A request that is retried in vain is reported at each parking, so it can log many lines. They
// are warnings, yet a quiet logger drops them as well.
void WaitingAllocator::Logger::Parked(std::uint64_t size) {
    if (mVerbose) {
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "[WaitingAllocator::AllocateBuffer] Allocation request of %1% bytes is delayed", size);
    }
}

void WaitingAllocator::Logger::TakenOut(std::uint64_t size, bool cancelled) {
    if (mVerbose) {
        GetLoggerFrontend().LogFormat(
            kLogInfo,
            "[WaitingAllocator::ResumeAllocationRequests] %1% allocation request of %2% bytes",
            cancelled ? "Cancelling" : "Resuming", size);
    }
}

// Writes two lines per change: the limit's figures, then the transition. The notification's own
// `log` flag can silence both. The shift by 20 rounds MB down, so 100 bytes print as "100 (0 MB)".
void WaitingAllocator::Logger::StateChanged(const IBufferNotifications::Notification& n,
                                            IBufferNotifications::State previous) {
    if (!n.log || !mVerbose) {
        return;
    }
    const char* name = n.name != nullptr ? n.name : "";
    if (n.state == IBufferNotifications::State::Available) {
        GetLoggerFrontend().LogFormat(kLogInfo, "[%s::AllocateLimit] allocations enabled", name);
    } else {
        // Any state but Available comes here, and any but AlmostExceeded reads as allocations
        // disabled.
        GetLoggerFrontend().LogFormat(
            kLogInfo,
            "[%s::AllocateLimit] %s exceeded, low: %lld (%lld MB), high: %lld (%lld MB), total "
            "allocated: %lld (%lld MB), requested: %lld (%lld MB)",
            name,
            n.state == IBufferNotifications::State::AlmostExceeded
                ? "Memory limit is almost"
                : "Allocations disabled due memory limit",
            Signed(n.low), Signed(n.low >> 20), Signed(n.high), Signed(n.high >> 20),
            Signed(n.allocated), Signed(n.allocated >> 20), Signed(n.requested),
            Signed(n.requested >> 20));
    }
    GetLoggerFrontend().LogFormat(kLogInfo, "[WaitingAllocator::MemoryStateChanged] %s -> %s",
                                  StateName(previous), StateName(n.state));
}

}  // namespace vyr
