#pragma once
// A one-byte spin lock for guarding a handful of field updates. It is never held across a resumption, a
// callback or a blocking call, so waiting for it is always short.
#include <atomic>
#include <cstdint>

namespace vyr {

// Tells the processor that this thread is busy-waiting (lets the sibling hyper-thread run).
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class SpinLock {
public:
    SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        for (;;) {
            std::uint8_t expected = 0;
            if (mByte.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            while (mByte.load(std::memory_order_relaxed) != 0) {
                CpuRelax();
            }
        }
    }

    bool try_lock() noexcept {
        std::uint8_t expected = 0;
        return mByte.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    void unlock() noexcept { mByte.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint8_t> mByte{0};
};

}  // namespace vyr
