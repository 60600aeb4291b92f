/*
 * Defines the shared registry key text and the ready-made exception that callers can rethrow
 * through std::rethrow_exception.
 */
#include "common/global-values.h"

#include <stdexcept>

namespace vyr {

const std::u16string kServiceRegistryKey = u"SOFTWARE\\Kelvo\\Kelvo VYR Agent Service";

const std::exception_ptr kNoResultError = std::make_exception_ptr(
    std::logic_error("An unexpected error occurred: operation completed with no result"));

}  // namespace vyr
