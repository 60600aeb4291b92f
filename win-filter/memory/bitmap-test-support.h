/*
 * Wraps maps from both creation calls in unique pointers that free them through
 * BlockBitmap::Destroy.
 */
#pragma once
// Owning handles for the tracking objects in tests.
#include <gtest/gtest.h>

#include <memory>

#include "win-filter/memory/block-bitmap.h"

namespace vyr::win_filter::testing {

struct BitmapDeleter {
    void operator()(BlockBitmap* map) const { BlockBitmap::Destroy(map); }
};
using BitmapPtr = std::unique_ptr<BlockBitmap, BitmapDeleter>;

inline BitmapPtr MakeFixed(uint64_t blocks, bool fill = false) {
    BlockBitmap* map = nullptr;
    // EXPECT lets the helper go on to its return; a failed creation yields an empty pointer,
    // because the map is set to null first.
    EXPECT_EQ(BlockBitmap::CreateFixed(blocks, fill, &map), STATUS_SUCCESS);
    return BitmapPtr(map);
}

inline BitmapPtr MakeGrowable(bool fill = false) {
    BlockBitmap* map = nullptr;
    EXPECT_EQ(BlockBitmap::CreateGrowable(fill, &map), STATUS_SUCCESS);
    return BitmapPtr(map);
}

}  // namespace vyr::win_filter::testing
