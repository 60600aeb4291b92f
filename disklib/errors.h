#pragma once
// Errors of the disk layout library: every failure is a RuntimeException carrying the source
// location of the throw; a handler that adds context rethrows a RuntimeException with the caught
// exception nested in it.
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vyr::disklib {

class RuntimeException : public std::runtime_error {
public:
    explicit RuntimeException(const std::string& message,
                              std::source_location location = std::source_location::current())
        : std::runtime_error(message), mLocation(location) {}

    const std::source_location& Location() const noexcept { return mLocation; }

private:
    std::source_location mLocation;
};

// Throws a RuntimeException with the exception currently being handled nested in it.
// REQUIRES: called from inside a catch block.
[[noreturn]] inline void ThrowRuntimeExceptionNested(
    const std::string& message, std::source_location location = std::source_location::current()) {
    std::throw_with_nested(RuntimeException(message, location));
}

}  // namespace vyr::disklib
