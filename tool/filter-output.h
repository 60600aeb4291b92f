#pragma once
// The results of the filter commands as JSON, and the activation request they send.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter-api/records.h"

namespace vyr::tool {

// Metric ids and their names: "dirty-bytes" (1) to "transactions-total-count" (7).
const std::map<std::uint64_t, std::string>& FilterMetricNames();

// {mask, name} of the status flags that are printed, in order; the validity flag has none.
struct FilterStatusFlagName {
    std::uint64_t mask;
    const char* name;
};
const std::vector<FilterStatusFlagName>& FilterStatusFlagNames();

// {"active", "block-size", "persistent-state-ready", "protocol-version", "session-id"}; the session as
// the 36-character lower-case GUID text.
nlohmann::json FilterStatusJson(const filter_api::IoctlVyrGetStatusResponse& status);

// One member per metric named by FilterMetricNames (an unknown id by its decimal text), the last of
// an id winning; null when there is no metric.
nlohmann::json FilterMetricsJson(const std::vector<filter_api::FilterMetricEntry>& metrics);

// The paths as UTF-8 texts, in order. A path that is not valid UTF-16 throws RuntimeException.
nlohmann::json ActiveFiltersJson(const std::vector<std::u16string>& paths);

// The block size when none is given.
inline constexpr std::uint64_t kDefaultActivationBlockSize = 16384;

// {session, block size, no options}: the session parsed from its text (RuntimeException "Unable to
// parse GUID: invalid string format '<text>'") or a new random one; the block size as given or
// kDefaultActivationBlockSize.
filter_api::IoctlVyrActivateRequest MakeActivateRequest(const std::optional<std::string>& sessionId,
                                                        const std::optional<std::uint64_t>& blockSize);

}  // namespace vyr::tool
