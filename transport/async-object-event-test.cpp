/*
 * Tests the event wait with its two halves on separate threads: a pool thread runs the I/O
 * completion, while the waiting task runs on a manual executor that advances only when the test
 * drives it. That split lets a test act between the completion and the task's resumption. The
 * fixture's task turns each way the wait can end into an Outcome, which the test thread polls
 * under a time limit.
 */
#include "transport/async-object-event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "async/test-executors.h"
#include "common/error-category.h"
#include "common/exception.h"
#include "threading/asio-thread-pool.h"

namespace vyr {
namespace async_object_event_test {
namespace {

// kFailed stands for any exception other than Interrupt, so an unexpected error is told apart from
// a cancelled wait.
enum Outcome : int { kPending = 0, kTrue, kFalse, kInterrupted, kFailed };

class AsyncObjectEventTest : public ::testing::Test {
protected:
    AsyncObjectEventTest() {
        platform::Event created;
        EXPECT_EQ(platform::Event::Create(platform::Event::Mode::ManualReset, false, created), 0u);
        event = std::make_unique<AsyncObjectEvent>(service->io_context(), std::move(created));
    }

    // Starts one wait in a task on the manual executor.
    void StartWait() {
        AsyncContextPtr context = MakeTaskContext(executor, "event-wait");
        // Kept before the context is moved into the launch, since the test needs it later to
        // interrupt the task.
        interruption = context->interruption;
        LaunchDetached(std::move(context), [this]() -> AsyncTask<Unit> {
            try {
                outcome = co_await event->Wait() ? kTrue : kFalse;
            } catch (const Interrupt&) {
                outcome = kInterrupted;
            } catch (...) {
                outcome = kFailed;
            }
        });
        // Runs the task up to its suspension in Wait, so the I/O wait is registered when this
        // returns.
        executor->RunAll();
    }

    // Runs the executor until the wait has an outcome (bounded).
    int Finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Repeats RunAll because the pool thread may post the resumption at any moment, also just
        // after a run found nothing to do.
        while (outcome.load() == kPending && std::chrono::steady_clock::now() < deadline) {
            executor->RunAll();
            std::this_thread::yield();
        }
        EXPECT_NE(outcome.load(), kPending) << "the wait did not end";
        return outcome.load();
    }

    // Waits until the completion has posted the task's resumption, without running it.
    void AwaitResumptionPosted(std::size_t posts) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Only watches the post count. Running the executor here would resume the task and close
        // the gap the caller wants to use.
        while (executor->PostCount() < posts && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(executor->PostCount(), posts) << "the wait did not complete";
    }

    // Members are destroyed in reverse order, so the event goes before the pool and the service
    // whose io_context it uses.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 1};
    std::shared_ptr<testing::ManualExecutor> executor = std::make_shared<testing::ManualExecutor>();
    std::unique_ptr<AsyncObjectEvent> event;
    InterruptionContextRef interruption;
    std::atomic<int> outcome{kPending};
};

TEST_F(AsyncObjectEventTest, ASignalWakesTheWaitWhichResetsTheEvent) {
    StartWait();
    EXPECT_EQ(outcome.load(), kPending);
    ASSERT_EQ(event->Event().Set(), 0u);
    EXPECT_EQ(Finish(), kTrue);
    // A timeout of 0 polls the event without blocking.
    EXPECT_EQ(event->Event().Wait(0), platform::Event::WaitResult::TimedOut)
        << "the wait reset the event";
}

TEST_F(AsyncObjectEventTest, AnEventAlreadySignalledCompletesTheWait) {
    ASSERT_EQ(event->Event().Set(), 0u);
    StartWait();
    EXPECT_EQ(Finish(), kTrue);
}

TEST_F(AsyncObjectEventTest, AnEventResetBeforeTheTaskResumesGivesFalse) {
    StartWait();
    ASSERT_EQ(event->Event().Set(), 0u);
    // The first post starts the task and the second resumes it, so at 2 the I/O wait has ended but
    // await_resume has not run.
    AwaitResumptionPosted(2);
    ASSERT_EQ(event->Event().Reset(), 0u);
    EXPECT_EQ(Finish(), kFalse);
}

TEST_F(AsyncObjectEventTest, OneSignalGivesTrueToOneWaitOnly) {
    ASSERT_EQ(event->Event().Set(), 0u);
    StartWait();
    EXPECT_EQ(Finish(), kTrue);
    // Without this, Finish would return the first wait's kTrue at once.
    outcome = kPending;
    StartWait();
    EXPECT_EQ(outcome.load(), kPending) << "the signal was taken by the first wait";
    // Ends the second wait, which no signal will complete, so that the test leaves no suspended
    // task behind.
    interruption->Interrupt();
    EXPECT_EQ(Finish(), kInterrupted);
}

TEST_F(AsyncObjectEventTest, InterruptingTheTaskEndsTheWaitWithInterrupt) {
    StartWait();
    interruption->Interrupt();
    EXPECT_EQ(Finish(), kInterrupted);
}

TEST(AsyncObjectEventErrorTest, ErrorsOtherThanAbortedThrowSystemException) {
    EXPECT_THROW(AsyncObjectEvent::ResetAwaitable::ThrowErrorCode(
                     ConvertBoostErrorCode(boost::asio::error::operation_aborted)),
                 Interrupt);
    const std::error_code other = ConvertBoostErrorCode(boost::asio::error::bad_descriptor);
    bool thrown = false;
    try {
        AsyncObjectEvent::ResetAwaitable::ThrowErrorCode(other);
    } catch (const SystemException& e) {
        thrown = true;
        EXPECT_EQ(e.code(), other);
        // rfind with position 0 is a prefix test; the message may go on after this text.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to wait for event to become ready", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace async_object_event_test
}  // namespace vyr
