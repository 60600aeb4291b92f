#pragma once
// The reply of "Generic.GetMetrics": a JSON document built by the handler and written unchanged.
#include <nlohmann/json.hpp>

namespace VyrGuestContracts {

struct GetMetricsResponse {
    nlohmann::json metrics = nlohmann::json::object();
};

void to_json(nlohmann::json& json, const GetMetricsResponse& record);

}  // namespace VyrGuestContracts
