/*
 * Flattens a metrics tree into text lines that a test can compare. It is passed as the visitor to
 * a group, recurses through forEachChild in preorder, and keeps the path so far in mPrefix. Groups
 * and metrics draw on the same mSeen count, and a false return reports that the limit was reached.
 */
#pragma once
// For tests: walks a metrics tree and records what a reader would see.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace vyr::testing {

// Records "path=value" for every metric and "path/" for every group; stops after `limit` nodes.
class MetricsRecorder final : public metrics::Visitor {
public:
    explicit MetricsRecorder(std::size_t limit = SIZE_MAX) : mLimit(limit) {}

    bool visit(std::string_view name, metrics::Group& group) override {
        if (mSeen++ >= mLimit) {
            return false;
        }
        lines.push_back(mPrefix + std::string(name) + "/");
        const std::string saved = mPrefix;
        mPrefix += std::string(name) + "/";
        // The children see the longer prefix through this same object, so it must be put back
        // before returning, even when the walk was cut short; otherwise later siblings would be
        // recorded under this group.
        const bool walked = group.forEachChild(*this);
        mPrefix = saved;
        return walked;
    }
    bool visit(std::string_view name, metrics::Metric& metric) override {
        if (mSeen++ >= mLimit) {
            return false;
        }
        // The handler writes to this local by reference, so the metric has to report before visit
        // returns.
        metrics::Value value;
        metric.report(metrics::ReportHandler(
            CompletionHandler<metrics::Value>([&](metrics::Value v) { value = std::move(v); })));
        lines.push_back(mPrefix + std::string(name) + "=" + Show(value));
        return true;
    }

    std::vector<std::string> lines;

private:
    static std::string Show(const metrics::Value& value) {
        switch (value.index()) {
            case metrics::kUnsigned:
                return std::to_string(std::get<std::uint64_t>(value));
            case metrics::kDatetime:
                return "@" + std::to_string(std::get<Datetime>(value).ticks);
            case metrics::kText:
                return "'" + std::get<std::string>(value) + "'";
            default:
                return "?";
        }
    }

    std::size_t mLimit;
    std::size_t mSeen = 0;
    std::string mPrefix;
};

}  // namespace vyr::testing
