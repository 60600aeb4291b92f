/*
 * Checks how a long list is cut into replies of whole entries. WalkEntries plays the part of the
 * list request: it feeds entry sizes to one ActiveFilterPage and gathers the status, the byte
 * count and the positions. One test compares single replies with a table of cases, the other
 * chains replies by offset until one comes back empty.
 */
#include "win-filter/device/active-filter-page.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// What one reply came to. After a failure or a full page it still holds what was placed before the
// walk stopped.
struct Walk {
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t written = 0;
    std::vector<uint64_t> positions;  // of the entries placed
};

// Walks entries of the given sizes as the list request does, stopping at the first failure or a
// full reply.
Walk WalkEntries(const std::vector<uint64_t>& entries, uint64_t offset, uint64_t capacity) {
    ActiveFilterPage page(offset, capacity);
    Walk walk;
    for (uint64_t size : entries) {
        ActiveFilterPage::Step step = ActiveFilterPage::Step::Skip;
        // Starts at a value that is no valid position, so a Place step that forgot to set it would
        // show up in the comparison.
        uint64_t position = ~uint64_t{0};
        walk.status = page.Next(size, &step, &position);
        if (!NT_SUCCESS(walk.status) || step == ActiveFilterPage::Step::Full) {
            break;
        }
        if (step == ActiveFilterPage::Step::Place) {
            walk.positions.push_back(position);
        }
    }
    walk.written = page.written;
    // The page's own entry count must agree with the number of Place steps seen here.
    EXPECT_EQ(page.entries, walk.positions.size());
    return walk;
}

struct Case {
    const char* name;
    std::vector<uint64_t> entries;
    uint64_t offset;
    uint64_t capacity;
    NTSTATUS status;
    uint64_t written;
    std::vector<uint64_t> positions;
};

TEST(ActiveFilterPageTest, PagesWholeEntriesFromTheClientsOffset) {
    const std::vector<uint64_t> two = {100, 50};  // names of 98 and 48 bytes with their NULs
    // In the offset 120 case the first entry takes 100 and leaves 20 to skip, which falls inside
    // the 50-byte entry, hence STATUS_RETRY. In the last case 4 is placed, 8 exceeds the remaining
    // 7 and ends the page, so the 2 is not placed although it would fit.
    const Case cases[] = {
        {"first page holds only the first entry", two, 0, 100, STATUS_SUCCESS, 100, {0}},
        {"second page starts at the second entry", two, 100, 100, STATUS_SUCCESS, 50, {0}},
        {"past the last entry", two, 150, 100, STATUS_SUCCESS, 0, {}},
        {"offset beyond the list", two, 400, 100, STATUS_SUCCESS, 0, {}},
        {"offset inside an entry", two, 50, 100, STATUS_RETRY, 0, {}},
        {"offset inside the second entry", two, 120, 100, STATUS_RETRY, 0, {}},
        {"first entry larger than the buffer", two, 0, 60, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"both entries fit", two, 0, 150, STATUS_SUCCESS, 150, {0, 100}},
        {"buffer of one byte at the end", two, 150, 1, STATUS_SUCCESS, 0, {}},
        {"no entry", {}, 0, 2, STATUS_SUCCESS, 0, {}},
        {"an entry that does not fit after one that did stops the page",
         {4, 8, 2},
         0,
         11,
         STATUS_SUCCESS,
         4,
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk walk = WalkEntries(c.entries, c.offset, c.capacity);
        EXPECT_EQ(walk.status, c.status);
        // For an expected failure only the status is compared.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(walk.written, c.written);
            EXPECT_EQ(walk.positions, c.positions);
        }
    }
}

// A client that always passes the sum of the bytes it received reads every entry exactly once.
TEST(ActiveFilterPageTest, RepeatedCallsReadTheWholeListOnce) {
    const std::vector<uint64_t> entries = {10, 30, 20, 20, 6};
    uint64_t offset = 0;
    std::vector<uint64_t> seen;
    // With 40-byte replies the calls return 40 (10 and 30), 40 (20 and 20), 6 and then 0, which
    // ends the loop. The limit of ten keeps a page that never runs dry from looping forever.
    for (int call = 0; call < 10; ++call) {
        const Walk walk = WalkEntries(entries, offset, 40);
        ASSERT_EQ(walk.status, STATUS_SUCCESS);
        if (walk.written == 0) {
            break;
        }
        for (uint64_t position : walk.positions) {
            // Positions are relative to the reply, so adding its offset gives the place in the
            // full list: the second reply's 0 and 20 become 40 and 60.
            seen.push_back(offset + position);
        }
        offset += walk.written;
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 10, 40, 60, 80}));
    EXPECT_EQ(offset, 86u);
}

}  // namespace
