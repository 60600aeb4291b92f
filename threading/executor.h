#pragma once
// IExecutor: where posted work runs. Every suspended task is resumed through the executor recorded in its
// context, so an executor decides the thread a task continues on.
#include <string_view>

#include "threading/function.h"

namespace vyr {

class IExecutor {
public:
    virtual ~IExecutor() = default;

    // Takes the work by moving it out of `work` and runs it later (or, for the inline executor, on this
    // thread). `name` labels the work (the task name) and is only valid during the call. An executor that
    // refuses the work leaves it in `work`; the caller then destroys it, which the task runtime turns into
    // an inline, interrupted resumption. Safe to call from any thread.
    virtual void Post(Function<void()>&& work, std::string_view name) = 0;
};

}  // namespace vyr
