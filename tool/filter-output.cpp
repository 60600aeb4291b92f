/*
 * Turns the filter's status, metric and path records into JSON for printing, and builds the
 * request that activates it. The JSON functions take their key names from two tables, each built
 * once on first use and then shared by reference, so a new metric or flag is added to a table and
 * not to the formatting code.
 */
#include "tool/filter-output.h"

#include "common/guid.h"
#include "common/utf16.h"
#include "win-guest/filter/filter-guid.h"

namespace vyr::tool {

namespace fa = filter_api;

const std::map<std::uint64_t, std::string>& FilterMetricNames() {
    static const std::map<std::uint64_t, std::string> names = [] {
        std::map<std::uint64_t, std::string> table;
        // Ids start at 1 and the upper bound is included: a count of 7 gives ids 1 to 7.
        for (std::uint64_t id = 1; id <= fa::kMetricCount; ++id) {
            table.emplace(id, fa::FilterMetricName(id));
        }
        return table;
    }();
    return names;
}

const std::vector<FilterStatusFlagName>& FilterStatusFlagNames() {
    static const std::vector<FilterStatusFlagName> names{{fa::kStatusActive, "active"},
                                                         {fa::kStatusPersistentStateReady, "persistent-state-ready"}};
    return names;
}

nlohmann::json FilterStatusJson(const fa::IoctlVyrGetStatusResponse& status) {
    nlohmann::json object = nlohmann::json::object();
    for (const FilterStatusFlagName& flag : FilterStatusFlagNames()) {
        // Compares with the whole mask, so a mask of several bits would print true only when all
        // of them are set.
        object[flag.name] = (status.flags & flag.mask) == flag.mask;
    }
    object["session-id"] = win_guest::ToGuid(status.sessionId).ToString();
    object["block-size"] = status.blockSize;
    object["protocol-version"] = status.protocolVersion;
    return object;
}

nlohmann::json FilterMetricsJson(const std::vector<fa::FilterMetricEntry>& metrics) {
    // Starts as null and becomes an object at the first subscript, so an empty list gives null and
    // not {}.
    nlohmann::json result;
    for (const fa::FilterMetricEntry& metric : metrics) {
        const auto name = FilterMetricNames().find(metric.id);
        result[name != FilterMetricNames().end() ? name->second : std::to_string(metric.id)] = metric.value;
    }
    return result;
}

nlohmann::json ActiveFiltersJson(const std::vector<std::u16string>& paths) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::u16string& path : paths) {
        list.push_back(ToUtf8(path));
    }
    return list;
}

fa::IoctlVyrActivateRequest MakeActivateRequest(const std::optional<std::string>& sessionId,
                                                const std::optional<std::uint64_t>& blockSize) {
    // Text that does not parse throws here, before any request exists.
    const Guid session = sessionId ? Guid::Parse(*sessionId) : Guid::Generate();
    // Value-initialised, so a field not assigned below does not carry leftover stack bytes.
    fa::IoctlVyrActivateRequest request{};
    request.sessionId = win_guest::ToFilterGuid(session);
    request.blockSize = blockSize.value_or(kDefaultActivationBlockSize);
    request.optionCount = 0;
    return request;
}

}  // namespace vyr::tool
