#pragma once
// For tests of the replicator's streams: a replication id, a real configuration over an in-memory
// log, a message stream connected to the test peer, a stream decorator that holds write completions
// (so that a write stays "in flight" as long as a test needs), bounded waits, and a splitter of the
// bytes the peer received, read with the peer's own decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffers/allocator.h"
#include "common/logging/log-singleton.h"
#include "replication/forward-stream-state.h"
#include "replication/replicator-config.h"
#include "replication/replicator-test-log.h"
#include "tests/peer/test-peer.h"
#include "transport/message-stream.h"
#include "transport/protocol-versions.h"
#include "transport/simple-message-stream.h"
#include "transport/socket-test-support.h"
#include "transport/stream-protocol.h"
#include "transport/tcp-socket.h"

namespace vyr::testing {

inline constexpr const char* kStreamsReplicationId =
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";

// Polls `done` every millisecond for at most `limit`; false when it never held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::shared_ptr<ReplicatorConfig> MakeStreamsConfig(const ReplicatorTestLog& log) {
    return std::make_shared<ReplicatorConfig>(kStreamsReplicationId, log.Logger(),
                                              [] { return std::set<std::string>{"10.0.0.5"}; });
}

struct PeerConnection {
    std::shared_ptr<IAsyncSocket> socket;
    std::shared_ptr<IMessageStream> stream;
};

// A plain message stream over a TCP connection to `address`; empty pointers when it fails.
inline PeerConnection ConnectToPeer(AsioService& service, const std::string& address) {
    TcpSockets sockets(AsyncSocketConfig::WithDefaults(service, nullptr, nullptr));
    std::shared_ptr<IAsyncSocket> socket = sockets.Create();
    auto connected = std::make_shared<Eventually<std::error_code>>();
    socket->Connect(std::vector<std::string>{address}, Into(connected));
    if (connected->Get("connection to the peer")) {
        return {};
    }
    auto protocol = VyrStreamProtocol::WithDefaultSizeLimit(
                        std::make_shared<DefaultAllocator>(GetDefaultBuffers()))
                        ->Create(std::make_shared<protocol::AnyVersion>());
    auto stream = std::make_shared<SimpleMessageStream>(service, socket, std::move(protocol));
    return {socket, stream};
}

// Passes reads and writes on; while holding, write completions wait until Release.
class HeldWrites final : public IMessageStream, public std::enable_shared_from_this<HeldWrites> {
public:
    explicit HeldWrites(std::shared_ptr<IMessageStream> inner) : mInner(std::move(inner)) {}

    void Read(ReadHandler handler) override { mInner->Read(std::move(handler)); }
    void Write(Message message, WriteHandler handler) override {
        mInner->Write(std::move(message),
                      WriteHandler([self = shared_from_this(),
                                    handler = std::move(handler)](std::error_code code) mutable {
                          std::unique_lock lock(self->mMutex);
                          if (self->mHold) {
                              self->mHeld.emplace_back(code, std::move(handler));
                              return;
                          }
                          lock.unlock();
                          handler(code);
                      }));
    }

    void Hold(bool hold) {
        std::lock_guard lock(mMutex);
        mHold = hold;
    }
    std::size_t Held() {
        std::lock_guard lock(mMutex);
        return mHeld.size();
    }
    // Completes the held writes and stops holding.
    void Release() {
        std::deque<std::pair<std::error_code, WriteHandler>> held;
        {
            std::lock_guard lock(mMutex);
            mHold = false;
            held.swap(mHeld);
        }
        for (auto& [code, handler] : held) {
            handler(code);
        }
    }

private:
    std::shared_ptr<IMessageStream> mInner;
    std::mutex mMutex;
    bool mHold = false;
    std::deque<std::pair<std::error_code, WriteHandler>> mHeld;
};

// What the version objects read: a source daemon logging to the process log.
class VersionConfig final : public IStreamVersionConfig {
public:
    std::uint8_t GetWorkingMode() override { return 4; }
    std::shared_ptr<LoggerFrontendBase> GetLogger() override {
        // Not owned: the process log outlives every test.
        return std::shared_ptr<LoggerFrontendBase>(std::shared_ptr<void>(), &GetLoggerFrontend());
    }
};

// The forward stream's side, scripted: what it answers to start-sending and stream-state requests,
// and what it was told.
class FakeConfirmations final : public IConfirmations {
public:
    void GetStreamState(StateHandler handler) override { handler({}, state); }
    bool DeliveryConfirm(std::uint64_t packetNumber) override {
        std::lock_guard lock(mutex);
        confirmed.push_back(packetNumber);
        return !refuseConfirmations;
    }
    void FilterDie() override { ++dies; }
    void FilterStartSending(const Message&, StateHandler handler) override {
        ++startSendings;
        handler(startSendingAnswer, state);
    }
    void SendCommand(Message) override {}

    std::vector<std::uint64_t> Confirmed() {
        std::lock_guard lock(mutex);
        return confirmed;
    }

    std::shared_ptr<ForwardStreamState> state = std::make_shared<ForwardStreamState>();
    std::error_code startSendingAnswer;
    // DeliveryConfirm answers that it did not take the confirmation.
    std::atomic<bool> refuseConfirmations{false};
    std::atomic<int> dies{0};
    std::atomic<int> startSendings{0};
    std::mutex mutex;
    std::vector<std::uint64_t> confirmed;
};

// A write whose result arrives later.
inline std::shared_ptr<Eventually<std::error_code>> WriteAsync(IMessageStream& stream,
                                                               Message message) {
    auto result = std::make_shared<Eventually<std::error_code>>();
    stream.Write(std::move(message),
                 IMessageStream::WriteHandler([result](std::error_code c) { result->Set(c); }));
    return result;
}
inline std::shared_ptr<Eventually<Message>> ReadAsync(IMessageStream& stream) {
    auto result = std::make_shared<Eventually<Message>>();
    stream.Read(IMessageStream::ReadHandler([result](Message m) { result->Set(m); }));
    return result;
}

// The whole messages in `bytes` (a trailing partial one is left out).
inline std::vector<peer::Bytes> SplitMessages(const peer::Bytes& bytes) {
    std::vector<peer::Bytes> messages;
    std::size_t at = 0;
    while (bytes.size() - at >= peer::kHeaderSize) {
        const auto header = peer::ParseHeader(std::span(bytes).subspan(at));
        const std::size_t size = peer::kHeaderSize + header->bodySize;
        if (bytes.size() - at < size) {
            break;
        }
        messages.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
        at += size;
    }
    return messages;
}

// The bytes of a message, all views joined.
inline peer::Bytes BytesOf(const Message& message) {
    peer::Bytes bytes;
    for (const IBuffer::Type& view : message.GetViews()) {
        bytes.insert(bytes.end(), view.Data(), view.Data() + view.length);
    }
    return bytes;
}

// A message made from bytes the peer's encoder wrote.
inline Message MessageFromBytes(const peer::Bytes& bytes) {
    auto buffer = GetDefaultBuffers()->Create(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer->Data());
    return Message::FromBuffer(std::move(buffer));
}

// The texts of `log` that contain `part`.
inline std::vector<std::string> LinesWith(const ReplicatorTestLog& log, const std::string& part,
                                          int level = -1) {
    std::vector<std::string> found;
    for (const std::string& text : log.Texts(level)) {
        if (text.find(part) != std::string::npos) {
            found.push_back(text);
        }
    }
    return found;
}

}  // namespace vyr::testing
