#pragma once
// Test helpers for the contracts' conversions: read a JSON text into a record and report either the
// record's written JSON (for records with both directions) or the failure's text. A failure's
// nested exceptions follow its own text, outermost first, separated by " | ".
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/exception.h"
#include "common/text.h"

namespace vyr::contracts::test {

// Sets TZ while it lives and puts the previous value back afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            mOld = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (mOld) {
            setenv("TZ", mOld->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> mOld;
};

inline std::string FailureText(const std::exception_ptr& failure) {
    return JoinStrings(ExceptionInfo::FromException(failure).msg, " | ");
}

// The compact text `produce` returns, or the text of what it threw.
inline std::string Outcome(const std::function<std::string()>& produce) {
    try {
        return produce();
    } catch (...) {
        return FailureText(std::current_exception());
    }
}

// Reads `input` as T and writes it back (T needs both directions).
template <class T>
std::string RoundTrip(const std::string& input) {
    return Outcome([&] { return nlohmann::json(nlohmann::json::parse(input).get<T>()).dump(); });
}

// Reads `input` as T and hands the record to `describe`.
template <class T>
std::string ReadAndDescribe(const std::string& input,
                            const std::function<std::string(const T&)>& describe) {
    return Outcome([&] { return describe(nlohmann::json::parse(input).get<T>()); });
}

// Writes `record` as compact JSON.
template <class T>
std::string Written(const T& record) {
    return Outcome([&] { return nlohmann::json(record).dump(); });
}

}  // namespace vyr::contracts::test
