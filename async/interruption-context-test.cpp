/*
 * Checks when interruption callbacks run and in what order, and what destroying a subscription
 * guarantees. Callbacks run inside Interrupt on the calling thread, so the single-threaded tests
 * read their results straight after the call. The threaded test steps its threads through an
 * atomic stage instead. The last test covers the search for Interrupt in nested exceptions.
 */
#include "async/interruption-context.h"

#include <memory>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/interrupt.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using futures::detail::MakeInterruptionContext;
using futures::detail::NewNamedInterruptionContext;
using futures::detail::NewInterruptionContext;

// A new subscription is linked at the head of the list and Interrupt takes nodes from the head,
// hence 2 before 1. The second call finds the flag already set and returns.
TEST(InterruptionContextTest, InterruptingTwiceRunsCallbacksOnceNewestFirst) {
    InterruptionContextRef context = MakeInterruptionContext();
    std::vector<int> order;
    InterruptionSubscription first(context.get(), [&]() { order.push_back(1); });
    InterruptionSubscription second(context.get(), [&]() { order.push_back(2); });
    context->Interrupt();
    context->Interrupt();
    EXPECT_TRUE(context->IsInterrupted());
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(InterruptionContextTest, SubscriptionsOnAnInterruptedOrMissingContext) {
    InterruptionContextRef context = MakeInterruptionContext();
    context->Interrupt();
    int ran = 0;
    {
        InterruptionSubscription late(context.get(), [&]() { ++ran; });
        EXPECT_EQ(ran, 1);  // before the constructor returned
        // With no context the callback is never registered, so the count stays at 1.
        InterruptionSubscription none(nullptr, [&]() { ++ran; });
    }
    EXPECT_EQ(ran, 1);
}

TEST(InterruptionContextTest, DestroyedSubscriptionNeverRuns) {
    InterruptionContextRef context = MakeInterruptionContext();
    int ran = 0;
    { InterruptionSubscription gone(context.get(), [&]() { ++ran; }); }
    // Adding 10 instead of 1 tells the callbacks apart: 11 would mean that the destroyed one ran
    // too.
    InterruptionSubscription kept(context.get(), [&]() { ran += 10; });
    context->Interrupt();
    EXPECT_EQ(ran, 10);
}

TEST(InterruptionContextTest, CallbackMayDestroyItsOwnSubscription) {
    InterruptionContextRef context = MakeInterruptionContext();
    // The subscription lives on the heap so that ASan sees any write into it after it was freed.
    std::unique_ptr<InterruptionSubscription> self;
    int after = 0;
    InterruptionSubscription older(context.get(), [&]() { ++after; });
    // The reset runs the destructor inside Interrupt's loop on the same thread. It must mark the
    // node as gone there, since waiting for the callback to finish would never end.
    self = std::make_unique<InterruptionSubscription>(context.get(), [&]() { self.reset(); });
    context->Interrupt();
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(after, 1);  // the loop went on to the next subscription
}

TEST(InterruptionContextTest, InterruptingARootReachesEveryDescendant) {
    // Earlier tests may have logged the same lines, and the counts below must cover this test
    // alone.
    testing::ClearLog();
    InterruptionContextRef root = MakeInterruptionContext();
    InterruptionContextRef task = NewNamedInterruptionContext(root, "replicate-volume");
    InterruptionContextRef group = NewInterruptionContext(task);
    InterruptionContextRef member = NewNamedInterruptionContext(group, "send-packets");
    std::vector<std::string> ran;
    InterruptionSubscription onTask(task.get(), [&]() { ran.push_back("task"); });
    InterruptionSubscription onGroup(group.get(), [&]() { ran.push_back("group"); });
    InterruptionSubscription onMember(member.get(), [&]() { ran.push_back("member"); });
    root->Interrupt();
    EXPECT_TRUE(task->IsInterrupted());
    EXPECT_TRUE(group->IsInterrupted());
    EXPECT_TRUE(member->IsInterrupted());
    // Each child's link to its parent was registered before these callbacks and so runs after
    // them. Only the number of runs is checked, not the order.
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(testing::LogLines(4, "[Task] Interrupting task 'replicate-volume'...").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] Interrupting task 'send-packets'...").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] Interrupting task ").size(), 2u);  // the unnamed group is silent

    // A child made under an interrupted parent starts interrupted.
    EXPECT_TRUE(NewInterruptionContext(root)->IsInterrupted());
    // Interrupting a child leaves its parent alone.
    InterruptionContextRef fresh = MakeInterruptionContext();
    InterruptionContextRef kid = NewInterruptionContext(fresh);
    kid->Interrupt();
    EXPECT_FALSE(fresh->IsInterrupted());
}

// Stage 1 means the callback has started, 2 lets it go on, and 3 is its last step before
// returning.
TEST(InterruptionContextTest, DestroyingASubscriptionWaitsForItsRunningCallback) {
    InterruptionContextRef context = MakeInterruptionContext();
    std::atomic<int> stage{0};
    auto subscription = std::make_unique<InterruptionSubscription>(context.get(), [&]() {
        stage = 1;
        while (stage.load() != 2) {
        }
        stage = 3;
    });
    std::thread interrupter([&]() { context->Interrupt(); });
    // Once stage 1 is seen, Interrupt has already unlinked the node, so the destructor must take
    // its waiting path.
    while (stage.load() != 1) {
    }
    // Needs its own thread: the destructor blocks until the callback returns, and this thread must
    // still set stage 2.
    std::thread destroyer([&]() {
        subscription.reset();
        EXPECT_EQ(stage.load(), 3);  // the destructor returned only after the callback
    });
    stage = 2;
    destroyer.join();
    interrupter.join();
}

TEST(InterruptTest, IsInterruptionLooksThroughNestedChains) {
    auto nested = [](auto inner) {
        try {
            throw inner;
        } catch (...) {
            try {
                // Captures the exception being handled, `inner`, inside the new outer one.
                std::throw_with_nested(std::runtime_error("outer"));
            } catch (...) {
                return std::current_exception();
            }
        }
        return std::exception_ptr();
    };
    EXPECT_TRUE(IsInterruption(std::make_exception_ptr(Interrupt())));
    EXPECT_TRUE(IsInterruption(nested(Interrupt())));
    // The search unwraps the outer error, finds a plain logic_error and stops with false.
    EXPECT_FALSE(IsInterruption(nested(std::logic_error("x"))));
    // An int carries no nested exception, so the search ends at once.
    EXPECT_FALSE(IsInterruption(std::make_exception_ptr(42)));
    EXPECT_FALSE(IsInterruption(nullptr));
}

}  // namespace
}  // namespace vyr
