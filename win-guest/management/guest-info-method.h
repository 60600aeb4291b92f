#pragma once
// "System.GetGuestInfo": the whole guest information, collected afresh for every request, with an
// entity tag of its content; a caller whose tag is still current gets the tag alone.
#include <string>
#include <string_view>

#include "async/async-task.h"
#include "contracts/replies.h"
#include "contracts/requests.h"

namespace vyr::win_guest {

struct GetGuestInfo {
    static constexpr std::string_view kMethod = "System.GetGuestInfo";
    using Request = VyrGuestContracts::GetGuestInfoRequest;
    using Response = VyrGuestContracts::GetGuestInfoResponse;
    // Its "[GuestInfo]" lines and the collectors' own lines go to the ".System" log when there is
    // one.
    static AsyncTask<Response> Execute(Request request);
};

// The compact JSON of the five parts (an absent one as null), keys in ascending byte order, the
// etag left out: what the entity tag is computed from.
std::string MakeGuestInfoText(const VyrGuestContracts::GetGuestInfoResponse& info);

// 32 lower-case hexadecimal digits: the 128-bit XXH3 of `text` (seed 0), low half first and each
// half least significant byte first. Peers only compare tags, so the form must stay as it is.
std::string MakeEtag(std::string_view text);

}  // namespace vyr::win_guest
