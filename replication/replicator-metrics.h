#pragma once
// What a replicator publishes in the process's metrics tree, under "replicators" / <name>: the
// packet numbers, connection states, disconnect count and last marker of its replication state,
// its uptime, and its buffer use ("buffer_alloc": the bytes its buffers hold and the last state of
// its memory limit). Nothing is pushed: the groups read their cells when the tree is walked.
//
// A replicator's metrics also label the sockets of its connections and, when the I/O context has
// a service of key 1, run the trace: every 300 seconds one row in the replicator's log with the
// start times of the latest socket read and write and the packet numbers that last passed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "replication/time-value.h"

namespace vyr {

class IAsioService;
class IReplicatorConfig;
class IReplicatorIoContext;
class LoggerFrontendBase;

namespace metrics {
class Group;
class Registry;
class Tracer;

// The buffer metrics of one replicator: the "buffer_alloc" group over a byte counter and a
// buffer-state recorder (stored once with state 0 at creation).
class BufferAllocGroup {
public:
    BufferAllocGroup();

    const std::shared_ptr<Group>& Node() const noexcept { return mGroup; }
    const std::shared_ptr<IBufferLimit::Counter>& Counter() const noexcept { return mCounters[0]; }
    const AtomicTimeValue& Recorder() const noexcept { return mRecorders[0]; }

private:
    std::vector<AtomicTimeValue> mRecorders;
    std::vector<std::shared_ptr<IBufferLimit::Counter>> mCounters;
    std::shared_ptr<Group> mGroup;
};

}  // namespace metrics

namespace sys {
class TimerFactory;
}

namespace Metrics {
// The periodic trace of a replicator's progress; releasing it stops it. `timers` replaces the
// timers over `service` and `registry` the process's registry (tests).
std::shared_ptr<metrics::Tracer> Trace(const std::string& name,
                                       const std::shared_ptr<IAsioService>& service,
                                       std::shared_ptr<LoggerFrontendBase> logger,
                                       std::shared_ptr<sys::TimerFactory> timers = nullptr,
                                       metrics::Registry* registry = nullptr);
}  // namespace Metrics

class IReplicatorMetrics : public Abstract<IReplicatorMetrics> {
public:
    // Places the socket of a connection (direction 0: connected here, 1: accepted) under the
    // replicator's branch.
    virtual void RegisterSocket(std::uint32_t direction, const std::string& local,
                                const std::string& remote) = 0;
    // Removes the replicator's entries and stops the trace; later calls do nothing.
    virtual void Unregister() = 0;
};

class ReplicatorMetrics final : public IReplicatorMetrics,
                                public std::enable_shared_from_this<ReplicatorMetrics> {
public:
    // Registers the providers' entries, then "uptime" and "buffer_alloc", under "replicators" /
    // <the configuration's name> of `registry` (which must outlive the metrics).
    ReplicatorMetrics(const std::shared_ptr<IReplicatorIoContext>& ioContext,
                      std::shared_ptr<IReplicatorConfig> config,
                      const std::vector<std::shared_ptr<IVisibleInMetrics>>& providers,
                      metrics::Registry* registry = nullptr);
    ~ReplicatorMetrics() override;

    void RegisterSocket(std::uint32_t direction, const std::string& local,
                        const std::string& remote) override;
    void Unregister() override;

    // Empty once unregistered.
    std::shared_ptr<IBufferLimit::Counter> GetAllocatedMemory();
    std::shared_ptr<TimeValue<IBufferNotifications::State>> GetBufferState();

    class Impl;

private:
    std::mutex mMutex;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
