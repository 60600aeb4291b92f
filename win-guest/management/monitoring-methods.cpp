/*
 * Answers two monitoring requests, one for metrics and one for stored events. The metrics request
 * starts a collector with a capped time budget, ties it to the server's interruption context and
 * turns the resulting tree into JSON in a callback. The events request is a coroutine that reads
 * from a weakly held store after a cursor. Event ids carry a random prefix made once in each
 * process, so a cursor from an earlier run is recognised and reading starts from the beginning.
 */
#include "win-guest/management/monitoring-methods.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/futures/interruptible.h"
#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/timezone.h"
#include "contracts/coordinator-events.h"
#include "events/event-storage.h"
#include "metrics/registry.h"
#include "threading/sys-timer.h"
#include "win-guest/management/management-log.h"
#include "win-guest/management/management-session-components.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;
using Json = nlohmann::json;

constexpr const char* kNotSet = "<not set>";

template <class Number>
std::string NumberOrNotSet(const std::optional<Number>& value) {
    return value ? std::to_string(*value) : std::string(kNotSet);
}

// The message is wrapped in an array, the form errors take in replies. Code 5 of the system
// category gives {"error": {"category": "system", "code": 5, "msg": [its text]}}.
Json ErrorCodeJson(const std::error_code& code) {
    return Json{{"error",
                 {{"category", code.category().name()},
                  {"code", code.value()},
                  {"msg", Json::array({code.message()})}}}};
}

// An exception pointer can be examined only by rethrowing it. A null one gives code 0, a
// std::system_error gives its own code, and anything else gives generic code 22, so the original
// text of such an exception does not reach the client.
std::error_code CodeOf(const std::exception_ptr& error) {
    if (!error) {
        return {0, std::system_category()};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code();
    } catch (...) {
        return {22, std::generic_category()};
    }
}

Json ValueJson(const std::optional<metrics::Value>& value) {
    if (!value) {
        return Json::array({"<N/A>"});
    }
    return std::visit(
        [](const auto& held) -> Json {
            using Held = std::decay_t<decltype(held)>;
            // A value that is present but holds nothing looks the same to the client as an absent
            // one.
            if constexpr (std::is_same_v<Held, std::monostate>) {
                return Json::array({"<N/A>"});
            } else if constexpr (std::is_same_v<Held, std::uint64_t>) {
                return held;
            } else if constexpr (std::is_same_v<Held, Datetime>) {
                std::ostringstream text;
                WriteTimestamp(held, text, true);
                return text.str();
            } else if constexpr (std::is_same_v<Held, std::string>) {
                return held;
            } else if constexpr (std::is_same_v<Held, std::exception_ptr>) {
                return ErrorCodeJson(CodeOf(held));
            } else {
                // Every alternative not named above lands here and has to convert to
                // std::error_code; a new kind of value that does not will fail to compile until it
                // gets a branch.
                return ErrorCodeJson(held);
            }
        },
        *value);
}

std::uint64_t ProcessPrefixNumber() {
    // Two draws of the system's random device: a prefix of another run of the agent matches this
    // one's with a chance of one in 2^64, so a stale cursor never skips this run's events.
    std::random_device device;
    return (std::uint64_t{device()} << 32) | std::uint64_t{device()};
}

// Ends a collection early when the management server stops. Lives until the collection has ended and Invoke has
// returned, whichever is later.
struct CollectionStop {
    // Optional because the completion callback must capture this object before the subscription
    // can exist. It stays empty when no components are installed.
    std::optional<InterruptionSubscription> subscription;
};

}  // namespace

// Walks the tree recursively. The presence of children decides the form: a node with an empty set
// of children becomes {}, and the value of a node that has children is not reported.
Json MetricsNodeJson(const metrics::Collector::Node& node) {
    if (!node.children) {
        return ValueJson(node.value);
    }
    Json object = Json::object();
    for (const auto& [name, child] : *node.children) {
        object[name] = MetricsNodeJson(child);
    }
    return object;
}

void GetMetrics::Invoke(Request&& request, const OnResult<Response>& onResult, const OnError&) {
    // Joined for the log line alone: templates "a" and "b" are shown as "a; b". The collector gets
    // the original list.
    std::string joined;
    for (const std::string& pattern : request.templates) {
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += pattern;
    }
    GetLoggerFrontend().LogFormat(kLogVerbose, "[Management] (%1%) %2%", kMethod, ShownInLog(joined));

    // No timeout means the full 60 seconds, 5 stays 5, and 600 is cut to 60.
    const std::uint32_t seconds =
        std::min(request.timeout.value_or(kMaxClientWaitSeconds), kMaxClientWaitSeconds);
    const metrics::Ticks budget{std::int64_t{seconds} * Datetime::kTicksPerSecond};
    const std::shared_ptr<sys::TimerFactory> timers = IocResolve<sys::TimerFactory>();
    if (!timers) {
        VYR_THROW("No timer factory is registered for the metrics collection");
    }
    const std::shared_ptr<sys::Timer> timer = timers->Create();
    const auto collector = metrics::Collector::Create(request.templates, timer);
    // Taken before the walk: a stop that withdraws the components while the walk runs has
    // interrupted their context by the time the subscription below is made, and so still ends the
    // collection.
    const auto components = ManagementSessionComponents::TryGet();

    auto stop = std::make_shared<CollectionStop>();
    // The callback owns copies of the result handler and the stop holder, because the collection
    // can finish long after Invoke has returned.
    auto done = [onResult, stop](metrics::Collector::Result&& result) {
        Response response;
        for (const auto& [path, node] : result) {
            response.metrics[path] = MetricsNodeJson(node);
        }
        onResult(response);
    };
    collector->asyncCollect(metrics::Registry::Instance(), std::move(done), budget);
    // Subscribed only now: a collection that ended inside asyncCollect needs no stop. A stop that
    // came earlier runs the callback at once.
    if (components) {
        // The callback holds the collector weakly, so the subscription does not keep a finished
        // collection alive; an interruption that arrives after the collector is gone does nothing.
        stop->subscription.emplace(components->mInterruptionContext.get(),
                                   [weak = std::weak_ptr<metrics::Collector>(collector)] {
                                       if (const auto running = weak.lock()) {
                                           running->Stop();
                                       }
                                   });
    }
}

// The static is initialised once even when several threads ask first together, so all ids of one
// process share a prefix and the returned reference stays valid.
const std::string& GetProcessRandomPrefix() {
    static const std::string prefix = std::to_string(ProcessPrefixNumber()) + ":";
    return prefix;
}

// With the prefix "17:", the text "17:42" gives 42, "18:42" gives nothing, and "17:" throws
// std::invalid_argument because no digits follow.
std::optional<std::uint64_t> ParseNumberAfterPrefix(std::string_view prefix,
                                                    std::string_view text) {
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    // The standard library's own texts say only "stoull".
    try {
        return std::stoull(std::string(text.substr(prefix.size())), nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoull argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoull argument out of range");
    }
}

AsyncTask<GetEventsResponse> GetEvents::Execute(const ManagementSessionComponents& components,
                                                Request request) {
    GetLoggerFrontend().LogFormat(
        kLogInfo, "[Management] (%1%) Getting events, after: %2%, count: %3%, timeout: %4%",
        kMethod, request.after ? ShownInLog(*request.after) : std::string(kNotSet),
        NumberOrNotSet(request.count), NumberOrNotSet(request.timeout));
    const std::string& prefix = GetProcessRandomPrefix();
    std::uint64_t cursor = 0;
    if (request.after) {
        // A cursor with another run's prefix falls back to 0 and reads from the start. One with
        // this run's prefix but no usable number throws, which fails the request.
        cursor = ParseNumberAfterPrefix(prefix, *request.after).value_or(0);
    }
    // Unlike the metrics request, a missing timeout means no wait at all here.
    const std::uint32_t wait = std::min(request.timeout.value_or(0), kMaxClientWaitSeconds);
    events::EventList events;
    // When the store is already gone, the list stays empty and the client gets a normal reply
    // without events.
    if (auto storage = components.mEventStorage.lock()) {
        auto future = storage->GetEvents(wait, cursor, request.count.value_or(0));
        storage.reset();  // a waiting request never keeps the store alive
        events = co_await futures::Interruptibly(std::move(future));
    }
    GetEventsResponse response;
    response.events.reserve(events.size());
    for (const events::EventPtr& event : events) {
        // The id is sent in the form a cursor is expected in: with the prefix "17:", event 42 goes
        // out as "17:42", and a client can return that as its next position.
        response.events.push_back({prefix + std::to_string(event->id),
                                   std::string(VYR::CoordinatorContracts::GetEventTypeName(event->request)),
                                   event->createdAt, event->request});
    }
    co_return response;
}

}  // namespace vyr::win_guest
