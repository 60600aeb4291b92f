// Model-based tests: random operations on the bitmaps and on the change tracker, checked against a
// plain std::vector<bool> of the blocks that must be set (dirty). The maps may over-report, never
// under-report: every block the reference holds must test set, and the set count must never fall
// below the reference's count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "win-filter/memory/bitmap-test-support.h"
#include "win-filter/memory/block-bitmap.h"
#include "win-filter/memory/change-tracker.h"
#include "win-filter/memory/delivery-tracker.h"

namespace vyr::win_filter {
namespace {

using testing::BitmapPtr;
using testing::MakeFixed;
using testing::MakeGrowable;

// Text that is not a number gives 0 steps, which leaves only the final checks.
int Steps() {
    const char* text = std::getenv("VYR_MODEL_STEPS");
    return text != nullptr ? std::atoi(text) : 200'000;
}

// Base 0 lets the variable hold a decimal or a 0x value. The same seed and step count repeat the
// same sequence of operations.
uint64_t Seed() {
    const char* text = std::getenv("VYR_MODEL_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 0) : 20261216;
}

// A set of blocks kept exactly.
struct Reference {
    std::vector<bool> bits;
    uint64_t count = 0;

    explicit Reference(uint64_t n) : bits(n, false) {}

    // The count rises only for blocks that were clear, so setting a range twice counts it once. An
    // end past the last block is cut, and a range that starts there does nothing.
    void Set(uint64_t first, uint64_t end) {
        end = std::min<uint64_t>(end, bits.size());
        for (uint64_t b = first; b < end; ++b) {
            count += bits[b] ? 0 : 1;
            bits[b] = true;
        }
    }
    void Clear(uint64_t first, uint64_t end) {
        end = std::min<uint64_t>(end, bits.size());
        for (uint64_t b = first; b < end; ++b) {
            count -= bits[b] ? 1 : 0;
            bits[b] = false;
        }
    }
    // Both references must have the same size, since the loop indexes the other one by this one's
    // length.
    void Or(const Reference& other) {
        for (uint64_t b = 0; b < bits.size(); ++b) {
            if (other.bits[b] && !bits[b]) {
                bits[b] = true;
                ++count;
            }
        }
    }
};

// Every block of [first, end) the reference holds tests set; looks at up to 64 blocks spread over
// the range and at its ends.
::testing::AssertionResult CoversLocally(const BlockBitmap& map, const Reference& ref,
                                         uint64_t first, uint64_t end) {
    end = std::min<uint64_t>(end, ref.bits.size());
    if (first >= end) {
        return ::testing::AssertionSuccess();
    }
    // The division rounds down, so a range of 1,000 blocks gets a step of 15 and 67 probes, while
    // a range below 128 blocks is tested block by block.
    const uint64_t step = std::max<uint64_t>(1, (end - first) / 64);
    for (uint64_t b = first; b < end; b += step) {
        if (ref.bits[b] && !map.Test(b)) {
            return ::testing::AssertionFailure() << "block " << b << " lost";
        }
    }
    // The stride can jump over the last block, where an error in rounding a range's end would
    // show, so it is tested separately.
    if (ref.bits[end - 1] && !map.Test(end - 1)) {
        return ::testing::AssertionFailure() << "block " << end - 1 << " lost";
    }
    // The counts cover the whole map, so this can catch a loss outside the probed range.
    if (map.setCount < ref.count) {
        return ::testing::AssertionFailure()
               << "set count " << map.setCount << " below " << ref.count;
    }
    return ::testing::AssertionSuccess();
}

// Every block of the reference lies in a set run of the map, and the runs agree with Test.
::testing::AssertionResult CoversFully(const BlockBitmap& map, const Reference& ref) {
    // Collects the runs into a plain bit vector first, then compares it with the reference, so the
    // run search is checked separately from Test.
    std::vector<bool> seen(ref.bits.size(), false);
    uint64_t from = 0, start = 0, length = 0;
    uint64_t runs = 0;
    while (map.FindNextSetRun(from, &start, &length)) {
        // A run of length 0 would leave the search position where it is and the loop could spin
        // forever, so it fails here.
        if (length == 0 || start + length > map.blockCount) {
            return ::testing::AssertionFailure() << "bad run at " << start;
        }
        // Runs 0, 97, 194 and so on are also checked with Test, which keeps the pass affordable on
        // a map with many runs.
        if (runs++ % 97 == 0 && !map.Test(start)) {
            return ::testing::AssertionFailure() << "run start " << start << " does not test set";
        }
        // The end is cut to the reference's size so that the fill stays inside the vector.
        std::fill(seen.begin() + static_cast<long>(start),
                  seen.begin() + static_cast<long>(std::min<uint64_t>(start + length, seen.size())),
                  true);
        from = start + length;
    }
    for (uint64_t b = 0; b < ref.bits.size(); ++b) {
        if (ref.bits[b] && !seen[b]) {
            return ::testing::AssertionFailure() << "block " << b << " is in no set run";
        }
    }
    if (map.setCount < ref.count) {
        return ::testing::AssertionFailure()
               << "set count " << map.setCount << " below " << ref.count;
    }
    return ::testing::AssertionSuccess();
}

struct RandomRange {
    uint64_t first;
    uint64_t end;
};

// Of the ranges, 70% have up to 64 blocks, 29% up to 2,000 and 1% up to 200,000, before the cut at
// n. The volume needs at least 200,000 blocks, or a start in the hot area could lie past its end.
RandomRange PickRange(std::mt19937_64& rng, uint64_t n) {
    const uint64_t kind = rng() % 100;
    uint64_t length;
    if (kind < 70) {
        length = 1 + rng() % 64;
    } else if (kind < 99) {
        length = 1 + rng() % 2'000;
    } else {
        length = 1 + rng() % 200'000;
    }
    // Half of the ranges fall in a small hot area so that they overlap.
    const uint64_t first = rng() % 2 == 0 ? rng() % 200'000 : rng() % n;
    return {first, std::min(n, first + length)};
}

// Drives two fixed maps and a growable one with random sets and clears, repeating each on an exact
// reference. Map a is probed after each change to it, whereas b is checked only in the full passes
// and through what it merges into a.
TEST(TrackingModel, BitmapsNeverLoseASetBlock) {
    std::mt19937_64 rng(Seed());
    const uint64_t n = 4'500'000;  // above 2^22: granularity 2, and scattered sets fill the table
    BitmapPtr a = MakeFixed(n);
    BitmapPtr b = MakeFixed(n);
    BitmapPtr grow = MakeGrowable();
    Reference refA(n), refB(n), refGrow(n);
    const int steps = Steps();
    for (int step = 0; step < steps; ++step) {
        // Out of 1,000 values, 380 set and 220 clear in a, 150 set and 50 clear in b, 100 set and
        // 99 clear in the growable map, and the last one picks a whole-map operation.
        const uint64_t op = rng() % 1000;
        const RandomRange r = PickRange(rng, n);
        // One step in a thousand runs a whole-map operation, one in ten of those merges.
        if (op < 380) {
            a->SetRange(r.first, r.end - r.first);
            refA.Set(r.first, r.end);
            ASSERT_TRUE(CoversLocally(*a, refA, r.first, r.end)) << "set, step " << step;
        } else if (op < 600) {
            a->ClearRange(r.first, r.end - r.first);
            refA.Clear(r.first, r.end);
            // The check reaches 64 blocks past both ends, because a clear that rounds outwards
            // would lose neighbours that are still set. The condition keeps the start from
            // wrapping below zero.
            ASSERT_TRUE(CoversLocally(*a, refA, r.first > 64 ? r.first - 64 : 0, r.end + 64))
                << "clear, step " << step;
        } else if (op < 750) {
            b->SetRange(r.first, r.end - r.first);
            refB.Set(r.first, r.end);
        } else if (op < 800) {
            b->ClearRange(r.first, r.end - r.first);
            refB.Clear(r.first, r.end);
        } else if (op < 900) {
            grow->SetRange(r.first, r.end - r.first);
            refGrow.Set(r.first, r.end);
            ASSERT_TRUE(CoversLocally(*grow, refGrow, r.first, r.end)) << "grow, step " << step;
        } else if (op < 999) {
            grow->ClearRange(r.first, r.end - r.first);
            refGrow.Clear(r.first, r.end);
            ASSERT_TRUE(CoversLocally(*grow, refGrow, r.first, r.end)) << "grow, step " << step;
        } else {
            switch (rng() % 10) {
                case 0:
                    ASSERT_TRUE(BlockBitmap::Merge(a.get(), b.get()));
                    refA.Or(refB);
                    break;
                case 1:
                    // The reference stays as it is: normalising may add blocks to the map but must
                    // not lose one.
                    a->Normalise(1 + rng() % 3);
                    break;
                case 2: {
                    uint64_t length = 0;
                    const uint8_t* bytes = a->Serialise(&length);
                    // The copy keeps the input separate from the memory Serialise returned while
                    // the same map is being loaded from it.
                    const std::vector<uint8_t> copy(bytes, bytes + length);
                    ASSERT_TRUE(a->Deserialise(copy.data(), copy.size()));
                    break;
                }
                // The same union as case 0, but through the serialised form of b, so the reference
                // changes in the same way.
                case 3: {
                    uint64_t length = 0;
                    const uint8_t* bytes = b->Serialise(&length);
                    const std::vector<uint8_t> copy(bytes, bytes + length);
                    ASSERT_TRUE(a->MergeSerialised(copy.data(), copy.size()));
                    refA.Or(refB);
                    break;
                }
                case 4:
                    grow->Normalise(1);
                    break;
                default:
                    a->Normalise(1);
                    break;
            }
            // Checks a at this step's random range even when the operation was on the growable
            // map. Losses elsewhere are left to the set count and the full passes.
            ASSERT_TRUE(CoversLocally(*a, refA, r.first, r.end)) << "step " << step;
        }
        // Full passes walk every block, so they run only after steps 24,999, 49,999 and so on,
        // eight times in a default run.
        if (step % 25'000 == 24'999) {
            ASSERT_TRUE(CoversFully(*a, refA)) << "step " << step;
            ASSERT_TRUE(CoversFully(*b, refB)) << "step " << step;
        }
    }
    ASSERT_TRUE(CoversFully(*a, refA));
    // The stride gives 4,460 probes spread over the map instead of a full pass.
    ASSERT_TRUE(CoversFully(*b, refB));
    // The growable map's reference covers the same block numbers.
    for (uint64_t block = 0; block < n; block += 1009) {
        if (refGrow.bits[block]) {
            ASSERT_TRUE(grow->Test(block)) << block;
        }
    }
    // The count closes part of the gap between the probes, since a large loss would push it below
    // the reference.
    EXPECT_GE(grow->setCount, refGrow.count);
}

// The change tracker against a reference kept in 1 KiB sectors: a sector is dirty when its bytes
// changed after the agent last had them. A block must be dirty in the tracker whenever one of its
// sectors is dirty in the reference. Packets sent and not yet confirmed are remembered with their
// sectors, which become dirty again when the agent restarts before them.
class TrackerModel {
public:
    // The three constants must agree: a shift of 12 gives blocks of 4,096 bytes, which are four
    // sectors of 1,024.
    static constexpr uint8_t kShift = 12;
    static constexpr uint64_t kSector = 1024;
    static constexpr uint64_t kSectorsPerBlock = 4;

    explicit TrackerModel(uint64_t blocks)
        : blocks_(blocks), sectors_(blocks * kSectorsPerBlock, false), rng_(Seed() + 1) {
        // These are EXPECT checks because the fatal ASSERT forms return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(ChangeTracker::Create(7, kShift, &tracker_), STATUS_SUCCESS);
        EXPECT_EQ(tracker_->SetVolumeSize(blocks << kShift), STATUS_SUCCESS);
        EXPECT_EQ(DeliveryTracker::Create(7, blocks, &delivery_), STATUS_SUCCESS);
        tracker_->AttachDeliveryTracker(delivery_);
        extra_ = MakeFixed(blocks);
    }
    ~TrackerModel() {
        // The tracker goes first, as the delivery tracker is attached to it and so is still there
        // while it is torn down.
        ChangeTracker::Destroy(tracker_);
        DeliveryTracker::Destroy(delivery_);
    }

    void Run(int steps) {
        for (step_ = 0; step_ < steps; ++step_) {
            Step();
            // A failed ASSERT returns only from the function it stands in, so the loop has to ask
            // for it. Otherwise the run would go on with a broken state and bury the first
            // failure.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            if (step_ % 25'000 == 24'999) {
                FullCheck();
            }
        }
        FullCheck();
    }

private:
    // One dirty sector is enough to make the whole block dirty, as the tracker knows only blocks.
    bool BlockDirty(uint64_t block) const {
        for (uint64_t s = 0; s < kSectorsPerBlock; ++s) {
            if (sectors_[block * kSectorsPerBlock + s]) {
                return true;
            }
        }
        return false;
    }

    // Sets sectors [s, e) to `dirty`, keeping the count of dirty blocks.
    void SetSectors(uint64_t s, uint64_t e, bool dirty) {
        // An empty range is normal here: a sent write of 100 bytes at offset 1,536 holds no whole
        // sector and arrives as [2, 1).
        if (s >= e) {
            return;
        }
        // Sectors [3, 5) lie in blocks 0 and 1. Both are taken out of the count before the fill
        // and counted again after it, so blocks that keep another dirty sector come out unchanged.
        const uint64_t firstBlock = s / kSectorsPerBlock;
        const uint64_t endBlock = (e + kSectorsPerBlock - 1) / kSectorsPerBlock;
        for (uint64_t b = firstBlock; b < endBlock; ++b) {
            dirtyBlocks_ -= BlockDirty(b) ? 1 : 0;
        }
        std::fill(sectors_.begin() + static_cast<long>(s), sectors_.begin() + static_cast<long>(e),
                  dirty);
        for (uint64_t b = firstBlock; b < endBlock; ++b) {
            dirtyBlocks_ += BlockDirty(b) ? 1 : 0;
        }
    }

    // Samples the range with a stride, so a long range is not tested in full. The first block must
    // lie inside the volume, or the unsigned difference would wrap.
    void CheckBlocks(uint64_t firstBlock, uint64_t endBlock) {
        endBlock = std::min(endBlock, blocks_);
        const uint64_t step = std::max<uint64_t>(1, (endBlock - firstBlock) / 64);
        for (uint64_t b = firstBlock; b < endBlock; b += step) {
            // The check goes one way: a block set in the tracker but clean in the model is
            // allowed.
            ASSERT_TRUE(!BlockDirty(b) || tracker_->dirtyMap->Test(b))
                << "block " << b << " lost at step " << step_ << " (" << lastOp_ << ")";
        }
        ASSERT_GE(tracker_->dirtyMap->setCount, dirtyBlocks_) << "step " << step_;
    }

    // Rebuilds the dirty blocks from the map's runs and tests every block of the volume, which
    // finds losses that the samples in CheckBlocks step over.
    void FullCheck() {
        uint64_t from = 0, start = 0, length = 0;
        std::vector<bool> dirty(blocks_, false);
        while (tracker_->dirtyMap->FindNextSetRun(from, &start, &length)) {
            std::fill(dirty.begin() + static_cast<long>(start),
                      dirty.begin() + static_cast<long>(start + length), true);
            from = start + length;
        }
        for (uint64_t b = 0; b < blocks_; ++b) {
            ASSERT_TRUE(!BlockDirty(b) || dirty[b]) << "block " << b << " lost by step " << step_;
        }
        ASSERT_GE(tracker_->dirtyMap->setCount, dirtyBlocks_);
    }

    // A byte range inside the volume; `aligned` keeps it on sector boundaries.
    void PickBytes(bool aligned, uint64_t* offset, uint64_t* length) {
        // Lengths are in sectors: 70% up to 64 KiB, 29% up to 1 MiB and the rest up to 64 MiB.
        // Half of the starts fall in the first 100,000 sectors.
        const uint64_t kind = rng_() % 100;
        uint64_t sectors =
            kind < 70 ? 1 + rng_() % 64 : kind < 99 ? 1 + rng_() % 1024 : 1 + rng_() % 65536;
        const uint64_t total = blocks_ * kSectorsPerBlock;
        uint64_t first = rng_() % 2 == 0 ? rng_() % 100'000 : rng_() % total;
        if (rng_() % 3 == 0) {
            // A few sectors of a few blocks, so that writes and cleans meet inside blocks.
            first = rng_() % 64;
            sectors = 1 + rng_() % 6;
        }
        // The start is below the total, so at least one sector remains after the cut.
        sectors = std::min(sectors, total - first);
        *offset = first * kSector;
        *length = sectors * kSector;
        if (!aligned && rng_() % 4 == 0) {
            // The length is at least one sector and the cut is below one, so the range shrinks
            // inside its old bounds and keeps at least one byte. A length of 2,048 with a cut of
            // 500 ends up between 1 and 1,548.
            const uint64_t cut = rng_() % kSector;
            *offset += cut;
            *length = *length > cut ? *length - cut - rng_() % (*length - cut) : 1;
        }
    }

    // Applies one random operation to the tracker and its effect to the model, then checks the
    // blocks it touched. Operations that set no range leave offset and length at 0, so the closing
    // check looks at blocks 0 and 1.
    void Step() {
        uint64_t offset = 0, length = 0;
        const uint64_t op = rng_() % 1000;
        if (op < 250) {
            lastOp_ = "write not sent";
            PickBytes(false, &offset, &length);
            const uint32_t id = tracker_->RegisterWrite(offset, length);
            tracker_->FinishWrite(offset, length, true, id);
            // Rounds outwards, because a partly written sector has changed too: 100 bytes at
            // offset 1,500 make sectors [1, 2) dirty.
            SetSectors(offset / kSector, (offset + length + kSector - 1) / kSector, true);
        } else if (op < 500) {
            lastOp_ = "write sent";
            PickBytes(false, &offset, &length);
            const uint32_t id = tracker_->RegisterWrite(offset, length);
            // A write over blocks that are already dirty gets no packet in the model. Its sectors
            // stay dirty and nothing is added to pending_.
            if (tracker_->IsCoveredByDirty(offset, length)) {
                tracker_->FinishWrite(offset, length, false, id);
                SetSectors(offset / kSector, (offset + length + kSector - 1) / kSector, true);
            } else {
                // The number is drawn before the range is marked in flight, and the model files
                // the sectors under it so that a later restart can find them.
                const uint64_t number = tracker_->NextPacketNumber();
                tracker_->MarkInFlight(offset, length);
                tracker_->FinishWrite(offset, length, false, id);
                // A write of 2,000 bytes at offset 1,500 spans sectors [1, 4) but fills only
                // sector 2. Just that one becomes clean, while all three turn dirty again if the
                // packet is lost.
                const uint64_t outerFirst = offset / kSector;
                const uint64_t outerEnd = (offset + length + kSector - 1) / kSector;
                // Only whole sectors are brought up to date by the packet.
                SetSectors((offset + kSector - 1) / kSector, (offset + length) / kSector, false);
                pending_[number] = {outerFirst, outerEnd};
            }
        } else if (op < 650) {
            lastOp_ = "clean";
            PickBytes(true, &offset, &length);
            // The range is on sector boundaries, so the divisions are exact. Pending packets are
            // left alone, and a restart can still make these sectors dirty again.
            tracker_->CleanRange(offset, length);
            SetSectors(offset / kSector, (offset + length) / kSector, false);
        } else if (op < 730) {
            lastOp_ = "tag";
            PickBytes(true, &offset, &length);
            // A tag acts like a sent packet: the sectors become clean now but stay tied to the
            // number until it is confirmed.
            const uint64_t number = tracker_->NextPacketNumber();
            tracker_->TagSyncItem(offset, length);
            SetSectors(offset / kSector, (offset + length) / kSector, false);
            pending_[number] = {offset / kSector, (offset + length) / kSector};
        } else if (op < 770) {
            lastOp_ = "switch";
            // The number drawn here carries no sectors, so pending_ gets no entry and its keys may
            // have gaps.
            delivery_->SwitchMap();
            tracker_->NextPacketNumber();
        } else if (op < 850) {
            lastOp_ = "confirm";
            const uint64_t last = delivery_->lastPacketNumber;
            // Picks any number from the last confirmed to the last issued, both included: 7 and 10
            // give 7 to 10. With nothing newer it confirms the same number again.
            const uint64_t p = lastConfirmed_ + (last > lastConfirmed_ ? rng_() % (last - lastConfirmed_ + 1) : 0);
            delivery_->Confirm(p);
            // Packets up to and including p have arrived, so a restart no longer brings their
            // sectors back.
            pending_.erase(pending_.begin(), pending_.upper_bound(p));
            lastConfirmed_ = p;
        } else if (op < 880) {
            lastOp_ = "start sending";
            const uint64_t last = delivery_->lastPacketNumber;
            uint64_t p = lastConfirmed_ + (last > lastConfirmed_ ? rng_() % (last - lastConfirmed_ + 1) : 0);
            // One restart in twenty names a packet that was never issued, and about as many go
            // back behind the last confirmed one. The first finds nothing pending after p, the
            // second makes every pending packet dirty.
            const uint64_t odd = rng_() % 20;
            if (odd == 0) {
                p = last + 1 + rng_() % 5;
            } else if (odd == 1 && lastConfirmed_ > 0) {
                p = rng_() % lastConfirmed_;
            }
            tracker_->StartSending(p);
            // Packets after p did not reach the agent, so their sectors are out of date again,
            // whole span included.
            for (auto it = pending_.upper_bound(p); it != pending_.end(); ++it) {
                SetSectors(it->second.first, it->second.second, true);
            }
            // Nothing is left to remember: entries up to p have arrived and the later ones were
            // just made dirty.
            pending_.clear();
            lastConfirmed_ = p;
            // A restart can touch blocks anywhere, so the whole volume is sampled, every 78,125th
            // block at 5,000,000 blocks.
            CheckBlocks(0, blocks_);
        } else if (op < 997) {
            lastOp_ = "set dirty map";
            const RandomRange r = PickRange(rng_, blocks_);
            // The model is not told, as this only adds blocks to the map. It gives later
            // operations extra dirty blocks to work around.
            tracker_->dirtyMap->SetRange(r.first, r.end - r.first);
            offset = r.first << kShift;
            length = (r.end - r.first) << kShift;
        } else if (op < 998) {
            lastOp_ = "merge into dirty map";
            const RandomRange r = PickRange(rng_, blocks_);
            // The helper map is reused, so blocks from an earlier merge must go first.
            extra_->ClearAll();
            extra_->SetRange(r.first, r.end - r.first);
            if (rng_() % 2 == 0) {
                ASSERT_TRUE(BlockBitmap::Merge(tracker_->dirtyMap, extra_.get()));
            } else {
                uint64_t n = 0;
                const uint8_t* bytes = extra_->Serialise(&n);
                const std::vector<uint8_t> copy(bytes, bytes + n);
                ASSERT_TRUE(tracker_->dirtyMap->MergeSerialised(copy.data(), copy.size()));
            }
        } else if (op < 999) {
            lastOp_ = "normalise";
            tracker_->dirtyMap->Normalise(1);
        } else {
            lastOp_ = "serialise";
            uint64_t n = 0;
            const uint8_t* bytes = tracker_->dirtyMap->Serialise(&n);
            const std::vector<uint8_t> copy(bytes, bytes + n);
            // Loading the map's own serialised form must keep every dirty block, so the model
            // stays unchanged.
            ASSERT_TRUE(tracker_->dirtyMap->Deserialise(copy.data(), copy.size()));
        }
        // Both shifts round down, so two blocks are added to reach the end of an unaligned range:
        // 200 bytes at offset 4,000 give blocks 0 and 1, and the bytes do cross into block 1.
        const uint64_t firstBlock = offset >> kShift;
        CheckBlocks(firstBlock, firstBlock + (length >> kShift) + 2);
    }

    uint64_t blocks_;
    std::vector<bool> sectors_;
    // Kept up to date by SetSectors alone, which saves counting all sectors on each check.
    uint64_t dirtyBlocks_ = 0;
    std::mt19937_64 rng_;
    ChangeTracker* tracker_ = nullptr;
    DeliveryTracker* delivery_ = nullptr;
    BitmapPtr extra_;
    // Ordered by packet number, which lets confirm and restart split it at p with upper_bound.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> pending_;  // packet -> sectors [first, end)
    // The lower bound for the next pick. A restart may move it backwards or past the last issued
    // number.
    uint64_t lastConfirmed_ = 0;
    int step_ = 0;
    const char* lastOp_ = "";
};

TEST(TrackingModel, ChangeTrackerNeverReportsFewerDirtyBlocksThanTheTruth) {
    // 5,000,000 blocks of 4 KiB: above 2^22 blocks, so scattered writes overflow the chunk table.
    TrackerModel model(5'000'000);
    model.Run(Steps());
}

}  // namespace
}  // namespace vyr::win_filter
