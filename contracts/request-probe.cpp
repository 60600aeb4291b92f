/*
 * Parses the bytes once, then tries the document as each request type in turn and adds up the
 * successes. Each attempt has its own try block, so a refusal costs only its own count.
 */
#include "contracts/request-probe.h"

#include <exception>

#include "contracts/json-rules.h"
#include "contracts/requests-json.h"

namespace vyr::contracts {
namespace {

template <class Record>
std::size_t ReadsAs(const Json& args) {
    try {
        const Record record = args.get<Record>();
        static_cast<void>(record);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

template <class... Records>
std::size_t ReadsAsEach(const Json& args) {
    return (ReadsAs<Records>(args) + ...);
}

}  // namespace

std::size_t ProbeRequestRecords(const std::uint8_t* data, std::size_t size) {
    // The last argument turns a parse error into a discarded value instead of an exception; empty
    // input ends up there too.
    const Json args = Json::parse(data, data + size, nullptr, false);
    if (args.is_discarded()) {
        return 0;
    }
    using namespace VyrGuestContracts;
    return ReadsAsEach<GetConfigRequest, SetConfigRequest, GetTimeRequest,
                       GetActiveIoFiltersRequest, ActivateIoFiltersRequest,
                       DeactivateIoFiltersRequest, InitReplicationRequest,
                       SetReplicationConfigRequest, GetReplicationStateRequest,
                       ResetReplicationRequest, CreateLongTermRestorePointRequest,
                       GetMetricsRequest, GetGuestInfoRequest, GetEventsRequest>(args);
}

}  // namespace vyr::contracts
