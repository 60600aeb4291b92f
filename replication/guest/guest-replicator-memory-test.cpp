/*
 * Builds a GuestReplicatorMemory over a real memory limit and checks what each connection type
 * gets from it. The tests keep the counter, the recorder and the limit in the fixture, so they see
 * the effect of an allocation from outside the object. Build replaces memoryLimit, so it has to
 * run before a test reads that limit.
 */
#include "replication/guest/guest-replicator-memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "buffers/memory-limit.h"
#include "common/exception.h"
#include "replication/allocator-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

class FixedSettings final : public IAllocatorSettings {
public:
    explicit FixedSettings(std::shared_ptr<IBufferLimit> limit) : mLimit(std::move(limit)) {}
    std::shared_ptr<IBufferLimit> Limit(std::uint32_t kind) override {
        return kind == 1 ? mLimit : nullptr;
    }
    std::uint64_t GuaranteedCount(std::uint32_t kind) override { return kind == 1 ? 1 : 0; }

private:
    std::shared_ptr<IBufferLimit> mLimit;
};

class GuestReplicatorMemoryTest : public ::testing::Test {
protected:
    std::unique_ptr<GuestReplicatorMemory> Build(std::uint64_t megabytes) {
        // Megabytes become bytes here: 4 << 20 is 4,194,304. The limit is stored in the fixture
        // before the memory is built, so its used counter stays readable when the constructor
        // throws.
        memoryLimit = MemoryLimit::Create(megabytes << 20, 80, 85, "GuestService");
        return std::make_unique<GuestReplicatorMemory>(
            *service, std::make_shared<FixedSettings>(memoryLimit.limit), allocated, recorder);
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::shared_ptr<IBufferLimit::Counter> allocated = std::make_shared<IBufferLimit::Counter>(0);
    std::shared_ptr<WaitingAllocator::Recorder> recorder =
        std::make_shared<WaitingAllocator::Recorder>();
    MemoryLimit memoryLimit;
};

TEST_F(GuestReplicatorMemoryTest, SourcesAndAllocatorsByConnectionType) {
    std::unique_ptr<GuestReplicatorMemory> memory = Build(4);
    EXPECT_EQ(allocated->load(), TrafficAllocator::kReserveBufferSize) << "the reserve is counted";
    EXPECT_EQ(memory->Buffers(0), memory->GetLimitedBuffers());
    EXPECT_EQ(memory->Buffers(1), memory->GetUnlimitedBuffers());

    // The limited source follows the 4 MiB limit; the unlimited one never refuses for room.
    std::shared_ptr<IBuffer> big = memory->Buffers(0)->Create(3 << 20);
    EXPECT_EQ(big, nullptr);
    std::shared_ptr<IBuffer> unlimited = memory->Buffers(1)->Create(64 << 20);
    ASSERT_NE(unlimited, nullptr);
    // Both sources add to one counter. The refused 3 MiB left nothing in it, so it holds the
    // reserve and these 64 MiB.
    EXPECT_EQ(allocated->load(), TrafficAllocator::kReserveBufferSize + (64 << 20));
    EXPECT_FALSE(memory->GetAllocator()->AllocateBuffer(32 << 20).error);
    unlimited.reset();

    std::shared_ptr<IMicrosnapshotAllocator> first = memory->MicrosnapshotAllocator(0);
    std::shared_ptr<IMicrosnapshotAllocator> second = memory->MicrosnapshotAllocator(0);
    EXPECT_NE(first, second);
    auto a = std::dynamic_pointer_cast<MicrosnapshotBasedAllocator>(first);
    auto b = std::dynamic_pointer_cast<MicrosnapshotBasedAllocator>(second);
    ASSERT_TRUE(a && b);
    // The two wrappers differ, but both stand on the same traffic allocator and so share its
    // reserve.
    EXPECT_EQ(a->Underlying(), memory->Allocator(0));
    EXPECT_EQ(b->Underlying(), memory->Allocator(0));

    // The traffic allocator records the memory limit's state.
    EXPECT_EQ(memory->Allocator(0)->AllocateBuffer(5 << 20).error,
              std::errc::invalid_argument);  // above the high mark: not a state change
    const IBuffer::Allocation pooled = memory->Allocator(0)->AllocateBuffer(100);
    ASSERT_FALSE(pooled.error);
    // Unlike 5 MiB, 3 MiB could fit under a 4 MiB limit once memory is freed, so the code is
    // not_enough_memory and the state moves to Exceeded.
    EXPECT_EQ(memory->Allocator(0)->AllocateBuffer(3 << 20).error, std::errc::not_enough_memory);
    // The allocator's waiting logic runs on the service, so its pending work has to run before the
    // recorder is read.
    testing::Drain(*service);
    EXPECT_EQ(recorder->Load().value, IBufferNotifications::State::Exceeded);
}

TEST_F(GuestReplicatorMemoryTest, OtherConnectionTypesAreRefused) {
    std::unique_ptr<GuestReplicatorMemory> memory = Build(4);
    // Buffers takes 0 and 1 while the two allocator calls take 0 alone, so 2 and 1 are the first
    // refused values; ~0ull is the largest one.
    const std::function<void()> calls[] = {
        [&] { memory->Buffers(2); },
        [&] { memory->Allocator(1); },
        [&] { memory->MicrosnapshotAllocator(1); },
        [&] { memory->MicrosnapshotAllocator(~0ull); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "expected a RuntimeException";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, 23), "Invalid connection type");
        }
    }
}

TEST_F(GuestReplicatorMemoryTest, AOneMegabyteLimitCannotHoldTheReserve) {
    // Lines logged by earlier tests would spoil the count of one below.
    testing::ClearLog();
    try {
        Build(1);
        ADD_FAILURE() << "the memory was built";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    EXPECT_EQ(testing::LogLines(kLogError, "[DefaultBuffers::Create]").size(), 1u);
    // A failed build must give back whatever it had counted, in the replicator's counter and in
    // the limit alike.
    EXPECT_EQ(allocated->load(), 0u);
    EXPECT_EQ(memoryLimit.used->load(), 0u);
}

}  // namespace
}  // namespace vyr
