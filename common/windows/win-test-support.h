#pragma once
// For tests of the Windows wrappers: what a call throws.
#include <exception>
#include <functional>
#include <string>

namespace vyr::test {

// The exception the call throws; empty when it returns.
inline std::exception_ptr Capture(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The text of the std::exception the call throws; "(no failure)" when it returns.
inline std::string FailureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace vyr::test
