#pragma once
// "IoFilter.GetActiveIoFilters", "IoFilter.ActivateIoFilters" and "IoFilter.DeactivateIoFilters":
// which volumes have an active filter, and turning filters on and off volume by volume. A device
// that fails is reported in the reply's error list and the others are still processed.
#include <string>
#include <string_view>
#include <vector>

#include "async/async-task.h"
#include "contracts/replies.h"
#include "contracts/requests.h"

namespace vyr::win_guest {

struct GetActiveIoFilters {
    static constexpr std::string_view kMethod = "IoFilter.GetActiveIoFilters";
    using Request = VyrGuestContracts::GetActiveIoFiltersRequest;
    using Response = VyrGuestContracts::GetActiveIoFiltersResponse;
    static AsyncTask<Response> Execute(Request request);
};

struct ActivateIoFilters {
    static constexpr std::string_view kMethod = "IoFilter.ActivateIoFilters";
    using Request = VyrGuestContracts::ActivateIoFiltersRequest;
    using Response = VyrGuestContracts::IoFilterOperationResponse;
    static AsyncTask<Response> Execute(Request request);
};

struct DeactivateIoFilters {
    static constexpr std::string_view kMethod = "IoFilter.DeactivateIoFilters";
    using Request = VyrGuestContracts::DeactivateIoFiltersRequest;
    using Response = VyrGuestContracts::IoFilterOperationResponse;
    static AsyncTask<Response> Execute(Request request);
};

// The volume a device identifier from a request names, in the form the system lists it: the
// volume's name ("\\?\Volume{GUID}") or "\\.\" and its device name ("\\.\HarddiskVolume2"),
// compared without regard to ASCII case and with one trailing backslash ignored. Only volumes the
// enumeration lists are known, so no other path is ever opened on a request's behalf. Throws
// RuntimeException "Unknown volume <id>" for any other identifier.
class KnownVolumes {
public:
    // Enumerates the volumes now (failures propagate).
    KnownVolumes();
    explicit KnownVolumes(std::vector<std::u16string> names) : mNames(std::move(names)) {}

    std::u16string Resolve(std::string_view devId) const;

private:
    std::vector<std::u16string> mNames;
};

}  // namespace vyr::win_guest
