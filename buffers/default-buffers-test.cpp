/*
 * Checks how DefaultBuffers turns requests into buffers with and without a limit. Most tests build
 * a small BufferLimit, create buffers through the source, and compare the limit's usage and the
 * requester's counter before and after the owners let go. Refusals come in two forms: a null
 * buffer when there is no room now, and an exception when the request is larger than a nonzero
 * high mark. Everything runs on one thread, so listener calls have finished by the time Create
 * returns.
 */
#include "buffers/default-buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "threading/test-log-capture.h"

namespace vyr {
namespace {

class Listener final : public IBufferNotifications {
public:
    void MemoryStateChanged(const Notification& n) override { states.push_back(n.state); }
    std::vector<State> states;
};

// Without a limit, 0 bytes is a valid request that yields a buffer without storage; the limited
// source in the next test returns null for it.
TEST(DefaultBuffersTest, WithoutLimitZeroBytesIsAnEmptyBuffer) {
    DefaultBuffers buffers(nullptr, nullptr);
    auto buffer = buffers.Create(std::uint64_t{0});
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Data(), nullptr);
    EXPECT_EQ(buffer->Size(), 0u);
    EXPECT_EQ(buffer->Flags(), 0);
    auto sized = buffers.Create(std::uint64_t{100});
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->Size(), 100u);
    EXPECT_NE(sized->Data(), nullptr);
}

TEST(DefaultBuffersTest, LimitedSourceChargesLimitAndCounterUntilTheLastOwnerLetsGo) {
    // With notify equal to high the AlmostExceeded state is switched off, leaving only Available
    // and Exceeded.
    auto limit = std::make_shared<BufferLimit>(0, 1000, 1000, nullptr, "T", false);
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    DefaultBuffers buffers(limit, counter);
    EXPECT_EQ(buffers.Create(std::uint64_t{0}), nullptr)
        << "a 0-byte reservation counts as refused";
    auto buffer = buffers.Create(std::uint64_t{600});
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(limit->Usage(), 600u);
    EXPECT_EQ(counter->load(), 600u);
    IBuffer::Type view{buffer, 100, 200};
    EXPECT_EQ(view.Data(), buffer->Data() + 100);
    EXPECT_EQ(buffers.Create(std::uint64_t{401}), nullptr) << "refused: 600 + 401 passes 1000";
    buffer.reset();
    EXPECT_EQ(limit->Usage(), 600u) << "the view still owns the buffer";
    // Clearing the view drops the last owner, which destroys the buffer and its reservation.
    view = {};
    EXPECT_EQ(limit->Usage(), 0u);
    EXPECT_EQ(counter->load(), 0u);
}

TEST(DefaultBuffersTest, RequestAboveHighIsRefusedWithItsTextAndTouchesNothing) {
    auto limit = std::make_shared<BufferLimit>(0, 1000, 1000, nullptr, "T", false);
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    DefaultBuffers buffers(limit, counter);
    // Removes lines logged so far, such as those from setting up the limit, so that the comparison
    // below sees only this request.
    testing::ClearLog();
    try {
        buffers.Create(std::uint64_t{1001});
        FAIL() << "expected std::system_error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
    }
    EXPECT_EQ(testing::LogLines(kLogError, "[DefaultBuffers::Create]"),
              std::vector<std::string>{"[DefaultBuffers::Create] Requested allocation size 1001 is "
                                       "greater than high limit size 1000"});
    EXPECT_EQ(limit->Usage(), 0u);
    EXPECT_EQ(counter->load(), 0u);
    // A merely full limit would turn Exceeded on refusal; an oversized request must leave the
    // state alone.
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available);
}

TEST(DefaultBuffersTest, HighZeroSkipsTheSizeCheckAndRefuses) {
    auto limit = std::make_shared<BufferLimit>(0, 0, 0, nullptr, "T", false);
    DefaultBuffers buffers(limit, nullptr);
    // Any size is above a high mark of 0, yet the result is null and not the exception of the
    // previous test.
    EXPECT_EQ(buffers.Create(std::uint64_t{5}), nullptr);
}

TEST(DefaultBuffersTest, ResizeZeroFillsGrowthAndKeepsTheReservation) {
    auto limit = std::make_shared<BufferLimit>(0, 1000, 1000, nullptr, "T", false);
    DefaultBuffers buffers(limit, nullptr);
    auto buffer = buffers.Create(std::uint64_t{16});
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer->Data(), 0xAB, 16);
    // Shrinking to 8 and then growing to 32 makes bytes 8 to 15 pass through the cut: they held
    // 0xAB before and must come back as 0.
    buffer->Resize(8);
    buffer->Resize(32);
    ASSERT_EQ(buffer->Size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(buffer->Data()[i], i < 8 ? 0xAB : 0) << i;
    }
    // The charge stays at the 16 bytes of creation, although the buffer now has 32.
    EXPECT_EQ(limit->Usage(), 16u);
    buffer.reset();
    EXPECT_EQ(limit->Usage(), 0u);
}

TEST(DefaultBuffersTest, BlobIsAdoptedAndCharged) {
    auto limit = std::make_shared<BufferLimit>(0, 1000, 1000, nullptr, "T", false);
    DefaultBuffers buffers(limit, nullptr);
    Blob blob(MallocAllocator::Instance(), 24);
    std::memset(blob.data(), 7, 24);
    auto buffer = buffers.Create(blob);
    ASSERT_NE(buffer, nullptr);
    // Equal pointers show that the bytes were adopted and not copied, so blob and buffer share one
    // storage.
    EXPECT_EQ(buffer->Data(), blob.data());
    EXPECT_EQ(buffer->Size(), 24u);
    EXPECT_EQ(limit->Usage(), 24u);
    EXPECT_EQ(buffers.Create(Blob()), nullptr);

    Buffer plain(blob);
    EXPECT_EQ(plain.Size(), 24u);
    EXPECT_EQ(plain.Data(), blob.data());
    EXPECT_EQ(limit->Usage(), 24u) << "a buffer from a blob alone never touches a limit";

    DefaultBuffers unlimited(nullptr, nullptr);
    auto adopted = unlimited.Create(blob);
    EXPECT_EQ(adopted->Data(), blob.data());
}

TEST(DefaultBuffersTest, UnlimitedSourceLogsItsPrivateLimitAndCountsTheRequester) {
    // Must come before CreateUnlimited, because the expected line is logged while the private
    // limit is being built.
    testing::ClearLog();
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    auto buffers = DefaultBuffers::CreateUnlimited(counter);
    // The limit's name is empty, hence nothing before the colons. All bits of high are set: as a
    // signed number that is -1, while the megabyte figure is shifted before the cast and gives
    // 2^44 - 1.
    EXPECT_EQ(testing::LogLines(kLogInfo, "::SetLimits]"),
              std::vector<std::string>{"[::SetLimits] low: 0 (0 MB), high: -1 (17592186044415 MB), "
                                       "notify at: -1 (17592186044415 MB)"});
    auto buffer = buffers->Create(std::uint64_t{4096});
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(counter->load(), 4096u);
    buffer.reset();
    EXPECT_EQ(counter->load(), 0u);
}

TEST(DefaultBuffersTest, SubscribeReachesTheLimit) {
    auto limit = std::make_shared<BufferLimit>(0, 10, 10, nullptr, "T", false);
    DefaultBuffers buffers(limit, nullptr);
    auto listener = std::make_shared<Listener>();
    buffers.Subscribe(listener);
    // Fills the limit exactly, which is no state change. The buffer must stay alive so that the
    // next single byte finds no room and triggers the one expected notification.
    auto a = buffers.Create(std::uint64_t{10});
    EXPECT_EQ(buffers.Create(std::uint64_t{1}), nullptr);
    EXPECT_EQ(listener->states, std::vector{IBufferNotifications::State::Exceeded});
    DefaultBuffers plain(nullptr, nullptr);
    plain.Subscribe(listener);  // no limit: nothing happens
    EXPECT_EQ(listener->states.size(), 1u);
}

}  // namespace
}  // namespace vyr
