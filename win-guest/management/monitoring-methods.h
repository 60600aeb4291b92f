#pragma once
// "Generic.GetMetrics" (a snapshot of the metrics tree, selected by templates) and
// "Generic.GetEvents" (the stored coordinator events, paged by a cursor, with an optional wait for
// new ones). Both waits a client chooses are capped and end when the management server stops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/async-task.h"
#include "contracts/metrics-response.h"
#include "contracts/replies.h"
#include "contracts/requests.h"
#include "metrics/collector.h"
#include "win-guest/management/generic-methods.h"

namespace vyr::win_guest {

struct ManagementSessionComponents;

// The longest wait a request may ask for, in seconds.
inline constexpr std::uint32_t kMaxClientWaitSeconds = 60;

struct GetMetrics {
    static constexpr std::string_view kMethod = "Generic.GetMetrics";
    using Request = VyrGuestContracts::GetMetricsRequest;
    using Response = VyrGuestContracts::GetMetricsResponse;
    // Starts the collection and returns; `onResult` is called once when it ends, on any thread.
    // The budget is the request's timeout, at most kMaxClientWaitSeconds (that too without one);
    // stopping the management server ends the collection at once with what has arrived.
    static void Invoke(Request&& request, const OnResult<Response>& onResult,
                       const OnError& onError);
};

struct GetEvents {
    static constexpr std::string_view kMethod = "Generic.GetEvents";
    using Request = VyrGuestContracts::GetEventsRequest;
    using Response = VyrGuestContracts::GetEventsResponse;
    // Waits (at most kMaxClientWaitSeconds, interruptibly) only when no event is newer than the
    // cursor and the request names a timeout.
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

// The JSON of one collected node: an object of its children, else its value (see the .cpp).
nlohmann::json MetricsNodeJson(const metrics::Collector::Node& node);

// The prefix of this process's event ids: a random 64-bit number in decimal and ":", made once.
const std::string& GetProcessRandomPrefix();

// The number after `prefix` in `text` (std::stoull rules, which throw for a missing or too large
// number); nothing when `text` does not begin with `prefix`.
std::optional<std::uint64_t> ParseNumberAfterPrefix(std::string_view prefix,
                                                    std::string_view text);

}  // namespace vyr::win_guest
