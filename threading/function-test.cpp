/*
 * Exercises construction, calls, moves, clearing and destruction of Function for callables held
 * inside the object and on the heap. A counter of live objects exposes a missed or repeated
 * destructor, and a callable that records its own address shows which kind of storage was chosen.
 */
#include "threading/function.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vyr {
namespace {

// Counts live copies so that leaks and double destruction show.
struct Tracked {
    explicit Tracked(int* live) : live(live) { ++*live; }
    Tracked(const Tracked& other) : live(other.live) { ++*live; }
    // A move counts up too, since the moved-from object still runs its destructor and counts down.
    Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
};

template <std::size_t N>
struct Sized {
    Tracked tracked;
    std::array<char, N> padding{};
    int operator()(int x) const { return x + static_cast<int>(N); }
};

TEST(FunctionTest, CallsAndDestroysSmallAndLargeCallables) {
    int live = 0;
    {
        Function<int(int)> small(Sized<8>{Tracked(&live)});   // inline
        Function<int(int)> large(Sized<256>{Tracked(&live)});  // heap
        EXPECT_EQ(live, 2);
        EXPECT_EQ(small(1), 9);
        EXPECT_EQ(large(1), 257);

        Function<int(int)> moved(std::move(large));
        EXPECT_FALSE(static_cast<bool>(large));
        EXPECT_EQ(moved(2), 258);
        EXPECT_EQ(live, 2);

        // The count goes from 2 to 1 as the large callable is freed, to 2 as the small one is
        // move-constructed, and back to 1 as its source is destroyed.
        moved = std::move(small);  // destroys the large callable first
        EXPECT_EQ(live, 1);
        EXPECT_EQ(moved(0), 8);
        EXPECT_FALSE(static_cast<bool>(small));
    }
    EXPECT_EQ(live, 0);
}

TEST(FunctionTest, MoveOnlyCallableAndEmptyCall) {
    auto value = std::make_unique<int>(41);
    Function<int()> f([value = std::move(value)]() { return *value + 1; });
    EXPECT_EQ(f(), 42);
    Function<int()> empty;
    EXPECT_THROW(empty(), std::bad_function_call);
    f = nullptr;
    EXPECT_FALSE(static_cast<bool>(f));
}

// The pointer is part of the N bytes, so with 8-byte pointers AddressProbe<48> has 40 bytes of
// padding.
template <std::size_t N>
struct AddressProbe {
    const void** where;
    std::array<char, N - sizeof(void*)> padding{};
    void operator()() const { *where = this; }
};

// Where the callable of `f` lives: inside the Function object or elsewhere.
template <class F>
bool StoredInline(F probe, const void*& where) {
    Function<void()> f(std::move(probe));
    f();
    const auto* begin = reinterpret_cast<const char*>(&f);
    const auto* at = static_cast<const char*>(where);
    return at >= begin && at < begin + sizeof(f);
}

TEST(FunctionTest, InlineStorageHoldsFortyEightBytes) {
    // Two 8-byte pointers plus 48 bytes of storage make 64, with no padding at 16-byte alignment.
    static_assert(sizeof(Function<void()>) == 64);
    const void* where = nullptr;
    EXPECT_TRUE(StoredInline(AddressProbe<16>{&where}, where));
    EXPECT_TRUE(StoredInline(AddressProbe<48>{&where}, where));
    EXPECT_FALSE(StoredInline(AddressProbe<56>{&where}, where));
}

}  // namespace
}  // namespace vyr
