/*
 * Lends a fixed set of preallocated buffers by wrapping each one in a loan object. CreateBuffer
 * first reserves one pool-size share of mLimit, then takes a pooled buffer or, for a larger
 * request, asks the underlying source. The returned pointer shares ownership of the loan, so
 * dropping the last reference runs the loan's destructor, which returns buffer and share.
 * GuaranteedBuffers is independent of this machinery and simply chains two sources.
 */
#include "buffers/fixed-size-buffers.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/logging/log-singleton.h"
#include "threading/spin-lock.h"

namespace vyr {
namespace {

// How the pool stores its buffers: forwards everything and marks the buffer as pooled.
class BufferWrap final : public IBuffer {
public:
    explicit BufferWrap(std::shared_ptr<IBuffer> buffer) : mBuffer(std::move(buffer)) {}

    std::uint8_t* Data() override { return mBuffer->Data(); }
    std::uint64_t Size() override { return mBuffer->Size(); }
    // The wrapped buffer's own flags are kept and the pooled bit is added.
    std::uint8_t Flags() override { return mBuffer->Flags() | kFlagPooled; }
    void Resize(std::uint64_t size) override { mBuffer->Resize(size); }

private:
    std::shared_ptr<IBuffer> mBuffer;
};

}  // namespace

class FixedSizeBuffers::Pool {
public:
    Pool(IBuffers& underlying, std::uint64_t count, std::uint64_t size) {
        mEntries.reserve(count);
        for (std::uint64_t i = 1; i <= count; ++i) {
            std::shared_ptr<IBuffer> buffer = underlying.Create(size);
            if (!buffer) {
                GetLoggerFrontend().LogFormat(
                    kLogError,
                    "[FixedSizeBuffers::Pool::Pool] Failed to allocate %1% bytes for %2% / "
                    "%3% buffer",
                    size, i, count);
                // mEntries is already constructed, so leaving by exception destroys it and frees
                // the buffers taken so far: two of them when i is 3.
                throw std::bad_alloc();
            }
            mEntries.push_back(std::make_shared<BufferWrap>(std::move(buffer)));
        }
        mFree = mEntries.size();
    }

    // The most recently returned buffer, or null when all are lent out.
    std::shared_ptr<IBuffer> Take() {
        std::lock_guard lock(mLock);
        if (mFree == 0) {
            return nullptr;
        }
        // mFree is also the index of the next empty slot. With two free buffers it drops from 2 to
        // 1 and entry 1 is moved out, leaving that slot null for the next Put.
        --mFree;
        return std::move(mEntries[mFree]);
    }

    // Accepts only a buffer that came from Take: each Take opens one slot, which keeps mFree
    // inside mEntries. The slot written to is empty, so no buffer is freed while the lock is held.
    void Put(std::shared_ptr<IBuffer> buffer) {
        std::lock_guard lock(mLock);
        mEntries[mFree] = std::move(buffer);
        ++mFree;
    }

private:
    SpinLock mLock;
    std::uint64_t mFree = 0;
    // The first mFree entries are the free buffers; the rest are empty.
    std::vector<std::shared_ptr<IBuffer>> mEntries;
};

class FixedSizeBuffers::Impl {
public:
    // Needs a count of at least 1, because the low mark uses count - 1. That mark lies one share
    // below high, so a single return from a full pool reaches it. Members initialise in
    // declaration order, and mPool must stay behind mUnderlying, which it dereferences.
    Impl(std::shared_ptr<IBuffers> underlying, std::uint64_t count, std::uint64_t size)
        : mSize(size),
          mLimit(size * (count - 1), size * count, size * count, nullptr, "FixedSizeBuffers", true),
          mUnderlying(std::move(underlying)),
          mPool(std::make_shared<Pool>(*mUnderlying, count, size)) {}

    std::shared_ptr<IBuffer> CreateBuffer(std::uint64_t requested) {
        // Reserves mSize whatever was requested, so the limit counts loans, not bytes: with a size
        // of 64, requests for 1 and for 65 both charge 64.
        IBufferLimit::Reservation reservation = mLimit.Allocate(mSize);
        if (!reservation.Granted()) {
            return nullptr;
        }
        if (requested > mSize) {
            std::shared_ptr<IBuffer> buffer = mUnderlying->Create(requested);
            if (!buffer) {
                // The local reservation is destroyed on this return, or when the source throws,
                // and so gives the loan back.
                return nullptr;
            }
            auto loan = std::make_shared<OversizeLoan>(std::move(reservation), std::move(buffer));
            // The aliasing constructor: the caller sees the inner buffer, but the reference count
            // is the loan's.
            return {loan, loan->buffer.get()};
        }
        std::shared_ptr<IBuffer> buffer = mPool->Take();
        // A loan returns its buffer before its share, so a granted share should find a free entry.
        // This check keeps a null buffer from being lent if that order is ever broken.
        if (!buffer) {
            return nullptr;
        }
        auto loan = std::make_shared<PoolLoan>(mPool, std::move(reservation), std::move(buffer));
        return {loan, loan->buffer.get()};
    }

    BufferLimit& Limit() { return mLimit; }

private:
    // An underlying buffer that occupies one of the pool's loans: the loan is given back first.
    struct OversizeLoan {
        OversizeLoan(IBufferLimit::Reservation r, std::shared_ptr<IBuffer> b)
            : reservation(std::move(r)), buffer(std::move(b)) {}
        ~OversizeLoan() {
            // Spelled out because members are destroyed in reverse order of declaration, which
            // would free the buffer first.
            reservation.Release();
            buffer.reset();
        }
        IBufferLimit::Reservation reservation;
        std::shared_ptr<IBuffer> buffer;
    };

    // A pooled buffer: back into the pool while the pool exists, then the loan is given back (which
    // may announce room to the listeners); without a pool the buffer is freed.
    struct PoolLoan {
        // The pool is held weakly, so outstanding loans don't keep it and its idle buffers in
        // memory once the source is gone.
        PoolLoan(const std::shared_ptr<Pool>& p, IBufferLimit::Reservation r,
                 std::shared_ptr<IBuffer> b)
            : pool(p), reservation(std::move(r)), buffer(std::move(b)) {}
        ~PoolLoan() {
            // The locked pointer keeps the pool alive during Put. If the source disappears
            // meanwhile, the pool and the buffer just returned are freed at the end of this block.
            if (std::shared_ptr<Pool> owner = pool.lock()) {
                owner->Put(std::move(buffer));
            }
            // Must follow Put: otherwise another thread could be granted this share and find the
            // pool still empty.
            reservation.Release();
            // Does nothing after a Put, which has moved the buffer away; without a pool it frees
            // the buffer.
            buffer.reset();
        }
        std::weak_ptr<Pool> pool;
        IBufferLimit::Reservation reservation;
        std::shared_ptr<IBuffer> buffer;
    };

    const std::uint64_t mSize;
    BufferLimit mLimit;
    std::shared_ptr<IBuffers> mUnderlying;
    std::shared_ptr<Pool> mPool;
};

FixedSizeBuffers::FixedSizeBuffers(std::shared_ptr<IBuffers> underlying, std::uint64_t count,
                                   std::uint64_t size) {
    GetLoggerFrontend().LogFormat(
        kLogInfo, "[FixedSizeBuffers::FixedSizeBuffers] %ld buffers of %ld bytes each", count,
        size);
    // Comes after the log line, so the requested dimensions are on record even when taking the
    // buffers fails.
    mImpl = std::make_shared<Impl>(std::move(underlying), count, size);
}

FixedSizeBuffers::~FixedSizeBuffers() = default;

std::shared_ptr<IBuffer> FixedSizeBuffers::Create(std::uint64_t size) {
    return mImpl->CreateBuffer(size);
}

std::shared_ptr<IBuffer> FixedSizeBuffers::Create(const Blob& blob) {
    std::shared_ptr<IBuffer> buffer = mImpl->CreateBuffer(blob.size());
    // The bytes fit: a pooled buffer is used only up to mSize, and a longer blob gets a buffer
    // requested at its own length. An empty blob still occupies a loan, with nothing to copy.
    if (buffer && !blob.empty()) {
        std::memcpy(buffer->Data(), blob.data(), blob.size());
    }
    return buffer;
}

void FixedSizeBuffers::Subscribe(std::weak_ptr<IBufferNotifications> listener) {
    mImpl->Limit().Subscribe(std::move(listener));
}

GuaranteedBuffers::GuaranteedBuffers(std::shared_ptr<IBuffers> first,
                                     std::shared_ptr<IBuffers> fallback)
    : mSources{std::move(first), std::move(fallback)} {
}

std::shared_ptr<IBuffer> GuaranteedBuffers::Create(std::uint64_t size) {
    // Only a null result leads to the fallback; an exception from the first source leaves at once.
    std::shared_ptr<IBuffer> buffer = mSources[0]->Create(size);
    if (!buffer) {
        buffer = mSources[1]->Create(size);
    }
    return buffer;
}

std::shared_ptr<IBuffer> GuaranteedBuffers::Create(const Blob& blob) {
    std::shared_ptr<IBuffer> buffer = Create(blob.size());
    if (buffer && !blob.empty()) {
        std::memcpy(buffer->Data(), blob.data(), blob.size());
    }
    return buffer;
}

void GuaranteedBuffers::Subscribe(std::weak_ptr<IBufferNotifications> listener) {
    // Copied here and moved only in the second call, since moving it now would leave the second
    // source with an empty listener.
    mSources[0]->Subscribe(listener);
    mSources[1]->Subscribe(std::move(listener));
}

}  // namespace vyr
