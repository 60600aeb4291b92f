#pragma once
// The outcome of an operation that was cancelled or whose owner went away before it completed.
#include <system_error>

namespace vyr {

// Asio's operation aborted as ConvertBoostErrorCode gives it.
const std::error_code& OperationAbortedErrorCode();

}  // namespace vyr
