#pragma once
// The rules every contract conversion shares. Reading: required members are looked up with at()
// (type error 304 for a value that is not an object, out-of-range error 403 for a missing key);
// optional members are unset when absent or null and never fail the lookup; lists are optional and
// empty when absent or null. Writing: an unset optional member writes no key, never null. Every
// failure is the JSON library's exception with its own text, except where a record's reader says
// otherwise. For the contracts' conversion files only.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/exception.h"
#include "common/guid.h"
#include "common/uuid.h"

namespace vyr::contracts {

using Json = nlohmann::json;

// Type error 302 (or another number) with the library's own "[json.exception.type_error.N] "
// prefix.
[[noreturn]] void ThrowTypeError(int id, const std::string& text);
// "type must be <kind>, but is <type name of value>".
[[noreturn]] void ThrowWrongKind(const char* kind, const Json& value);

// An unsigned 32-bit number: an integer (its low 32 bits), a fraction (cut toward zero, then its
// low 32 bits) or a flag (0 or 1); any other kind fails with "type must be number, but is ...".
std::uint32_t ReadU32(const Json& value);
// An unsigned 64-bit number: an integer or a fraction cut toward zero; a flag fails like any other
// kind. A fraction beyond the 64-bit range fails with out-of-range error 406.
std::uint64_t ReadU64(const Json& value);
bool ReadFlag(const Json& value);
std::string ReadText(const Json& value);
// The text of an enumeration value: a string, else type error 303.
const std::string& ReadEnumWord(const Json& value);
// A GUID text read with Guid::Parse; a value that is not a string fails with type error 303.
Guid ReadGuid(const Json& value);

// The value of a required member.
const Json& Required(const Json& object, const char* key);
// The value of an optional member, or null when the key is absent, its value is null or `object` is
// not an object at all.
const Json* Optional(const Json& object, const char* key);

template <class T, class Read>
void ReadOptional(const Json& object, const char* key, std::optional<T>& member, Read read) {
    if (const Json* value = Optional(object, key)) {
        member = read(*value);
    } else {
        member.reset();
    }
}

// A list member: absent or null gives an empty list, another value that is not an array fails with
// "type must be array, but is ..."; elements are read in array order.
template <class T, class Read>
void ReadList(const Json& object, const char* key, std::vector<T>& list, Read read) {
    list.clear();
    const Json* value = Optional(object, key);
    if (value == nullptr) {
        return;
    }
    if (!value->is_array()) {
        ThrowWrongKind("array", *value);
    }
    list.reserve(value->size());
    for (const Json& element : *value) {
        list.push_back(read(element));
    }
}

// The text an enumeration's stream output operator writes; a failing stream gives
// boost::bad_lexical_cast.
[[noreturn]] void ThrowBadCast();
template <class E>
std::string EnumText(E value) {
    std::ostringstream stream;
    stream << value;
    if (stream.fail()) {
        ThrowBadCast();
    }
    return std::move(stream).str();
}

// {"category", "code", "msg"} of an exception chain's description.
Json ErrorObject(const ExceptionInfo& info);

// The local-time text of a time stamp, "YYYY-MM-DDThh:mm:ss+hh:mm", whose offset is the local
// zone's offset at that very instant.
std::string LocalTimestamp(Datetime time);

template <class T, class Write>
void WriteOptional(Json& object, const char* key, const std::optional<T>& member, Write write) {
    if (member.has_value()) {
        object[key] = write(*member);
    }
}

// Writes each element of `list` with `write` into an array; an empty list gives [].
template <class T, class Write>
Json WriteList(const std::vector<T>& list, Write write) {
    Json array = Json::array();
    for (const T& element : list) {
        array.push_back(write(element));
    }
    return array;
}

}  // namespace vyr::contracts
