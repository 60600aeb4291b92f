/*
 * Checks that Set reports a change exactly when the aggregate flips, in both modes, and that flags
 * and count stay in step across word borders, repeated calls and an empty set.
 */
#include "guest/volume/volume-flag-set.h"

#include <gtest/gtest.h>

namespace vyr::guest {
namespace {

TEST(VolumeFlagSet, AllModeChangesOnlyWhenTheLastFlagIsSetOrTheFirstCleared) {
    VolumeFlagSet set(VolumeFlagSet::Mode::All, 3);
    EXPECT_FALSE(set.Aggregate());
    EXPECT_EQ(set.ClearCount(), 3U);
    EXPECT_FALSE(set.Set(0, true));
    EXPECT_FALSE(set.Set(0, true));  // unchanged flag
    // Counting the repeated Set twice would make the aggregate flip one flag too early.
    EXPECT_EQ(set.SetCount(), 1U);
    EXPECT_FALSE(set.Set(1, true));
    EXPECT_TRUE(set.Set(2, true));
    EXPECT_TRUE(set.Aggregate());
    EXPECT_TRUE(set.Set(1, false));
    EXPECT_FALSE(set.Set(2, false));
    EXPECT_FALSE(set.Aggregate());
    EXPECT_TRUE(set.Get(0));
    EXPECT_FALSE(set.Get(1));
}

TEST(VolumeFlagSet, AnyModeChangesOnTheFirstSetAndTheLastClear) {
    // 40 flags take two 32-bit words, and flag 35 is bit 3 of the second.
    VolumeFlagSet set(VolumeFlagSet::Mode::Any, 40);
    EXPECT_FALSE(set.Aggregate());
    EXPECT_TRUE(set.Set(35, true));
    EXPECT_TRUE(set.Get(35));
    EXPECT_FALSE(set.Get(3));  // same bit in the first word
    EXPECT_FALSE(set.Set(3, true));
    EXPECT_FALSE(set.Set(35, false));
    EXPECT_TRUE(set.Set(3, false));
    EXPECT_FALSE(set.Aggregate());
}

TEST(VolumeFlagSet, ClearAllResetsEveryFlagAndTheCount) {
    // With 33 flags, flag 32 is alone in the second word, so clearing just the first word would
    // show.
    VolumeFlagSet set(VolumeFlagSet::Mode::Any, 33);
    set.Set(0, true);
    set.Set(32, true);
    set.ClearAll();
    EXPECT_FALSE(set.Aggregate());
    EXPECT_EQ(set.ClearCount(), 33U);
    EXPECT_FALSE(set.Get(32));
    EXPECT_TRUE(set.Set(32, true));
}

// With no volumes the clear count and the size are both 0, so All finds 0 clear flags and Any
// finds no set one.
TEST(VolumeFlagSet, NoVolumesMakesAllTrueAndAnyFalse) {
    EXPECT_TRUE(VolumeFlagSet(VolumeFlagSet::Mode::All, 0).Aggregate());
    EXPECT_FALSE(VolumeFlagSet(VolumeFlagSet::Mode::Any, 0).Aggregate());
}

}  // namespace
}  // namespace vyr::guest
