#pragma once
// A set of the bit flags of an enumeration whose enumerators are single bits, stored as the integer of its
// bits (the form in which it crosses interfaces).
#include <initializer_list>
#include <type_traits>

namespace vyr {

template <class E>
class FlagSet {
    static_assert(std::is_enum_v<E>);

public:
    using Bits = std::make_unsigned_t<std::underlying_type_t<E>>;

    constexpr FlagSet() noexcept = default;
    constexpr FlagSet(E flag) noexcept : mBits(static_cast<Bits>(flag)) {}  // NOLINT: a flag is a set
    constexpr FlagSet(std::initializer_list<E> flags) noexcept {
        for (E flag : flags) {
            mBits |= static_cast<Bits>(flag);
        }
    }

    static constexpr FlagSet FromBits(Bits bits) noexcept {
        FlagSet set;
        set.mBits = bits;
        return set;
    }

    constexpr Bits GetBits() const noexcept { return mBits; }
    constexpr bool Empty() const noexcept { return mBits == 0; }
    // True when every bit of `flag` is in the set.
    constexpr bool Has(E flag) const noexcept {
        return (mBits & static_cast<Bits>(flag)) == static_cast<Bits>(flag);
    }
    constexpr FlagSet& Set(E flag) noexcept {
        mBits |= static_cast<Bits>(flag);
        return *this;
    }
    constexpr FlagSet& Clear(E flag) noexcept {
        mBits &= static_cast<Bits>(~static_cast<Bits>(flag));
        return *this;
    }

    friend constexpr FlagSet operator|(FlagSet a, FlagSet b) noexcept { return FromBits(a.mBits | b.mBits); }
    friend constexpr FlagSet operator&(FlagSet a, FlagSet b) noexcept { return FromBits(a.mBits & b.mBits); }
    friend constexpr bool operator==(FlagSet a, FlagSet b) noexcept = default;

private:
    Bits mBits = 0;
};

}  // namespace vyr
