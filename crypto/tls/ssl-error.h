#pragma once
// How a failed OpenSSL call is reported: a RuntimeException naming the call, with the codes that
// OpenSSL left in the calling thread's error queue nested inside it as system errors of the "ssl"
// category, the most recent code outermost.
#include <exception>
#include <string>
#include <system_error>

#include "common/source-location.h"

namespace vyr {

// The "ssl" category: a code's message is OpenSSL's own error string for it.
class SslErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "ssl"; }
    std::string message(int value) const override;
};

const SslErrorCategory& GetSslErrorCategory();

// Empties the calling thread's OpenSSL error queue into a chain of nested SystemExceptions: the
// oldest code innermost, the newest outermost. An empty queue gives one error of code 0.
std::exception_ptr SslErrorChain();

// Throws RuntimeException `message` with SslErrorChain() nested. Call on the thread whose OpenSSL
// call failed, before any other OpenSSL call.
[[noreturn]] void ThrowSslError(const std::string& message, const SourceLocation& location);

}  // namespace vyr

#define VYR_THROW_SSL(message) ::vyr::ThrowSslError((message), VYR_HERE)
