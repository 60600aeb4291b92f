#pragma once
// Strand: serialises work on an IAsioService's context. A posted callable runs on one of the context's
// threads after every callable posted before it on the same strand, never at the same time as another of
// them, and never inside the call that posts it.
#include <memory>

#include "threading/asio-service.h"
#include "threading/function.h"

namespace vyr {

class Strand {
public:
    explicit Strand(IAsioService& service);
    ~Strand();
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    void Post(Function<void()> work);
    // Like Post, for work that continues the calling handler's own chain (the completion of an
    // operation it waited for): from a thread of the context, the work is queued for that thread
    // after the calling handler returns instead of waking another thread. From any other thread it
    // is posted.
    void Defer(Function<void()> work);
    // True when the calling thread is running work of this strand.
    bool RunningInThisThread() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// A base that owns a strand made on the context of a given service.
class StrandHolder {
public:
    explicit StrandHolder(IAsioService& service) : mStrand(std::make_shared<Strand>(service)) {}

    const std::shared_ptr<Strand>& GetStrand() const noexcept { return mStrand; }

protected:
    void PostOnStrand(Function<void()> work) { mStrand->Post(std::move(work)); }

private:
    std::shared_ptr<Strand> mStrand;
};

}  // namespace vyr
