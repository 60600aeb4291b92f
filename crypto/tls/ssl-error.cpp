/*
 * Moves OpenSSL's queued codes into C++ exceptions. ThrowSslError drains the queue through
 * SslErrorChain and nests the result under its message, while the category turns a stored code
 * back into text on demand.
 */
#include "crypto/tls/ssl-error.h"

#include <openssl/err.h>

#include <array>

#include "common/exception.h"

namespace vyr {

std::string SslErrorCategory::message(int value) const {
    std::array<char, 4096> text{};
    // Going through unsigned int prevents sign extension: 0x80000002 is stored as a negative int
    // and would otherwise widen to 0xFFFFFFFF80000002 where long has 64 bits.
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(value)), text.data(),
                       text.size());
    return text.data();
}

const SslErrorCategory& GetSslErrorCategory() {
    // Error categories compare by address, so all codes must share this one object.
    static const SslErrorCategory category;
    return category;
}

namespace {

std::error_code SslCode(unsigned long code) {
    return {static_cast<int>(static_cast<unsigned int>(code)), GetSslErrorCategory()};
}

}  // namespace

std::exception_ptr SslErrorChain() {
    std::exception_ptr chain;
    try {
        throw SystemException(SslCode(ERR_get_error()), {}, VYR_HERE);
    } catch (...) {
        chain = std::current_exception();
    }
    // The queue yields its oldest code first, so each later code wraps the chain so far: A then B
    // becomes B with A nested.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        try {
            try {
                std::rethrow_exception(chain);
            } catch (...) {
                // throw_with_nested captures the exception being handled, which is why the chain
                // is rethrown and caught first.
                std::throw_with_nested(SystemException(SslCode(code), {}, VYR_HERE));
            }
        } catch (...) {
            chain = std::current_exception();
        }
    }
    return chain;
}

void ThrowSslError(const std::string& message, const SourceLocation& location) {
    ThrowRuntimeExceptionWithCause(SslErrorChain(), message, location);
}

}  // namespace vyr
