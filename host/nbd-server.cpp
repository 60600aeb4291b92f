#include "host/nbd-server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "host/byte-order.h"
#include "host/host-log.h"
#include "host/nbd-protocol.h"

namespace vyr::host {

// Named after the file, not anonymous: NbdServer::Impl keeps these connections as members.
namespace nbd_server {

constexpr uint32_t kSector = 512;
constexpr uint32_t kPreferredBlock = 4096;
// Option payloads are export names and information requests: a few KiB at most.
constexpr uint32_t kMaxOptionLength = 64 * 1024;
constexpr int kMaxOptions = 128;
constexpr size_t kMaxRequestsInFlight = 256;
// Requests are read through a buffer of this size; write payloads up to kBufferedPayload pass
// through it, larger ones are read straight into their own buffer.
constexpr size_t kReceiveBufferSize = 64 * 1024;
constexpr size_t kBufferedPayload = 16 * 1024;

bool ReadExact(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    iovec iov{const_cast<void*>(data), size};
    return WriteAll(fd, &iov, 1);
}

uint32_t ToNbdError(int error) {
    switch (error) {
        case 0:
            return 0;
        case ENOSPC:
            return nbd::kEnospc;
        case ENOMEM:
            return 12;
        case EPERM:
        case EACCES:
        case EROFS:
            return 1;
        default:
            return nbd::kEio;
    }
}

// Payload memory reused across a connection's requests. A fresh zero-filled allocation per request
// costs, for a 1 MiB write, a new mapping, its page faults and a memset: more than the write
// itself. The pool holds at most `limit` bytes; what it cannot keep is freed.
class PayloadPool {
public:
    struct Buffer {
        std::unique_ptr<std::byte[]> data;
        size_t capacity = 0;
    };

    explicit PayloadPool(uint64_t limit) : limit_(limit) {}

    // A buffer of at least `size` bytes, not cleared.
    Buffer Take(size_t size) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (it->capacity >= size) {
                    Buffer buffer = std::move(*it);
                    free_.erase(it);
                    pooledBytes_ -= buffer.capacity;
                    return buffer;
                }
            }
        }
        const size_t capacity = (size + kPageSize - 1) / kPageSize * kPageSize;
        return Buffer{std::make_unique_for_overwrite<std::byte[]>(capacity), capacity};
    }

    void Give(Buffer&& buffer) {
        if (buffer.capacity == 0) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (pooledBytes_ + buffer.capacity <= limit_) {
            pooledBytes_ += buffer.capacity;
            free_.push_back(std::move(buffer));
        }
    }

private:
    static constexpr size_t kPageSize = 4096;
    const uint64_t limit_;
    std::mutex mutex_;
    std::vector<Buffer> free_;
    uint64_t pooledBytes_ = 0;
};

struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    // A write's payload (`length` bytes), or the buffer a read fills.
    PayloadPool::Buffer payload;
};

class Connection {
public:
    Connection(int fd, IVolumeIo& volume, const NbdServerOptions& options, const std::byte* zeros)
        : fd_(fd),
          volume_(volume),
          options_(options),
          zeros_(zeros),
          pool_(std::max<uint64_t>(options.maxQueuedBytes, options.maxPayload)) {}

    ~Connection() { CloseSocket(); }

    // Serves the connection until the client leaves, misbehaves or the socket is shut down.
    void Run() {
        if (Negotiate()) {
            Transmit();
        }
        CloseSocket();
        done_ = true;
    }

    // Ends the connection from another thread; Run returns once queued requests are carried out.
    void Shutdown() {
        std::lock_guard lock(fdMutex_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

    bool Done() const { return done_; }

private:
    void CloseSocket() {
        std::lock_guard lock(fdMutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool SendOptionReply(uint32_t option, uint32_t type, const std::byte* data, uint32_t length) {
        std::byte header[20];
        StoreBe<uint64_t>(header, nbd::kOptReplyMagic);
        StoreBe<uint32_t>(header + 8, option);
        StoreBe<uint32_t>(header + 12, type);
        StoreBe<uint32_t>(header + 16, length);
        iovec iov[2] = {{header, sizeof(header)}, {const_cast<std::byte*>(data), length}};
        return WriteAll(fd_, iov, length > 0 ? 2 : 1);
    }

    uint16_t TransmissionFlags() const {
        return nbd::kFlagHasFlags | nbd::kFlagSendFlush | nbd::kFlagSendWriteZeroes |
               nbd::kFlagCanMultiConn;
    }

    // INFO and GO: answers with the export's size and flags and its block sizes, whatever the
    // client asked for (the client must honour a 512-byte minimum). Returns false when the
    // connection must end.
    bool AnswerInfo(uint32_t option, const std::vector<std::byte>& data, bool& valid) {
        valid = false;
        uint32_t nameLength = 0;
        uint16_t requests = 0;
        if (data.size() >= 6) {
            nameLength = LoadBe<uint32_t>(data.data());
            if (nameLength <= data.size() - 6) {
                requests = LoadBe<uint16_t>(data.data() + 4 + nameLength);
                valid = data.size() == 6 + uint64_t{nameLength} + 2 * uint64_t{requests};
            }
        }
        if (!valid) {
            return SendOptionReply(option, nbd::kRepErrInvalid, nullptr, 0);
        }
        const std::string_view name(reinterpret_cast<const char*>(data.data()) + 4, nameLength);
        if (!KnownExport(name)) {
            valid = false;
            HostLog("NBD client asked for an unknown export \"" + Printable(name) + "\"");
            return SendOptionReply(option, nbd::kRepErrUnknown, nullptr, 0);
        }
        bool wantsDescription = false;
        for (uint16_t i = 0; i < requests; ++i) {
            wantsDescription |=
                LoadBe<uint16_t>(data.data() + 6 + nameLength + 2 * i) == nbd::kInfoDescription;
        }
        if (wantsDescription && !options_.description.empty()) {
            std::vector<std::byte> info(2 + options_.description.size());
            StoreBe<uint16_t>(info.data(), nbd::kInfoDescription);
            std::memcpy(info.data() + 2, options_.description.data(), options_.description.size());
            if (!SendOptionReply(option, nbd::kRepInfo, info.data(),
                                 static_cast<uint32_t>(info.size()))) {
                return false;
            }
        }
        std::byte exportInfo[12];
        StoreBe<uint16_t>(exportInfo, nbd::kInfoExport);
        StoreBe<uint64_t>(exportInfo + 2, volume_.Size());
        StoreBe<uint16_t>(exportInfo + 10, TransmissionFlags());
        std::byte blockInfo[14];
        StoreBe<uint16_t>(blockInfo, nbd::kInfoBlockSize);
        StoreBe<uint32_t>(blockInfo + 2, kSector);
        StoreBe<uint32_t>(blockInfo + 6, kPreferredBlock);
        StoreBe<uint32_t>(blockInfo + 10, options_.maxPayload);
        return SendOptionReply(option, nbd::kRepInfo, exportInfo, sizeof(exportInfo)) &&
               SendOptionReply(option, nbd::kRepInfo, blockInfo, sizeof(blockInfo)) &&
               SendOptionReply(option, nbd::kRepAck, nullptr, 0);
    }

    bool KnownExport(std::string_view name) const {
        return name.empty() || name == options_.exportName;
    }

    // A client's export name for the log: at most 64 characters, control bytes shown as '?'.
    static std::string Printable(std::string_view name) {
        std::string text(name.substr(0, 64));
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';
            }
        }
        return name.size() > 64 ? text + "..." : text;
    }

    // LIST: the one export, with its description.
    bool AnswerList(const std::vector<std::byte>& data) {
        if (!data.empty()) {
            return SendOptionReply(nbd::kOptList, nbd::kRepErrInvalid, nullptr, 0);
        }
        const std::string& name = options_.exportName;
        std::vector<std::byte> entry(4 + name.size() + options_.description.size());
        StoreBe<uint32_t>(entry.data(), static_cast<uint32_t>(name.size()));
        std::memcpy(entry.data() + 4, name.data(), name.size());
        std::memcpy(entry.data() + 4 + name.size(), options_.description.data(),
                    options_.description.size());
        return SendOptionReply(nbd::kOptList, nbd::kRepServer, entry.data(),
                               static_cast<uint32_t>(entry.size())) &&
               SendOptionReply(nbd::kOptList, nbd::kRepAck, nullptr, 0);
    }

    // Returns true when the client enters the transmission phase.
    bool Negotiate() {
        std::byte greeting[18];
        StoreBe<uint64_t>(greeting, nbd::kInitMagic);
        StoreBe<uint64_t>(greeting + 8, nbd::kOptMagic);
        StoreBe<uint16_t>(greeting + 16, nbd::kFlagFixedNewstyle | nbd::kFlagNoZeroes);
        std::byte clientFlags[4];
        if (!WriteAll(fd_, greeting, sizeof(greeting)) || !ReadExact(fd_, clientFlags, 4)) {
            return false;
        }
        const uint32_t flags = LoadBe<uint32_t>(clientFlags);
        if ((flags & ~(nbd::kClientFixedNewstyle | nbd::kClientNoZeroes)) != 0) {
            HostLog("NBD client refused: unknown client flags " + std::to_string(flags));
            return false;
        }
        const bool fixed = (flags & nbd::kClientFixedNewstyle) != 0;
        const bool noZeroes = (flags & nbd::kClientNoZeroes) != 0;
        for (int count = 0; count < kMaxOptions; ++count) {
            std::byte header[16];
            if (!ReadExact(fd_, header, sizeof(header))) {
                return false;
            }
            const uint64_t magic = LoadBe<uint64_t>(header);
            const uint32_t option = LoadBe<uint32_t>(header + 8);
            const uint32_t length = LoadBe<uint32_t>(header + 12);
            if (magic != nbd::kOptMagic || length > kMaxOptionLength) {
                HostLog("NBD client dropped: malformed option header (option " +
                        std::to_string(option) + ", length " + std::to_string(length) + ")");
                return false;
            }
            std::vector<std::byte> data(length);
            if (length > 0 && !ReadExact(fd_, data.data(), length)) {
                return false;
            }
            if (option == nbd::kOptExportName) {
                // This option has no error reply: an unknown name ends the connection.
                const std::string_view name(reinterpret_cast<const char*>(data.data()),
                                            data.size());
                if (!KnownExport(name)) {
                    HostLog("NBD client dropped: unknown export \"" + Printable(name) + "\"");
                    return false;
                }
                std::byte reply[10 + 124] = {};
                StoreBe<uint64_t>(reply, volume_.Size());
                StoreBe<uint16_t>(reply + 8, TransmissionFlags());
                return WriteAll(fd_, reply, noZeroes ? 10 : sizeof(reply));
            }
            if (!fixed) {
                return false;
            }
            if (option == nbd::kOptAbort) {
                SendOptionReply(option, nbd::kRepAck, nullptr, 0);
                return false;
            }
            if (option == nbd::kOptList) {
                if (!AnswerList(data)) {
                    return false;
                }
                continue;
            }
            if (option == nbd::kOptInfo || option == nbd::kOptGo) {
                bool valid = false;
                if (!AnswerInfo(option, data, valid)) {
                    return false;
                }
                if (valid && option == nbd::kOptGo) {
                    return true;
                }
                continue;
            }
            if (!SendOptionReply(option, nbd::kRepErrUnsup, nullptr, 0)) {
                return false;
            }
        }
        HostLog("NBD client dropped: more than " + std::to_string(kMaxOptions) + " options");
        return false;
    }

    // Transmission. The workers take turns at the socket's read side: the one holding it takes the
    // next request (from what earlier reads left in the receive buffer when it can), waits there
    // while the connection's allowance is spent, and lets the next worker read while it carries its
    // request out and replies. A request is served by the thread that read it, with no hand-off.
    void Transmit() {
        receive_ = std::make_unique_for_overwrite<std::byte[]>(kReceiveBufferSize);
        const uint32_t count = std::max<uint32_t>(1, options_.workersPerConnection);
        replies_.reserve(count);
        sending_.reserve(count);
        std::vector<std::thread> workers;
        for (uint32_t i = 1; i < count; ++i) {
            workers.emplace_back([this] { Work(); });
        }
        Work();
        for (std::thread& t : workers) {
            t.join();
        }
    }

    void Work() {
        for (;;) {
            Request r;
            {
                std::lock_guard lock(readMutex_);
                if (ended_) {
                    return;
                }
                if (!ReadRequest(r)) {
                    // Requests taken before carry on; no further one is read.
                    ended_ = true;
                    return;
                }
            }
            const uint32_t error = Execute(r);
            const uint64_t bytes = BufferedBytes(r);
            if (error == 0 && r.type == nbd::kCmdRead) {
                Reply(r.handle, error, std::move(r.payload), r.length, bytes);
            } else {
                pool_.Give(std::move(r.payload));
                Reply(r.handle, error, {}, 0, bytes);
            }
        }
    }

    // REQUIRES: readMutex_ held. Takes the next request, with a write's payload, once the
    // connection's allowance has room for it. Returns false when no request is to be read any more
    // (the client left or disconnected, or sent what cannot be kept in step with).
    bool ReadRequest(Request& r) {
        if (!Fill(nbd::kRequestSize)) {
            return false;
        }
        const std::byte* header = receive_.get() + receiveStart_;
        const uint32_t magic = LoadBe<uint32_t>(header);
        r.flags = LoadBe<uint16_t>(header + 4);
        r.type = LoadBe<uint16_t>(header + 6);
        r.handle = LoadBe<uint64_t>(header + 8);
        r.offset = LoadBe<uint64_t>(header + 16);
        r.length = LoadBe<uint32_t>(header + 24);
        receiveStart_ += nbd::kRequestSize;
        if (magic != nbd::kRequestMagic) {
            HostLog("NBD connection closed: bad request magic " + std::to_string(magic));
            return false;
        }
        if (r.type == nbd::kCmdDisc) {
            return false;
        }
        // A payload this large cannot be buffered, and skipping it would trust the client.
        if (r.type == nbd::kCmdWrite && r.length > options_.maxPayload) {
            HostLog("NBD connection closed: write of " + std::to_string(r.length) +
                    " bytes exceeds the maximum block size");
            return false;
        }
        const uint64_t bytes = BufferedBytes(r);
        Admit(bytes);
        if (r.type == nbd::kCmdWrite) {
            r.payload = pool_.Take(r.length);
            if (!ReadPayload(r.payload.data.get(), r.length)) {
                pool_.Give(std::move(r.payload));
                Release(1, bytes);
                return false;
            }
        }
        return true;
    }

    // REQUIRES: readMutex_ held. Makes the receive buffer hold at least `size` bytes (at most its
    // capacity), reading as much as the socket has.
    bool Fill(size_t size) {
        if (receiveEnd_ - receiveStart_ >= size) {
            return true;
        }
        if (receiveStart_ + size > kReceiveBufferSize) {
            std::memmove(receive_.get(), receive_.get() + receiveStart_,
                         receiveEnd_ - receiveStart_);
            receiveEnd_ -= receiveStart_;
            receiveStart_ = 0;
        }
        while (receiveEnd_ - receiveStart_ < size) {
            const ssize_t n =
                ::recv(fd_, receive_.get() + receiveEnd_, kReceiveBufferSize - receiveEnd_, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            receiveEnd_ += static_cast<size_t>(n);
        }
        return true;
    }

    // REQUIRES: readMutex_ held. A small payload comes through the receive buffer, so that one
    // read also brings the requests that follow; a large one is read straight into place after
    // what the buffer already holds.
    bool ReadPayload(std::byte* data, size_t size) {
        if (size <= kBufferedPayload && !Fill(size)) {
            return false;
        }
        const size_t buffered = std::min(size, receiveEnd_ - receiveStart_);
        std::memcpy(data, receive_.get() + receiveStart_, buffered);
        receiveStart_ += buffered;
        if (receiveStart_ == receiveEnd_) {
            receiveStart_ = receiveEnd_ = 0;
        }
        return buffered == size || ReadExact(fd_, data + buffered, size - buffered);
    }

    // Waits until the connection may hold one more request with `bytes` payload bytes (a request
    // always may when none is held), then counts it. Only the worker reading requests waits here.
    void Admit(uint64_t bytes) {
        std::unique_lock lock(limitMutex_);
        const auto fits = [&] {
            return inFlight_ == 0 || (inFlight_ < kMaxRequestsInFlight &&
                                      bytesInFlight_ + bytes <= options_.maxQueuedBytes);
        };
        if (!fits()) {
            admitWaiting_ = true;
            spaceAvailable_.wait(lock, fits);
            admitWaiting_ = false;
        }
        ++inFlight_;
        bytesInFlight_ += bytes;
    }

    void Release(size_t requests, uint64_t bytes) {
        bool wake = false;
        {
            std::lock_guard lock(limitMutex_);
            inFlight_ -= requests;
            bytesInFlight_ -= bytes;
            wake = admitWaiting_;
        }
        if (wake) {
            spaceAvailable_.notify_one();
        }
    }

    // The payload bytes a request holds while queued or running: a write's data, and the buffer a
    // read fills (a read too large to be served takes none).
    uint64_t BufferedBytes(const Request& r) const {
        if (r.type == nbd::kCmdWrite ||
            (r.type == nbd::kCmdRead && r.length <= options_.maxPayload)) {
            return r.length;
        }
        return 0;
    }

    // Carries out one request; a read leaves its data in the request's payload buffer.
    uint32_t Execute(Request& r) {
        const uint64_t size = volume_.Size();
        const bool aligned = r.length > 0 && r.offset % kSector == 0 && r.length % kSector == 0;
        const bool inside = r.offset <= size && r.length <= size - r.offset;
        switch (r.type) {
            case nbd::kCmdRead:
                if (r.flags != 0 || !aligned || !inside || r.length > options_.maxPayload) {
                    return nbd::kEinval;
                }
                r.payload = pool_.Take(r.length);
                return ToNbdError(
                    volume_.Read(r.offset, std::span<std::byte>(r.payload.data.get(), r.length)));
            case nbd::kCmdWrite:
                if (r.flags != 0 || !aligned) {
                    return nbd::kEinval;
                }
                if (!inside) {
                    return nbd::kEnospc;
                }
                return ToNbdError(volume_.Write(
                    r.offset, std::span<const std::byte>(r.payload.data.get(), r.length)));
            case nbd::kCmdWriteZeroes: {
                if ((r.flags & ~nbd::kCmdFlagNoHole) != 0 || !aligned) {
                    return nbd::kEinval;
                }
                if (!inside) {
                    return nbd::kEnospc;
                }
                // Zeros are written, never punched, so that they travel the completion path as
                // data.
                for (uint64_t done = 0; done < r.length;) {
                    const uint64_t chunk = std::min<uint64_t>(r.length - done, options_.maxPayload);
                    const int error = volume_.Write(
                        r.offset + done,
                        std::span<const std::byte>(zeros_, static_cast<size_t>(chunk)));
                    if (error != 0) {
                        return ToNbdError(error);
                    }
                    done += chunk;
                }
                return 0;
            }
            case nbd::kCmdFlush:
                if (r.flags != 0 || r.offset != 0 || r.length != 0) {
                    return nbd::kEinval;
                }
                return ToNbdError(volume_.Flush());
            default:
                return nbd::kEinval;
        }
    }

    struct OutgoingReply {
        std::byte header[nbd::kSimpleReplySize];
        PayloadPool::Buffer data;
        uint32_t length = 0;
        // What the request counted against the connection's allowance, released once sent.
        uint64_t bytes = 0;
    };

    // Queues one reply (a read's data travels with it) and sends it, unless another worker is
    // sending: that one sends it with its next batch. Replies queued meanwhile leave in one
    // socket write.
    void Reply(uint64_t handle, uint32_t error, PayloadPool::Buffer data, uint32_t length,
               uint64_t bytes) {
        OutgoingReply reply{{}, std::move(data), length, bytes};
        StoreBe<uint32_t>(reply.header, nbd::kSimpleReplyMagic);
        StoreBe<uint32_t>(reply.header + 4, error);
        StoreBe<uint64_t>(reply.header + 8, handle);
        std::unique_lock lock(replyMutex_);
        replies_.push_back(std::move(reply));
        if (replySender_) {
            return;
        }
        replySender_ = true;
        while (!replies_.empty()) {
            sending_.swap(replies_);
            lock.unlock();
            SendReplies(sending_);
            lock.lock();
        }
        replySender_ = false;
    }

    // Sends a batch of replies (nothing once the client is gone), gives their buffers back and
    // releases what they counted.
    void SendReplies(std::vector<OutgoingReply>& batch) {
        constexpr size_t kRepliesPerWrite = 128;
        iovec iov[2 * kRepliesPerWrite];
        for (size_t first = 0; first < batch.size() && clientReachable_;
             first += kRepliesPerWrite) {
            int count = 0;
            for (size_t i = first; i < std::min(batch.size(), first + kRepliesPerWrite); ++i) {
                iov[count++] = {batch[i].header, sizeof(batch[i].header)};
                if (batch[i].length > 0) {
                    iov[count++] = {batch[i].data.data.get(), batch[i].length};
                }
            }
            if (!WriteAll(fd_, iov, count)) {
                // The client is gone: end the reading too. Requests taken are still carried out.
                clientReachable_ = false;
                ::shutdown(fd_, SHUT_RDWR);
            }
        }
        uint64_t bytes = 0;
        for (OutgoingReply& reply : batch) {
            bytes += reply.bytes;
            pool_.Give(std::move(reply.data));
        }
        Release(batch.size(), bytes);
        batch.clear();
    }

    int fd_;
    std::mutex fdMutex_;
    IVolumeIo& volume_;
    const NbdServerOptions& options_;
    const std::byte* zeros_;
    PayloadPool pool_;
    std::atomic<bool> done_{false};

    // The read side: the receive buffer holds bytes received and not yet taken, from
    // receiveStart_ to receiveEnd_.
    std::mutex readMutex_;
    std::unique_ptr<std::byte[]> receive_;
    size_t receiveStart_ = 0;
    size_t receiveEnd_ = 0;
    bool ended_ = false;

    // Requests and payload bytes held, from their reading until their reply is sent.
    std::mutex limitMutex_;
    std::condition_variable spaceAvailable_;
    size_t inFlight_ = 0;
    uint64_t bytesInFlight_ = 0;
    bool admitWaiting_ = false;

    // Replies waiting for the worker that sends, which alone uses sending_ and clientReachable_.
    std::mutex replyMutex_;
    std::vector<OutgoingReply> replies_;
    std::vector<OutgoingReply> sending_;
    bool replySender_ = false;
    bool clientReachable_ = true;
};

}  // namespace nbd_server

class NbdServer::Impl {
public:
    Impl(const std::string& path, IVolumeIo& volume, NbdServerOptions options)
        : path_(path), volume_(volume), options_(options) {
        constexpr uint32_t kSector = nbd_server::kSector;
        options_.maxPayload = std::max<uint32_t>(options_.maxPayload / kSector * kSector, kSector);
        // calloc leaves the pages untouched until read, so the zero source costs no memory.
        zeros_.reset(static_cast<std::byte*>(std::calloc(options_.maxPayload, 1)));
        if (!zeros_) {
            throw std::runtime_error("Failed to allocate the NBD zero buffer");
        }
    }

    ~Impl() { Stop(); }

    void Start() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof(address.sun_path)) {
            throw std::runtime_error("Failed to create NBD socket " + path_ + ": path too long");
        }
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(path_.c_str());
        }
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        if (listenFd_ < 0 || stopFd_ < 0 ||
            ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod(path_.c_str(), 0660) != 0 || ::listen(listenFd_, 64) != 0) {
            const int error = errno;
            CloseFds();
            throw std::runtime_error("Failed to create NBD socket " + path_ + ": " +
                                     std::strerror(error));
        }
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }

    void Stop() {
        if (!acceptThread_.joinable()) {
            CloseFds();
            return;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof(one));
        acceptThread_.join();
        std::list<Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (Entry& e : entries) {
            e.connection->Shutdown();
        }
        for (Entry& e : entries) {
            e.thread.join();
        }
        CloseFds();
        ::unlink(path_.c_str());
    }

private:
    using Connection = nbd_server::Connection;

    struct Entry {
        std::unique_ptr<Connection> connection;
        std::thread thread;
    };

    void CloseFds() {
        if (listenFd_ >= 0) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
        if (stopFd_ >= 0) {
            ::close(stopFd_);
            stopFd_ = -1;
        }
    }

    void AcceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                HostLog(std::string("NBD accept loop failed: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(mutex_);
            Reap();
            auto& entry = entries_.emplace_back();
            entry.connection = std::make_unique<Connection>(fd, volume_, options_, zeros_.get());
            Connection* connection = entry.connection.get();
            entry.thread = std::thread([connection] { connection->Run(); });
        }
    }

    // REQUIRES: mutex_ held.
    void Reap() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->connection->Done()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    struct FreeDeleter {
        void operator()(std::byte* p) const { std::free(p); }
    };

    std::string path_;
    IVolumeIo& volume_;
    NbdServerOptions options_;
    std::unique_ptr<std::byte, FreeDeleter> zeros_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Entry> entries_;
};

NbdServer::NbdServer(std::string socketPath, IVolumeIo& volume, NbdServerOptions options)
    : socketPath_(std::move(socketPath)),
      impl_(std::make_unique<Impl>(socketPath_, volume, options)) {
}

NbdServer::~NbdServer() {
    Stop();
}

void NbdServer::Start() {
    impl_->Start();
}

void NbdServer::Stop() {
    impl_->Stop();
}

}  // namespace vyr::host
