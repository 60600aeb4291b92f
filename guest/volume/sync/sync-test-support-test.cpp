// The synchroniser tests' own fakes, where they can go wrong by themselves.
#include "guest/volume/sync/sync-test-support.h"

#include <gtest/gtest.h>

#include <memory>

#include "async/async-context.h"
#include "async/async-task.h"
#include "async/interrupt.h"

namespace vyr::guest {
namespace sync_test_support_test {
namespace {

using sync_testing::ManualTimer;

// Runs posted work at once on the posting thread, as a free thread of a pool may run it before the
// poster has returned.
class InlineExecutor final : public IExecutor {
public:
    void Post(Function<void()>&& work, std::string_view) override { work(); }
};

// A wait whose task is interrupted already ends with Interrupt at once. Its end may free the
// waiting frame before the wait has returned from suspending, so the wait touches nothing of it
// once it could be woken.
TEST(ManualTimerTest, AWaitOfAnInterruptedTaskEndsWithInterruptAndStaysUnlisted) {
    ManualTimer timer;
    bool interrupted = false;
    bool ended = false;
    LaunchDetached(MakeTaskContext(std::make_shared<InlineExecutor>(), "wait"),
                   [&]() -> AsyncTask<Unit> {
                       AsyncContext::Current().interruption->Interrupt();
                       try {
                           co_await timer.Wait(1000);
                       } catch (const Interrupt&) {
                           interrupted = true;
                       }
                       ended = true;
                   });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(timer.waits, std::vector<std::uint64_t>{1000});
    // Nothing is left listed for a later firing to wake.
    timer.Fire();
}

}  // namespace
}  // namespace sync_test_support_test
}  // namespace vyr::guest
