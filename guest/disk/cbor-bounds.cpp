#include "guest/disk/cbor-bounds.h"

#include <vector>

namespace vyr::guest {
namespace {

class Checker {
public:
    Checker(std::span<const std::uint8_t> bytes, std::size_t maxDepth)
        : mBytes(bytes), mMaxDepth(maxDepth) {}

    bool Run(std::string& why) {
        // Items still expected at each open level; the whole input is one item at level 0.
        std::vector<std::uint64_t> pending{1};
        while (!pending.empty()) {
            if (pending.back() == 0) {
                pending.pop_back();
                continue;
            }
            --pending.back();
            std::uint64_t children = 0;
            if (!Item(children, why)) {
                return false;
            }
            if (children != 0) {
                if (pending.size() > mMaxDepth) {
                    return Fail(why, "nesting deeper than " + std::to_string(mMaxDepth));
                }
                pending.push_back(children);
            }
        }
        if (mPos != mBytes.size()) {
            return Fail(why, std::to_string(mBytes.size() - mPos) + " bytes after the item");
        }
        return true;
    }

private:
    std::size_t Left() const { return mBytes.size() - mPos; }

    bool Fail(std::string& why, const std::string& what) const {
        why = what + " at offset " + std::to_string(mPos);
        return false;
    }

    // Reads one item's head and skips its content; `children` gets the number of items nested
    // directly in it (array elements, or keys and values of a map).
    bool Item(std::uint64_t& children, std::string& why) {
        if (Left() == 0) {
            return Fail(why, "end of data where an item was expected");
        }
        const std::uint8_t initial = mBytes[mPos];
        const unsigned major = initial >> 5;
        const unsigned info = initial & 0x1f;
        std::uint64_t argument = info;
        std::size_t argumentBytes = 0;
        if (info == 24) {
            argumentBytes = 1;
        } else if (info == 25) {
            argumentBytes = 2;
        } else if (info == 26) {
            argumentBytes = 4;
        } else if (info == 27) {
            argumentBytes = 8;
        } else if (info == 31) {
            return Fail(why, "indefinite length");
        } else if (info > 27) {
            return Fail(why, "reserved additional information " + std::to_string(info));
        }
        if (Left() - 1 < argumentBytes) {
            return Fail(why, "truncated item head");
        }
        ++mPos;
        if (argumentBytes != 0) {
            argument = 0;
            for (std::size_t i = 0; i < argumentBytes; ++i) {
                argument = argument << 8 | mBytes[mPos + i];
            }
            mPos += argumentBytes;
        }
        switch (major) {
            case 0:  // unsigned integer
            case 1:  // negative integer
            case 7:  // simple value or float: the argument bytes are the whole content
                return true;
            case 2:  // byte string
            case 3:  // text string
                if (argument > Left()) {
                    return Fail(why, "string of " + std::to_string(argument) + " bytes with " +
                                         std::to_string(Left()) + " left");
                }
                mPos += static_cast<std::size_t>(argument);
                return true;
            case 4:  // array: each element takes at least one byte
                if (argument > Left()) {
                    return Fail(why, "array of " + std::to_string(argument) + " items with " +
                                         std::to_string(Left()) + " bytes left");
                }
                children = argument;
                return true;
            case 5:  // map: each key and each value takes at least one byte
                if (argument > Left() / 2) {
                    return Fail(why, "map of " + std::to_string(argument) + " entries with " +
                                         std::to_string(Left()) + " bytes left");
                }
                children = argument * 2;
                return true;
            default:  // 6: tag
                return Fail(why, "tagged item");
        }
    }

    std::span<const std::uint8_t> mBytes;
    std::size_t mMaxDepth;
    std::size_t mPos = 0;
};

}  // namespace

bool CheckCborBounds(std::span<const std::uint8_t> bytes, std::size_t maxDepth, std::string& why) {
    return Checker(bytes, maxDepth).Run(why);
}

}  // namespace vyr::guest
