// agent-probe: the agent's filter client as a command, for the end-to-end tests, the benchmark
// scripts and the demo. It drives the driver through the same code the agent uses: control-device
// discovery, the control requests, the connector and the filter connection with its ring reader.
//
// Usage: agent-probe COMMAND ARGS
//   version                              the driver's version
//   active-filters                       one line per active filter
//   activate VOLUME BLOCK_SIZE           activate the volume's filter (a new session id)
//   deactivate VOLUME                    deactivate it
//   status VOLUME                        flags, block size and session
//   metrics VOLUME                       one "name value" line per metric
//   dirty-regions VOLUME                 one "REGION offset size" line per dirty region
//   sync-tag TAG                         every active filter writes a sync-tag packet
//   read VOLUME CAPACITY [options]       connect (ring of CAPACITY bytes), start sending, print
//                                        "CONNECTED", then one line per packet
//       --sync            register the whole volume as one sync item and clean it, as an agent does
//       once
//                         it has copied the volume
//       --count N         end after N packets
//       --until-tag TAG   end after the sync-tag packet carrying TAG
//       --replica FILE    apply every transaction and zero transaction to FILE at its offset
//       --confirm         confirm delivery every 64 packets, as a replica's acknowledgements would
//       --quiet           print no packet lines (only the summary)
//       --replicate ADDRESS:PORT
//                         ship the packets to a next node through a guest replicator, as the agent
//                         does, and confirm to the driver what the next node confirms (not with
//                         --confirm); at the end, wait until the next node has confirmed the last
//                         message and print "REPLICATED ..."
//       --cert FILE --key FILE --peer-cert FILE
//                         with --replicate: TLS with this node's certificate and key (PEM),
//                         trusting the next node's certificate; without them the connection is
//                         plain TCP
// It ends at SIGTERM or SIGINT too, always with a summary line "READ <packets> packets,
// <transactions> transactions, <bytes> transaction bytes" (zero transactions count as
// transactions). Packets must arrive with consecutive numbers, else it fails. VOLUME is a device
// path as user mode writes it ("\\.\HarddiskVolume2"); the device socket is
// $VYR_ROOT/run/devio.sock. Exit status: 0 success, 1 failure, 2 usage.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "buffers/buffer-limit.h"
#include "common/error-category.h"
#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "events/coordinator.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "filter-api/wire.h"
#include "platform/little-endian.h"
#include "platform/unique-fd.h"
#include "replication/daemon-traffic-stream.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/guest/guest-replicator-role.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "transport/async-socket-config.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/tcp-socket.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/filter-guid.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/ring-confirmations.h"
#include "win-guest/filter/whole-volume-sync.h"
#include "win-guest/probe-support.h"

namespace {

namespace fa = vyr::filter_api;
namespace wg = vyr::win_guest;

void SetUpLog() {
    vyr::probe::SetUpLog(4);
}

void PrintError(const std::exception_ptr& error) {
    vyr::probe::PrintError("agent-probe", error);
}

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint64_t Number(const std::string& text) {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 0);
    if (used != text.size()) {
        throw Usage("not a number: " + text);
    }
    return value;
}

struct ReplicateOptions {
    std::string address;  // "host:port"; empty: no replication
    std::string certFile;
    std::string keyFile;
    std::string peerCertFile;

    bool Tls() const { return !certFile.empty(); }
};

struct ReadOptions {
    std::u16string volume;
    std::uint64_t capacity = 0;
    bool sync = false;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> untilTag;
    std::string replica;
    bool quiet = false;
    bool confirm = false;
    ReplicateOptions replicate;
};

class Replica {
public:
    explicit Replica(const std::string& path) {
        if (!path.empty()) {
            mFd.Reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!mFd.Valid()) {
                throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
            }
        }
    }

    void Write(std::uint64_t offset, const std::uint8_t* data, std::uint64_t length) {
        if (!mFd.Valid()) {
            return;
        }
        std::vector<std::uint8_t> zeros;
        if (data == nullptr) {
            zeros.assign(length, 0);
            data = zeros.data();
        }
        std::uint64_t done = 0;
        while (done < length) {
            const ssize_t n =
                ::pwrite(mFd.Get(), data + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0) {
                throw std::runtime_error(std::string("replica write: ") + std::strerror(errno));
            }
            done += static_cast<std::uint64_t>(n);
        }
    }

private:
    vyr::platform::UniqueFd mFd;
};

// With --confirm, delivery is confirmed after every so many packets, as a replica's
// acknowledgements would.
constexpr std::uint64_t kConfirmEvery = 64;

// This node's certificate and key with a verifier that trusts the next node's certificate.
std::shared_ptr<vyr::ITls> LoadTls(const ReplicateOptions& options) {
    return vyr::probe::LoadNodeTls("agent-probe", options.certFile, options.keyFile,
                                   options.peerCertFile);
}

// How long the probe waits for the next node at each step before it gives up.
constexpr std::chrono::seconds kNextNodeWait{60};

// Set when SIGTERM or SIGINT asks the program to stop: a wait for the next node then ends with the
// interruption.
std::atomic<bool> gStopRequested{false};

// Waits until `ready(slice)` (which waits at most `slice` itself) holds; false after
// kNextNodeWait. Throws the interruption once the program is asked to stop.
template <class Ready>
bool WaitForNextNode(Ready ready) {
    constexpr std::chrono::milliseconds kSlice{100};
    const auto deadline = std::chrono::steady_clock::now() + kNextNodeWait;
    while (!ready(kSlice)) {
        if (gStopRequested.load()) {
            vyr::ThrowInterrupt();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

// The disk side of the replicator's client stream: one read always pending. It keeps what the
// next node said (the packet number it held when it started sending, its confirmations) and the
// first error read.
class ClientStream : public std::enable_shared_from_this<ClientStream> {
public:
    struct State {
        std::optional<std::uint64_t> startedAfter;
        std::uint64_t confirmed = 0;
        std::error_code error;
    };

    explicit ClientStream(std::shared_ptr<vyr::IMessageStream> stream)
        : mStream(std::move(stream)) {}

    void Start() { ReadNext(); }

    // Lets go of the stream; the pending read still completes.
    void Drop() {
        std::lock_guard lock(mMutex);
        mStream.reset();
    }

    // Writes one message and waits for the replicator's answer.
    std::error_code Write(vyr::Message message) {
        std::shared_ptr<vyr::IMessageStream> stream = Stream();
        if (!stream) {
            return std::make_error_code(std::errc::not_connected);
        }
        auto answer = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> answered = answer->get_future();
        stream->Write(std::move(message),
                      vyr::IMessageStream::WriteHandler(
                          [answer](std::error_code code) { answer->set_value(code); }));
        if (!WaitForNextNode([&](auto slice) {
                return answered.wait_for(slice) == std::future_status::ready;
            })) {
            return std::make_error_code(std::errc::timed_out);
        }
        return answered.get();
    }

    // Waits until `done` holds or an error was read; the state at that point, or nothing after
    // the wait's limit.
    std::optional<State> WaitFor(const std::function<bool(const State&)>& ready) {
        std::unique_lock lock(mMutex);
        const bool done = WaitForNextNode([&](auto slice) {
            return mChanged.wait_for(
                lock, slice, [&] { return ready(mState) || static_cast<bool>(mState.error); });
        });
        if (!done) {
            return std::nullopt;
        }
        return mState;
    }

    State Current() {
        std::lock_guard lock(mMutex);
        return mState;
    }

private:
    std::shared_ptr<vyr::IMessageStream> Stream() {
        std::lock_guard lock(mMutex);
        return mStream;
    }

    void ReadNext() {
        std::shared_ptr<vyr::IMessageStream> stream = Stream();
        if (!stream) {
            return;
        }
        stream->Read(vyr::IMessageStream::ReadHandler([weak =
                                                           weak_from_this()](vyr::Message message) {
            std::shared_ptr<ClientStream> self = weak.lock();
            if (!self) {
                return;
            }
            const std::error_code error = static_cast<std::error_code>(message);
            {
                std::lock_guard lock(self->mMutex);
                const std::uint16_t type = vyr::MessageHeader::Type(message);
                if (error) {
                    self->mState.error = error;
                } else if (type == vyr::protocol::FILTER_DELIVERY_CONFIRM) {
                    self->mState.confirmed =
                        vyr::ReadBody<vyr::ProtocolFilterDeliveryConfirm>(message).packetNumber;
                } else if (type == vyr::protocol::FILTER_START_SENDING) {
                    self->mState.startedAfter =
                        vyr::ReadBody<vyr::ProtocolFilterStartSending>(message).lastPacketNumber;
                }
            }
            self->mChanged.notify_all();
            if (!error) {
                self->ReadNext();
            }
        }));
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::shared_ptr<vyr::IMessageStream> mStream;
    State mState;
};

// Waits for a completion's value, failing with `what` when it does not come in time.
template <class T>
T Wait(std::future<T>& future, const std::string& what) {
    if (!WaitForNextNode(
            [&](auto slice) { return future.wait_for(slice) == std::future_status::ready; })) {
        throw std::runtime_error("no answer in time: " + what);
    }
    return future.get();
}

// A buffer holding the header of a message of `type` with `body` bytes, the body still to be
// written.
std::shared_ptr<vyr::IBuffer> NewMessage(std::uint16_t type, std::uint64_t body) {
    std::shared_ptr<vyr::IBuffer> buffer =
        vyr::GetDefaultBuffers()->Create(vyr::StreamMessageHeader::kSize + body);
    vyr::StreamMessageHeader header;
    header.type = type;
    header.bodySize = body;
    header.Write(buffer->Data());
    return buffer;
}

// The message of a buffer from NewMessage whose body has been written, with its checksum.
vyr::Message Sealed(std::shared_ptr<vyr::IBuffer> buffer, std::uint64_t body) {
    vyr::StoreMessageChecksum(buffer->Data(), vyr::StreamMessageHeader::kSize + body);
    return vyr::Message::FromBuffer(std::move(buffer));
}

// The stream message of a ring transaction: one record (a zero write longer than a record can
// describe becomes several) numbered `packet`.
vyr::Message TransactionMessage(const wg::FilterLocalMessage& m, std::uint64_t packet,
                                std::uint32_t traffic) {
    const bool zero = m.Type() == 5;
    const std::uint64_t offset = fa::LoadU64(m.Head() + 32);
    const std::uint64_t length = fa::LoadU64(m.Head() + 40);
    constexpr std::uint64_t kZeroRecordLimit = 1ull << 30;
    if (!zero && length > 0xFFFFFFFFull) {
        throw std::runtime_error("packet " + std::to_string(m.PacketNumber()) +
                                 ": a write too long for one record");
    }
    const std::uint64_t records =
        zero ? std::max<std::uint64_t>(1, (length + kZeroRecordLimit - 1) / kZeroRecordLimit) : 1;
    const std::uint64_t body = records * vyr::Transaction::kFixedSize + (zero ? 0 : length);
    std::shared_ptr<vyr::IBuffer> buffer = NewMessage(vyr::protocol::TARGET_TAKE_TRANSACTION, body);
    std::uint8_t* at = buffer->Data() + vyr::StreamMessageHeader::kSize;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (std::uint64_t done = 0, i = 0; i < records; ++i) {
        const std::uint64_t size = zero ? std::min(length - done, kZeroRecordLimit) : length;
        vyr::platform::StoreLe64(at, packet);
        vyr::platform::StoreLe64(at + 8, now);
        vyr::platform::StoreLe32(at + 16, 0);  // rpo
        vyr::platform::StoreLe32(at + 20, traffic);
        vyr::platform::StoreLe64(at + 24, offset + done);
        vyr::platform::StoreLe32(at + 32, static_cast<std::uint32_t>(size));
        at[36] = zero ? 1 : 0;
        at += vyr::Transaction::kFixedSize;
        done += size;
    }
    if (!zero && length != 0) {
        std::memcpy(at, m.Data(), length);
    }
    return Sealed(std::move(buffer), body);
}

vyr::Message MarkerMessage(std::uint64_t packet, std::uint32_t traffic) {
    constexpr std::uint64_t kBody = 24;
    std::shared_ptr<vyr::IBuffer> buffer = NewMessage(vyr::protocol::TARGET_SET_MARKER, kBody);
    std::uint8_t* at = buffer->Data() + vyr::StreamMessageHeader::kSize;
    vyr::platform::StoreLe32(at, traffic);
    vyr::platform::StoreLe64(at + 4, static_cast<std::uint64_t>(std::time(nullptr)));
    vyr::platform::StoreLe32(at + 12, 0);  // rpo
    vyr::platform::StoreLe64(at + 16, packet);
    return Sealed(std::move(buffer), kBody);
}

// The probe's coordinator: no event storage, so every event is dropped, but the last error the
// replicator reported (a refused certificate, a peer that sends garbage or never answers) is kept,
// so that a next node that never starts sending is reported with its cause.
class LastErrorCoordinator final : public vyr::events::ICoordinator {
public:
    std::string LastError() const {
        std::lock_guard lock(mMutex);
        return mLastError;
    }

    void requireDiskTargetConfig(const std::string& diskPath,
                                 vyr::RequireConfigReason reason) override {
        mInner.requireDiskTargetConfig(diskPath, reason);
    }
    vyr::events::EventOwner requireDiskSourceConfig(
        const std::string& replicationId, vyr::RequireConfigReason reason) override {
        return mInner.requireDiskSourceConfig(replicationId, reason);
    }
    vyr::events::EventOwner requireDiskSourceProxyConfig(
        const std::string& replicationId, vyr::RequireConfigReason reason) override {
        return mInner.requireDiskSourceProxyConfig(replicationId, reason);
    }
    vyr::events::EventOwner requireDiskTargetProxyConfig(
        const std::string& replicationId, vyr::RequireConfigReason reason) override {
        return mInner.requireDiskTargetProxyConfig(replicationId, reason);
    }
    void requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) override {
        mInner.requireTargetQuota(quotaId, quotaSize);
    }
    void onRestorePointCreated(const vyr::Uuid& diskId, const std::string& pointId,
                               vyr::Datetime timestamp) override {
        mInner.onRestorePointCreated(diskId, pointId, timestamp);
    }
    void onVmConfigSaveComplete(const std::string& pointId, const vyr::Uuid& diskId) override {
        mInner.onVmConfigSaveComplete(pointId, diskId);
    }
    void onSwitchSourceProxyComplete(const std::string& replicationId,
                                     const std::string& exProxyId) override {
        mInner.onSwitchSourceProxyComplete(replicationId, exProxyId);
    }
    void sourceHostConfigure(const std::string& hostId, const std::string& replicationId) override {
        mInner.sourceHostConfigure(hostId, replicationId);
    }
    void onFirstSyncCompleted(const std::string& replicationId,
                              vyr::FirstSyncState state) override {
        mInner.onFirstSyncCompleted(replicationId, state);
    }
    void onErrorOccurred(const vyr::ExceptionInfo& error, vyr::Datetime time,
                         const vyr::events::ErrorOrigin& where) override {
        std::string text;
        for (const std::string& line : error.msg) {
            text += (text.empty() ? "" : ": ") + line;
        }
        if (!error.category.empty()) {
            const std::error_code code(static_cast<int>(error.code),
                                       vyr::FindErrorCategoryByName(error.category));
            text += (text.empty() ? "" : ": ") + code.message() + " (" + error.category + ":" +
                    std::to_string(error.code) + ")";
        }
        {
            std::lock_guard lock(mMutex);
            mLastError = std::move(text);
        }
        mInner.onErrorOccurred(error, time, where);
    }
    void onBlockDeviceNotification(const std::string& text) override {
        mInner.onBlockDeviceNotification(text);
    }
    void onNetworkDeviceNotification(const std::string& text) override {
        mInner.onNetworkDeviceNotification(text);
    }

private:
    vyr::events::Coordinator mInner{std::weak_ptr<vyr::events::EventStorage>(), "agent-probe"};
    mutable std::mutex mMutex;
    std::string mLastError;
};

// The memory the replicator may hold: the traffic of a probe is small.
constexpr std::uint64_t kReplicatorMemoryLow = 96ull << 20;
constexpr std::uint64_t kReplicatorMemoryHigh = 128ull << 20;

// A guest replicator on threads of its own, connected to the next node, and the disk side of its
// client stream. The ring's packets become the disk's messages as the agent numbers them: a
// transaction or zero transaction is a TARGET_TAKE_TRANSACTION; a change of the volume's traffic
// class (and the first packet) a TARGET_SET_MARKER; an interval marker or sync tag ends the
// microsnapshot under construction. Each message takes the next disk packet number; a ring packet
// is confirmed to the driver once the next node has confirmed the last message it became.
class NextNode {
public:
    NextNode(const ReplicateOptions& options, const std::string& replicationId)
        : mAddress(options.address), mTls(options.Tls()) {
        mPool = std::make_unique<vyr::AsioThreadPool>(mService, 2);
        try {
            Connect(options, replicationId);
        } catch (...) {
            Shutdown();
            throw;
        }
    }

    ~NextNode() { Shutdown(); }

    NextNode(const NextNode&) = delete;
    NextNode& operator=(const NextNode&) = delete;

    std::uint64_t StartedAfter() const { return mStartedAfter; }
    bool Tls() const { return mTls; }
    const std::string& Address() const { return mAddress; }
    std::uint64_t Messages() const { return mSent - mStartedAfter; }

    // Sends what the ring packet stands for.
    void Take(const wg::FilterLocalMessage& m) {
        const bool clean = m.Traffic() == static_cast<std::uint8_t>(fa::TrafficClass::Clean);
        const std::uint32_t type = m.Type();
        if (type == 3 || type == 5) {
            // A dirty write makes the volume dirty before it; a clean one clean after it.
            if (!clean) {
                SetClean(false, m.PacketNumber());
            }
            Send(TransactionMessage(m, mSent + 1, Traffic(clean)), m.PacketNumber(), "transaction");
            if (clean) {
                SetClean(true, m.PacketNumber());
            }
            mOpen = true;
        } else {
            SetClean(clean, m.PacketNumber());
            if (type == 2 || type == 8) {
                EndMicrosnapshot();
            }
        }
    }

    // The newest ring packet all of whose messages the next node has confirmed, when newer than
    // the one the last call gave.
    std::optional<std::uint64_t> NewConfirmation() {
        return mUnconfirmed.Confirmed(mStream->Current().confirmed);
    }

    // Ends the microsnapshot under construction and waits until the next node has confirmed the
    // last message; returns the packet number it confirmed.
    std::uint64_t Finish() {
        EndMicrosnapshot();
        const std::uint64_t last = mSent;
        if (last == mStartedAfter) {
            return last;
        }
        const std::optional<ClientStream::State> state =
            mStream->WaitFor([last](const ClientStream::State& s) { return s.confirmed >= last; });
        if (!state) {
            throw std::runtime_error("the next node did not confirm packet " +
                                     std::to_string(last) + " in " +
                                     std::to_string(kNextNodeWait.count()) + " s (it confirmed " +
                                     std::to_string(mStream->Current().confirmed) + ")");
        }
        if (state->error) {
            throw std::system_error(state->error, "the next node at " + mAddress);
        }
        return state->confirmed;
    }

private:
    void Connect(const ReplicateOptions& options, const std::string& replicationId) {
        auto log = std::make_shared<vyr::FormatLogger>(
            std::make_shared<vyr::LoggerFrontendStaticConfig>(
                vyr::kLogInfo, 0, std::vector<std::shared_ptr<vyr::LogRecordAttribute>>{}),
            std::make_shared<vyr::probe::StderrBackend>());
        auto config = std::make_shared<vyr::ReplicatorConfig>(replicationId, log);
        auto ioContext = std::make_shared<vyr::ReplicatorIoContext>(
            vyr::ReplicatorIoContext::Services{{0, mService}});
        // Nagle off: confirmations are small.
        auto sockets = std::make_shared<vyr::TcpSockets>(std::make_shared<vyr::AsyncSocketConfig>(
            *mService, nullptr, nullptr, 0, 0, 0, vyr::kLogInfo, false, true));
        auto limit =
            std::make_shared<vyr::BufferLimit>(kReplicatorMemoryLow, kReplicatorMemoryHigh,
                                               kReplicatorMemoryHigh, nullptr, "agent-probe", true);
        // No management service: the coordinator has no event storage and drops every event.
        mCoordinator = std::make_shared<LastErrorCoordinator>();
        auto coordinator = mCoordinator;
        auto roles = std::make_shared<vyr::GuestReplicatorRoles>(
            ioContext, sockets, coordinator, std::make_shared<vyr::FixedAllocatorSettings>(limit),
            std::make_shared<vyr::TlsCiphers>(vyr::TlsCiphers{vyr::kDefaultTlsCipherList, {}}));
        mReplicator = std::make_unique<vyr::Replicator>(config, mService, roles, nullptr);

        auto record = std::make_shared<vyr::SourceDaemonConfig>();
        record->name = "agent-probe";
        record->enabled = true;
        record->node = {"agent-probe", {options.address}, "", 5000, 0};
        if (mTls) {
            record->outgoingTls = LoadTls(options);
        }
        auto configured = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> configuredFuture = configured->get_future();
        mReplicator->DaemonManagement().SourceDaemon(
            record, vyr::CompletionHandler<std::error_code>(
                        [configured](std::error_code code) { configured->set_value(code); }));
        if (const std::error_code code = Wait(configuredFuture, "the replicator's configuration")) {
            throw std::system_error(code, "the replicator refused its configuration");
        }

        using Created = std::pair<vyr::Message, std::shared_ptr<vyr::IMessageStream>>;
        auto created = std::make_shared<std::promise<Created>>();
        std::future<Created> createdFuture = created->get_future();
        mReplicator->CreateStream(
            vyr::BuildTargetHello(config->Name(), "agent-probe"),
            vyr::ReplicatorRequestId{0, "disk"},
            vyr::Replicator::CreateHandler(
                [created](vyr::Message m, std::shared_ptr<vyr::IMessageStream> s) {
                    created->set_value({std::move(m), std::move(s)});
                }));
        Created stream = Wait(createdFuture, "the replicator's client stream");
        if (!stream.second) {
            throw std::system_error(static_cast<std::error_code>(stream.first),
                                    "the replicator refused the client stream");
        }
        mStream = std::make_shared<ClientStream>(std::move(stream.second));
        mStream->Start();
        const std::optional<ClientStream::State> started = mStream->WaitFor(
            [](const ClientStream::State& s) { return s.startedAfter.has_value(); });
        if (!started) {
            const std::string cause = mCoordinator->LastError();
            throw std::runtime_error("the next node at " + mAddress + " did not start sending in " +
                                     std::to_string(kNextNodeWait.count()) + " s" +
                                     (cause.empty() ? std::string(" (no connection error seen)")
                                                    : "; last connection error: " + cause));
        }
        if (started->error) {
            throw std::system_error(started->error, "the next node at " + mAddress);
        }
        mStartedAfter = *started->startedAfter;
        mSent = mStartedAfter;
    }

    // Stopping the replicator says goodbye to the next node; its threads end once that is done,
    // or are stopped after a while.
    void Shutdown() noexcept {
        if (mStream) {
            mStream->Drop();
        }
        mReplicator.reset();
        std::promise<void> stopped;
        std::future<void> stoppedFuture = stopped.get_future();
        std::thread joiner([&] {
            mPool->Stop();
            stopped.set_value();
        });
        if (stoppedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            mService->io_context().stop();
        }
        joiner.join();
    }

    // The traffic class as the stream messages carry it.
    static std::uint32_t Traffic(bool clean) { return clean ? 0 : 1; }

    void SetClean(bool clean, std::uint64_t ringPacket) {
        if (mClean == clean) {
            return;
        }
        mClean = clean;
        Send(MarkerMessage(mSent + 1, Traffic(clean)), ringPacket, "traffic marker");
    }

    void EndMicrosnapshot() {
        if (!mOpen) {
            return;
        }
        mOpen = false;
        const std::error_code code =
            mStream->Write(vyr::BuildHeaderOnlyMessage(vyr::protocol::INTERNAL_END_MICROSNAPSHOT));
        if (code) {
            throw std::system_error(code, "the replicator refused the end of a microsnapshot");
        }
    }

    void Send(vyr::Message message, std::uint64_t ringPacket, const char* what) {
        const std::uint64_t packet = mSent + 1;
        const std::error_code code = mStream->Write(std::move(message));
        if (code) {
            throw std::system_error(code, std::string("the replicator refused the ") + what +
                                              " of packet " + std::to_string(packet));
        }
        mSent = packet;
        mUnconfirmed.Sent(packet, ringPacket);
    }

    std::string mAddress;
    bool mTls;
    std::shared_ptr<LastErrorCoordinator> mCoordinator;
    std::shared_ptr<vyr::AsioService> mService = std::make_shared<vyr::AsioService>();
    std::unique_ptr<vyr::AsioThreadPool> mPool;
    std::unique_ptr<vyr::Replicator> mReplicator;
    std::shared_ptr<ClientStream> mStream;
    std::uint64_t mStartedAfter = 0;
    std::uint64_t mSent = 0;  // the last disk packet number used
    std::optional<bool> mClean;
    bool mOpen = false;  // a transaction went out since the last end of a microsnapshot
    wg::RingConfirmations mUnconfirmed;
};

struct ReadOutcome {
    std::uint64_t packets = 0;
    std::uint64_t transactions = 0;
    std::uint64_t transactionBytes = 0;
};

vyr::AsyncTask<vyr::Unit> ReadRing(boost::asio::io_context& io, const ReadOptions& options,
                                   ReadOutcome& outcome) {
    wg::FilterConnector connector(io, wg::FilterConnectorOptions{});
    std::unique_ptr<vyr::guest::IFilterConnection> connection = co_await connector.Connect(
        vyr::ToUtf8Lenient(options.volume), options.volume, options.capacity);
    // The next node first: the driver sends nothing before it is told to start.
    std::unique_ptr<NextNode> next;
    if (!options.replicate.address.empty()) {
        // A replication is named by two identifiers (machine and disk): the session's, twice.
        const std::string session = connection->GetSessionId().ToString();
        next = std::make_unique<NextNode>(options.replicate, session + "_" + session);
    }
    connection->StartSending(0);
    if (options.sync) {
        wg::MarkWholeVolumeCopied(*connection);
    }
    std::printf("CONNECTED\n");
    if (next) {
        std::printf("REPLICATING to %s over %s; the next node holds packet %" PRIu64 "\n",
                    next->Address().c_str(), next->Tls() ? "TLS" : "plain TCP",
                    next->StartedAfter());
    }
    std::fflush(stdout);

    Replica replica(options.replica);
    vyr::guest::HeadBufferSource heads = wg::MakeHeapHeadSource();
    vyr::guest::DataBufferSource datas = wg::MakeHeapDataSource();
    vyr::guest::FilterMessageReader reader = connection->ReadMessages();
    std::uint64_t expected = 0;
    for (;;) {
        std::optional<vyr::guest::FilterMessagePtr> message = co_await reader(&heads, &datas);
        if (!message) {
            throw std::runtime_error("the packet stream ended");
        }
        const wg::FilterLocalMessage& m = **message;
        const std::uint64_t number = m.PacketNumber();
        if (expected != 0 && number != expected) {
            throw std::runtime_error("packet " + std::to_string(number) + " where " +
                                     std::to_string(expected) + " was due");
        }
        expected = number + 1;
        ++outcome.packets;
        const std::uint16_t type = m.Type();
        const char* traffic = m.Traffic() == 1 ? "dirty" : "clean";
        const std::string typeName = wg::PacketTypeText(type);
        const bool transaction = type == 3 || type == 5;
        std::uint64_t field32 = 0;
        if (m.HeadLength() >= 40) {
            field32 = fa::LoadU64(m.Head() + 32);
        }
        if (transaction) {
            const std::uint64_t length = fa::LoadU64(m.Head() + 40);
            outcome.transactionBytes += length;
            ++outcome.transactions;
            replica.Write(field32, type == 3 ? m.Data() : nullptr, length);
            if (!options.quiet) {
                std::printf("PACKET %" PRIu64 " %s %s offset=%" PRIu64 " length=%" PRIu64 "\n",
                            number, typeName.c_str(), traffic, field32, length);
            }
        } else if (!options.quiet) {
            if (type == 8 || type == 7 || type == 2) {
                std::printf("PACKET %" PRIu64 " %s %s id=%" PRIu64 "\n", number, typeName.c_str(),
                            traffic, field32);
            } else {
                std::printf("PACKET %" PRIu64 " %s %s\n", number, typeName.c_str(), traffic);
            }
        }
        if (!options.quiet) {
            std::fflush(stdout);
        }
        if (next) {
            next->Take(m);
            if (const std::optional<std::uint64_t> confirmed = next->NewConfirmation()) {
                connection->ConfirmDelivery(*confirmed);
            }
        } else if (options.confirm && outcome.packets % kConfirmEvery == 0) {
            connection->ConfirmDelivery(number);
        }
        if ((options.count != 0 && outcome.packets >= options.count) ||
            (options.untilTag && type == 8 && field32 == *options.untilTag)) {
            break;
        }
    }
    if (next) {
        const std::uint64_t confirmed = next->Finish();
        if (const std::optional<std::uint64_t> ring = next->NewConfirmation()) {
            connection->ConfirmDelivery(*ring);
        }
        std::printf("REPLICATED %" PRIu64 " messages, last packet %" PRIu64
                    " confirmed by the next node\n",
                    next->Messages(), confirmed);
    }
}

int Read(const ReadOptions& options) {
    auto service = std::make_shared<vyr::AsioService>();
    vyr::AsioThreadPool pool(service, 2);
    auto executor = std::make_shared<vyr::AsioServiceExecutor>(service);
    vyr::AsyncContextPtr context = vyr::MakeTaskContext(executor, "read-filter-messages");
    vyr::InterruptionContextRef interruption = context->interruption;

    // SIGTERM and SIGINT interrupt the reading task.
    std::atomic<bool> stopped{false};
    vyr::probe::StopSignalWatcher stopper([&] {
        stopped = true;
        gStopRequested = true;
        interruption->Interrupt();
    });

    ReadOutcome outcome;
    int status = 0;
    try {
        vyr::RunTaskAndWait(std::move(context),
                            [&] { return ReadRing(service->io_context(), options, outcome); });
    } catch (const std::exception&) {
        if (!stopped.load() || !vyr::IsInterruption(std::current_exception())) {
            PrintError(std::current_exception());
            status = 1;
        }
    }
    stopper.Finish();
    std::printf("READ %" PRIu64 " packets, %" PRIu64 " transactions, %" PRIu64
                " transaction bytes\n",
                outcome.packets, outcome.transactions, outcome.transactionBytes);
    std::fflush(stdout);
    // The executor's work guard keeps the threads running: it goes before they are joined.
    executor.reset();
    pool.Stop();
    return status;
}

std::u16string Wide(const std::string& text) {
    return vyr::ToUtf16(text);
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw Usage("no command");
    }
    const std::string& command = args[0];
    if (command == "version" && args.size() == 1) {
        vyr::WinHandle device = wg::OpenFilterControlDevice();
        const fa::FilterVersion v = wg::IoctlGetVersion(*device.Get());
        std::printf("VERSION %u.%u.%u\n", v.major, v.minor, v.build);
    } else if (command == "active-filters" && args.size() == 1) {
        for (const std::u16string& path : wg::FilterControl().GetActiveFilters()) {
            std::printf("%s\n", vyr::ToUtf8Lenient(path).c_str());
        }
    } else if (command == "activate" && args.size() == 3) {
        wg::ActivateFilter(Wide(args[1]), Number(args[2]));
    } else if (command == "deactivate" && args.size() == 2) {
        wg::DeactivateFilter(Wide(args[1]));
    } else if (command == "status" && args.size() == 2) {
        vyr::WinHandle control = wg::OpenDeviceNoPerm(wg::GetControlDeviceForVolume(Wide(args[1])));
        const fa::IoctlVyrGetStatusResponse s = wg::IoctlGetStatus(*control.Get());
        std::printf("STATUS active=%d persistent=%d valid=%d blockSize=%" PRIu64 " session=%s\n",
                    (s.flags & fa::kStatusActive) != 0 ? 1 : 0,
                    (s.flags & fa::kStatusPersistentStateReady) != 0 ? 1 : 0,
                    (s.flags & fa::kStatusValid) != 0 ? 1 : 0, s.blockSize,
                    wg::ToGuid(s.sessionId).ToString().c_str());
    } else if (command == "metrics" && args.size() == 2) {
        vyr::WinHandle control = wg::OpenDeviceNoPerm(wg::GetControlDeviceForVolume(Wide(args[1])));
        for (const fa::FilterMetricEntry& metric : wg::IoctlGetMetrics(*control.Get())) {
            const char* name = fa::FilterMetricName(metric.id);
            std::printf("%s %" PRIu64 "\n", name != nullptr ? name : "unknown", metric.value);
        }
    } else if (command == "dirty-regions" && args.size() == 2) {
        vyr::WinHandle control =
            wg::OpenFilterDeviceForControl(wg::GetControlDeviceForVolume(Wide(args[1])));
        std::vector<fa::SyncRegion> regions(wg::kIoctlListLimit);
        std::uint64_t from = 0;
        for (;;) {
            const std::uint64_t n = wg::IoctlGetDirtyRegions(*control.Get(), from, regions);
            for (std::uint64_t i = 0; i < n; ++i) {
                std::printf("REGION %" PRIu64 " %" PRIu64 "\n", regions[i].offset, regions[i].size);
                from = regions[i].offset + regions[i].size;
            }
            if (n < regions.size()) {
                break;
            }
        }
    } else if (command == "sync-tag" && args.size() == 2) {
        wg::FilterControl().SendSyncTag(Number(args[1]));
    } else if (command == "read" && args.size() >= 3) {
        ReadOptions options;
        options.volume = Wide(args[1]);
        options.capacity = Number(args[2]);
        for (std::size_t i = 3; i < args.size(); ++i) {
            const bool hasValue = i + 1 < args.size();
            if (args[i] == "--sync") {
                options.sync = true;
            } else if (args[i] == "--confirm") {
                options.confirm = true;
            } else if (args[i] == "--quiet") {
                options.quiet = true;
            } else if (args[i] == "--count" && hasValue) {
                options.count = Number(args[++i]);
            } else if (args[i] == "--until-tag" && hasValue) {
                options.untilTag = Number(args[++i]);
            } else if (args[i] == "--replica" && hasValue) {
                options.replica = args[++i];
            } else if (args[i] == "--replicate" && hasValue) {
                options.replicate.address = args[++i];
            } else if (args[i] == "--cert" && hasValue) {
                options.replicate.certFile = args[++i];
            } else if (args[i] == "--key" && hasValue) {
                options.replicate.keyFile = args[++i];
            } else if (args[i] == "--peer-cert" && hasValue) {
                options.replicate.peerCertFile = args[++i];
            } else {
                throw Usage("unknown option " + args[i]);
            }
        }
        const ReplicateOptions& r = options.replicate;
        const bool anyTls = !r.certFile.empty() || !r.keyFile.empty() || !r.peerCertFile.empty();
        const bool allTls = !r.certFile.empty() && !r.keyFile.empty() && !r.peerCertFile.empty();
        if (anyTls && (!allTls || r.address.empty())) {
            throw Usage("--cert, --key and --peer-cert go together, with --replicate");
        }
        if (options.confirm && !r.address.empty()) {
            throw Usage("--confirm and --replicate exclude each other");
        }
        return Read(options);
    } else {
        throw Usage("unknown command or arguments: " + command);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vyr::probe::BlockStopSignals();
    SetUpLog();
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Usage& e) {
        std::fprintf(
            stderr,
            "agent-probe: %s\nUsage: agent-probe version | active-filters | activate VOLUME "
            "BLOCK_SIZE | "
            "deactivate VOLUME | status VOLUME | metrics VOLUME | dirty-regions VOLUME | sync-tag "
            "TAG | read VOLUME "
            "CAPACITY "
            "[--sync] [--count N] [--until-tag TAG] [--replica FILE] [--confirm] [--quiet] "
            "[--replicate ADDRESS:PORT [--cert FILE --key FILE --peer-cert FILE]]\n",
            e.what());
        return 2;
    } catch (const std::exception&) {
        PrintError(std::current_exception());
        return 1;
    }
}
