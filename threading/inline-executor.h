#pragma once
// InlineExecutor: runs posted work on the posting thread. Work posted from inside inline work is queued per
// thread and runs after the current piece, in posting order, so inline work never nests.
#include <memory>
#include <string_view>

#include "threading/executor.h"

namespace vyr {

class InlineExecutor final : public IExecutor {
public:
    // The process-wide instance.
    static const std::shared_ptr<InlineExecutor>& Instance();

    void Post(Function<void()>&& work, std::string_view name) override;
};

}  // namespace vyr
