#pragma once
// General-purpose leaf metrics. Each computes its value when it is reported and delivers it before
// `report` returns; none takes a lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "metrics/registry.h"

namespace vyr::metrics {

// A value fixed at construction.
class ConstValueMetric final : public Metric {
public:
    explicit ConstValueMetric(Value&& value) : mValue(std::move(value)) {}
    void report(ReportHandler handler) override { handler.Deliver(mValue); }

private:
    const Value mValue;
};

// The result of a reading function, as the Value alternative of T.
template <class T>
class Sensor final : public Metric {
public:
    explicit Sensor(std::function<T()> read) : mRead(std::move(read)) {}
    // An empty function throws std::bad_function_call.
    void report(ReportHandler handler) override { handler.Deliver(Value(mRead())); }

private:
    const std::function<T()> mRead;
};

// Whole seconds since construction, from the steady clock.
class Uptime final : public Metric {
public:
    Uptime() : mStart(std::chrono::steady_clock::now()) {}
    void report(ReportHandler handler) override;

private:
    const std::chrono::steady_clock::time_point mStart;
};

// A byte count shared with its owner, which adds and subtracts as it allocates and frees.
class AllocatedMemory final : public Metric {
public:
    explicit AllocatedMemory(std::uint64_t initial)
        : mCounter(std::make_shared<std::atomic<std::uint64_t>>(initial)) {}

    const std::shared_ptr<std::atomic<std::uint64_t>>& Counter() const noexcept { return mCounter; }
    void report(ReportHandler handler) override { handler.Deliver(Value(mCounter->load())); }

private:
    const std::shared_ptr<std::atomic<std::uint64_t>> mCounter;
};

}  // namespace vyr::metrics
