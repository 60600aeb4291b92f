/*
 * Drives a restore point creator with scripted replications and reads the result from three
 * records: the shared journal of calls, the tags the fake driver accepted, and the waits asked of
 * the manual timer. A test starts a creation as a root task and runs the manual executor, which
 * carries it to its end or to a step that hangs. From there the test releases the step, fires the
 * timer or interrupts the task, and runs the executor again. Each test builds a fresh creator, so
 * its first creation with a non-empty list uses tag 1.
 */
#include "guest/disk/restore-point-creator.h"

#include <gtest/gtest.h>

#include "async/interrupt.h"
#include "async/test-executors.h"
#include "common/generic-errc.h"
#include "guest/disk/replicator-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using testing::FakeReplicator;
using testing::Journal;
using testing::Step;

class CreatorTest : public ::testing::Test {
protected:
    // The captured log is reached through free functions and does not belong to the fixture, so
    // lines of an earlier test could otherwise be counted in this one.
    void SetUp() override { vyr::testing::ClearLog(); }

    // Fakes "a", "b", "c"... with the given steps for {prepare, wait, cancel}.
    ReplicatorHandles Replicators(std::vector<std::array<Step, 3>> steps) {
        ReplicatorHandles list;
        for (const auto& [prepare, wait, cancel] : steps) {
            // The id follows from the number of fakes made so far in the test, so a second call
            // goes on with the next letter: after "a" and "b" it starts at "c".
            auto fake = std::make_shared<FakeReplicator>(std::string(1, static_cast<char>('a' + fakes.size())), journal);
            fake->prepare = prepare;
            fake->wait = wait;
            fake->cancel = cancel;
            fakes.push_back(fake);
            list.push_back(fake);
        }
        return list;
    }
    // The factory moves `list` out of its capture and so can run once. It also holds `this`, so
    // the fixture has to outlive the creation.
    std::shared_ptr<testing::Outcome> Create(ReplicatorHandles list, RestorePoint point = ShortTermRestorePoint{}) {
        return testing::StartTask(executor, [this, list = std::move(list), point]() mutable {
            return creator->CreateRestorePoint(std::move(list), point, GuestRestorePointCreator::kTimeoutMs);
        });
    }

    static constexpr Step kOk = Step::Succeed;
    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<testing::FakeFilterControl> filter = std::make_shared<testing::FakeFilterControl>();
    std::shared_ptr<testing::SharedManualTimers> timers = std::make_shared<testing::SharedManualTimers>();
    // Built from `filter` and `timers`, which therefore have to be declared above it.
    std::shared_ptr<GuestRestorePointCreator> creator = std::make_shared<GuestRestorePointCreator>(filter, timers);
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // In order of creation, so fakes[0] is "a"; the tests need the concrete type to call Release.
    std::vector<std::shared_ptr<FakeReplicator>> fakes;
};

TEST_F(CreatorTest, EveryReplicationPreparesThenOneTagThenEveryOneIsCreated) {
    auto done = Create(Replicators({{kOk, kOk, kOk}, {kOk, kOk, kOk}}));
    executor->RunAll();
    ASSERT_TRUE(done->Succeeded()) << done->Chain().front();
    EXPECT_EQ(filter->Tags(), std::vector<std::uint64_t>{1});
    const auto entries = journal->Entries();
    // Three entries for each of the two replications: prepare, wait and created. Their order is
    // checked within a replication, not between the two.
    ASSERT_EQ(entries.size(), 6u);
    for (const char* id : {"a", "b"}) {
        const std::string name(id);
        const auto prepare = std::find(entries.begin(), entries.end(), name + " prepare 1 short-term restore point");
        const auto created = std::find(entries.begin(), entries.end(), name + " created 1");
        EXPECT_LT(prepare, created) << name;
    }
    EXPECT_TRUE(journal->With("cancel").empty());
    // The timer was asked for one wait and never fired: the creation could end because the
    // finished waits interrupt the time-out task.
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{2000}) << "the time limit ended quietly";
}

TEST_F(CreatorTest, AnEmptyListFailsAtOnceWithoutUsingATag) {
    auto empty = Create({});
    executor->RunAll();
    EXPECT_EQ(empty->Chain(), std::vector<std::string>{"No active replicators found."});
    // The empty list is refused before the tag counter moves, so this creation still gets tag 1.
    auto next = Create(Replicators({{kOk, kOk, kOk}}));
    executor->RunAll();
    EXPECT_TRUE(next->Succeeded());
    EXPECT_EQ(filter->Tags(), std::vector<std::uint64_t>{1});
}

TEST_F(CreatorTest, CreationsStartedTogetherRunOneAfterTheOtherWithConsecutiveTags) {
    // Both creations use the same fake, whose hanging wait keeps the first one inside the lock.
    const ReplicatorHandles list = Replicators({{kOk, Step::Hang, kOk}});
    auto first = Create(list);
    auto second = Create(list);
    executor->RunAll();
    EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"a prepare 1 short-term restore point", "a wait 1"}))
        << "the second creation waits for the first";
    // This release ends wait 1. The run that follows lets the second creation take the lock,
    // prepare under tag 2 and reach its own hanging wait, which the next release ends.
    fakes[0]->Release();
    executor->RunAll();
    fakes[0]->Release();
    executor->RunAll();
    EXPECT_TRUE(first->Succeeded());
    EXPECT_TRUE(second->Succeeded());
    EXPECT_EQ(filter->Tags(), (std::vector<std::uint64_t>{1, 2}));
}

// The second replication fails to prepare: the third's preparation is cancelled, the driver gets
// no tag, and every replication is told to forget the point.
TEST_F(CreatorTest, AFailedPreparationSendsNoTagAndCancelsEveryReplication) {
    // Nobody releases "c": the failure of "b" ends its hanging preparation through the task group.
    // No completion flag has been set by then, so "b" is cancelled too although its own
    // preparation failed.
    auto done = Create(Replicators({{kOk, kOk, kOk}, {Step::Fail, kOk, kOk}, {Step::Hang, kOk, kOk}}));
    executor->RunAll();
    ASSERT_TRUE(done->ended);
    EXPECT_EQ(done->Chain(), (std::vector<std::string>{"Failed to create restore point short-term restore point",
                                                       "b preparation failed"}));
    EXPECT_TRUE(filter->Tags().empty());
    EXPECT_EQ(journal->With("cancel"), (std::vector<std::string>{"a cancel 1", "b cancel 1", "c cancel 1"}));
    EXPECT_TRUE(journal->With("wait").empty());
}

TEST_F(CreatorTest, ARefusedSyncTagCancelsEveryReplication) {
    // The refusal comes after both preparations have succeeded and before any wait starts, so
    // there is something to undo on both.
    filter->fails = true;
    auto done = Create(Replicators({{kOk, kOk, kOk}, {kOk, kOk, kOk}}));
    executor->RunAll();
    EXPECT_EQ(done->Chain(), (std::vector<std::string>{"Failed to create restore point short-term restore point",
                                                       "the driver refused the sync tag"}));
    EXPECT_EQ(journal->With("cancel"), (std::vector<std::string>{"a cancel 1", "b cancel 1"}));
}

// Two replications report the point created and the third never does: when the time limit
// passes, only the third is cancelled, and the cause is the generic timed_out error.
TEST_F(CreatorTest, AReplicationThatNeverCompletesIsTheOnlyOneCancelledAtTheTimeLimit) {
    auto done = Create(Replicators({{kOk, kOk, kOk}, {kOk, kOk, kOk}, {kOk, Step::Hang, kOk}}));
    executor->RunAll();
    ASSERT_FALSE(done->ended);
    EXPECT_EQ(filter->Tags(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{2000});
    EXPECT_TRUE(journal->With("cancel").empty());

    // At this point the completion flags are 1, 1, 0. The time-out task throws, the group
    // interrupts the wait of "c", and its flag stays 0, which is what selects it for cancellation.
    timers->timer->Fire();
    executor->RunAll();
    ASSERT_TRUE(done->ended);
    EXPECT_EQ(journal->With("cancel"), std::vector<std::string>{"c cancel 1"});
    EXPECT_TRUE(journal->With("c created").empty());
    try {
        std::rethrow_exception(done->error);
    } catch (const RuntimeException& outer) {
        EXPECT_STREQ(outer.what(), "Failed to create restore point short-term restore point");
        // The cause is unwrapped by hand because Chain gives only texts, and here the error code
        // matters.
        try {
            std::rethrow_if_nested(outer);
            ADD_FAILURE() << "nothing nested";
        } catch (const SystemException& cause) {
            EXPECT_EQ(cause.code(), make_error_code(GenericErrc::TimedOut));
            EXPECT_EQ(cause.code().value(), 138);
            // Only the start is compared, so whatever what() carries after the message does not
            // matter.
            EXPECT_TRUE(std::string(cause.what()).starts_with(
                "Failed to create restore point short-term restore point: timeout exceeded"))
                << cause.what();
        }
    }
}

TEST_F(CreatorTest, AFailingCancellationIsLoggedAndTheOthersAreStillCancelled) {
    // "a" fails twice, first to prepare and then to cancel. The second failure must neither end
    // the cancellation loop nor replace the first as the reported cause.
    auto done = Create(Replicators({{Step::Fail, kOk, Step::Fail}, {kOk, kOk, kOk}, {kOk, kOk, kOk}}));
    executor->RunAll();
    ASSERT_TRUE(done->ended);
    EXPECT_EQ(journal->With("cancel"), (std::vector<std::string>{"a cancel 1", "b cancel 1", "c cancel 1"}));
    EXPECT_EQ(vyr::testing::LogLines(
                  1, "[RestorePoint] Failed to create restore point short-term restore point for replicator a:")
                  .size(),
              1u);
    EXPECT_EQ(done->Chain().back(), "a preparation failed");
}

// The service stops while a creation waits: the waits end, and the preparations are still undone
// although the creation's own task is interrupted.
TEST_F(CreatorTest, AnInterruptedCreationStillCancelsWhatItPrepared) {
    // "a" completes, while "b" hangs in its wait and again in its cancellation. The interrupt ends
    // the first hang but not the second, so the creation stays open until Release.
    auto done = Create(Replicators({{kOk, kOk, kOk}, {kOk, Step::Hang, Step::Hang}}));
    executor->RunAll();
    ASSERT_FALSE(done->ended);
    done->interruption->Interrupt();
    executor->RunAll();
    EXPECT_FALSE(done->ended) << "the cancellation is not interruptible";
    EXPECT_EQ(journal->With("cancel"), std::vector<std::string>{"b cancel 1"});
    fakes[1]->Release();
    executor->RunAll();
    ASSERT_TRUE(done->ended);
    EXPECT_EQ(done->Chain().front(), "Failed to create restore point short-term restore point");
    // The interruption is still recognized beneath the outer "Failed to create" message.
    EXPECT_TRUE(IsInterruption(done->error));
}

TEST_F(CreatorTest, ALongTermPointNamesItselfInTheFailure) {
    auto done = Create(Replicators({{Step::Fail, kOk, kOk}}), LongTermRestorePoint{"abc", RestorePointType::TECHNICAL});
    executor->RunAll();
    EXPECT_EQ(done->Chain().front(),
              "Failed to create restore point long-term restore point, id: abc, type: TECHNICAL");
}

}  // namespace
}  // namespace vyr::guest
