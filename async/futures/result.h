#pragma once
// The outcome of an asynchronous operation: a value, an exception, or nothing yet.
#include <exception>
#include <utility>
#include <variant>

namespace vyr::futures {

// Throws std::logic_error "An unexpected error occurred: operation completed with no result".
[[noreturn]] void ThrowNoResult();

namespace detail {

template <class T>
class Result {
public:
    enum State : int { kValue = 0, kException = 1, kEmpty = 2 };

    Result() noexcept : mStorage(std::in_place_index<kEmpty>) {}
    static Result FromValue(T value) {
        Result result;
        result.mStorage.template emplace<kValue>(std::move(value));
        return result;
    }
    static Result FromException(std::exception_ptr error) noexcept {
        Result result;
        result.mStorage.template emplace<kException>(std::move(error));
        return result;
    }

    // Moving leaves the source empty.
    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : mStorage(std::move(other.mStorage)) {
        other.Reset();
    }
    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            mStorage = std::move(other.mStorage);
            other.Reset();
        }
        return *this;
    }

    State GetState() const noexcept { return static_cast<State>(mStorage.index()); }
    void Reset() noexcept { mStorage.template emplace<kEmpty>(); }

    // The stored exception; ThrowNoResult when none is stored.
    std::exception_ptr GetException() const {
        if (GetState() != kException) {
            ThrowNoResult();
        }
        return std::get<kException>(mStorage);
    }

    // Moves the value out, rethrows the exception, or raises ThrowNoResult.
    T Take() {
        switch (GetState()) {
            case kValue:
                return std::move(std::get<kValue>(mStorage));
            case kException:
                std::rethrow_exception(std::get<kException>(mStorage));
            default:
                ThrowNoResult();
        }
    }

private:
    struct Empty {};
    std::variant<T, std::exception_ptr, Empty> mStorage;
};

}  // namespace detail
}  // namespace vyr::futures
