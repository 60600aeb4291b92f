#pragma once
// A manual-reset event over an eventfd: once set it stays set (its descriptor readable) until
// reset. Waiters poll the descriptor (or wait on it with Asio's posix descriptors). Set, Reset and
// IsSet may be called from any thread.
namespace vyr {

class ManualResetEvent {
public:
    // Throws RuntimeException "Failed to create event" when no descriptor can be had.
    explicit ManualResetEvent(bool initiallySet);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    int NativeHandle() const { return mFd; }

private:
    int mFd;
};

// The calling thread's event (manual reset, initially clear), created on first use and closed when
// the thread ends. Used to wait for the thread's device requests.
ManualResetEvent& GetThreadEvent();

}  // namespace vyr
