/*
 * Lists the volumes with an active filter and switches filters on or off for the volumes a request
 * names. Both switching methods share one loop, which matches each id against a snapshot of the
 * machine's volumes and passes the matching name to the filter operation. Failures are gathered
 * per id in the response, so one bad id does not stop the rest. The loop has no suspension point,
 * so the operations run one after another on the executing thread.
 */
#include "win-guest/management/filter-methods.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/storage/win-volume.h"
#include "win-guest/management/management-log.h"
#include "win-guest/filter/filter-control.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// {"a", "b"} gives "a, b". The separator depends on the text so far, so leading empty ids leave no
// trace: {"", "a"} gives "a".
std::string JoinIds(const std::vector<std::string>& ids) {
    std::string joined;
    for (const std::string& id : ids) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += id;
    }
    return joined;
}

// Folds A to Z alone, by adding 32 (0x41 becomes 0x61); other letters must match exactly, and no
// locale plays a part.
bool SameAsciiCaseless(std::u16string_view left, std::u16string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (lower(left[i]) != lower(right[i])) {
            return false;
        }
    }
    return true;
}

using DeviceOperation = void (*)(std::u16string_view);

AsyncTask<IoFilterOperationResponse> ForEachDevice(const std::vector<std::string>& devIds,
                                                   std::string_view operationName,
                                                   DeviceOperation operation) {
    IoFilterOperationResponse response;
    std::optional<KnownVolumes> known;
    for (const std::string& devId : devIds) {
        try {
            // The volumes are enumerated inside the try, at the first id, so a failed enumeration
            // is reported against that id and tried again for the next. Once it succeeds, the same
            // snapshot serves the remaining ids; an empty list enumerates nothing.
            if (!known) {
                known.emplace();
            }
            operation(known->Resolve(devId));
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            LogException(GetLoggerFrontend(), error,
                         std::string(operationName) + " for " + ShownInLog(devId) + " failed");
            response.errors.push_back({devId, ExceptionInfo::FromException(error)});
        }
    }
    co_return response;
}

void Activate(std::u16string_view volume) {
    ActivateFilter(volume);
}

void Deactivate(std::u16string_view volume) {
    DeactivateFilter(volume);
}

}  // namespace

// Stores up to two spellings per volume: its name and, when the device path has a last element,
// that element behind \\.\, so a path ending in HarddiskVolume3 adds \\.\HarddiskVolume3. A
// failure of the enumeration itself still reaches the caller.
KnownVolumes::KnownVolumes() {
    for (const auto& volume : WinVolume::EnumerateVolumes()) {
        mNames.push_back(volume->GetName());
        try {
            const std::u16string device = volume->GetDosDevicePath().LastElement();
            if (!device.empty()) {
                mNames.push_back(u"\\\\.\\" + device);
            }
        } catch (...) {
            // A volume without a device name is still known by its name.
        }
    }
}

std::u16string KnownVolumes::Resolve(std::string_view devId) const {
    std::u16string wanted = ToUtf16(devId);
    // One trailing backslash is dropped from the id, while the stored names are compared as they
    // are. An id of "\" thus becomes empty and, like an empty id, matches nothing.
    if (wanted.ends_with(u'\\')) {
        wanted.pop_back();
    }
    for (const std::u16string& name : mNames) {
        if (!wanted.empty() && SameAsciiCaseless(name, wanted)) {
            return name;
        }
    }
    VYR_THROW("Unknown volume " + ShownInLog(devId));
}

AsyncTask<GetActiveIoFiltersResponse> GetActiveIoFilters::Execute(Request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Getting active io filters",
                                  kMethod);
    GetActiveIoFiltersResponse response;
    // There is no per-volume handling here: an exception fails the whole request.
    for (const std::u16string& path : FilterControl().GetActiveFilters()) {
        response.devIds.push_back(ToUtf8Lenient(path));
    }
    co_return response;
}

AsyncTask<IoFilterOperationResponse> ActivateIoFilters::Execute(Request request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Activating io filters %2%",
                                  kMethod, ShownInLog(JoinIds(request.devIds)));
    // Awaiting here keeps `request` alive in this coroutine's frame while the loop uses its ids by
    // reference.
    co_return co_await ForEachDevice(request.devIds, "activate-filter", &Activate);
}

AsyncTask<IoFilterOperationResponse> DeactivateIoFilters::Execute(Request request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Deactivating io filters %2%",
                                  kMethod, ShownInLog(JoinIds(request.devIds)));
    co_return co_await ForEachDevice(request.devIds, "deactivate-filter", &Deactivate);
}

}  // namespace vyr::win_guest
