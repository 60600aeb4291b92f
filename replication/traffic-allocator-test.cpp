/*
 * Checks how the traffic allocator chooses between its one pooled reserve buffer and the memory
 * limit behind it, and how a request that neither can serve waits and resumes. The fixture lends
 * out the reserve or fills the limit, then drives the service by hand with Drain, so that parking
 * and resuming happen at known points. Later tests await the allocation functions of
 * MicrosnapshotBasedAllocator from a task on a manual executor. There the service and the executor
 * are run in turn, since the request completes on the one and the task continues on the other.
 */
#include "replication/traffic-allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "async/test-executors.h"
#include "buffers/default-buffers.h"
#include "replication/allocator-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

constexpr std::uint64_t kReserve = TrafficAllocator::kReserveBufferSize;
constexpr std::uint64_t kRoom = 2 << 20;  // what the memory limit holds beside the reserve

// A traffic allocator with one reserve buffer over a memory limit of the reserve plus 2 MiB.
class TrafficAllocatorTest : public ::testing::Test {
protected:
    // Fills the memory limit and makes it refuse once, so that it reports EXCEEDED.
    void ExhaustMemory() {
        // Takes all of kRoom, so no other charge beside the reserve may be held at this point. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        fill = limited->Create(kRoom);
        ASSERT_NE(fill, nullptr);
        ASSERT_EQ(limited->Create(1), nullptr);
    }

    // The order of the members matters: each is built from those above it, and `done` and `fill`
    // are destroyed first, giving up their buffers while the allocator still exists.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::shared_ptr<BufferLimit> memory = std::make_shared<BufferLimit>(
        kReserve, kReserve + kRoom, kReserve + kRoom, nullptr, "Memory", false);
    std::shared_ptr<IBuffers> limited = std::make_shared<DefaultBuffers>(memory, nullptr);
    // Counts only what the traffic allocator asks for. Tests that call `limited` directly, as
    // ExhaustMemory does, neither raise `creates` nor trigger `onRefusal`.
    std::shared_ptr<testing::CountingBuffers> counting =
        std::make_shared<testing::CountingBuffers>(limited);
    std::shared_ptr<TrafficAllocator> traffic = std::make_shared<TrafficAllocator>(
        *service, counting, std::weak_ptr<WaitingAllocator::Recorder>(), 1);
    std::shared_ptr<IBuffer> fill;
    std::vector<IBuffer::Allocation> done;

    // A parked request leaves `done` as it was, so its size tells waiting from completed.
    void Request(std::uint64_t size) {
        traffic->Allocate(size, IAllocator::Handler([this](IBuffer::Allocation a) {
                              done.push_back(std::move(a));
                          }));
    }
};

TEST_F(TrafficAllocatorTest, TheReserveIsChargedToTheMemoryLimit) {
    EXPECT_EQ(memory->Usage(), kReserve);
    // The one creation is the reserve itself, made before any request.
    EXPECT_EQ(counting->creates.load(), 1);
    const IBuffer::Allocation pooled = traffic->AllocateBuffer(100);
    ASSERT_FALSE(pooled.error);
    EXPECT_EQ(pooled.view.length, 100u);
    EXPECT_NE(pooled.view.buffer->Flags() & IBuffer::kFlagPooled, 0);
    EXPECT_EQ(memory->Usage(), kReserve) << "the loan takes nothing more from the limit";
}

// A request above the reserve while the memory limit is full and the pool's last word was
// AVAILABLE parks instead of being retried at once, again and again, on the strand.
TEST_F(TrafficAllocatorTest, ARequestAboveTheReserveParksWhileMemoryIsFull) {
    IBuffer::Allocation lent = traffic->AllocateBuffer(100);
    ASSERT_FALSE(lent.error);
    {
        // The pool refuses a second loan (EXCEEDED); the memory limit serves it instead.
        const IBuffer::Allocation second = traffic->AllocateBuffer(100);
        ASSERT_FALSE(second.error);
        EXPECT_EQ(second.view.buffer->Flags() & IBuffer::kFlagPooled, 0);
    }
    // The 100 bytes of the second loan went back at the end of the scope above; still held, they
    // would make the fill of kRoom fail.
    ExhaustMemory();
    lent.view = {};  // the pool reports AVAILABLE again
    testing::Drain(*service);

    // Drops the creations of the set-up, so that only the attempts of the next request count.
    counting->creates = 0;
    Request(kReserve + 1000);
    const int ran = testing::Drain(*service);
    // The bounds allow for a few retries and catch only a loop.
    EXPECT_LT(ran, 100) << "the strand kept retrying";
    EXPECT_LT(counting->creates.load(), 10) << "allocation attempts while memory stayed full";
    EXPECT_TRUE(done.empty());

    // The returned reserve is 1000 bytes too small for this request, so only room in the memory
    // limit can resume it.
    fill.reset();
    testing::Drain(*service);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].error);
    EXPECT_EQ(done[0].view.length, kReserve + 1000);
}

// The reserve is lent out (the pool reports EXCEEDED until it comes back). A request refused by
// the memory limit is told so only after the memory limit has gone EXCEEDED and back to
// AVAILABLE: the room announced meanwhile must not be missed, or the request waits for the
// reserve although memory is free.
TEST_F(TrafficAllocatorTest, RoomAnnouncedBetweenARefusalAndItsParkingIsNotMissed) {
    IBuffer::Allocation lent = traffic->AllocateBuffer(100);
    ASSERT_FALSE(lent.error);
    // The temporary gives its 100 bytes back at the end of this statement, which leaves all of
    // kRoom for the fill.
    ASSERT_FALSE(traffic->AllocateBuffer(100).error) << "a second loan, refused by the pool";
    fill = limited->Create(kRoom);
    ASSERT_NE(fill, nullptr);
    testing::Drain(*service);

    // Runs during the refused creation. The fill took exactly kRoom without a refusal, so the
    // first one is the request's own. `lent` stays out to the end, so no later release would wake
    // a request that missed this one.
    counting->onRefusal = [this] { fill.reset(); };
    Request(kReserve + 1000);
    testing::Drain(*service);
    ASSERT_EQ(memory->GetState(), IBufferNotifications::State::Available);
    ASSERT_EQ(done.size(), 1u) << "parked although memory has room";
    EXPECT_FALSE(done[0].error);
    EXPECT_EQ(done[0].view.length, kReserve + 1000);
}

TEST_F(TrafficAllocatorTest, ReturningTheReserveResumesAParkedRequestFromThePool) {
    IBuffer::Allocation lent = traffic->AllocateBuffer(100);
    ASSERT_FALSE(lent.error);
    ExhaustMemory();
    Request(200);
    testing::Drain(*service);
    EXPECT_TRUE(done.empty());

    // `fill` still keeps the memory limit full, so the reserve is the only room for the 200 bytes.
    lent.view = {};
    testing::Drain(*service);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_FALSE(done[0].error);
    EXPECT_EQ(done[0].view.length, 200u);
    EXPECT_NE(done[0].view.buffer->Flags() & IBuffer::kFlagPooled, 0) << "served from the pool";
}

// Runs `body` as a task on a manual executor, with the service's strand driven in between.
class TaskRunner {
public:
    // The body runs to its first wait or its end before this returns; after that it moves on only
    // when the test runs the executor again.
    template <class F>
    InterruptionContextRef Launch(F body) {
        AsyncContextPtr context = MakeTaskContext(executor, "allocation-test");
        // Copied out first, because the next statement moves the context away.
        InterruptionContextRef interruption = context->interruption;
        LaunchDetached(std::move(context), std::move(body));
        executor->RunAll();
        return interruption;
    }

    std::shared_ptr<testing::ManualExecutor> executor = std::make_shared<testing::ManualExecutor>();
};

TEST_F(TrafficAllocatorTest, AlignedViewsStartAtAMultipleOfTheAlignment) {
    struct Case {
        std::uint64_t size, alignment;
    };
    // Includes an alignment that is no power of two (3), those that ask for nothing (0 and 1), an
    // empty size, and 3 MiB, which is more than kRoom.
    const Case cases[] = {{100, 4096}, {5000, 4096}, {10, 3}, {4096, 3},
                          {7, 0},      {64, 1},      {0, 8},  {3 << 20, 4096}};
    auto allocator = std::make_shared<MicrosnapshotBasedAllocator>(traffic);
    fill.reset();
    // The views are all held until the end, so the limit must have room for their sum.
    memory->SetLimits(64 << 20, 128 << 20, 128 << 20);
    TaskRunner runner;
    std::vector<IBuffer::Type> views;
    bool finished = false;
    runner.Launch([&]() -> AsyncTask<> {
        IAsyncTrafficAllocator::AlignedFunction aligned = allocator->AlignedAllocateFunction();
        for (const Case& c : cases) {
            std::optional<IBuffer::Type> view = co_await aligned(c.size, c.alignment);
            // ASSERT can't be used here: it expands to a plain return, which a coroutine doesn't
            // allow.
            EXPECT_TRUE(view.has_value());
            // An absent view is kept as an empty one, so that views[i] still belongs to cases[i].
            views.push_back(view ? *view : IBuffer::Type{});
        }
        finished = true;
    });
    // The rounds are capped, so a completion that never comes fails the test instead of hanging
    // it.
    for (int round = 0; round < 10 && !finished; ++round) {
        testing::Drain(*service);
        runner.executor->RunAll();
    }
    ASSERT_TRUE(finished);
    ASSERT_EQ(views.size(), std::size(cases));
    for (std::size_t i = 0; i < views.size(); ++i) {
        const Case& c = cases[i];
        const IBuffer::Type& view = views[i];
        SCOPED_TRACE(::testing::Message() << c.size << " aligned to " << c.alignment);
        ASSERT_NE(view.buffer, nullptr);
        EXPECT_EQ(view.length, c.size);
        EXPECT_LE(view.offset + view.length, view.buffer->Size());
        // A remainder by 0 is undefined, so alignment 0 is checked for length and bounds only.
        if (c.alignment != 0) {
            // The address itself is tested, since the buffer may start at an unaligned one. The
            // offset may skip at most alignment - 1 bytes: 0, 1 or 2 for an alignment of 3.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.Data()) % c.alignment, 0u);
            EXPECT_LT(view.offset, c.alignment);
        }
        std::memset(view.Data(), 0xA5, view.length);  // the whole view is usable
    }
}

TEST_F(TrafficAllocatorTest, AllocateFunctionWaitsForRoomAndEndsOnInterruption) {
    // Both rounds share one fixture, so each must end with the reserve returned, the fill released
    // and the service drained, or the next can't fill the limit.
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "served");
        IBuffer::Allocation lent = traffic->AllocateBuffer(100);
        ASSERT_FALSE(lent.error);
        ExhaustMemory();
        auto allocator = std::make_shared<MicrosnapshotBasedAllocator>(traffic);
        TaskRunner runner;
        std::optional<IBuffer::Type> got;
        std::error_code failure;
        bool finished = false;
        InterruptionContextRef context = runner.Launch([&]() -> AsyncTask<> {
            IAsyncTrafficAllocator::SizedFunction sized = allocator->AllocateFunction();
            try {
                got = co_await sized(300);
            } catch (const std::system_error& e) {
                failure = e.code();
            }
            finished = true;
        });
        testing::Drain(*service);
        runner.executor->RunAll();
        EXPECT_FALSE(finished) << "waits while memory is full";

        if (interrupt) {
            // Ends the task's wait while the allocator still holds the request, which completes
            // only when `lent` comes back below.
            context->Interrupt();
            runner.executor->RunAll();
            EXPECT_TRUE(finished);
            EXPECT_EQ(failure, std::errc::operation_canceled);
        }
        lent.view = {};  // room: the parked request completes (late, when interrupted)
        testing::Drain(*service);
        runner.executor->RunAll();
        ASSERT_TRUE(finished);
        if (interrupt) {
            EXPECT_FALSE(got.has_value());
            EXPECT_EQ(failure, std::errc::operation_canceled) << "the late completion is ignored";
        } else {
            EXPECT_FALSE(failure);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->length, 300u);
            // With the limit still full, this view came from the pool; if kept, the loan below
            // could not be a pooled one.
            got.reset();
        }
        // Nothing is held any more: the pool lends its buffer again.
        const IBuffer::Allocation again = traffic->AllocateBuffer(100);
        ASSERT_FALSE(again.error);
        EXPECT_NE(again.view.buffer->Flags() & IBuffer::kFlagPooled, 0);
        fill.reset();
        testing::Drain(*service);
    }
}

// An allocator whose synchronous path fails with a chosen code and whose asynchronous path keeps
// the handler for the test.
class ScriptedAllocator final : public IAllocator {
public:
    explicit ScriptedAllocator(std::errc refusal) : mRefusal(refusal) {}
    // Keeps just the latest handler: a second call replaces the first one's.
    void Allocate(std::uint64_t, Handler h) override { handler = std::move(h); }
    IBuffer::Allocation AllocateBuffer(std::uint64_t) override {
        return {std::make_error_code(mRefusal), {}};
    }
    Handler handler;

private:
    std::errc mRefusal;
};

TEST(AllocationFunctionTest, FailuresEndTheWaitWithTheirCodes) {
    struct Case {
        const char* name;
        std::errc refusal;
        bool dropHandler;
        std::errc expected;
    };
    const Case cases[] = {
        {"refusal other than lack of memory", std::errc::invalid_argument, false,
         std::errc::invalid_argument},
        {"handler dropped uncalled", std::errc::not_enough_memory, true, std::errc::interrupted},
        {"failure delivered to the handler", std::errc::not_enough_memory, false,
         std::errc::owner_dead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedAllocator>(c.refusal);
        auto allocator = std::make_shared<MicrosnapshotBasedAllocator>(scripted);
        TaskRunner runner;
        std::error_code failure;
        bool finished = false;
        bool endedAfter = false;
        runner.Launch([&]() -> AsyncTask<> {
            IAsyncTrafficAllocator::SizedFunction sized = allocator->AllocateFunction();
            try {
                co_await sized(10);
            } catch (const std::system_error& e) {
                failure = e.code();
            }
            // Outside the try, so an exception from this second call would leave `finished` false.
            // Done() is asked only if the call returned a value.
            endedAfter = !(co_await sized(10)).has_value() || sized.Done();
            finished = true;
        });
        // Only not_enough_memory turns a refusal into a wait. With invalid_argument the task has
        // already ended inside Launch and no handler was stored.
        if (!finished) {
            ASSERT_TRUE(scripted->handler) << "waits in Allocate";
            if (c.dropHandler) {
                // Destroys the handler without calling it, which must still wake the task, here
                // with errc::interrupted.
                scripted->handler = {};
            } else {
                // A code other than the refusal's shows that the failure came through the handler.
                scripted->handler({std::make_error_code(std::errc::owner_dead), {}});
            }
            runner.executor->RunAll();
            // The second call of the failed function: the body has ended, or it waits again.
            if (!finished) {
                scripted->handler({std::make_error_code(std::errc::owner_dead), {}});
                runner.executor->RunAll();
            }
        }
        ASSERT_TRUE(finished);
        EXPECT_EQ(failure, c.expected);
        // Only the invalid_argument case has to end on the second call; the other two may wait
        // again.
        EXPECT_TRUE(endedAfter || c.refusal == std::errc::not_enough_memory);
    }
}

TEST(AllocationFunctionTest, AnAlignedSizeThatWouldWrapIsRefused) {
    auto scripted = std::make_shared<ScriptedAllocator>(std::errc::not_enough_memory);
    auto allocator = std::make_shared<MicrosnapshotBasedAllocator>(scripted);
    TaskRunner runner;
    std::error_code failure;
    runner.Launch([&]() -> AsyncTask<> {
        IAsyncTrafficAllocator::AlignedFunction aligned = allocator->AlignedAllocateFunction();
        try {
            // The size is 2^64 - 11. With 4095 bytes of padding the sum would wrap to 4084, a
            // small buffer behind a huge view.
            co_await aligned(std::numeric_limits<std::uint64_t>::max() - 10, 4096);
        } catch (const std::system_error& e) {
            failure = e.code();
        }
    });
    // The code can't stem from the scripted allocator, which refuses with not_enough_memory, so
    // the size was rejected before it was asked.
    EXPECT_EQ(failure, std::errc::invalid_argument);
    EXPECT_FALSE(scripted->handler) << "nothing was requested";
}

}  // namespace
}  // namespace vyr
