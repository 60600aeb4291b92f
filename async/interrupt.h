#pragma once
// Interrupt: the exception that ends an interrupted wait or task.
#include <exception>

namespace vyr {

class Interrupt : public std::exception {
public:
    const char* what() const noexcept override;
};

[[noreturn]] void ThrowInterrupt();

// True when `error` holds an Interrupt, looking through nested exceptions at any depth.
bool IsInterruption(const std::exception_ptr& error) noexcept;
bool IsInterrupt(std::exception_ptr error) noexcept;

}  // namespace vyr
