/*
 * Checks the pooled and the two-stage buffer sources against real limits rather than mocks.
 * Underlying supplies a source whose limit stays visible, so the tests follow buffers by their
 * byte counts: pooled buffers stay charged there while they are free, and lending them changes
 * nothing. The pool's own limit is observed from outside, through refused requests and the
 * notifications collected by Listener.
 */
#include "buffers/fixed-size-buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <system_error>

#include "buffers/default-buffers.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace fixed_size_buffers_test {
namespace {

using State = IBufferNotifications::State;

// Records notifications in order of arrival and without a lock, so it suits tests that create and
// release buffers on one thread.
class Listener final : public IBufferNotifications {
public:
    void MemoryStateChanged(const Notification& n) override {
        states.push_back(n.state);
        names.push_back(n.name);
        logs += n.log ? 1 : 0;
    }
    std::vector<State> states;
    std::vector<std::string> names;
    int logs = 0;
};

// Low is 0 and notify equals high, so the single constructor argument decides when the source
// refuses. The source gets no requester's counter; tests read limit->Usage() instead.
struct Underlying {
    explicit Underlying(std::uint64_t high)
        : limit(std::make_shared<BufferLimit>(0, high, high, nullptr, "U", false)),
          source(std::make_shared<DefaultBuffers>(limit, nullptr)) {}
    std::shared_ptr<BufferLimit> limit;
    std::shared_ptr<DefaultBuffers> source;
};

TEST(FixedSizeBuffersTest, ConstructionTakesTheBuffersAndLogs) {
    testing::ClearLog();
    Underlying under(1 << 20);
    {
        // The inner scope destroys the pool before the last check, while under keeps the limit
        // alive to be read.
        FixedSizeBuffers pool(under.source, 3, 64);
        EXPECT_EQ(under.limit->Usage(), 192u);
        EXPECT_EQ(testing::LogLines(kLogInfo, "[FixedSizeBuffers::FixedSizeBuffers]"),
                  std::vector<std::string>{
                      "[FixedSizeBuffers::FixedSizeBuffers] 3 buffers of 64 bytes each"});
        EXPECT_EQ(testing::LogLines(kLogInfo, "[FixedSizeBuffers::SetLimits]"),
                  std::vector<std::string>{
                      "[FixedSizeBuffers::SetLimits] low: 128 (0 MB), high: 192 (0 MB), notify "
                      "at: 192 (0 MB)"});
    }
    EXPECT_EQ(under.limit->Usage(), 0u) << "free buffers return their reservations with the source";
}

TEST(FixedSizeBuffersTest, ReserveBufferOfTheTrafficAllocatorLogsItsLimit) {
    testing::ClearLog();
    // The source has no limit, so nothing can refuse the large buffer. With a count of 1 the low
    // mark is 1089628 x 0 = 0, meaning the single loan must be back before room is announced.
    FixedSizeBuffers pool(std::make_shared<DefaultBuffers>(nullptr, nullptr), 1, 1089628);
    EXPECT_EQ(testing::LogLines(kLogInfo, "[FixedSizeBuffers::SetLimits]"),
              std::vector<std::string>{
                  "[FixedSizeBuffers::SetLimits] low: 0 (0 MB), high: 1089628 (1 MB), notify "
                  "at: 1089628 (1 MB)"});
}

TEST(FixedSizeBuffersTest, UnderlyingRefusalFailsConstructionAndReturnsWhatWasTaken) {
    testing::ClearLog();
    // Two buffers take 128 bytes and the third would need 192, above 150. Each request of 64 is
    // itself below the high mark, so the source answers null and the pool turns that into
    // bad_alloc.
    Underlying under(150);
    EXPECT_THROW(FixedSizeBuffers(under.source, 3, 64), std::bad_alloc);
    EXPECT_EQ(testing::LogLines(kLogError, "[FixedSizeBuffers::Pool::Pool]"),
              std::vector<std::string>{
                  "[FixedSizeBuffers::Pool::Pool] Failed to allocate 64 bytes for 3 / 3 buffer"});
    EXPECT_EQ(under.limit->Usage(), 0u);
}

TEST(FixedSizeBuffersTest, LendsFullSizeBuffersLastReturnedFirstUntilExhausted) {
    Underlying under(1 << 20);
    FixedSizeBuffers pool(under.source, 2, 64);
    // Subscribe takes a weak pointer, so this shared pointer has to stay in scope for the listener
    // to hear anything.
    auto listener = std::make_shared<Listener>();
    pool.Subscribe(listener);
    // Each buffer dies at the end of its round, which is why a pool of two can serve three
    // requests. Even a request for 0 bytes gets the full 64, as the pool reserves its own size and
    // not the requested one.
    for (std::uint64_t request : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{64}}) {
        auto buffer = pool.Create(request);
        ASSERT_NE(buffer, nullptr) << request;
        EXPECT_EQ(buffer->Size(), 64u);
        EXPECT_EQ(buffer->Flags() & IBuffer::kFlagPooled, IBuffer::kFlagPooled);
    }
    auto a = pool.Create(10);
    auto b = pool.Create(10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->Data(), b->Data());
    EXPECT_EQ(pool.Create(10), nullptr) << "both loans are out";
    // A single entry also shows that the second loan, which brought usage to 128 and so to both
    // notify and high, was silent; the refused third request is what reports Exceeded.
    EXPECT_EQ(listener->states, std::vector{State::Exceeded});
    EXPECT_EQ(listener->names, std::vector<std::string>{"FixedSizeBuffers"});
    EXPECT_EQ(listener->logs, 0) << "the pool's limit is quiet";
    std::uint8_t* returned = a->Data();
    std::memset(returned, 0x5C, 64);
    // Usage falls from 128 to 64, which is exactly the low mark of 64 x (2 - 1), so one returned
    // buffer is enough to announce room.
    a.reset();  // usage back at low: room again
    EXPECT_EQ(listener->states, (std::vector{State::Exceeded, State::Available}));
    auto c = pool.Create(64);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Data(), returned) << "the most recently returned buffer is lent first";
    EXPECT_EQ(c->Data()[63], 0x5C) << "bytes are as the previous user left them";
    EXPECT_EQ(under.limit->Usage(), 128u)
        << "lending takes nothing more from the underlying source";
}

TEST(FixedSizeBuffersTest, OversizeRequestComesFromUnderlyingAndOccupiesALoan) {
    Underlying under(1 << 20);
    FixedSizeBuffers pool(under.source, 1, 64);
    // One byte above the pool size is the smallest request that bypasses the pooled buffers. The
    // underlying limit then carries the idle pooled buffer and this one, 64 + 65 = 129 bytes.
    auto big = pool.Create(65);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->Size(), 65u);
    EXPECT_EQ(big->Flags() & IBuffer::kFlagPooled, 0);
    EXPECT_EQ(under.limit->Usage(), 64u + 65u);
    EXPECT_EQ(pool.Create(1), nullptr) << "the pooled buffer is free but its loan is taken";
    big.reset();
    EXPECT_EQ(under.limit->Usage(), 64u);
    EXPECT_NE(pool.Create(1), nullptr);
}

TEST(FixedSizeBuffersTest, OversizeRefusedByUnderlyingGivesTheLoanBack) {
    Underlying under(100);
    FixedSizeBuffers pool(under.source, 1, 64);
    // The 90 bytes alone are below the high mark of 100, so the underlying source returns null
    // here; a request above 100 would make it throw instead.
    EXPECT_EQ(pool.Create(90), nullptr) << "64 + 90 passes the underlying high of 100";
    EXPECT_NE(pool.Create(64), nullptr) << "the loan was given back";
}

TEST(FixedSizeBuffersTest, BufferReturnedAfterTheSourceIsGoneIsFreed) {
    Underlying under(1 << 20);
    std::shared_ptr<IBuffer> kept;
    {
        FixedSizeBuffers pool(under.source, 2, 64);
        kept = pool.Create(8);
    }
    // The pool's free buffer gave its 64 bytes back with the pool; the other 64 belong to kept,
    // which outlives it.
    EXPECT_EQ(under.limit->Usage(), 64u);
    kept.reset();
    EXPECT_EQ(under.limit->Usage(), 0u);
}

TEST(FixedSizeBuffersTest, BlobBytesAreCopiedToTheStart) {
    Underlying under(1 << 20);
    FixedSizeBuffers pool(under.source, 1, 64);
    Blob blob(MallocAllocator::Instance(), 5);
    std::memcpy(blob.data(), "hello", 5);
    auto buffer = pool.Create(blob);
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(buffer->Data(), blob.data());
    EXPECT_EQ(std::memcmp(buffer->Data(), "hello", 5), 0);
}

TEST(GuaranteedBuffersTest, FallbackOnlyWhenTheFirstSourceGivesNothing) {
    Underlying under(1 << 20);
    auto pool = std::make_shared<FixedSizeBuffers>(under.source, 1, 64);
    Underlying fallback(1000);
    GuaranteedBuffers buffers(pool, fallback.source);
    auto listener = std::make_shared<Listener>();
    buffers.Subscribe(listener);

    // This buffer has to stay alive through the test: it holds the pool's only loan and so forces
    // the later requests to the fallback.
    auto first = buffers.Create(32);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Flags() & IBuffer::kFlagPooled, IBuffer::kFlagPooled);
    EXPECT_EQ(fallback.limit->Usage(), 0u);

    auto second =
        buffers.Create(32);  // the pool refuses (and tells the listener), the fallback serves
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Flags() & IBuffer::kFlagPooled, 0);
    EXPECT_EQ(fallback.limit->Usage(), 32u);
    EXPECT_EQ(listener->names, std::vector<std::string>{"FixedSizeBuffers"});
    // The pool returns null for lack of a loan before it looks at the size, so the 2000 bytes
    // reach the fallback and exceed its high mark of 1000.
    EXPECT_THROW(buffers.Create(2000), std::system_error)
        << "the fallback's high-limit check passes through";
    Blob blob(MallocAllocator::Instance(), 3);
    std::memcpy(blob.data(), "abc", 3);
    auto copied = buffers.Create(blob);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->Data(), blob.data()) << "never adopts the blob";
    EXPECT_EQ(std::memcmp(copied->Data(), "abc", 3), 0);
    // The 32 bytes of second, still held, plus the 3 of the copied blob. The failed request for
    // 2000 left no charge behind.
    EXPECT_EQ(fallback.limit->Usage(), 35u);
}

}  // namespace
}  // namespace fixed_size_buffers_test
}  // namespace vyr
