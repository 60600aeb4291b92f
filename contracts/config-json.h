#pragma once
// The configuration record's JSON form: the 47 field names as keys, unset fields absent.
// ProcessPriority is written as its text and read as its number (0 BACKGROUND, 1 LOW, 2 NORMAL).
#include <nlohmann/json_fwd.hpp>

#include "contracts/config.h"

namespace VyrGuestContracts {

// Throws std::out_of_range "invalid array<T, N> subscript" for a ProcessPriority above 2.
void to_json(nlohmann::json& json, const Config& config);
// Starts from a record with every field unset. A value that is not an object gives that record. A
// value of a wrong kind fails the whole reading, as does a ProcessPriority number outside 0 to 2.
void from_json(const nlohmann::json& json, Config& config);

}  // namespace VyrGuestContracts
