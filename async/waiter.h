#pragma once
// The record of a waiting coroutine: its frame and its task context, handed to ScheduleTaskResumption when
// it is woken.
#include <coroutine>

#include "async/async-context.h"

namespace vyr::detail {

struct Waiter {
    std::coroutine_handle<> coroutine;
    AsyncContext* context = nullptr;

    template <class Promise>
    static Waiter Of(std::coroutine_handle<Promise> coroutine) noexcept {
        return Waiter{coroutine, coroutine.promise().Context()};
    }

    void Wake() const noexcept { ScheduleTaskResumption(coroutine, *context); }
};

}  // namespace vyr::detail
