/*
 * Recognises an Interrupt inside an exception_ptr by rethrowing it and unwrapping nested
 * exceptions one layer at a time.
 */
#include "async/interrupt.h"

namespace vyr {

const char* Interrupt::what() const noexcept { return "The asynchronous operation was interrupted"; }

void ThrowInterrupt() { throw Interrupt(); }

bool IsInterruption(const std::exception_ptr& error) noexcept {
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const Interrupt&) {
            return true;
        } catch (const std::nested_exception& nested) {
            // Null when no exception was being handled as the outer one was made; the loop then
            // ends with false.
            current = nested.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

bool IsInterrupt(std::exception_ptr error) noexcept { return IsInterruption(error); }

}  // namespace vyr
