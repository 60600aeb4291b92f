/*
 * Supplies the out-of-line throw that Result uses when the requested outcome is absent.
 */
#include "async/futures/result.h"

#include <stdexcept>

namespace vyr::futures {

void ThrowNoResult() {
    throw std::logic_error("An unexpected error occurred: operation completed with no result");
}

}  // namespace vyr::futures
