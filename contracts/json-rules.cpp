/*
 * Implements the readers and writers that do not depend on a record's type. Number readers branch
 * on the JSON kind, bring integers and fractions to one 64-bit pattern and, for 32 bits, keep the
 * low half. Wrong kinds end in ThrowWrongKind or in the library's own get, get_ref and at errors,
 * so both report in the same style. Nothing here keeps state, but LocalTimestamp depends on the
 * local time zone.
 */
#include "contracts/json-rules.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cmath>
#include <ctime>
#include <typeinfo>

#include "common/timezone.h"

namespace vyr::contracts {
namespace {

// Cuts a fraction toward zero and returns the integer's 64-bit pattern; a value that no 64-bit
// integer holds (signed or unsigned) fails rather than being converted with undefined behaviour.
std::uint64_t FractionBits(const Json& value) {
    const double cut = std::trunc(value.get<double>());
    constexpr double kLowest = -9223372036854775808.0;  // -2^63
    // Both bounds are powers of two and exact as doubles. The largest unsigned value, 2^64 - 1, is
    // not, so the upper bound is exclusive.
    constexpr double kBeyond = 18446744073709551616.0;  //  2^64
    // Written as a negated range test so that NaN, for which each comparison is false, fails as
    // well.
    if (!(cut >= kLowest && cut < kBeyond)) {
        throw nlohmann::detail::out_of_range::create(406, "number out of range: " + value.dump(),
                                                     &value);
    }
    // Converting a negative double straight to unsigned is undefined, so it goes through the
    // signed type: -1.5 is cut to -1 and becomes 18446744073709551615.
    if (cut < 0) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(cut));
    }
    return static_cast<std::uint64_t>(cut);
}

std::uint64_t IntegerBits(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // A negative integer wraps modulo 2^64, so its low 32 bits are those of its two's complement
    // form.
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace

void ThrowTypeError(int id, const std::string& text) {
    throw nlohmann::detail::type_error::create(id, text, static_cast<const Json*>(nullptr));
}

void ThrowWrongKind(const char* kind, const Json& value) {
    ThrowTypeError(302, std::string("type must be ") + kind + ", but is " + value.type_name());
}

std::uint32_t ReadU32(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
            // Higher bits are dropped without an error: 4294967301 reads as 5.
            return static_cast<std::uint32_t>(IntegerBits(value));
        case Json::value_t::number_float:
            return static_cast<std::uint32_t>(FractionBits(value));
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            // Does not return, which is why no return statement follows the switch.
            ThrowWrongKind("number", value);
    }
}

std::uint64_t ReadU64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
            return IntegerBits(value);
        case Json::value_t::number_float:
            return FractionBits(value);
        default:
            ThrowWrongKind("number", value);
    }
}

bool ReadFlag(const Json& value) {
    // No conversion from numbers: 1 fails with type error 302.
    return value.get<bool>();
}

std::string ReadText(const Json& value) {
    return value.get<std::string>();
}

// Returns a reference into the JSON value, so the value must outlive its use.
const std::string& ReadEnumWord(const Json& value) {
    return value.get_ref<const std::string&>();
}

Guid ReadGuid(const Json& value) {
    return Guid::Parse(value.get_ref<const std::string&>());
}

const Json& Required(const Json& object, const char* key) {
    return object.at(key);
}

const Json* Optional(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    // Points into the object and stays valid only while that member is neither removed nor
    // destroyed.
    return &*it;
}

void ThrowBadCast() {
    // The two types are fixed and do not name the enumeration being written; callers can rely on
    // the exception type only.
    throw boost::bad_lexical_cast(typeid(int), typeid(std::string));
}

Json ErrorObject(const ExceptionInfo& info) {
    Json object = Json::object();
    object["category"] = info.category;
    object["code"] = info.code;
    object["msg"] = info.msg;
    return object;
}

std::string LocalTimestamp(Datetime time) {
    std::int64_t seconds = time.ticks / Datetime::kTicksPerSecond;
    // Division cuts toward zero, so a negative time with a part of a second is moved down one: -1
    // tick gives second -1, not 0. Exact multiples have remainder 0 and stay as they are.
    if (time.ticks % Datetime::kTicksPerSecond < 0) {
        --seconds;
    }
    const std::tm local = Timezone::local_tm(seconds);
    const long gmtOffset = local.tm_gmtoff;
    Timezone::UtcOffset offset;
    offset.sign = gmtOffset < 0 ? '-' : '+';
    // The sign is split off first so that hours and minutes are both non-negative: -12600 seconds
    // gives '-', 3 and 30.
    const long magnitude = gmtOffset < 0 ? -gmtOffset : gmtOffset;
    offset.hours = static_cast<std::int32_t>(magnitude / 3600);
    offset.minutes = static_cast<std::int32_t>(magnitude % 3600 / 60);
    offset.daylightSaving = local.tm_isdst > 0;
    std::ostringstream stream;
    // Date, time and offset all come from the same broken-down time, so they agree even next to a
    // daylight saving change.
    WriteIsoDateTime(stream, local);
    WriteUtcOffset(stream, offset);
    return std::move(stream).str();
}

}  // namespace vyr::contracts
