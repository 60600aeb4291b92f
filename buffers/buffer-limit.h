#pragma once
// Byte accounting for groups of buffer sources. A limit grants reservations up to its high mark and
// keeps a three-valued state with hysteresis (room available, almost exceeded, exceeded) that it
// announces to its listeners, so that allocators can park requests while memory is short and
// streams can slow down.
//
// Every operation may be called from any thread. The bookkeeping is serialised by the limit's
// mutex; the usage counter is atomic so that metrics can read it without the lock. Listeners are
// called without the mutex, one change after the other in the order the changes happened, by the
// thread that caused the change or by another thread that was delivering at the time; a listener
// may call back into the limit (its own changes are delivered after the current one).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/abstract.h"

namespace vyr {

class IBufferNotifications : public Abstract<IBufferNotifications> {
public:
    enum class State : std::uint32_t {
        Available = 0,       // room available
        AlmostExceeded = 1,  // usage has reached the notify mark
        Exceeded = 2,        // a reservation was refused because it would pass the high mark
    };

    struct Notification {
        State state;
        std::uint64_t low;
        std::uint64_t high;
        std::uint64_t allocated;  // usage before the event that caused the change
        std::uint64_t requested;  // bytes of that event; 0 for a change from SetLimits or Subscribe
        const char* name;
        bool log;  // true for exactly one listener per change unless the limit is quiet
        // The limit that changed: listeners of several limits tell them apart by it.
        const void* limit = nullptr;
    };

    virtual void MemoryStateChanged(const Notification& notification) = 0;
};

class IBufferLimit : public Abstract<IBufferLimit> {
public:
    using Counter = std::atomic<std::uint64_t>;

    // The limit side of a reservation: gives bytes back.
    class ILimitLock : public Abstract<ILimitLock> {
    public:
        virtual void Release(std::uint64_t size) = 0;
    };

    // Bytes reserved against a limit, owned by exactly one holder. A reservation without a lock was
    // refused and releases nothing. While granted it keeps its limit alive. The requester's counter
    // (optional) holds the reserved size for as long as the reservation does.
    class Reservation {
    public:
        Reservation() = default;
        // Adds `size` to `counter` when there is one.
        Reservation(std::uint64_t size, std::shared_ptr<Counter> counter,
                    std::shared_ptr<ILimitLock> lock) noexcept;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { Release(); }

        std::uint64_t Size() const noexcept { return mSize; }
        bool Granted() const noexcept { return mLock != nullptr; }
        // Gives the bytes back (counter first, then the limit) and drops both pointers.
        void Release() noexcept;

    private:
        std::uint64_t mSize = 0;
        std::shared_ptr<Counter> mCounter;
        std::shared_ptr<ILimitLock> mLock;
    };

    virtual void GetLimits(std::uint64_t& low, std::uint64_t& high) = 0;
    virtual void SetLimits(std::uint64_t low, std::uint64_t high, std::uint64_t notify) = 0;
    // Registers a listener, held weakly. A listener that subscribes while the limit is exceeded
    // hears so at once.
    virtual void Subscribe(std::weak_ptr<IBufferNotifications> listener) = 0;
    // A reservation of exactly `size` bytes, or a refused one. A request of 0 bytes is always
    // refused (it may still move the state).
    virtual Reservation Allocate(std::uint64_t size, std::shared_ptr<Counter> counter) = 0;
    virtual Reservation Allocate(std::uint64_t size) = 0;
    // Reserves `total` in one step and hands it out as total / chunk reservations of `chunk` bytes
    // plus one of the remainder; empty when refused (or when `chunk` is 0).
    virtual std::vector<Reservation> AllocateChunks(std::uint64_t total, std::uint64_t chunk,
                                                    std::shared_ptr<Counter> counter) = 0;
    virtual std::vector<Reservation> AllocateChunks(std::uint64_t total, std::uint64_t chunk) = 0;
};

// The one implementation of IBufferLimit. Marks:
//   low     at or below this usage the state returns to Available;
//   high    usage never passes it;
//   notify  from this usage on the state is AlmostExceeded (never when notify equals high).
class BufferLimit final : public IBufferLimit {
public:
    // `usage` may be shared with a metric; an empty pointer gets a fresh counter. `name` must
    // outlive the limit (static text). A quiet limit gives no listener the log flag. Logs the marks
    // as SetLimits does.
    BufferLimit(std::uint64_t low, std::uint64_t high, std::uint64_t notify,
                std::shared_ptr<Counter> usage, const char* name, bool quiet);
    ~BufferLimit() override;

    void GetLimits(std::uint64_t& low, std::uint64_t& high) override;
    void SetLimits(std::uint64_t low, std::uint64_t high, std::uint64_t notify) override;
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override;
    Reservation Allocate(std::uint64_t size, std::shared_ptr<Counter> counter) override;
    Reservation Allocate(std::uint64_t size) override;
    std::vector<Reservation> AllocateChunks(std::uint64_t total, std::uint64_t chunk,
                                            std::shared_ptr<Counter> counter) override;
    std::vector<Reservation> AllocateChunks(std::uint64_t total, std::uint64_t chunk) override;

    // Bytes reserved now, and the counter behind it.
    std::uint64_t Usage() const noexcept;
    const std::shared_ptr<Counter>& UsageCounter() const noexcept;
    IBufferNotifications::State GetState();

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
