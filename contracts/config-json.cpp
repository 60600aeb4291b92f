/*
 * Converts the configuration record to and from JSON by walking its fields in index order, with
 * GetConfigFieldName giving the key for each. Overloads chosen by the field's type do the work on
 * single values, so a new field of a known type needs no code here.
 */
#include "contracts/config-json.h"

#include "contracts/json-rules.h"

namespace VyrGuestContracts {
namespace {

using vyr::contracts::Json;
using Level = Config::ProcessPriorityLevel;

// Read as a number (never as its text, never as a flag) and refused outside the enumeration, so
// that a record which could not be written back never becomes current.
Level ReadProcessPriority(const Json& value) {
    // ReadU32 alone would let a flag through as 0 or 1, so the kind is checked first.
    if (!value.is_number()) {
        vyr::contracts::ThrowWrongKind("number", value);
    }
    const std::uint32_t number = vyr::contracts::ReadU32(value);
    // Tested after the conversion: 2.9 has become 2 and passes, while -1 has wrapped to 4294967295
    // and is refused.
    if (number > static_cast<std::uint32_t>(Level::NORMAL)) {
        VYR_THROW("Unknown Config::ProcessPriorityLevel: " + std::to_string(number) +
                  " (expected 0 BACKGROUND, 1 LOW or 2 NORMAL)");
    }
    return static_cast<Level>(number);
}

void ReadValue(const Json& value, std::optional<std::uint32_t>& field) {
    field = vyr::contracts::ReadU32(value);
}
void ReadValue(const Json& value, std::optional<std::uint64_t>& field) {
    field = vyr::contracts::ReadU64(value);
}
void ReadValue(const Json& value, std::optional<bool>& field) {
    field = vyr::contracts::ReadFlag(value);
}
void ReadValue(const Json& value, std::optional<std::string>& field) {
    field = vyr::contracts::ReadText(value);
}
void ReadValue(const Json& value, std::optional<Level>& field) {
    field = ReadProcessPriority(value);
}

template <class T>
Json WriteValue(const T& value) {
    return Json(value);
}
// Being no template, this overload wins over the general one for a level, which is thus written as
// text.
Json WriteValue(const Level& value) {
    return vyr::contracts::EnumText(value);
}

}  // namespace

void to_json(nlohmann::json& json, const Config& config) {
    // Made an object up front, so a record with no field set gives {} and not null.
    Json object = Json::object();
    ForEachConfigField([&](std::size_t index, auto member) {
        const auto& field = config.*member;
        if (field.has_value()) {
            object[GetConfigFieldName(index)] = WriteValue(*field);
        }
    });
    json = std::move(object);
}

void from_json(const nlohmann::json& json, Config& config) {
    // Filled apart from the target, so a failure part way leaves the caller's record unchanged.
    Config read;
    ForEachConfigField([&](std::size_t index, auto member) {
        if (const Json* value = vyr::contracts::Optional(json, GetConfigFieldName(index))) {
            ReadValue(*value, read.*member);
        }
    });
    config = std::move(read);
}

}  // namespace VyrGuestContracts
