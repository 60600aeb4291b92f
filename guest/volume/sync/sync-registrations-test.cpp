// The record of the registrations a synchroniser holds in the driver, over a driver whose answers
// the test chooses.
#include "guest/volume/sync/sync-registrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace vyr::guest {
namespace sync_registrations_test {
namespace {

namespace fa = filter_api;

// Grants ids from 101 upward (0, no registration, for every region in `refuse`) and answers at most
// `answers` ids of each id request, as the driver answers a request it cut short.
class Driver final : public IVolumeSyncSource {
public:
    std::uint64_t GetDirtyRegions(std::uint64_t, std::span<fa::SyncRegion>) override { return 0; }
    // Every region gets an answer, refused ones included, so the return value is the region count
    // and not the number of ids granted. `out` must be at least as long as `regions`, because it
    // is written by the same index without a check.
    std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const fa::SyncRegion> regions,
                                   std::span<fa::SyncItem> out) override {
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const bool refused = std::find(refuse.begin(), refuse.end(), regions[i].offset) != refuse.end();
            // A refused region uses up no id, since `nextId` advances only in the other branch.
            // The granted ids therefore stay consecutive across a refusal.
            out[i] = fa::SyncItem{refused ? 0 : nextId++, 0};
        }
        return regions.size();
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override { return Answer(ids, cleans); }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        // A failing request throws before `Answer` runs, so it is missing from `drops` and its ids
        // are left as they were.
        if (failedDrops > 0) {
            --failedDrops;
            throw std::runtime_error("the device request failed");
        }
        return Answer(ids, drops);
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override { return Answer(ids, tags); }

    std::vector<std::uint64_t> refuse;
    std::size_t answers = 32;
    int failedDrops = 0;  // drop requests still to fail, from the next one on
    std::uint64_t nextId = 101;
    std::vector<std::vector<std::uint64_t>> cleans, drops, tags;  // the ids of each request

private:
    // The ids are logged before the tail is overwritten, so the log shows what was asked even when
    // the answer is cut short. With `answers` at 2, a request for 103, 104, 105 returns 2 and only
    // 105 becomes 0.
    std::uint64_t Answer(std::span<std::uint64_t> ids, std::vector<std::vector<std::uint64_t>>& log) {
        log.emplace_back(ids.begin(), ids.end());
        const std::size_t n = std::min(ids.size(), answers);
        for (std::size_t i = n; i < ids.size(); ++i) {
            ids[i] = 0;  // never looked at by the caller
        }
        return n;
    }
};

// Adjacent regions of 1 MiB starting at offset 0. Each call yields the same offsets, so a test
// that begins twice gets new ids for the same regions.
std::vector<fa::SyncRegion> Regions(std::uint64_t count) {
    std::vector<fa::SyncRegion> regions;
    for (std::uint64_t i = 0; i < count; ++i) {
        regions.push_back({i << 20, 1 << 20});
    }
    return regions;
}

std::vector<std::uint64_t> Ids(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

class SyncRegistrationsTest : public ::testing::Test {
protected:
    // Registers through the record and not on the driver directly, otherwise `Held` would know
    // nothing of the ids. The expected count includes refused regions.
    void Begin(std::uint64_t count) {
        std::vector<fa::SyncRegion> regions = Regions(count);
        std::vector<fa::SyncItem> items(count);
        ASSERT_EQ(registrations.BeginSyncRegions(1, regions, items), count);
    }

    // Must be declared before `registrations`, whose initialiser copies this pointer.
    std::shared_ptr<Driver> driver = std::make_shared<Driver>();
    VolumeSyncRegistrations registrations{driver};
};

TEST_F(SyncRegistrationsTest, HeldAreTheGrantedIdsNotDroppedWhateverElseWasDoneWithThem) {
    driver->refuse = {3 << 20};
    Begin(6);  // 101, 102, 103, (none), 104, 105
    EXPECT_EQ(registrations.Held(), Ids(101, 5));
    std::vector<std::uint64_t> ids{101, 102};
    registrations.CleanSyncRegions(ids);
    ids = {103};
    registrations.SendSyncItemTags(ids);
    EXPECT_EQ(registrations.Held(), Ids(101, 5)) << "cleaning and tagging leave registrations";
    // 999 was never granted: the driver answers it like the others, and erasing it from the record
    // changes nothing.
    ids = {102, 105, 999};
    registrations.DropSyncRegions(ids);
    EXPECT_EQ(registrations.Held(), (std::vector<std::uint64_t>{101, 103, 104}));
    EXPECT_EQ(driver->cleans, (std::vector<std::vector<std::uint64_t>>{{101, 102}}));
    EXPECT_EQ(driver->tags, (std::vector<std::vector<std::uint64_t>>{{103}}));
}

TEST_F(SyncRegistrationsTest, IdsTheDriverDidNotAnswerInADropStayHeld) {
    Begin(4);
    // Only the first two positions of the request count as dropped, so 101 and 102 leave the
    // record.
    driver->answers = 2;
    std::vector<std::uint64_t> ids = Ids(101, 4);
    EXPECT_EQ(registrations.DropSyncRegions(ids), 2u);
    EXPECT_EQ(registrations.Held(), (std::vector<std::uint64_t>{103, 104}));
}

TEST_F(SyncRegistrationsTest, DropAllSendsEveryHeldIdInRequestsTheDriverTakes) {
    for (int i = 0; i < 3; ++i) {
        Begin(30);  // 90 ids: 101 to 190
    }
    std::vector<std::uint64_t> ids{150};
    registrations.DropSyncRegions(ids);
    // Removes the single drop of 150 from the log, so that the indexes below count only the
    // requests of `DropAll`.
    driver->drops.clear();
    registrations.DropAll();
    std::vector<std::uint64_t> expected = Ids(101, 90);
    // Index 49 holds 150 (101 + 49). The 89 ids left make requests of 32, 32 and 25.
    expected.erase(expected.begin() + 49);
    ASSERT_EQ(driver->drops.size(), 3u);
    EXPECT_EQ(driver->drops[0], std::vector<std::uint64_t>(expected.begin(), expected.begin() + 32));
    EXPECT_EQ(driver->drops[1], std::vector<std::uint64_t>(expected.begin() + 32, expected.begin() + 64));
    EXPECT_EQ(driver->drops[2], std::vector<std::uint64_t>(expected.begin() + 64, expected.end()));
    EXPECT_TRUE(registrations.Held().empty());
    registrations.DropAll();
    EXPECT_EQ(driver->drops.size(), 3u) << "nothing left to drop";
}

// Each round asks for everything still held and loses two ids: five, then three, then one, which
// is answered in full and ends the loop.
TEST_F(SyncRegistrationsTest, DropAllSendsAgainTheIdsTheDriverLeftUnanswered) {
    Begin(5);
    driver->answers = 2;
    registrations.DropAll();
    EXPECT_EQ(driver->drops, (std::vector<std::vector<std::uint64_t>>{
                                 {101, 102, 103, 104, 105}, {103, 104, 105}, {105}}));
    EXPECT_TRUE(registrations.Held().empty());
}

// A round that drops nothing ends the loop, which would otherwise repeat the same request forever.
// No request threw, so `DropAll` returns normally with the ids still held.
TEST_F(SyncRegistrationsTest, DropAllStopsWhenTheDriverAnswersNothing) {
    Begin(3);
    driver->answers = 0;
    registrations.DropAll();
    EXPECT_EQ(driver->drops, (std::vector<std::vector<std::uint64_t>>{{101, 102, 103}}));
    EXPECT_EQ(registrations.Held(), Ids(101, 3));
}

TEST_F(SyncRegistrationsTest, AFailedDropRequestKeepsNoneOfTheOthersFromGoingAndGoesAgain) {
    Begin(30);
    Begin(30);  // 60 ids: 101 to 160, two requests
    driver->failedDrops = 1;
    registrations.DropAll();
    // The first request, 101 to 132, throws and is not logged. The second, 133 to 160, still goes
    // in the same round, and because it dropped ids another round follows and sends the first 32
    // again. The stored error is not rethrown, as nothing is held at the end.
    EXPECT_EQ(driver->drops, (std::vector<std::vector<std::uint64_t>>{Ids(133, 28), Ids(101, 32)}));
    EXPECT_TRUE(registrations.Held().empty());
}

TEST_F(SyncRegistrationsTest, DropAllThrowsTheDriverErrorWhenIdsStayHeld) {
    Begin(30);
    Begin(30);
    driver->failedDrops = 1000;
    EXPECT_THROW(registrations.DropAll(), std::runtime_error);
    // Two requests fail in the first round, taking 1000 down to 998, and no second round starts.
    EXPECT_EQ(driver->failedDrops, 998) << "each request tried once, then no round dropped any";
    EXPECT_EQ(registrations.Held(), Ids(101, 60));
}

}  // namespace
}  // namespace sync_registrations_test
}  // namespace vyr::guest
