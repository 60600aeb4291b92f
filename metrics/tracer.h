#pragma once
// A periodic table of chosen metrics in a log: each column is a named path into the tree, each
// period one row of the values collected at that moment. A header with the column names is written
// when the row's width changes and again every `headerEvery` rows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/abstract.h"
#include "common/logging/logger-frontend.h"
#include "metrics/registry.h"
#include "threading/sys-timer.h"

namespace vyr::metrics {

class ITracer : public Abstract<ITracer> {
public:
    // Adds a column from the next period on. `path` runs from the registry's root to one metric; an
    // element
    // "*" stands for the first child (in name order) at its level. Throws std::runtime_error when a
    // column of that name exists; then nothing changes.
    virtual void addColumn(std::string name, std::vector<std::string> path) = 0;
};

class Tracer final : public ITracer {
public:
    struct Settings {
        Ticks period{3'000'000'000};
        // Rows between repeated headers; 0 repeats the header only when the row's width changes.
        std::uint64_t headerEvery = 20;
        std::string prefix = "[Metrics::Trace]";
    };

    // Starts the period timer at once. Rows are written at INFO as "<prefix> <line>". `registry`
    // must outlive the tracer.
    Tracer(std::shared_ptr<LoggerFrontendBase> logger, std::shared_ptr<sys::TimerFactory> timers,
           Settings settings, Registry& registry = Registry::Instance());
    // Timer and collection callbacks hold only weak references and do nothing once the tracer is
    // gone.
    ~Tracer() override;

    void addColumn(std::string name, std::vector<std::string> path) override;

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr::metrics
