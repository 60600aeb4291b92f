#include "common/assert.h"

#include <cstdio>
#include <cstdlib>

namespace vyr {

void AssertFailed(const char* expression, const char* file, unsigned line) noexcept {
    // stdio rather than iostreams: the report must come out even when the failure is inside the logger or
    // while static objects are being destroyed.
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}

void AssertWithMessage(const char* text, const char* file, unsigned line) noexcept {
    if (text == nullptr) {
        AssertFailed("NULL != expr", __FILE__, __LINE__);
    }
    AssertFailed(text, file, line);
}

}  // namespace vyr
