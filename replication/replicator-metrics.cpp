/*
 * Publishes one replicator's metrics in a shared registry for as long as an Impl lives. Impl
 * collects the providers' entries, adds uptime and buffer use, checks them in under one branch
 * and, if the I/O context offers a service, starts a tracer that reads from that same branch; its
 * destructor undoes both. ReplicatorMetrics guards the single Impl pointer with a mutex, and a
 * null pointer is the sign of being unregistered. The byte counter and the state recorder are
 * shared between the tree's groups and the callers who fetch them.
 */
#include "replication/replicator-metrics.h"

#include <utility>

#include "common/logging/logger-frontend.h"
#include "metrics/metric-kinds.h"
#include "metrics/registry.h"
#include "metrics/sockets.h"
#include "metrics/tracer.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/time-value-groups.h"
#include "threading/asio-service.h"
#include "threading/sys-timer.h"

namespace vyr {
namespace metrics {

// Counter() and Recorder() both return element 0 of their vectors without a check, so each vector
// must receive its element here.
BufferAllocGroup::BufferAllocGroup() {
    auto recorder = std::make_shared<TimeValue<IBufferNotifications::State>>();
    recorder->Store(IBufferNotifications::State{});
    auto allocator =
        std::make_shared<OptionalGroup<std::shared_ptr<TimeValue<IBufferNotifications::State>>,
                                       TimeValueGroup<IBufferNotifications::State>>>(
            recorder, "current", "updated", "state");
    auto used = std::make_shared<AllocatedMemory>(0);
    // The counter has to be taken before `used` is moved into the group below, which leaves the
    // local pointer empty. The recorder can be moved now because the allocator group has already
    // been built from it.
    mCounters.push_back(used->Counter());
    mRecorders.push_back(std::move(recorder));
    auto memory = ImmutableGroup::Create({{"used", std::move(used)}});
    mGroup = ImmutableGroup::Create({{"memory", std::move(memory)}, {"allocator", allocator}});
}

}  // namespace metrics

namespace Metrics {

namespace {

// A timer factory that keeps its service alive as long as the tracer.
class OwningTimerFactory final : public sys::TimerFactory {
public:
    // mInner is built from *mService, so the service must not be null. The order of the member
    // declarations, not this list, makes mService come first and be destroyed last.
    explicit OwningTimerFactory(std::shared_ptr<IAsioService> service)
        : mService(std::move(service)), mInner(*mService) {}
    std::shared_ptr<sys::Timer> Create() override { return mInner.Create(); }

private:
    std::shared_ptr<IAsioService> mService;
    sys::AsioTimerFactory mInner;
};

}  // namespace

std::shared_ptr<metrics::Tracer> Trace(const std::string& name,
                                       const std::shared_ptr<IAsioService>& service,
                                       std::shared_ptr<LoggerFrontendBase> logger,
                                       std::shared_ptr<sys::TimerFactory> timers,
                                       metrics::Registry* registry) {
    // A factory passed in wins and `service` is then not touched.
    if (!timers) {
        timers = std::make_shared<OwningTimerFactory>(service);
    }
    // The period is in ticks of 100 ns: 3'000'000'000 / 10'000'000 per second = 300 seconds.
    auto tracer = std::make_shared<metrics::Tracer>(
        std::move(logger), std::move(timers),
        metrics::Tracer::Settings{metrics::Ticks{3'000'000'000}, 20, "[Metrics::Trace]"},
        registry ? *registry : metrics::Registry::Instance());
    // Puts the replicator's branch in front of a column's path: for the name "r1", {"sockets",
    // "in"} becomes replicators / r1 / sockets / in. The prefix has to equal Impl::Branch(), or
    // the columns would look where nothing is checked in.
    const auto path = [&](std::initializer_list<const char*> rest) {
        std::vector<std::string> result{"replicators", name};
        result.insert(result.end(), rest.begin(), rest.end());
        return result;
    };
    tracer->addColumn("Input time", path({"sockets", "in", "*", "read", "current", "begin"}));
    tracer->addColumn("Output time", path({"sockets", "out", "*", "write", "current", "begin"}));
    // Transactions have an "in" cell only, so there is no outgoing column to pair with this one.
    tracer->addColumn("Transaction",
                      path({"passed_packets", "target", "transactions", "in", "packet"}));
    // These paths repeat, as plain strings, the ones in the replicator state's metrics view.
    // Renaming a cell there needs the same change here, since no compiler check ties the two
    // together.
    tracer->addColumn("End microsnapshot",
                      path({"passed_packets", "target", "end", "in", "packet"}));
    tracer->addColumn("Incoming marker",
                      path({"passed_packets", "target", "marker", "in", "packet"}));
    tracer->addColumn("Outgoing marker",
                      path({"passed_packets", "target", "marker", "out", "packet"}));
    tracer->addColumn("Incoming microsnapshot",
                      path({"passed_packets", "target", "microsnapshot", "in", "packet"}));
    tracer->addColumn("Outgoing microsnapshot",
                      path({"passed_packets", "target", "microsnapshot", "out", "packet"}));
    tracer->addColumn("Incoming confirmed",
                      path({"passed_packets", "filter", "confirmed_number", "in", "packet"}));
    tracer->addColumn("Outgoing confirmed",
                      path({"passed_packets", "filter", "confirmed_number", "out", "packet"}));
    return tracer;
}

}  // namespace Metrics

class ReplicatorMetrics::Impl {
public:
    Impl(const std::shared_ptr<IReplicatorIoContext>& ioContext,
         std::shared_ptr<IReplicatorConfig> config,
         const std::vector<std::shared_ptr<IVisibleInMetrics>>& providers,
         metrics::Registry& registry)
        : mConfig(std::move(config)),
          mBuffers(std::make_shared<metrics::BufferAllocGroup>()),
          mRegistry(registry) {
        // Names and nodes are gathered before the first check-in, and the list is kept because the
        // destructor needs the same names to take the entries out again.
        for (const auto& provider : providers) {
            for (auto& entry : provider->MetricsEntries()) {
                mEntries.emplace_back(std::string(entry.name), std::move(entry.node));
            }
        }
        mEntries.emplace_back("uptime", std::make_shared<metrics::Uptime>());
        mEntries.emplace_back("buffer_alloc", mBuffers->Node());
        for (const auto& [name, node] : mEntries) {
            mRegistry.checkIn(Branch(), name, node);
        }
        // Without such a service mTrace stays empty and the entries are still published. The null
        // timers make Trace() build a factory that shares ownership of the service.
        if (std::shared_ptr<IAsioService> service = ioContext->Service(1)) {
            mTrace =
                Metrics::Trace(mConfig->Name(), service, mConfig->Logger(), nullptr, &registry);
        }
    }

    ~Impl() {
        // Branch() is computed again here, so the configuration must still give the name it gave
        // at check-in for the entries to be found.
        for (const auto& entry : mEntries) {
            mRegistry.checkOut(Branch(), entry.first);
        }
        mTrace.reset();
    }

    metrics::Registry::Path Branch() const { return {"replicators", mConfig->Name()}; }

    const std::shared_ptr<IReplicatorConfig>& Config() const { return mConfig; }
    const std::shared_ptr<metrics::BufferAllocGroup>& Buffers() const { return mBuffers; }

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<metrics::BufferAllocGroup> mBuffers;
    std::vector<std::pair<std::string, std::shared_ptr<metrics::Node>>> mEntries;
    std::shared_ptr<metrics::Tracer> mTrace;
    metrics::Registry& mRegistry;
};

ReplicatorMetrics::ReplicatorMetrics(
    const std::shared_ptr<IReplicatorIoContext>& ioContext,
    std::shared_ptr<IReplicatorConfig> config,
    const std::vector<std::shared_ptr<IVisibleInMetrics>>& providers, metrics::Registry* registry)
    : mImpl(std::make_shared<Impl>(ioContext, std::move(config), providers,
                                   registry ? *registry : metrics::Registry::Instance())) {
}

// Destroying the object without calling Unregister() first drops the Impl too, and so checks the
// entries out in the same way.
ReplicatorMetrics::~ReplicatorMetrics() = default;

void ReplicatorMetrics::RegisterSocket(std::uint32_t direction, const std::string& local,
                                       const std::string& remote) {
    // Held across the whole call, so a concurrent Unregister() cannot take the Impl away between
    // the test and its use.
    std::lock_guard lock(mMutex);
    if (mImpl) {
        metrics::Sockets::Instance().assignSocket(static_cast<std::uint8_t>(direction), local,
                                                  remote, mImpl->Config()->Name());
    }
}

void ReplicatorMetrics::Unregister() {
    // Declared outside the inner scope so that the Impl dies at the end of the function, after the
    // lock is gone. The move leaves mImpl null, which makes a second call harmless: it moves and
    // releases an empty pointer.
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard lock(mMutex);
        impl = std::move(mImpl);
    }
    // Released outside the mutex: the tree's own locks are taken there.
}

// The shared pointer is copied while the lock is held, so a caller who has it can go on using the
// counter after Unregister() has removed the group from the tree.
std::shared_ptr<IBufferLimit::Counter> ReplicatorMetrics::GetAllocatedMemory() {
    std::lock_guard lock(mMutex);
    return mImpl ? mImpl->Buffers()->Counter() : nullptr;
}

std::shared_ptr<TimeValue<IBufferNotifications::State>> ReplicatorMetrics::GetBufferState() {
    std::lock_guard lock(mMutex);
    return mImpl ? mImpl->Buffers()->Recorder() : nullptr;
}

}  // namespace vyr
