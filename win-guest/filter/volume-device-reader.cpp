/*
 * Reads a volume over Unix socket connections to a device server, one connection per handle,
 * without holding the task's thread during the wait. `Read` takes an idle `File` from the pool or
 * has `Open` connect a new one, then runs an `Exchange` on it, whose steps complete on the I/O
 * context. The resumed task turns the outcome stored in the exchange into a byte count or an
 * exception. A file returns to the pool after a successful read; a failure destroys it.
 */
#include "win-guest/filter/volume-device-reader.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "common/error-category.h"
#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "platform/devio-frame.h"
#include "platform/win-error.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::win_guest {
namespace {

// The alignment assumed when the volume's stack does not answer the query.
constexpr std::uint64_t kDefaultAccessAlignment = 4096;

// A whole frame: its header, then the payload.
std::vector<std::uint8_t> FrameBytes(platform::FrameKind kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(platform::kFrameHeaderBytes + payload.size());
    filter_api::StoreU32(frame.data(), static_cast<std::uint32_t>(kind));
    filter_api::StoreU32(frame.data() + 4, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(frame.data() + platform::kFrameHeaderBytes, payload.data(), payload.size());
    return frame;
}

[[noreturn]] void FailOpen(std::u16string_view path, platform::NtStatus status) {
    ThrowWinException(platform::HResultFromWin32(platform::NtStatusToWin32(status)),
                      "Failed to read filter driver " + ToUtf8Lenient(path), VYR_HERE);
}

}  // namespace

class VolumeDeviceReader::File {
public:
    // Not connected yet; closing the connection closes the handle.
    explicit File(boost::asio::io_context& context) : mDescriptor(context) {}
    // The overload with an error code keeps the destructor from throwing, also for a file that was
    // never connected.
    ~File() {
        boost::system::error_code ignored;
        mDescriptor.close(ignored);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    boost::asio::posix::stream_descriptor& Descriptor() noexcept { return mDescriptor; }

private:
    boost::asio::posix::stream_descriptor mDescriptor;
};

// One request and its reply on a file's connection: the request frame, the reply's frame header
// and 16-byte head, then the reply's data straight into the caller's buffer. For a new file the
// connection to the device server is made first and the request is its open. The completion of the
// chain and the suspension of the caller race through `state`; whichever comes second resumes the
// caller, once. Every step, the cancellation and the completion run on one strand: a cancellation
// that arrives between two steps is seen by the next one instead of being lost, and nothing touches
// the file once the operation has completed (its owner may then close it).
class VolumeDeviceReader::Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // Both sides exchange the state, and the one that finds the other's value wakes the caller. If
    // the reply wins, `Complete` finds `kStarting` and stays quiet, and `Suspend` then finds
    // `kCompleted` and wakes; otherwise `Complete` finds `kSuspended` and wakes.
    enum State : int { kStarting = 0, kSuspended = 1, kCompleted = 2 };

    // `capacity` bytes at most of reply data go to `buffer`.
    Exchange(File& file, std::vector<std::uint8_t> request, std::uint8_t* buffer,
             std::uint32_t capacity)
        : mFile(file),
          mStrand(boost::asio::make_strand(file.Descriptor().get_executor())),
          mSocket(mStrand),
          mRequest(std::move(request)),
          mBuffer(buffer),
          mCapacity(capacity) {}

    // Connects the file to the device server at `socketPath` before the request.
    void ConnectFirst(std::string socketPath) { mConnectTo = std::move(socketPath); }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<Exchange> operation) noexcept
            : mOperation(std::move(operation)) {}
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> coroutine) {
            mOperation->Suspend(detail::Waiter::Of(coroutine));
        }
        // Ends the subscription while the awaiter still keeps the exchange alive, since the
        // callback holds a bare `this`.
        void await_resume() noexcept { mOperation->mSubscription.reset(); }

    private:
        std::shared_ptr<Exchange> mOperation;
    };

    // Outcome, read after the resumption.
    boost::system::error_code error;
    bool connectFailed = false;  // `error` came from making the connection
    std::string malformed;       // a reply that broke the format
    platform::NtStatus status = platform::STATUS_SUCCESS;
    std::uint64_t bytes = 0;

private:
    void Suspend(detail::Waiter waiter) {
        mWaiter = waiter;
        Start();
        // The subscription must be in place before the exchange to `kSuspended`: from then on the
        // caller may resume on another thread, where `await_resume` resets the same optional. The
        // callback just posts, so that `Cancel` uses the flags on the strand, whichever thread
        // interrupts.
        if (waiter.context->interruption) {
            mSubscription.emplace(waiter.context->interruption.get(), [this] {
                boost::asio::post(mStrand, [self = shared_from_this()] { self->Cancel(); });
            });
        }
        if (mState.exchange(kSuspended, std::memory_order_acq_rel) == kCompleted) {
            mWaiter.Wake();
        }
    }

    // Wraps a step so that it runs on the strand and keeps the exchange alive until then. An I/O
    // error ends the chain here, so the steps see successful transfers alone. `OnData` is exempt
    // from the cancellation check because the whole reply has arrived by then: the read succeeds
    // even if a cancellation came just before.
    template <class F>
    auto Bound(F f) {
        return boost::asio::bind_executor(
            mStrand,
            [self = shared_from_this(), f](const boost::system::error_code& e, std::size_t n) {
                if (e) {
                    self->Complete(e);
                } else if (self->mCancelled && f != &Exchange::OnData) {
                    // A step that finished just as the cancellation came starts no other.
                    self->Complete(boost::asio::error::operation_aborted);
                } else {
                    (self.get()->*f)(n);
                }
            });
    }

    void Start() {
        boost::asio::dispatch(mStrand, [self = shared_from_this()] {
            if (self->mCancelled) {
                self->Complete(boost::asio::error::operation_aborted);
            } else if (self->mConnectTo.empty()) {
                self->Send();
            } else {
                self->Connect();
            }
        });
    }
    void Connect() {
        mConnecting = true;
        // Made here rather than by the socket so that no process started meanwhile inherits it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            connectFailed = true;
            Complete(boost::system::error_code(errno, boost::system::system_category()));
            return;
        }
        boost::system::error_code e;
        mSocket.assign(boost::asio::local::stream_protocol(), fd, e);
        if (e) {
            ::close(fd);
            connectFailed = true;
            Complete(e);
            return;
        }
        mSocket.async_connect(
            boost::asio::local::stream_protocol::endpoint(mConnectTo),
            boost::asio::bind_executor(mStrand, [self = shared_from_this()](
                                                    const boost::system::error_code& e) {
                self->mConnecting = false;
                // A connect that succeeds just as the cancellation arrives still ends as
                // `operation_aborted`, without the connection failure flag, so that `Open` reports
                // an interruption.
                if (e || self->mCancelled) {
                    self->connectFailed = !self->mCancelled;
                    self->Complete(self->mCancelled ? boost::asio::error::operation_aborted : e);
                    return;
                }
                boost::system::error_code assigned;
                // `release` takes the descriptor out of the socket without closing it, so the
                // connection outlives this exchange and stays with the file. If the file can't
                // take it, it has no owner and is closed by hand.
                const int connected = self->mSocket.release();
                self->mFile.Descriptor().assign(connected, assigned);
                if (assigned) {
                    ::close(connected);
                    self->connectFailed = true;
                    self->Complete(assigned);
                    return;
                }
                self->Send();
            }));
    }
    void Send() {
        // `async_write`, like the `async_read` calls below, finishes with the whole buffer
        // transferred or with an error, so no step has to deal with a partial frame.
        boost::asio::async_write(mFile.Descriptor(), boost::asio::buffer(mRequest),
                                 Bound(&Exchange::OnWritten));
    }
    // On the strand.
    void Cancel() {
        mCancelled = true;
        // After completion the caller may already have destroyed the file, so `mFile` must not be
        // touched. Before it, `cancel` stops a pending transfer, while the flag catches one that
        // has finished but whose handler has yet to run.
        if (mDone) {
            return;
        }
        boost::system::error_code ignored;
        if (mConnecting) {
            mSocket.cancel(ignored);
        } else {
            mFile.Descriptor().cancel(ignored);
        }
    }
    void OnWritten(std::size_t) {
        boost::asio::async_read(mFile.Descriptor(), boost::asio::buffer(mHeader),
                                Bound(&Exchange::OnHeader));
    }
    void OnHeader(std::size_t) {
        const std::uint32_t kind = filter_api::LoadU32(mHeader);
        const std::uint32_t length = filter_api::LoadU32(mHeader + 4);
        // The lower bound comes first because the subtraction is unsigned and would wrap. With a
        // 16-byte head, a read of 512 bytes accepts lengths from 16 to 528; an open has capacity
        // 0, so just 16 passes and its null buffer is never written. A refused reply leaves
        // `error` empty, and the caller tests `malformed`.
        if (kind != static_cast<std::uint32_t>(platform::FrameKind::Reply) ||
            length < platform::kReplyHeaderBytes ||
            length - platform::kReplyHeaderBytes > mCapacity) {
            malformed = "reply of kind " + std::to_string(kind) + " with " +
                        std::to_string(length) + " bytes to a request for " +
                        std::to_string(mCapacity);
            Complete({});
            return;
        }
        mDataLength = length - platform::kReplyHeaderBytes;
        boost::asio::async_read(mFile.Descriptor(), boost::asio::buffer(mReplyHead),
                                Bound(&Exchange::OnReplyHead));
    }
    void OnReplyHead(std::size_t) {
        platform::ReplyHeader head;
        if (!platform::DecodeReplyHead(mReplyHead, head, malformed)) {
            Complete({});
            return;
        }
        status = head.status;
        if (mDataLength == 0) {
            Complete({});
            return;
        }
        boost::asio::async_read(mFile.Descriptor(), boost::asio::buffer(mBuffer, mDataLength),
                                Bound(&Exchange::OnData));
    }
    void OnData(std::size_t n) {
        bytes = n;
        Complete({});
    }
    void Complete(const boost::system::error_code& e) {
        // The outcome is written before the exchange of the state, whose release order makes it
        // visible to the resumed caller without a lock. Once woken, the caller may destroy the
        // file.
        mDone = true;
        error = e;
        if (mState.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) {
            mWaiter.Wake();
        }
    }

    File& mFile;
    boost::asio::strand<boost::asio::any_io_executor> mStrand;
    boost::asio::local::stream_protocol::socket mSocket;  // while connecting
    std::string mConnectTo;
    bool mConnecting = false;  // on the strand, as are the two below
    bool mCancelled = false;
    bool mDone = false;
    std::vector<std::uint8_t> mRequest;
    std::uint8_t* mBuffer;
    std::uint32_t mCapacity;
    std::uint64_t mDataLength = 0;
    std::uint8_t mHeader[platform::kFrameHeaderBytes] = {};
    std::uint8_t mReplyHead[platform::kReplyHeaderBytes] = {};
    std::atomic<int> mState{kStarting};
    detail::Waiter mWaiter;
    std::optional<InterruptionSubscription> mSubscription;
};

VolumeDeviceReader::VolumeDeviceReader(boost::asio::io_context& context, std::string name,
                                       std::u16string controlPath)
    : mContext(context), mName(std::move(name)), mControlPath(std::move(controlPath)) {
}

VolumeDeviceReader::~VolumeDeviceReader() = default;

std::uint64_t VolumeDeviceReader::GetAccessAlignment() {
    WinHandle device = OpenDeviceNoPerm(mControlPath);
    // StorageAccessAlignmentProperty (6), PropertyStandardQuery (0).
    const std::uint8_t query[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t descriptor[28] = {};
    try {
        const std::uint64_t bytes = SendIoctl(*device.Get(), kStorageQueryProperty, query,
                                              sizeof query, descriptor, sizeof descriptor);
        // The physical sector size returned at the end takes bytes 20 to 23, so 24 bytes are
        // enough although the buffer has 28.
        if (bytes < 24) {
            VYR_THROW("Incomplete operation result.");
        }
    } catch (const WinException& e) {
        // Just this code allows the default, as it means the device does not know the query;
        // others, such as access denied, go to the caller.
        if (e.Code() != platform::HResultFromWin32(platform::ERROR_INVALID_FUNCTION)) {
            throw;
        }
        GetLoggerFrontend().LogFormat(
            2, "[%1%] [VolumeDeviceReader] Access alignment query is not supported, assuming %2%",
            mName, kDefaultAccessAlignment);
        return kDefaultAccessAlignment;
    }
    return filter_api::LoadU32(descriptor + 20);
}

AsyncTask<std::uint64_t> VolumeDeviceReader::Read(void* buffer, std::uint64_t offset,
                                                  std::uint64_t size) {
    GetLoggerFrontend().LogFormat(
        4, "[%1%] [VolumeDeviceReader] Read: offset: 0x%2$x, size: %3%, buffer: %4$p", mName,
        offset, size, buffer);
    // One frame carries at most this much; a larger read is a caller's error, not the device's.
    if (size > platform::kMaxFramePayload - platform::kReplyHeaderBytes) {
        // The check comes before the casts to 32 bits below, which would turn a size of
        // 0x100000200 into 0x200.
        VYR_THROW_SYSTEM(std::make_error_code(std::errc::invalid_argument),
                         "Read of " + std::to_string(size) + " bytes exceeds the device's limit");
    }
    std::unique_ptr<File> file;
    {
        // The lock covers the pool alone and is released before the open and the exchange, so
        // reads can overlap, each with a file that no other read holds.
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        if (!mPool.empty()) {
            file = std::move(mPool.back());
            mPool.pop_back();
        }
    }
    if (!file) {
        file = co_await Open();
    }
    // The read size is also the capacity, which keeps a reply from running past `buffer`. An
    // interruption resumes the task after the pending transfer has ended, so nothing writes to the
    // buffer later.
    auto operation = std::make_shared<Exchange>(
        *file,
        FrameBytes(platform::FrameKind::Read,
                   platform::EncodeRead({offset, static_cast<std::uint32_t>(size)})),
        static_cast<std::uint8_t*>(buffer), static_cast<std::uint32_t>(size));
    co_await Exchange::Awaiter(operation);
    // A failed file is dropped: its connection may be in the middle of a frame.
    const std::string what = "Failed to read filter driver " + ToUtf8Lenient(mControlPath);
    if (operation->error == boost::asio::error::operation_aborted) {
        ThrowInterrupt();
    }
    // The transfer error is tested before the status, which starts as `STATUS_SUCCESS`: a
    // connection lost before the reply would otherwise pass for a successful read of 0 bytes. A
    // throw here or below destroys the local `file`, which closes the handle.
    if (operation->error) {
        VYR_THROW_SYSTEM(ToStdErrorCode(operation->error), what);
    }
    if (!operation->malformed.empty()) {
        VYR_THROW(what + ": " + operation->malformed);
    }
    if (!platform::NtSuccess(operation->status)) {
        // A read at the end of the device gives ERROR_HANDLE_EOF.
        ThrowWinException(
            platform::HResultFromWin32(platform::DeviceStatusToWin32(operation->status)), what,
            VYR_HERE);
    }
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        mPool.push_back(std::move(file));
    }
    // This may be less than `size`, since `OnHeader` accepts shorter replies.
    co_return operation->bytes;
}

AsyncTask<std::unique_ptr<VolumeDeviceReader::File>> VolumeDeviceReader::Open() {
    const std::u16string& path = mControlPath;
    std::string socketPath = DeviceSocketPath().string();
    // `sun_path` needs room for the terminating null: with its 108 bytes on Linux, 107 characters
    // pass and 108 do not. A longer path would make the endpoint in `Connect` throw inside a
    // strand handler, outside this task.
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        FailOpen(path, platform::STATUS_OBJECT_NAME_INVALID);
    }
    auto file = std::make_unique<File>(mContext);
    auto operation = std::make_shared<Exchange>(
        *file,
        FrameBytes(platform::FrameKind::Open,
                   platform::EncodeOpen({kGenericRead, kFileShareReadWrite, mControlPath})),
        nullptr, 0);
    // This has to come before the await, which starts the chain: without a path, `Start` would
    // write to a file that has no connection.
    operation->ConnectFirst(std::move(socketPath));
    co_await Exchange::Awaiter(operation);
    if (operation->error == boost::asio::error::operation_aborted) {
        ThrowInterrupt();
    }
    // Socket errors become the statuses of a failed device open: missing permission gives access
    // denied, exhausted descriptors or memory give insufficient resources, and the rest, such as
    // no socket at the path, give name not found.
    if (operation->connectFailed) {
        const auto& e = operation->error;
        FailOpen(path, e == boost::asio::error::access_denied || e == boost::asio::error::no_permission
                 ? platform::STATUS_ACCESS_DENIED
             : e == boost::asio::error::no_descriptors || e == boost::asio::error::no_buffer_space ||
                     e == boost::asio::error::no_memory
                 ? platform::STATUS_INSUFFICIENT_RESOURCES
                 : platform::STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // The server was reached but the exchange broke off or made no sense. A refusal by the device
    // itself keeps its own status below.
    if (operation->error || !operation->malformed.empty()) {
        FailOpen(path, platform::STATUS_DEVICE_NOT_CONNECTED);
    }
    if (!platform::NtSuccess(operation->status)) {
        FailOpen(path, operation->status);
    }
    co_return file;
}

std::size_t VolumeDeviceReader::PooledHandles() {
    // Files in use by a read are out of the pool and not counted. This is no coroutine, so it
    // waits for the lock on the calling thread.
    AsyncMutex::ScopedLock lock = mMutex.LockBlocking();
    return mPool.size();
}

std::shared_ptr<guest::IVolumeSyncBlockDeviceReader> FilterVolumeDeviceReaders::Create(
    std::string name, std::u16string volumePath) {
    // Each reader gets a pool of its own but shares `mContext`, which has to be running for reads
    // to complete.
    return std::make_shared<VolumeDeviceReader>(mContext, std::move(name),
                                                GetControlDeviceForVolume(volumePath));
}

}  // namespace vyr::win_guest
