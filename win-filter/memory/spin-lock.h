#pragma once
// A one-byte spin lock (compare-and-swap with pause) for the tracking state: the tracker lock and the
// ring lock. Holders never block, never allocate and keep the lock for a bounded number of steps.
// Lock order: tracker lock, then ring lock.
#include <atomic>
#include <cstdint>

namespace vyr::win_filter {

struct SpinLock {
    uint8_t held;  // 0 free, 1 held; zero-initialised memory is an unlocked lock

    void Acquire() {
        std::atomic_ref<uint8_t> flag(held);
        for (;;) {
            uint8_t expected = 0;
            if (flag.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
                return;
            }
            while (flag.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }

    void Release() { std::atomic_ref<uint8_t>(held).store(0, std::memory_order_release); }
};

// Holds a SpinLock for a scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { lock_.Acquire(); }
    ~SpinLockGuard() { lock_.Release(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
};

}  // namespace vyr::win_filter
