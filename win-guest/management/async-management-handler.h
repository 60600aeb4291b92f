#pragma once
// The entries of the management method table. An inline method runs at once on the session's
// strand; an asynchronous one runs as a task named after the method on the components' executor,
// under an interruption context that descends from the components' root and that the session's
// handler deadline also interrupts.
//
// A handler class names its method (kMethod) and its records (Request, Response). An inline class
// has `static void Invoke(Request&&, const OnResult&, const OnError&)`; an asynchronous one has
// `static AsyncTask<Response> Execute(Request)` or `Execute(const ManagementSessionComponents&,
// Request)`.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/async-context.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/management-error-category.h"
#include "contracts/config-json.h"
#include "contracts/replies-json.h"
#include "contracts/requests-json.h"
#include "threading/stopwatch.h"
#include "transport/management/management-session.h"
#include "win-guest/management/management-session-components.h"

namespace vyr::win_guest {

// How long a request may wait for its handler to start when it names no time-out, in seconds.
inline constexpr std::uint32_t kDefaultRequestTimeoutSeconds = 15;

// Whether a request dispatched `elapsedNs` ago may still start: whole seconds waited (truncated)
// must not exceed the time-out.
inline bool StartDeadlinePassed(std::int64_t elapsedNs, std::optional<std::uint32_t> timeout) {
    const std::int64_t limit = timeout.value_or(kDefaultRequestTimeoutSeconds);
    return elapsedNs / 1'000'000'000 > limit;
}

template <class Handler>
class AsyncManagementHandler {
public:
    using Request = typename Handler::Request;
    using Response = typename Handler::Response;
    using Components = std::shared_ptr<const ManagementSessionComponents>;

    // Runs the handler unless the request waited longer than its time-out (then the "Timeout
    // exceeded" error with the method name), and hands the outcome to exactly one callback.
    static AsyncTask<Unit> AsyncHandle(const Components& components, Stopwatch stopwatch,
                                       Request request,
                                       std::function<void(const Response&)> onResult,
                                       std::function<void(std::exception_ptr)> onError) {
        std::optional<Response> response;
        std::exception_ptr error;
        try {
            stopwatch.Stop();
            if (StartDeadlinePassed(stopwatch.ElapsedNs(), request.timeout)) {
                VYR_THROW_SYSTEM(MakeErrorCode(kManagementTimeoutCode),
                                 std::string(Handler::kMethod));
            }
            response.emplace(co_await MakeTask(components, std::move(request)));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            onError(std::move(error));
            co_return;
        }
        try {
            onResult(*response);
        } catch (...) {
            LogException(GetLoggerFrontend(), std::current_exception(),
                         "Failed to process management request result");
        }
        co_return;
    }

private:
    static AsyncTask<Response> MakeTask(const Components& components, Request request) {
        if constexpr (requires { Handler::Execute(*components, std::move(request)); }) {
            return Handler::Execute(*components, std::move(request));
        } else {
            return Handler::Execute(std::move(request));
        }
    }
};

// The table entry of an inline method.
template <class Handler>
void InvokeInline(ManagementSession& session, nlohmann::json&& envelope) {
    session.LogInvoke(Handler::kMethod);
    auto request = ManagementSession::DecodeArgs<typename Handler::Request>(envelope);
    const auto callbacks = session.Callbacks<typename Handler::Response>();
    const auto& onResult = callbacks.first;
    const auto& onError = callbacks.second;
    // An inline method may keep its callbacks and answer later: the handler deadline bounds it too.
    session.WatchHandler(nullptr, Handler::kMethod);
    try {
        Handler::Invoke(std::move(request), onResult, onError);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        LogException(GetLoggerFrontend(), error, Handler::kMethod);
        onError(error);
    }
}

// The table entry of an asynchronous method.
template <class Handler>
void InvokeTask(ManagementSession& session, nlohmann::json&& envelope) {
    session.LogInvoke(Handler::kMethod);
    auto request = ManagementSession::DecodeArgs<typename Handler::Request>(envelope);
    auto callbacks = session.Callbacks<typename Handler::Response>();
    auto onResult = std::move(callbacks.first);
    auto onError = std::move(callbacks.second);
    try {
        Stopwatch stopwatch = Stopwatch::StartNew();
        auto components = ManagementSessionComponents::Get();
        auto interruption = session.WatchHandler(components->mInterruptionContext, Handler::kMethod);
        auto context =
            AsyncContext::CreateRoot(components->mExecutor, Handler::kMethod, std::move(interruption));
        LaunchDetached(std::move(context),
                       [components, stopwatch, request = std::move(request),
                        onResult = std::move(onResult), onError = onError]() mutable {
                           return AsyncManagementHandler<Handler>::AsyncHandle(
                               components, stopwatch, std::move(request), std::move(onResult),
                               std::move(onError));
                       });
    } catch (...) {
        onError(std::current_exception());
    }
}

}  // namespace vyr::win_guest
