/*
 * Checks when a WaitingAllocator parks a request, when it tries it again and how the request ends.
 * The fixture puts the allocator on a source whose limit has a low mark of 50 and a high mark of
 * 100 bytes. A test fills the limit with a buffer of its own, sends requests and drains the
 * service before it looks at the parked count, the results and the log. Dropping that buffer or a
 * received view gives bytes back, and parked requests resume once usage is at or below the low
 * mark. The log is shared, so tests clear it before the stretch they measure.
 */
#include "replication/waiting-allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "replication/allocator-test-support.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"

namespace vyr {
namespace waiting_allocator_test {
namespace {

using State = IBufferNotifications::State;

// One finished request. While `view` is held, its bytes count against the limit, so clearing it is
// how a test makes room.
struct Done {
    std::uint64_t size;
    std::error_code error;
    IBuffer::Type view;
};

class WaitingAllocatorTest : public ::testing::Test {
protected:
    // The allocator gets the source as a weak reference, so a test can drop the source under a
    // live allocator. Assigning over an existing allocator would build the new one before
    // destroying the old, which is why the tests that build in a loop reset it first.
    void Build(bool verbose, std::uint64_t retryDelayMs = 0) {
        allocator =
            std::make_unique<WaitingAllocator>(*service, source, recorder, retryDelayMs, verbose);
    }

    // The size travels in the closure because a failed allocation brings back an empty view that
    // no longer tells which request it belonged to. The handler may run inside this call, during a
    // later Drain or while the allocator is being destroyed.
    void Request(std::uint64_t size) {
        allocator->Allocate(size, IAllocator::Handler([this, size](IBuffer::Allocation a) {
                                done.push_back({size, a.error, std::move(a.view)});
                            }));
    }

    // `done` is in completion order, so with a different size per request this list shows the
    // order in which they finished.
    std::vector<std::uint64_t> DoneSizes() const {
        std::vector<std::uint64_t> sizes;
        for (const Done& d : done) {
            sizes.push_back(d.size);
        }
        return sizes;
    }

    // Declared first and therefore destroyed last of the members: the allocator refers to the
    // service and has to go before it.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::shared_ptr<BufferLimit> limit =
        std::make_shared<BufferLimit>(50, 100, 100, nullptr, "Test", false);
    std::shared_ptr<IBuffers> source = std::make_shared<DefaultBuffers>(limit, nullptr);
    // Starts as Exceeded, so that reading Available right after the first Build proves that the
    // allocator wrote to the cell.
    std::shared_ptr<WaitingAllocator::Recorder> recorder = [] {
        auto cell = std::make_shared<WaitingAllocator::Recorder>();
        cell->Store(State::Exceeded);
        return cell;
    }();
    std::vector<Done> done;  // outlives the allocator, whose destruction completes requests
    std::unique_ptr<WaitingAllocator> allocator;
};

TEST_F(WaitingAllocatorTest, ParkedRequestsResumeInOrderOnceTheLimitHasRoom) {
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        testing::ClearLog();
        done.clear();
        Build(verbose);
        EXPECT_EQ(recorder->Load().value, State::Available) << "set when built";
        // 100 bytes still fit a high mark of 100, but no request of one byte or more fits beside
        // them.
        std::shared_ptr<IBuffer> held = source->Create(100);
        for (const std::uint64_t size : {60, 30, 20}) {
            Request(size);
        }
        testing::Drain(*service);
        EXPECT_TRUE(done.empty());
        EXPECT_EQ(allocator->Waiting()->ParkedCount(), 3u);
        EXPECT_EQ(recorder->Load().value, State::Exceeded);

        held.reset();  // usage 0: at or below the low mark
        testing::Drain(*service);
        // 60 and 30 bring usage to 90; another 20 would make 110, above 100, so the last request
        // is refused again and the state returns to Exceeded.
        EXPECT_EQ(DoneSizes(), (std::vector<std::uint64_t>{60, 30}));
        for (const Done& d : done) {
            EXPECT_FALSE(d.error);
            EXPECT_EQ(d.view.length, d.size);
        }
        EXPECT_EQ(allocator->Waiting()->ParkedCount(), 1u) << "20 no longer fits: parked again";

        // Giving back 60 of 90 bytes brings usage under the low mark of 50, so the last request is
        // tried again and fits: 30 + 20 = 50.
        done.front().view = {};  // usage 30
        testing::Drain(*service);
        EXPECT_EQ(DoneSizes(), (std::vector<std::uint64_t>{60, 30, 20}));
        EXPECT_EQ(limit->Usage(), 50u);

        const std::vector<std::string> lines = testing::LogLines(kLogInfo, "Allocat");
        const std::vector<std::string> delayed = testing::LogLines(
            kLogWarning, "[WaitingAllocator::AllocateBuffer] Allocation request of ");
        if (!verbose) {
            EXPECT_TRUE(testing::LogLines(kLogInfo, "[WaitingAllocator::").empty());
            EXPECT_TRUE(testing::LogLines(kLogInfo, "::AllocateLimit]").empty());
            EXPECT_TRUE(delayed.empty());
        } else {
            // Four lines for three requests, because 20 is parked at the start and once more after
            // the first resume.
            EXPECT_EQ(delayed,
                      (std::vector<std::string>{
                          "[WaitingAllocator::AllocateBuffer] Allocation request of 60 bytes is "
                          "delayed",
                          "[WaitingAllocator::AllocateBuffer] Allocation request of 30 bytes is "
                          "delayed",
                          "[WaitingAllocator::AllocateBuffer] Allocation request of 20 bytes is "
                          "delayed",
                          "[WaitingAllocator::AllocateBuffer] Allocation request of 20 bytes is "
                          "delayed"}));
            // Changes of state are logged, not refusals: 60 turns the limit to Exceeded, and 30
            // and 20 are then refused without a new line. The second pair of lines comes from the
            // 20 refused at a usage of 90.
            EXPECT_EQ(testing::LogLines(kLogInfo, "::AllocateLimit]"),
                      (std::vector<std::string>{
                          "[Test::AllocateLimit] Allocations disabled due memory limit exceeded, "
                          "low: 50 (0 MB), high: 100 (0 MB), total allocated: 100 (0 MB), "
                          "requested: 60 (0 MB)",
                          "[Test::AllocateLimit] allocations enabled",
                          "[Test::AllocateLimit] Allocations disabled due memory limit exceeded, "
                          "low: 50 (0 MB), high: 100 (0 MB), total allocated: 90 (0 MB), "
                          "requested: 20 (0 MB)",
                          "[Test::AllocateLimit] allocations enabled"}));
            EXPECT_EQ(testing::LogLines(kLogInfo, "[WaitingAllocator::MemoryStateChanged]"),
                      (std::vector<std::string>{
                          "[WaitingAllocator::MemoryStateChanged] AVAILABLE -> EXCEEDED",
                          "[WaitingAllocator::MemoryStateChanged] EXCEEDED -> AVAILABLE",
                          "[WaitingAllocator::MemoryStateChanged] AVAILABLE -> EXCEEDED",
                          "[WaitingAllocator::MemoryStateChanged] EXCEEDED -> AVAILABLE"}));
            EXPECT_EQ(testing::LogLines(kLogInfo, "[WaitingAllocator::ResumeAllocationRequests]"),
                      (std::vector<std::string>{
                          "[WaitingAllocator::ResumeAllocationRequests] Resuming allocation "
                          "request of 60 bytes",
                          "[WaitingAllocator::ResumeAllocationRequests] Resuming allocation "
                          "request of 30 bytes",
                          "[WaitingAllocator::ResumeAllocationRequests] Resuming allocation "
                          "request of 20 bytes",
                          "[WaitingAllocator::ResumeAllocationRequests] Resuming allocation "
                          "request of 20 bytes"}));
        }
        // The views hold the last 50 bytes. They must be gone before the quiet round, which runs
        // on the same limit and needs it empty to create its 100-byte buffer.
        done.clear();
        allocator.reset();
        EXPECT_EQ(limit->Usage(), 0u);
        testing::Drain(*service);
    }
}

TEST_F(WaitingAllocatorTest, DestructionCancelsParkedRequestsInOrder) {
    Build(true);
    std::shared_ptr<IBuffer> held = source->Create(100);
    Request(10);
    Request(20);
    testing::Drain(*service);
    ASSERT_TRUE(done.empty());
    // Has to be weak: a strong reference would itself keep the waiting logic alive and make the
    // expiry check below fail.
    std::weak_ptr<LimitedResourceAllocator> waiting = allocator->Waiting();
    testing::ClearLog();

    // The handlers run inside the destructor, so the results are checked without a Drain in
    // between.
    allocator.reset();
    EXPECT_EQ(DoneSizes(), (std::vector<std::uint64_t>{10, 20}));
    for (const Done& d : done) {
        EXPECT_EQ(d.error, std::errc::operation_canceled);
        // Comparing with std::errc tests the meaning of the error; the raw number is pinned
        // separately.
        EXPECT_EQ(d.error.value(), 105);
        EXPECT_TRUE(d.view.Empty());
    }
    // The source is still alive and the waiting logic was subscribed to it, so expiry also shows
    // that the subscription does not own it.
    EXPECT_TRUE(waiting.expired()) << "parked requests no longer keep the waiting logic alive";
    // Two lines in all, and two that say Cancelling, so neither request was logged as resumed.
    EXPECT_EQ(testing::LogLines(kLogInfo, "[WaitingAllocator::ResumeAllocationRequests]").size(),
              2u);
    EXPECT_EQ(testing::LogLines(kLogInfo, "[WaitingAllocator::ResumeAllocationRequests] Cancelling")
                  .size(),
              2u);

    held.reset();  // the late state change finds nobody
    testing::Drain(*service);
    EXPECT_EQ(done.size(), 2u);
}

// Parking is for requests that waiting can help. 101 bytes exceed the high mark even at a usage of
// 0, and a destroyed source cannot make room, so both are answered at once.
TEST_F(WaitingAllocatorTest, OtherErrorsReachTheHandlerAtOnceWithoutParking) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool dropSource;
        std::errc expected;
        int wire;
    };
    const Case cases[] = {
        {"above the high mark", 101, false, std::errc::invalid_argument, 22},
        {"source gone", 10, true, std::errc::owner_dead, 133},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs a live source: the round before may have dropped it, and the
        // allocator's constructor throws without one.
        source = std::make_shared<DefaultBuffers>(limit, nullptr);
        Build(true);
        done.clear();
        testing::ClearLog();
        if (c.dropSource) {
            // The fixture holds the last strong reference, so this destroys the source; the
            // owner_dead result depends on the allocator not keeping it alive.
            source.reset();
        }
        Request(c.size);
        ASSERT_EQ(done.size(), 1u) << "completed inside Allocate";
        EXPECT_EQ(done[0].error, c.expected);
        EXPECT_EQ(done[0].error.value(), c.wire);
        testing::Drain(*service);
        EXPECT_EQ(allocator->Waiting()->ParkedCount(), 0u);
        EXPECT_TRUE(testing::LogLines(kLogWarning, "is delayed").empty());
        // The direct call must report the same error as the waiting path.
        EXPECT_EQ(allocator->AllocateBuffer(c.size).error, c.expected);
        allocator.reset();
    }
}

TEST_F(WaitingAllocatorTest, ZeroBytesSucceedAtOnceAndLeaveTheLimitAlone) {
    Build(false);
    // 90 + 50 = 140 is above 100, so the request parks and the state turns to Exceeded. Usage then
    // stays at 90, above the low mark, and nothing in this test makes room.
    std::shared_ptr<IBuffer> held = source->Create(90);
    Request(50);
    testing::Drain(*service);
    ASSERT_EQ(allocator->Waiting()->ParkedCount(), 1u);
    Request(0);
    // Checked before the next Drain, so the handler has to run inside Allocate.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].error);
    EXPECT_TRUE(done[0].view.Empty());
    const IBuffer::Allocation direct = allocator->AllocateBuffer(0);
    EXPECT_FALSE(direct.error);
    EXPECT_TRUE(direct.view.Empty());

    testing::Drain(*service);
    EXPECT_EQ(limit->GetState(), State::Exceeded) << "a 0-byte request never reaches the limit";
    EXPECT_EQ(allocator->Waiting()->ParkedCount(), 1u) << "and wakes nobody";
}

TEST_F(WaitingAllocatorTest, RetryTimerRetriesAndAStateChangeCancelsIt) {
    Build(true, 1);
    std::shared_ptr<IBuffer> held = source->Create(100);
    testing::ClearLog();
    Request(10);
    // The timer retries the parked request every millisecond; each retry parks it again.
    ASSERT_TRUE(testing::SpinUntil(
        [&] { return testing::LogLines(kLogWarning, "bytes is delayed").size() >= 3; },
        [&] { testing::Drain(*service); }))
        << "the retry timer never retried the parked request";
    // Three parkings are the first one plus two failed retries, so at least two timers were
    // started and ran out with code 0. The counts are lower bounds because the timer may have gone
    // on since.
    EXPECT_GE(
        testing::LogLines(kLogInfo, "[WaitingAllocator::AllocateBufferForBody] Retrying after 1 ms")
            .size(),
        2u);
    EXPECT_GE(
        testing::LogLines(kLogInfo,
                          "[WaitingAllocator::AllocateBufferForBody] Timer completed with ec: 0x0 ")
            .size(),
        2u);
    EXPECT_TRUE(done.empty());

    // From here on either the state change or another retry can complete the request, so the test
    // waits for the result and not for a certain log line.
    held.reset();
    ASSERT_TRUE(
        testing::SpinUntil([&] { return !done.empty(); }, [&] { testing::Drain(*service); }))
        << "the state change did not resume the request";
    EXPECT_FALSE(done[0].error);
}

TEST_F(WaitingAllocatorTest, RoomCancelsARunningRetryTimer) {
    // 3600000 ms is one hour, so the timer cannot run out during the test and its completion must
    // come from a cancellation.
    Build(true, 3600000);
    std::shared_ptr<IBuffer> held = source->Create(100);
    testing::ClearLog();
    Request(10);
    testing::Drain(*service);
    EXPECT_EQ(testing::LogLines(
                  kLogInfo, "[WaitingAllocator::AllocateBufferForBody] Retrying after 3600000 ms")
                  .size(),
              1u);
    // Parks while the first request's timer is still running, and must not start a second one.
    Request(20);
    testing::Drain(*service);
    EXPECT_EQ(testing::LogLines(kLogInfo, "Retrying after").size(), 1u) << "one timer at a time";

    held.reset();
    ASSERT_TRUE(testing::SpinUntil(
        [&] {
            // Waits for both, since the requests can be finished before the service delivers the
            // cancelled timer's completion.
            return done.size() == 2 &&
                   !testing::LogLines(kLogInfo, "Timer completed with ec:").empty();
        },
        [&] { testing::Drain(*service); }))
        << "the cancelled timer did not complete";
    EXPECT_EQ(DoneSizes(), (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(testing::LogLines(kLogInfo, "[WaitingAllocator::MemoryStateChanged] Cancelling timer")
                  .size(),
              1u);
    // Code 0 would mean that the timer had run its full time.
    EXPECT_TRUE(testing::LogLines(kLogInfo, "Timer completed with ec: 0x0 ").empty())
        << "the cancelled timer reports its cancellation";
}

}  // namespace
}  // namespace waiting_allocator_test
}  // namespace vyr
