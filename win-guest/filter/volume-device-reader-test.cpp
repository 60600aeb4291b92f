// The volume reader against scripted devices: its handle pool, a failed read, and the alignment
// query with its fallback.
#include "win-guest/filter/volume-device-reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "async/interrupt.h"
#include "async/test-executors.h"
#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"
#include "platform/devio-frame.h"
#include "platform/temp-dir-test-util.h"
#include "platform/unique-fd.h"
#include "win-guest/filter/fake-device-test-support.h"

namespace vyr::win_guest {
namespace volume_device_reader_test {
namespace {

namespace fa = filter_api;
using testing::FakeDevices;
using testing::RecordedRequest;
using testing::Reply;

constexpr char16_t kControl[] = u"\\??\\VYR#0002#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";

class VolumeDeviceReaderTest : public ::testing::Test {
protected:
    VolumeDeviceReaderTest() {
        devices.OnClose([this](const std::u16string& path) {
            if (path == kControl) {
                closes.fetch_add(1);
            }
        });
    }
    ~VolumeDeviceReaderTest() override {
        readerPtr.reset();
        work.reset();
        ioThread.join();
    }

    // Reads on the calling thread and yields the byte count; a failure is thrown.
    std::uint64_t Read(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& into) {
        into.assign(size, 0);
        std::uint64_t bytes = 0;
        RunTaskAndWait(
            MakeTaskContext(InlineExecutor::Instance(), "read"),
            [&]() -> AsyncTask<Unit> { bytes = co_await reader.Read(into.data(), offset, size); });
        return bytes;
    }

    // Starts a read of `data.size()` bytes at 0x7000 as a task on `executor`; `outcome` becomes
    // 1 when it read, 2 when it was interrupted, 3 on any other failure. Yields the task's
    // interruption.
    InterruptionContextRef LaunchRead(const std::shared_ptr<::vyr::testing::ManualExecutor>& executor,
                                      std::vector<std::uint8_t>& data, std::atomic<int>& outcome) {
        AsyncContextPtr context = MakeTaskContext(executor, "read");
        InterruptionContextRef interruption = context->interruption;
        LaunchDetached(std::move(context),
                       [this, buffer = &data, result = &outcome]() -> AsyncTask<Unit> {
                           try {
                               co_await reader.Read(buffer->data(), 0x7000, buffer->size());
                               *result = 1;
                           } catch (const Interrupt&) {
                               *result = 2;
                           } catch (...) {
                               *result = 3;
                           }
                       });
        return interruption;
    }

    // Opens of the control device for reading.
    std::size_t ReadOpens() const {
        std::size_t n = 0;
        for (const auto& [path, access] : devices.Opens()) {
            n += path == kControl && access == kGenericRead ? 1 : 0;
        }
        return n;
    }

    std::atomic<int> closes{0};  // outlives the handles closed when the reader goes
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::thread ioThread{[this] { io.run(); }};
    FakeDevices devices;
    std::unique_ptr<VolumeDeviceReader> readerPtr =
        std::make_unique<VolumeDeviceReader>(io, "vol", kControl);
    VolumeDeviceReader& reader = *readerPtr;
};

// Each read answers with the low byte of its offset's 4 KiB page number in every byte.
platform::DeviceReply Pattern(std::uint64_t offset, std::uint32_t length) {
    return Reply(std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(offset >> 12)));
}

TEST_F(VolumeDeviceReaderTest, ReadsReuseAPooledHandleAndOverlappingReadsOpenOneEach) {
    devices.OnRead([](const std::u16string&, std::uint64_t offset, std::uint32_t length) {
        return Pattern(offset, length);
    });
    std::vector<std::uint8_t> data;
    ASSERT_EQ(Read(0x3000, 4096, data), 4096u);
    EXPECT_EQ(data, std::vector<std::uint8_t>(4096, 0x03));
    ASSERT_EQ(Read(0x2001000, 512, data), 512u);
    EXPECT_EQ(data, std::vector<std::uint8_t>(512, 0x01));
    ASSERT_EQ(Read(0x4000, 512, data), 512u);
    EXPECT_EQ(data, std::vector<std::uint8_t>(512, 0x04));
    EXPECT_EQ(ReadOpens(), 1u) << "sequential reads share one handle";
    EXPECT_EQ(reader.PooledHandles(), 1u);

    // Two reads held inside the device until both have arrived: each must have a handle of its own.
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    devices.OnRead([&](const std::u16string&, std::uint64_t offset, std::uint32_t length) {
        std::unique_lock lock(mutex);
        ++inside;
        arrived.notify_all();
        const bool both =
            arrived.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 2; });
        EXPECT_TRUE(both) << "the second read never reached the device while the first was in it";
        return Pattern(offset, length);
    });
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    std::thread first([&] { EXPECT_EQ(Read(0x11000, 4096, a), 4096u); });
    std::thread second([&] { EXPECT_EQ(Read(0x22000, 4096, b), 4096u); });
    first.join();
    second.join();
    EXPECT_EQ(a, std::vector<std::uint8_t>(4096, 0x11));
    EXPECT_EQ(b, std::vector<std::uint8_t>(4096, 0x22));
    EXPECT_EQ(ReadOpens(), 2u);
    EXPECT_EQ(reader.PooledHandles(), 2u) << "both handles return to the pool";
    EXPECT_EQ(closes.load(), 0);
}

TEST_F(VolumeDeviceReaderTest, AFailedReadClosesItsHandleAndLeavesThePoolUsable) {
    devices.OnRead([](const std::u16string&, std::uint64_t offset, std::uint32_t length) {
        if (offset >= 0x100000) {
            return testing::Failure(platform::STATUS_END_OF_FILE);
        }
        return Pattern(offset, length);
    });
    std::vector<std::uint8_t> data;
    ASSERT_EQ(Read(0x1000, 512, data), 512u);
    ASSERT_EQ(reader.PooledHandles(), 1u);
    try {
        Read(0x100000, 512, data);
        ADD_FAILURE() << "a read past the end succeeded";
    } catch (const WinException& e) {
        EXPECT_EQ(e.Code(), platform::HResultFromWin32(platform::ERROR_HANDLE_EOF));
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read filter driver \\??\\VYR#0002#", 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(reader.PooledHandles(), 0u) << "the failed handle is not given back";
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return closes.load() == 1; }))
        << "the failed handle was not closed";
    ASSERT_EQ(Read(0x2000, 512, data), 512u);
    EXPECT_EQ(ReadOpens(), 2u) << "the next read opens a fresh handle";
    EXPECT_EQ(reader.PooledHandles(), 1u);
}

// Sockets of this process that a child process would inherit.
int InheritableSockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind("socket:", 0) != 0) {
            continue;
        }
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        n += flags >= 0 && (flags & FD_CLOEXEC) == 0 ? 1 : 0;
    }
    return n;
}

// A pooled handle's connection stays open between reads; a process the agent starts meanwhile
// must not hold it (the device would stay open after the reader closed it).
TEST_F(VolumeDeviceReaderTest, AHandlesConnectionIsNotInheritedByChildProcesses) {
    devices.OnRead([](const std::u16string&, std::uint64_t offset, std::uint32_t length) {
        return Pattern(offset, length);
    });
    const int before = InheritableSockets();
    std::vector<std::uint8_t> data;
    ASSERT_EQ(Read(0x3000, 4096, data), 4096u);
    ASSERT_EQ(reader.PooledHandles(), 1u);
    EXPECT_EQ(InheritableSockets(), before);
}

TEST_F(VolumeDeviceReaderTest, OpenFailureLeavesNothingInThePool) {
    devices.RefuseOpen(kControl, platform::STATUS_ACCESS_DENIED);
    std::vector<std::uint8_t> data;
    try {
        Read(0, 512, data);
        ADD_FAILURE() << "read through a refused open";
    } catch (const WinException& e) {
        EXPECT_EQ(e.Code(), platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(reader.PooledHandles(), 0u);
}

TEST_F(VolumeDeviceReaderTest, AlignmentIsTheDescriptorsPhysicalSectorOr4096WhenUnsupported) {
    struct Case {
        const char* what;
        platform::DeviceReply reply;
        std::uint64_t alignment;  // 0: fails
        std::string failure;
        std::size_t warnings;
    };
    std::vector<std::uint8_t> descriptor(28, 0);
    fa::StoreU32(descriptor.data() + 16, 512);   // logical sector
    fa::StoreU32(descriptor.data() + 20, 8192);  // physical sector
    std::vector<Case> cases;
    cases.push_back({"descriptor", Reply(descriptor), 8192, "", 0});
    cases.push_back(
        {"unsupported", testing::Failure(platform::STATUS_INVALID_DEVICE_REQUEST), 4096, "", 1});
    cases.push_back({"denied", testing::Failure(platform::STATUS_ACCESS_DENIED), 0,
                     "Failed to send IOCTL request 'IOCTL_STORAGE_QUERY_PROPERTY'", 0});
    cases.push_back(
        {"short", Reply(std::vector<std::uint8_t>(20, 0)), 0, "Incomplete operation result.", 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RecordedRequest> seen;
        devices.OnRequest([&](const RecordedRequest& r, auto&) {
            seen.push_back(r);
            platform::DeviceReply reply;
            reply.status = c.reply.status;
            reply.information = c.reply.information;
            reply.data = c.reply.data;
            return reply;
        });
        ::vyr::testing::ClearLog();
        const int closedBefore = closes.load();
        std::string failure;
        std::uint64_t alignment = 0;
        try {
            alignment = reader.GetAccessAlignment();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(alignment, c.alignment);
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        EXPECT_EQ(::vyr::testing::LogLines(
                      2,
                      "[vol] [VolumeDeviceReader] Access alignment query is not supported, "
                      "assuming 4096")
                      .size(),
                  c.warnings);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, 0x002D1400u);
        EXPECT_EQ(seen[0].input, (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(seen[0].capacity, 28u);
        EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return closes.load() == closedBefore + 1; }))
            << "the query's handle was not closed";
    }
    EXPECT_EQ(reader.PooledHandles(), 0u) << "the query's handle is not a read handle";
}

// A device that holds reads until the test lets them go.
class HeldReads {
public:
    explicit HeldReads(FakeDevices& devices) {
        devices.OnRead([this](const std::u16string&, std::uint64_t offset, std::uint32_t length) {
            std::unique_lock lock(mMutex);
            ++mInside;
            mChanged.notify_all();
            mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mReleased; });
            return Pattern(offset, length);
        });
    }
    ~HeldReads() { Release(); }

    int Inside() {
        std::lock_guard lock(mMutex);
        return mInside;
    }
    void Release() {
        std::lock_guard lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mInside = 0;
    bool mReleased = false;
};

TEST_F(VolumeDeviceReaderTest, ReadsInFlightHoldNoExecutorThread) {
    HeldReads held(devices);
    // One executor, run by this thread alone: both reads must reach the device while the thread
    // is free to run other work.
    auto executor = std::make_shared<::vyr::testing::ManualExecutor>();
    std::vector<std::uint8_t> a(4096);
    std::vector<std::uint8_t> b(4096);
    std::atomic<int> done{0};
    for (auto* into : {&a, &b}) {
        const std::uint64_t offset = into == &a ? 0x5000 : 0x6000;
        LaunchDetached(MakeTaskContext(executor, "read"),
                       [this, into, offset, &done]() -> AsyncTask<Unit> {
                           EXPECT_EQ(co_await reader.Read(into->data(), offset, 4096), 4096u);
                           done.fetch_add(1);
                       });
    }
    // The thread runs the executor until both reads are inside the device (a read that held it
    // would never let the other start).
    ASSERT_TRUE(::vyr::testing::SpinUntil([&] { return held.Inside() >= 2; },
                                          [&] { executor->RunAll(); }))
        << "a read waited for the executor thread";
    EXPECT_EQ(done.load(), 0);
    held.Release();
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return done.load() == 2; },
                                          [&] { executor->RunAll(); }));
    executor->RunAll();
    EXPECT_EQ(a, std::vector<std::uint8_t>(4096, 0x05));
    EXPECT_EQ(b, std::vector<std::uint8_t>(4096, 0x06));
    EXPECT_EQ(reader.PooledHandles(), 2u);
}

TEST_F(VolumeDeviceReaderTest, AnInterruptedReadEndsAtOnceAndDropsItsHandle) {
    HeldReads held(devices);
    auto executor = std::make_shared<::vyr::testing::ManualExecutor>();
    std::vector<std::uint8_t> data(4096);
    std::atomic<int> outcome{0};
    InterruptionContextRef interruption = LaunchRead(executor, data, outcome);
    ASSERT_TRUE(::vyr::testing::SpinUntil([&] { return held.Inside() >= 1; },
                                          [&] { executor->RunAll(); }));
    interruption->Interrupt();
    // The device still holds the read: the interruption alone must end it.
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return outcome.load() != 0; },
                                          [&] { executor->RunAll(); }));
    executor->RunAll();
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_EQ(reader.PooledHandles(), 0u) << "a handle cut off mid-reply went back to the pool";
    held.Release();
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return closes.load() == 1; }))
        << "the interrupted read's handle was not closed";
    std::vector<std::uint8_t> next;
    ASSERT_EQ(Read(0x3000, 512, next), 512u);
    EXPECT_EQ(next, std::vector<std::uint8_t>(512, 0x03));
}

// A device socket that takes connections and never answers on them: an open through it waits
// until it is cancelled. Readers use it while it lives.
class SilentDeviceSocket {
public:
    SilentDeviceSocket() : mPrevious(DeviceSocketPath()) {
        const std::string path = (mDir.Path() / "silent.sock").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        mListener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_TRUE(mListener.Valid());
        EXPECT_EQ(::bind(mListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(mListener.Get(), 4), 0);
        SetDeviceSocketPathForTesting(path);
    }
    ~SilentDeviceSocket() { SetDeviceSocketPathForTesting(mPrevious); }

    // Takes the next connection and reads the header of its first frame (30 s at most, a hang
    // guard); true when that frame is an open.
    bool AcceptOpen() {
        if (!Readable(mListener.Get())) {
            return false;
        }
        mConnection.Reset(::accept4(mListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::uint8_t header[8] = {};
        std::size_t got = 0;
        while (got < sizeof header && Readable(mConnection.Get())) {
            const ssize_t n = ::recv(mConnection.Get(), header + got, sizeof header - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return got == sizeof header &&
               fa::LoadU32(header) == static_cast<std::uint32_t>(platform::FrameKind::Open);
    }
    // Whether the reader has closed the connection taken last (30 s at most, a hang guard); the
    // rest of its open frame is skipped.
    bool PeerClosed() {
        std::uint8_t skipped[256];
        while (Readable(mConnection.Get())) {
            const ssize_t n = ::recv(mConnection.Get(), skipped, sizeof skipped, 0);
            if (n <= 0) {
                return n == 0;
            }
        }
        return false;
    }
    // Ends the connection taken last: an open blocked on it fails.
    void Close() { mConnection.Reset(); }

private:
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 30000) == 1;
    }

    std::filesystem::path mPrevious;
    platform::TempDir mDir;
    platform::UniqueFd mListener;
    platform::UniqueFd mConnection;
};

// A read that needs a new handle while the device server has not answered the open: the open
// waits on the I/O context, not on the one thread of the task's executor, and cancelling the task
// ends it as an interruption and closes the connection.
TEST_F(VolumeDeviceReaderTest, AnUnansweredOpenHoldsNoExecutorThreadAndEndsAsInterruptWhenCancelled) {
    SilentDeviceSocket silent;
    auto executor = std::make_shared<::vyr::testing::ManualExecutor>();
    std::vector<std::uint8_t> data(4096);
    std::atomic<int> outcome{0};
    InterruptionContextRef interruption = LaunchRead(executor, data, outcome);
    std::atomic<bool> ran{false};
    std::thread runner([&] {
        executor->RunAll();
        ran = true;
    });
    ASSERT_TRUE(silent.AcceptOpen()) << "no open reached the device server";
    const bool free = ::vyr::testing::SpinUntil([&] { return ran.load(); });
    if (!free) {
        silent.Close();  // a thread blocked in the open comes back with a failure
    }
    runner.join();
    ASSERT_TRUE(free) << "the open held the executor's only thread";
    bool other = false;
    LaunchDetached(MakeTaskContext(executor, "other"), [&]() -> AsyncTask<Unit> {
        other = true;
        co_return;
    });
    executor->RunAll();
    EXPECT_TRUE(other);
    EXPECT_EQ(outcome.load(), 0) << "the read ended without an answer to its open";

    interruption->Interrupt();
    EXPECT_TRUE(::vyr::testing::SpinUntil([&] { return outcome.load() != 0; },
                                          [&] { executor->RunAll(); }));
    executor->RunAll();
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_EQ(reader.PooledHandles(), 0u);
    EXPECT_TRUE(silent.PeerClosed()) << "the cancelled open's connection was left open";
}

}  // namespace
}  // namespace volume_device_reader_test
}  // namespace vyr::win_guest
