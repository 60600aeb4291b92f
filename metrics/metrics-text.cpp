/*
 * Renders a registry as text by collecting it into a tree and writing that tree out, with a fresh
 * collector and timer for each call and one timer thread shared by them all.
 */
#include "metrics/metrics-text.h"

#include <sstream>

#include "metrics/collector.h"
#include "metrics/metric-format.h"
#include "threading/asio-thread-pool.h"
#include "threading/sys-timer.h"

namespace vyr::metrics {

class MetricsTextCollector::Impl {
public:
    Impl(Registry& registry, Ticks budget)
        : mRegistry(registry),
          mBudget(budget),
          mService(std::make_shared<AsioService>()),
          mPool(mService, 1),
          mTimers(*mService) {}

    ~Impl() {
        mService->Stop();
        mPool.Stop();
    }

    std::string Collect() {
        const auto collector = Collector::Create(std::vector<std::string>{"*"}, mTimers.Create());
        const Collector::Result result = collector->collect(mRegistry, mBudget);
        // The text is built in memory, so a writer that throws leaves the caller with no partial
        // output.
        std::ostringstream text;
        metrics_format::WriteText(text, result);
        return text.str();
    }

private:
    Registry& mRegistry;
    const Ticks mBudget;
    // Declared ahead of the pool and the timer factory: both are constructed from it, and members
    // are built in declaration order.
    const std::shared_ptr<AsioService> mService;
    AsioThreadPool mPool;
    sys::AsioTimerFactory mTimers;
};

MetricsTextCollector::MetricsTextCollector(Registry& registry, Ticks budget)
    : mImpl(std::make_unique<Impl>(registry, budget)) {
}

MetricsTextCollector::~MetricsTextCollector() = default;

std::string MetricsTextCollector::Collect() {
    return mImpl->Collect();
}

}  // namespace vyr::metrics
