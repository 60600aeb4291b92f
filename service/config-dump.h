#pragma once
// The configuration described as 47 text entries, one per field in index order: the current value
// between double quotes ("<not set>" for an unset field) followed by " (default)" when it equals
// the default.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/config.h"

namespace vyr::service::config {

struct ConfigDumpEntry {
    std::string_view name;  // the field's name, from the names table
    std::string text;

    friend bool operator==(const ConfigDumpEntry&, const ConfigDumpEntry&) = default;
};

// Throws std::out_of_range "invalid array<T, N> subscript" for a ProcessPriority above 2.
std::vector<ConfigDumpEntry> DescribeConfig(const VyrGuestContracts::Config& current,
                                            const VyrGuestContracts::Config& defaults);

// The entries as the start-up report's option pairs (name, entry text), in the same order.
std::vector<std::pair<std::string, std::string>> ToOptionPairs(
    const std::vector<ConfigDumpEntry>& entries);

}  // namespace vyr::service::config
