/*
 * Turns a configuration into printable entries by visiting the fields in index order and comparing
 * each with the same field of a second record. ToOptionPairs then reshapes the entries for the
 * start-up report.
 */
#include "service/config-dump.h"

#include <sstream>

namespace vyr::service::config {
namespace {

// Flags as 1 or 0, numbers in decimal, texts unchanged, the priority level by its name.
template <class T>
void WriteValue(std::ostream& stream, const T& value) {
    stream << value;
}

// Being a non-template, this overload wins over the template for a bool.
void WriteValue(std::ostream& stream, bool value) {
    stream << (value ? '1' : '0');
}

}  // namespace

std::vector<ConfigDumpEntry> DescribeConfig(const VyrGuestContracts::Config& current,
                                            const VyrGuestContracts::Config& defaults) {
    std::vector<ConfigDumpEntry> entries;
    entries.reserve(VyrGuestContracts::kConfigFieldCount);
    VyrGuestContracts::ForEachConfigField([&](std::size_t index, auto member) {
        const auto& value = current.*member;
        std::ostringstream text;
        text << '"';
        if (value.has_value()) {
            WriteValue(text, *value);
        } else {
            text << "<not set>";
        }
        text << '"';
        // Compares the optionals themselves, so an unset field counts as default when the default
        // is unset too.
        if (value == defaults.*member) {
            text << " (default)";
        }
        // The name is stored as a view, so the names table must outlive the entries.
        entries.push_back({VyrGuestContracts::GetConfigFieldName(index), std::move(text).str()});
    });
    return entries;
}

std::vector<std::pair<std::string, std::string>> ToOptionPairs(
    const std::vector<ConfigDumpEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(entries.size());
    for (const ConfigDumpEntry& entry : entries) {
        pairs.emplace_back(entry.name, entry.text);
    }
    return pairs;
}

}  // namespace vyr::service::config
