/*
 * Checks EventStorage and the request order it indexes by, with a fake clock and fake timers, so
 * that expiry and long polls run without real waiting. Add and AddOwn store an event under the
 * next id, trim to the count limit and then wake pending GetEvents calls; TakePending shows what
 * is left. The tests compare id lists, because ids tell which events were kept, replaced or
 * withdrawn. Tests with a case table build a new store per case but share the fixture's clock and
 * timers, and often its config, so a setting changed in one case carries into the next unless it
 * is set again.
 */
#include "events/event-storage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "events/request-order.h"
#include "events/test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;
using namespace std::chrono_literals;
using testing::Id;
using testing::Ids;
using testing::TestStorageConfig;
using testing::Watch;

// Only the size varies, so two of these requests are equal exactly when their sizes are.
cc::EventVariant Quota(std::uint64_t size) {
    return cc::RequireTargetQuotaRequest{"d-1", "q-1", size};
}
// Path and reason together decide equality here: the same path with another reason is a different
// request to a unique add.
cc::EventVariant Target(std::string path,
                        RequireConfigReason reason = RequireConfigReason::NO_CONFIG) {
    return cc::RequireDiskTargetConfigRequest{std::move(path), "d-1", reason};
}
// Without a disk the context carries a source replication id instead, so passing a disk changes
// two context fields at once. The time is a parameter because equality of errors ignores it.
cc::EventVariant Failure(Datetime time, std::vector<std::string> msg = {"Timeout exceeded"},
                         std::optional<Uuid> disk = std::nullopt) {
    cc::ErrorContext context{VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR, std::nullopt, disk};
    if (!disk) {
        context.sourceReplicationId = "r-1";
    }
    return cc::OnErrorOccurredRequest{time, ExceptionInfo{"generic", 138, std::move(msg)}, context};
}

class EventStorageTest : public testing::StorageTest {
protected:
    Datetime Now() const { return clock.Now(); }
    // After 0 selects from the first id, since ids start at 1, and count 0 means no limit, so this
    // returns every stored id in ascending order.
    Id Stored() const { return Ids(storage->TakePending(0, 0)); }
};

TEST_F(EventStorageTest, IdsStartAtOneAndGrowByOneAlsoWhenAUniqueAddReplaces) {
    storage->Add(Quota(1), false, Now());
    storage->Add(Target("a"), true, Now());
    storage->Add(Target("a"), true, Now());  // replaces id 2
    storage->Add(Quota(2), false, Now());
    // Id 2 stays a gap: a replacement takes a new id from the counter, and the id of the replaced
    // event is not used again.
    EXPECT_EQ(Stored(), (Id{1, 3, 4}));
}

TEST_F(EventStorageTest, SelectionAfterAnIdWithAndWithoutACount) {
    EventOwner withdrawn;
    for (std::uint64_t i = 1; i <= 5; ++i) {
        // The loop index equals the id each add receives, so the owned event gets id 3 and its
        // withdrawal leaves a hole in the middle.
        if (i == 3) {
            withdrawn = storage->AddOwn(Target("owned"), true, Now());
        } else {
            storage->Add(Quota(i), false, Now());
        }
    }
    withdrawn = EventOwner();  // id 3 leaves
    struct Case {
        std::uint64_t after;
        std::uint64_t count;
        Id expected;
    };
    // The id passed as `after` need not be stored. After 2 with count 1, the search for the first
    // id above 2 passes the hole at 3 and returns 4; after 3 returns 4 and 5 although 3 is gone.
    const Case cases[] = {
        {0, 0, {1, 2, 4, 5}}, {0, 2, {1, 2}}, {1, 1, {2}}, {2, 1, {4}}, {3, 0, {4, 5}},
        {4, 9, {5}},          {5, 1, {}},     {5, 0, {}},  {99, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after) + " count " + std::to_string(c.count));
        EXPECT_EQ(Ids(storage->TakePending(c.after, c.count)), c.expected);
        // HasEventsAfter takes no count. It still agrees with the selection because a count of 1
        // or more cannot empty a selection that has something in it, and 0 is unlimited.
        EXPECT_EQ(storage->HasEventsAfter(c.after), !c.expected.empty());
        // Timeout 0 makes GetEvents return a ready future even when nothing matches, so the
        // outcome must be done without moving the clock.
        auto ready = Watch(storage->GetEvents(0, c.after, c.count));
        ASSERT_TRUE(ready->done);
        EXPECT_EQ(Ids(ready->events), c.expected);
    }
    // Readers share the stored events; nothing is copied or removed by reading.
    EXPECT_EQ(storage->TakePending(0, 1).front().get(), storage->TakePending(0, 1).front().get());
}

TEST_F(EventStorageTest, CountLimitDropsTheLowestIds) {
    struct Case {
        const char* label;
        std::uint32_t count;
        int adds;                 // plain events first
        std::uint32_t lowerTo;    // then the limit is changed to this (0: unchanged) ...
        int addsAfter;            // ... and more are added
        std::uint64_t firstKept;  // the kept ids run from here to the last id
    };
    // With 10 events stored and the limit lowered to 4, the next add stores id 11 and then removes
    // the lowest ids until 4 remain: 8 to 11. A limit of 0 is treated as 1, so of three adds only
    // id 3 stays.
    const Case cases[] = {
        {"exactly full", 1000, 1000, 0, 0, 1},
        {"one over", 1000, 1001, 0, 0, 2},
        {"many over", 3, 10, 0, 0, 8},
        {"limit lowered", 10, 10, 4, 1, 8},
        {"limit 0 keeps the newest", 0, 3, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own config, so a lowered limit does not reach the next case.
        auto limits = std::make_shared<TestStorageConfig>(c.count);
        auto store = EventStorage::Create(limits, timers, clock.Function());
        for (int i = 0; i < c.adds; ++i) {
            store->Add(Quota(static_cast<std::uint64_t>(i)), false, Now());
        }
        if (c.lowerTo != 0) {
            // Changing the limit removes nothing by itself; it is read at the next add, which is
            // why this case needs one more.
            limits->SetCount(c.lowerTo);
        }
        for (int i = 0; i < c.addsAfter; ++i) {
            store->Add(Quota(0), false, Now());
        }
        const std::uint64_t last = static_cast<std::uint64_t>(c.adds + c.addsAfter);
        const EventList kept = store->TakePending(0, 0);
        // Ids are distinct and ordered, so the size together with the first and last id proves
        // that no id in between is missing.
        ASSERT_EQ(kept.size(), last - c.firstKept + 1);
        EXPECT_EQ(kept.front()->id, c.firstKept);
        EXPECT_EQ(kept.back()->id, last);
    }
}

TEST_F(EventStorageTest, AUniqueReplacementMakesRoomItself) {
    config->SetCount(3);
    storage->Add(Target("a"), true, Now());
    storage->Add(Quota(1), false, Now());
    storage->Add(Quota(2), false, Now());
    // Id 4 briefly makes four events, but the replaced id 1 is erased before the limit of 3 is
    // applied, so ids 2 and 3 are not trimmed.
    storage->Add(Target("a"), true, Now());
    EXPECT_EQ(Stored(), (Id{2, 3, 4}));
}

TEST_F(EventStorageTest, UniqueRequestsKeepOneEventPerRequest) {
    const Uuid disk = Uuid::Parse("0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11");
    const Datetime early = Now();
    // The two adds need different times; otherwise the checks below could not tell the later event
    // from the earlier one.
    const Datetime late{early.ticks + 5 * Datetime::kTicksPerSecond};
    struct Case {
        const char* label;
        cc::EventVariant first;
        cc::EventVariant second;
        bool unique;
        Id expected;
    };
    // Ids 1 and 2 are given out in every case. The expected list is {2} when the second add
    // replaced the first, and {1, 2} when the requests differ or were added without `unique`.
    const Case cases[] = {
        {"same unique request", Target("a"), Target("a"), true, {2}},
        {"same request added plainly", Target("a"), Target("a"), false, {1, 2}},
        {"other reason",
         Target("a"),
         Target("a", RequireConfigReason::CONNECTION_LOST),
         true,
         {1, 2}},
        {"errors differing in time only", Failure(early), Failure(late), true, {2}},
        {"errors with more messages",
         Failure(early),
         Failure(early, {"Timeout exceeded", "x"}),
         true,
         {1, 2}},
        {"errors in another context",
         Failure(early),
         Failure(early, {"Timeout exceeded"}, disk),
         true,
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = EventStorage::Create(config, timers, clock.Function());
        store->Add(c.first, c.unique, early);
        store->Add(c.second, c.unique, late);
        const EventList stored = store->TakePending(0, 0);
        EXPECT_EQ(Ids(stored), c.expected);
        // The survivor of a replacement is the later add, with its own creation time and request.
        EXPECT_EQ(stored.back()->createdAt, late);
        EXPECT_TRUE(std::is_eq(CompareRequests(stored.back()->request, c.second)));
        // CompareRequests calls two errors equal when only their times differ, so the check above
        // would also pass with the first request kept. The time is compared directly to rule that
        // out.
        if (const auto* error = std::get_if<cc::OnErrorOccurredRequest>(&stored.back()->request)) {
            EXPECT_EQ(error->time, std::get<cc::OnErrorOccurredRequest>(c.second).time);
        }
    }
}

TEST(RequestOrderTest, ComparesByRecordThenFieldByField) {
    // The first byte is 00 here and 01 in `high`, which decides the order; the ff in the last byte
    // would win if the bytes were compared from the other end.
    const Uuid low = Uuid::Parse("00000000-0000-0000-0000-0000000000ff");
    const Uuid high = Uuid::Parse("01000000-0000-0000-0000-000000000000");
    const Datetime t1{1}, t2{2};
    cc::ErrorContext bare{VyrNode::DAEMON, std::nullopt, std::nullopt, std::nullopt};
    cc::ErrorContext withComponent = bare;
    withComponent.component = VyrComponent::SOURCE_REPLICATOR;
    auto error = [](cc::ErrorContext context, std::vector<std::string> msg,
                    std::uint32_t code = 1) {
        return cc::EventVariant(cc::OnErrorOccurredRequest{
            Datetime{}, ExceptionInfo{"c", code, std::move(msg)}, std::move(context)});
    };
    struct Case {
        const char* label;
        cc::EventVariant left;
        cc::EventVariant right;
        int expected;  // sign of left against right
    };
    // Most rows set a later field against the deciding one. Quota(9) sorts before the "e-1"
    // request although its \"q-1\" and 9 are both greater than \"a\" and 0, and 10 sorts after 9,
    // which a comparison as text would reverse.
    const Case cases[] = {
        {"record position first",
         cc::RequireDiskSourceConfigRequest{"z", "z", RequireConfigReason::ENCRYPTION_FAILED},
         cc::OnDeviceNotificationRequest{}, -1},
        {"first field decides", Quota(9), cc::RequireTargetQuotaRequest{"e-1", "a", 0}, -1},
        {"numbers by value", Quota(10), Quota(9), 1},
        {"restore point timestamp ignored", cc::OnRestorePointCreatedRequest{low, "p", t1},
         cc::OnRestorePointCreatedRequest{low, "p", t2}, 0},
        {"uuid by bytes in order", cc::OnRestorePointCreatedRequest{low, "p", t1},
         cc::OnRestorePointCreatedRequest{high, "a", t1}, -1},
        {"absent before present", error(bare, {"a"}), error(withComponent, {"a"}), -1},
        {"lists element by element", error(bare, {"a", "z"}), error(bare, {"b"}), -1},
        {"then by length", error(bare, {"a", "b"}), error(bare, {"a"}), 1},
        {"error before context", error(withComponent, {"a"}, 1), error(bare, {"a"}, 2), -1},
        {"no error before an error", cc::OnVmConfigSaveCompleteRequest{"p", low, std::nullopt},
         cc::OnVmConfigSaveCompleteRequest{"p", low, ExceptionInfo{}}, -1},
        {"device kinds",
         cc::OnDeviceNotificationRequest{cc::OnDeviceNotificationRequest::NotificationType::Net},
         cc::OnDeviceNotificationRequest{}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto forward = CompareRequests(c.left, c.right);
        // The storage uses this comparison as the less-than of its unique index, so swapping the
        // sides must flip the sign, and equal requests must be equal both ways.
        const auto backward = CompareRequests(c.right, c.left);
        // Reduces the ordering to -1, 0 or 1 so that it can be compared with the expected sign.
        EXPECT_EQ((forward > 0) - (forward < 0), c.expected);
        EXPECT_EQ((backward > 0) - (backward < 0), -c.expected);
    }
}

TEST_F(EventStorageTest, DroppingAnOwnerWithdrawsItsEventOnlyWhileItIsStored) {
    struct Case {
        const char* label;
        std::function<void(EventStorage&)> meanwhile;  // runs between AddOwn and dropping the owner
        Id expected;
    };
    // The time to live matters only to the "expired" case, the only one that starts the expiry
    // timer.
    config->SetTtl(1s);
    // The owner holds id 2 in every case, and withdrawal looks up that id alone. After a
    // replacement the equal request lives on as id 3, so dropping the owner finds no id 2 and must
    // leave 3 in place.
    const Case cases[] = {
        {"still stored", [](EventStorage&) {}, {1}},
        {"replaced by an equal unique request",
         [&](EventStorage& s) { s.Add(Target("owned"), true, Now()); },
         {1, 3}},
        {"dropped by the count limit",
         [&](EventStorage& s) {
             // With a limit of 2, id 3 pushes out id 1 and id 4 pushes out the owned id 2.
             config->SetCount(2);
             s.Add(Quota(2), false, Now());
             s.Add(Quota(3), false, Now());
         },
         {3, 4}},
        {"expired",
         [&](EventStorage& s) {
             s.StartExpirationTimer(100ms);
             // At 1000 ms the cut-off equals the creation time and nothing is older yet; the run
             // at 1100 ms removes ids 1 and 2.
             timers->Advance(1100ms);
             s.Add(Quota(2), false, Now());
         },
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The config is shared by the cases and one of them lowers the count to 2, so it is set
        // back before each store is built.
        config->SetCount(1000);
        auto store = EventStorage::Create(config, timers, clock.Function());
        store->Add(Quota(1), false, Now());
        EventOwner owner = store->AddOwn(Target("owned"), true, Now());
        ASSERT_TRUE(owner);
        c.meanwhile(*store);
        // Assigning an empty owner runs the withdrawal of the old one here, while the store still
        // exists.
        owner = EventOwner();
        EXPECT_FALSE(owner);
        EXPECT_EQ(Ids(store->TakePending(0, 0)), c.expected);
    }
}

TEST_F(EventStorageTest, AWithdrawnUniqueEventLeavesNoIndexEntryBehind) {
    EventOwner owner = storage->AddOwn(Target("a"), true, Now());
    owner = EventOwner();
    storage->Add(Target("b"), true, Now());
    // Withdrawing id 1 also erased its index entry, so this add is indexed as a new request and
    // replaces nothing.
    storage->Add(Target("a"), true, Now());
    EXPECT_EQ(Stored(), (Id{2, 3}));
}

TEST_F(EventStorageTest, APlainEventEqualToAUniqueOneLeavesItsIndexEntryAlone) {
    storage->Add(Target("a"), true, Now());
    EventOwner plain = storage->AddOwn(Target("a"), false, Now());
    plain = EventOwner();  // withdraws id 2, not the index entry of id 1
    // Id 1 must still be indexed for this add to replace it. Had withdrawing id 2 removed the
    // entry of the equal request, ids 1 and 3 would both be stored.
    storage->Add(Target("a"), true, Now());
    EXPECT_EQ(Stored(), (Id{3}));
}

TEST_F(EventStorageTest, GuardsThatHoldNothingOrOutliveTheStorageDoNothing) {
    { EventOwner empty; }
    EventOwner late = storage->AddOwn(Target("a"), true, Now());
    // Moving hands over the duty to withdraw: the source becomes empty, and the event must stay
    // stored.
    EventOwner moved = std::move(late);
    EXPECT_FALSE(late);
    EXPECT_TRUE(moved);
    EXPECT_EQ(Stored(), (Id{1}));
    // An owner refers to the storage weakly, so it neither keeps the storage alive nor reaches
    // into it afterwards.
    storage.reset();
    moved = EventOwner();  // the storage is gone: nothing to withdraw from
    EXPECT_FALSE(moved);
}

TEST_F(EventStorageTest, AFailingAddThrowsAndChangesNothing) {
    storage->Add(Quota(1), false, Now());
    // Waiting for ids after 1 keeps the stored event from answering the poll, so only a successful
    // add can.
    auto waiting = Watch(storage->GetEvents(5, 1, 0));
    // The limit is read before an id is taken or anything is stored, and the exception leaves
    // before waiters are woken.
    config->FailCount(true);
    EXPECT_THROW(storage->Add(Quota(2), false, Now()), std::runtime_error);
    EXPECT_THROW(storage->AddOwn(Target("a"), true, Now()), std::runtime_error);
    EXPECT_EQ(Stored(), (Id{1}));
    EXPECT_FALSE(waiting->done);
    config->FailCount(false);
    storage->Add(Quota(2), false, Now());
    // The next event gets id 2, not 4: the two failed adds used up no ids.
    EXPECT_EQ(Stored(), (Id{1, 2}));
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(Ids(waiting->events), (Id{2}));
}

TEST_F(EventStorageTest, AddsAreLoggedWithTheirTypeAndTheFillLevel) {
    config->SetCount(7);
    storage->Add(Target("a"), true, Now());
    storage->Add(Quota(1), false, Now());
    EXPECT_EQ(
        vyr::testing::LogLines(kLogVerbose, "[EventStorage] Add"),
        (std::vector<std::string>{"[EventStorage] Add unique event: require-disk-target-config",
                                  "[EventStorage] Add event: require-target-quota"}));
    // The line is written after trimming and shows the number stored, the configured limit and the
    // newest id.
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "[EventStorage] Events in storage"),
              (std::vector<std::string>{"[EventStorage] Events in storage: 1/7, last: 1",
                                        "[EventStorage] Events in storage: 2/7, last: 2"}));
}

// Time to live 1 s, a run every 100 ms, on the fake clock.
TEST_F(EventStorageTest, ExpiryDropsEventsOlderThanTheTimeToLiveFromTheLowestId) {
    config->SetTtl(1s);
    storage->StartExpirationTimer(100ms);
    storage->Add(Quota(1), false, Now());  // t0
    timers->Advance(500ms);
    storage->Add(Quota(2), false, Now());  // t0 + 500 ms
    timers->Advance(500ms);                // cut-off t0: not older yet
    EXPECT_EQ(Stored(), (Id{1, 2}));
    EXPECT_TRUE(vyr::testing::LogLines(kLogInfo, "Removed").empty());
    timers->Advance(100ms);  // cut-off t0 + 100 ms
    EXPECT_EQ(Stored(), (Id{2}));
    // The logged time is the cut-off of the run, now minus the time to live, and not the creation
    // time of a removed event.
    EXPECT_EQ(
        vyr::testing::LogLines(kLogInfo, "Removed"),
        (std::vector<std::string>{
            "[EventStorage] Removed 1 event(s) that were older than 2025-03-01T13:05:09.100Z"}));
    // An old event behind a young one waits: the run stops at the first event that is not older.
    storage->Add(Quota(3), false, Datetime{Now().ticks - 60 * Datetime::kTicksPerSecond});
    // The cut-off is now t0 + 400 ms, so id 2 from t0 + 500 ms is still young enough and shields
    // id 3 behind it.
    timers->Advance(300ms);
    EXPECT_EQ(Stored(), (Id{2, 3}));
    timers->Advance(200ms);  // id 2 is older now, and id 3 goes with it
    EXPECT_EQ(Stored(), Id{});
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "Removed").back(),
              "[EventStorage] Removed 2 event(s) that were older than 2025-03-01T13:05:09.600Z");
    // The time to live is read at every run.
    storage->Add(Quota(4), false, Now());
    // With a time to live of 0 the cut-off is the present, so the run 100 ms later finds id 4
    // older.
    config->SetTtl(0s);
    timers->Advance(100ms);
    EXPECT_EQ(Stored(), Id{});
}

TEST_F(EventStorageTest, StartingTheExpiryAgainReplacesItsPeriod) {
    storage->StartExpirationTimer(100ms);
    storage->StartExpirationTimer(500ms);
    // Read after both starts, so the difference counts only the re-arming that each run does at
    // its end. A surviving 100 ms period would add many more.
    const std::uint64_t before = timers->Sets();
    timers->Advance(1000ms);
    EXPECT_EQ(timers->Sets() - before,
              2u);  // one run every 500 ms, none left over from the first period
    EXPECT_EQ(timers->Pending(), 1u);
}

TEST_F(EventStorageTest, LongPollsCompleteAtOnceWokenByAnAddOrAtTheirDeadline) {
    struct Case {
        const char* label;
        std::uint32_t timeout;
        std::uint64_t after;
        std::uint64_t count;
        std::chrono::milliseconds wait;  // fake time that passes before the add
        bool addTwo;
        bool doneBeforeAdd;
        Id expected;
    };
    // One event (id 1) is stored before every poll; the adds bring ids 2 and 3.
    const Case cases[] = {
        {"timeout 0 with nothing newer", 0, 1, 0, 0ms, false, true, {}},
        {"older events are there", 5, 0, 0, 0ms, false, true, {1}},
        {"woken by the next add", 5, 1, 0, 4999ms, false, false, {2}},
        {"woken with every new event up to count", 5, 1, 0, 0ms, true, false, {2}},
        {"deadline passes", 5, 1, 0, 5000ms, false, true, {}},
        {"an add beyond 'after' does not wake", 5, 7, 1, 0ms, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = EventStorage::Create(config, timers, clock.Function());
        store->Add(Quota(1), false, Now());
        auto outcome = Watch(store->GetEvents(c.timeout, c.after, c.count));
        timers->Advance(c.wait);
        EXPECT_EQ(outcome->done.load(), c.doneBeforeAdd);
        // The add also runs for polls that are already done, whose results must not change.
        store->Add(Quota(2), false, Now());
        if (c.addTwo) {
            store->Add(Quota(3), false, Now());
        }
        // Polls that the adds did not release are taken to their deadline, at most 5 s away.
        if (!outcome->done) {
            timers->Advance(5s);
        }
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->interrupted);
        EXPECT_EQ(Ids(outcome->events), c.expected);
    }
}

TEST_F(EventStorageTest, EachWaiterEndsAtItsOwnDeadline) {
    // The mixed order makes a later poll move the armed wait forward, while others find an earlier
    // wait already pending and arm nothing.
    const std::uint32_t timeouts[] = {3, 1, 5, 2, 1};
    std::vector<std::shared_ptr<testing::Outcome>> outcomes;
    for (std::uint32_t timeout : timeouts) {
        outcomes.push_back(Watch(storage->GetEvents(timeout, 0, 0)));
    }
    for (std::uint32_t second = 1; second <= 5; ++second) {
        timers->Advance(999ms);
        timers->Advance(1ms);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE("second " + std::to_string(second) + " waiter " + std::to_string(i));
            EXPECT_EQ(outcomes[i]->done.load(), timeouts[i] <= second);
        }
    }
    // Arms: 3 s, then 1 s (earlier); 5, 2 and the second 1 s are covered. Then 2 s, 3 s and 5 s
    // after each expiry. Replaced waits re-arm nothing.
    EXPECT_EQ(timers->Sets(), 5u);
    EXPECT_EQ(timers->Pending(), 0u);
}

TEST_F(EventStorageTest, AnAddReleasesWaitersWhoseDeadlineHasPassed) {
    auto outcome = Watch(storage->GetEvents(1, 5, 0));
    clock.Advance(2s);  // the clock moves on; the timer has not run yet
    // Id 1 does not match a poll after 5, but the wake-up also releases waiters whose deadline has
    // been reached, with an empty list.
    storage->Add(Quota(1), false, Now());
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->events.empty());
    timers->RunDue();  // the late timer finds nobody
}

TEST_F(EventStorageTest, DestroyingTheStorageInterruptsWaitingReaders) {
    auto first = Watch(storage->GetEvents(5, 0, 0));
    auto second = Watch(storage->GetEvents(9, 0, 1));
    // The destructor drops the unfulfilled promises, which completes their futures as interrupted
    // rather than with an empty list.
    storage.reset();
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(second->done);
    EXPECT_TRUE(first->interrupted);
    EXPECT_TRUE(second->interrupted);
    timers->Advance(10s);  // callbacks of the cancelled waits find the storage gone
}

// Continuations run inside the fulfilment on the fulfilling thread; each one here polls again and
// adds, which changes the waiter list while other waiters are still being released.
TEST_F(EventStorageTest, ContinuationsThatCallBackIntoTheStorageRunCleanly) {
    struct Case {
        const char* label;
        bool byAdd;  // released by an add, else by their deadline
    };
    for (const Case c :
         {Case{"released by an add", true}, Case{"released by the deadline", false}}) {
        SCOPED_TRACE(c.label);
        auto store = EventStorage::Create(config, timers, clock.Function());
        std::vector<std::shared_ptr<testing::Outcome>> polls;
        std::vector<std::shared_ptr<testing::Outcome>> again;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the continuation runs after the loop has
            // moved on. It can call the storage because promises are fulfilled after the waiter
            // lock is released, from a local list that new polls do not touch.
            polls.push_back(Watch(store->GetEvents(1, 0, 0), [&, i](const testing::Outcome&) {
                for (int k = 0; k < 4; ++k) {
                    // No id here comes near 1000, so these polls can end only at their deadline,
                    // whatever the continuations add.
                    again.push_back(Watch(store->GetEvents(1, 1000, 0)));
                }
                store->Add(Quota(static_cast<std::uint64_t>(100 + i)), false, Now());
            }));
        }
        if (c.byAdd) {
            store->Add(Quota(1), false, Now());
        } else {
            timers->Advance(1s);
        }
        for (const auto& poll : polls) {
            ASSERT_TRUE(poll->done);
            EXPECT_FALSE(poll->interrupted);
        }
        // Each of the 8 continuations adds one event; the releasing add accounts for the ninth.
        EXPECT_EQ(store->TakePending(0, 0).size(), c.byAdd ? 9u : 8u);
        ASSERT_EQ(again.size(), 32u);
        // The new polls were registered at the current fake time with a timeout of 1 s, so this
        // step reaches all their deadlines.
        timers->Advance(1s);
        for (const auto& poll : again) {
            ASSERT_TRUE(poll->done);
            EXPECT_TRUE(poll->events.empty());
        }
    }
}

}  // namespace
}  // namespace vyr::events
