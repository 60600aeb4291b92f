/*
 * Delivers uptime as steady-clock time cut down to whole seconds, so 1.9 s is reported as 1.
 */
#include "metrics/metric-kinds.h"

namespace vyr::metrics {

void Uptime::report(ReportHandler handler) {
    const auto elapsed = std::chrono::steady_clock::now() - mStart;
    handler.Deliver(Value(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())));
}

}  // namespace vyr::metrics
