#pragma once
// Values the agent sets before main runs; nothing writes them afterwards.
#include <exception>
#include <string>

namespace vyr {

// The agent service's configuration key, below HKEY_LOCAL_MACHINE.
extern const std::u16string kServiceRegistryKey;

// Rethrown when an operation completes without a result: std::logic_error "An unexpected error
// occurred: operation completed with no result".
extern const std::exception_ptr kNoResultError;

}  // namespace vyr
