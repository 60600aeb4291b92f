#pragma once
// Socket metrics: every open TCP or TLS socket is published while it is open, with its buffer sizes
// and, for reads and for writes, the operation in progress, the previous operation and the running
// totals that the socket layer keeps in its state records. The values are copied from the live
// records only when the group is visited, under the record's spin lock, so a visit sees one
// direction's records as one moment.
//
// Tree shape: sockets/buffers (totals over all open sockets), sockets/out/<key> (connected here),
// sockets/in/<key> (accepted here), replicators/<name>/sockets/out|in/<key> (assigned to a
// replicator). The key names the connecting side first: "local|remote" for a connected socket,
// "remote|local" for an accepted one, so both ends of one connection in one process carry the same
// key.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/registry.h"
#include "metrics/socket-state.h"

namespace vyr::metrics {

enum SocketDirection : std::uint8_t {
    kSocketOut = 0,  // this process connected
    kSocketIn = 1,   // this process accepted
};

// What the socket layer hands over when a socket has been set up, and again when its states are
// released.
struct SocketInfo {
    std::uint8_t direction = kSocketOut;
    std::string local;
    std::string remote;
    std::uint32_t sendSize = 0;
    std::uint32_t receiveSize = 0;
    std::shared_ptr<IAsyncSocketState> read;
    std::shared_ptr<IAsyncSocketState> write;
};

std::string SocketKey(std::uint8_t direction, std::string_view local, std::string_view remote);

class ISocketMetrics : public Abstract<ISocketMetrics> {
public:
    virtual void registerSocket(const SocketInfo& info) = 0;
    virtual void unregisterSocket(const SocketInfo& info) = 0;
};

// A metric over a field it does not own. Integers are delivered as index 1 (a negative signed field
// as 0), time stamps as index 2.
template <class T>
class SocketMetric final : public Metric {
public:
    explicit SocketMetric(const T* field) : mField(field) {}
    void report(ReportHandler handler) override;

private:
    const T* mField;
};

// Microseconds from begin to end, or to now while end is 0; 0 while begin is 0.
class Duration final : public Metric {
public:
    Duration(const Datetime* begin, const Datetime* end) : mBegin(begin), mEnd(end) {}
    void report(ReportHandler handler) override;

private:
    const Datetime* mBegin;
    const Datetime* mEnd;
};

// Send and receive buffer sizes: "send", then "receive".
class SocketBuffersGroup final : public Group {
public:
    SocketBuffersGroup(std::uint64_t send, std::uint64_t receive);
    bool forEachChild(Visitor& visitor) override;

    std::atomic<std::uint64_t> send;
    std::atomic<std::uint64_t> receive;

private:
    SocketMetric<std::atomic<std::uint64_t>> mSend;
    SocketMetric<std::atomic<std::uint64_t>> mReceive;
};

// One operation record: "duration", "callback", "interval", "size", then "begin", "end" and "ready"
// when they are not 0.
class SocketRWCPGroup final : public Group {
public:
    explicit SocketRWCPGroup(std::shared_ptr<const SocketState> state);
    bool forEachChild(Visitor& visitor) override;

private:
    std::shared_ptr<const SocketState> mState;
    SocketMetric<Datetime> mBegin;
    SocketMetric<Datetime> mEnd;
    Duration mDuration;
    SocketMetric<std::uint32_t> mCallback;
    SocketMetric<std::int64_t> mInterval;
    SocketMetric<std::uint64_t> mSize;
    SocketMetric<std::uint64_t> mReady;
};

// One direction's totals: "size", "duration", "interval", "wait", "overhead".
class SocketTotalGroup final : public Group {
public:
    explicit SocketTotalGroup(std::shared_ptr<const SocketTotal> total);
    bool forEachChild(Visitor& visitor) override;

private:
    std::shared_ptr<const SocketTotal> mTotal;
    SocketMetric<std::uint64_t> mSize;
    SocketMetric<std::int64_t> mDuration;
    SocketMetric<std::int64_t> mInterval;
    SocketMetric<std::int64_t> mWait;
    SocketMetric<std::int64_t> mOverhead;
};

// "current", "previous", "total".
using SocketDirectionGroup = StaticGroup<SocketRWCPGroup, SocketRWCPGroup, SocketTotalGroup>;

// One socket: "buffers", "read", "write". Keeps the socket's live states alive while it is in the
// tree.
class SocketGroup final : public Group {
public:
    SocketGroup(std::shared_ptr<IAsyncSocketState> read, std::shared_ptr<IAsyncSocketState> write,
                std::uint64_t sendSize, std::uint64_t receiveSize);
    bool forEachChild(Visitor& visitor) override;

private:
    SocketBuffersGroup mBuffers;
    std::shared_ptr<IAsyncSocketState> mRead;
    std::shared_ptr<IAsyncSocketState> mWrite;
};

// The process's socket registry. Any thread may register, unregister and assign sockets.
class Sockets final : public ISocketMetrics {
public:
    // Publishes its buffer totals as sockets/buffers in `registry`, which must outlive it.
    explicit Sockets(Registry& registry = Registry::Instance());

    // The process-wide registry of sockets, over Registry::Instance().
    static Sockets& Instance();

    void registerSocket(const SocketInfo& info) override;
    void unregisterSocket(const SocketInfo& info) override;
    // Moves the socket under replicators/<name>/sockets and remembers the name for its
    // unregistration, also when the socket is not (or no longer) in the tree.
    void assignSocket(std::uint8_t direction, const std::string& local, const std::string& remote,
                      const std::string& name);

private:
    Registry& mRegistry;
    const std::shared_ptr<SocketBuffersGroup> mTotals;
    std::mutex mMutex;
    std::unordered_map<std::string, std::string> mReplicators;
};

}  // namespace vyr::metrics
