/*
 * Checks that callbacks run at most once and that a dropped one still reports, then that strand
 * steps respect the lifetime of their owner. The callback tests call, move or drop a handler and
 * compare what its lambda recorded. The step tests create no thread pool: posted steps run when
 * the test thread drives the context through RunUntil, so what they record can be plain local
 * variables.
 */
#include "threading/completion-handler.h"

#include <future>

#include <gtest/gtest.h>

#include "common/generic-errc.h"
#include "threading/asio-thread-pool.h"
#include "threading/complete-on-drop.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

TEST(CompletionHandlerTest, CallsOnceThenIsEmpty) {
    int calls = 0;
    int last = 0;
    CompletionHandler<int> handler([&](int v) {
        ++calls;
        last = v;
    });
    EXPECT_TRUE(static_cast<bool>(handler));
    handler(7);
    EXPECT_FALSE(static_cast<bool>(handler));
    // The first call moved the holder out, so this one finds the handler empty: calls stays 1 and
    // last stays 7.
    handler(8);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, 7);
}

TEST(UnsafeStdCallbackGuardTest, DefaultCodeWhenDroppedAndNothingFromMovedFrom) {
    std::vector<std::error_code> seen;
    const std::error_code fallback = std::make_error_code(std::errc::operation_canceled);
    {
        UnsafeStdCallbackGuard guard(CompletionHandler<std::error_code>([&](std::error_code e) { seen.push_back(e); }),
                                     fallback);
        // Moving marks the source as invoked, so of the two destructors only the one of moved
        // delivers the fallback: one entry, not two.
        UnsafeStdCallbackGuard moved(std::move(guard));
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], fallback);

    {
        UnsafeStdCallbackGuard guard(CompletionHandler<std::error_code>([&](std::error_code e) { seen.push_back(e); }));
        // The call sets the invoked flag, so the destructor adds no third entry with the default
        // code.
        guard(std::make_error_code(std::errc::io_error));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::errc::io_error);
}

TEST(CompleteOnDropTest, CompletesOnceWithTheDropValuesWhenLostAndNeverAfterACall) {
    std::vector<int> seen;
    auto make = [&seen] {
        return CompleteOnDrop(CompletionHandler<int>([&seen](int value) { seen.push_back(value); }),
                              [](CompletionHandler<int>& handler) { handler(-1); });
    };
    { CompletionHandler<int> lost = make(); }
    ASSERT_EQ(seen, std::vector<int>{-1});
    {
        CompletionHandler<int> called = make();
        // The move leaves called empty, so its end triggers no drop. Calling moved empties the
        // wrapped handler before the holder is released, so 7 is not followed by -1.
        CompletionHandler<int> moved = std::move(called);
        moved(7);
    }
    EXPECT_EQ(seen, (std::vector<int>{-1, 7}));
    // An empty handler stays empty: there is nobody to tell.
    EXPECT_FALSE(CompleteOnDrop(CompletionHandler<int>(), [](CompletionHandler<int>& h) { h(0); }));
}

TEST(UnsafeStdCallbackGuardDeathTest, SecondInvocationIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second call finds the flag set by the first and fails the assertion, whose expression
    // contains the mInvoked that the pattern looks for.
    EXPECT_DEATH(
        {
            UnsafeStdCallbackGuard guard(CompletionHandler<std::error_code>([](std::error_code) {}));
            guard(std::error_code());
            guard(std::error_code());
        },
        "mInvoked");
}

// Runs handlers of `service` on this thread until `done()`; the context stops whenever it runs dry.
template <class P>
void RunUntil(IAsioService& service, P done) {
    // Without Restart, RunOne would return at once on a context that had run dry. A failed ASSERT
    // leaves only this helper, so the caller's remaining checks still run.
    ASSERT_TRUE(testing::SpinUntil(done, [&] {
        service.Restart();
        service.RunOne();
    })) << "the handlers did not finish";
}

class Worker : public SharedFromThis<Worker>, public StrandHolder {
public:
    explicit Worker(IAsioService& service) : StrandHolder(service) {}

    void Step(std::function<void()> body) {
        PostStep(*GetStrand(), [body = std::move(body)](Worker&) { body(); });
    }
    void StepWithHandler(CompletionHandler<std::error_code, int> handler) {
        // Passes 5 so that a step that ran can be told from the 0 delivered when the owner is
        // gone.
        PostStep(*GetStrand(), std::move(handler),
                 [](Worker&, CompletionHandler<std::error_code, int> h) { h(std::error_code(), 5); });
    }
};

TEST(SharedFromThisTest, StepsRunInOrderAndNotAfterTheOwnerIsGone) {
    // The count of log records at the end must not include those of earlier tests.
    testing::ClearLog();
    auto service = std::make_shared<AsioService>();
    auto worker = std::make_shared<Worker>(*service);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        worker->Step([&order, i]() { order.push_back(i); });
    }
    EXPECT_TRUE(order.empty());  // never inline
    std::error_code live;
    int liveValue = 0;
    worker->StepWithHandler(CompletionHandler<std::error_code, int>([&](std::error_code e, int v) {
        live = e;
        liveValue = v;
    }));
    RunUntil(*service, [&] { return order.size() == 5 && liveValue != 0; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(live);

    // Steps queued while the object exists but run after it is gone.
    std::error_code dead;
    // Starts at -1 because a dead owner delivers 0, which could not otherwise be told from a
    // handler not yet called.
    int deadValue = -1;
    bool ran = false;
    worker->Step([&]() { ran = true; });
    worker->StepWithHandler(CompletionHandler<std::error_code, int>([&](std::error_code e, int v) {
        dead = e;
        deadValue = v;
    }));
    // Drops the test's only strong reference while both steps are still queued.
    worker.reset();
    RunUntil(*service, [&] { return deadValue != -1; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(dead, make_error_code(GenericErrc::OwnerDead));
    EXPECT_EQ(deadValue, 0);
    EXPECT_EQ(testing::LogLines(2, "[SharedFromThis] Object was destroyed.").size(), 1u);
}

TEST(SharedFromThisTest, StrongReferenceOfAnUnownedObjectThrows) {
    auto service = std::make_shared<AsioService>();
    // No shared_ptr owns this stack object, so there is no ownership for SharedSelf to share.
    Worker loose(*service);
    EXPECT_THROW(loose.SharedSelf(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace vyr
