#pragma once
// The endpoint's body: the whole metrics tree collected ("*") and written as text lines.
//
// A synchronous collection blocks its caller until every metric has answered or its time budget
// has run out, and the budget is kept by a timer. The endpoint calls this on its own I/O thread, so
// that timer must not need that thread: the collector's timers run on a context and thread owned
// by this object.
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/registry.h"

namespace vyr::metrics {

class MetricsTextCollector {
public:
    // 50,000,000 ticks of 100 ns: five seconds.
    static constexpr Ticks kDefaultBudget{50'000'000};

    // `registry` must outlive the collector.
    explicit MetricsTextCollector(Registry& registry = Registry::Instance(),
                                  Ticks budget = kDefaultBudget);
    ~MetricsTextCollector();

    MetricsTextCollector(const MetricsTextCollector&) = delete;
    MetricsTextCollector& operator=(const MetricsTextCollector&) = delete;

    // Collects and renders; any thread but the collector's own timer thread may call it, several
    // at once. Exceptions of the collection and the writer reach the caller.
    std::string Collect();

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr::metrics
