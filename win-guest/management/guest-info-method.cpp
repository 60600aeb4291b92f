#include "win-guest/management/guest-info-method.h"

#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/logging/log-singleton.h"
#include "common/logging/system-logger.h"
#include "contracts/guest-info-json.h"
#include "win-guest/management/management-log.h"
#include "win-guest/management/win-guest-info-collector.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// The ".System" front end, or the main one when the program has none.
LoggerFrontendBase& GuestInfoLog(const std::shared_ptr<FormatLogger>& system) {
    return system ? static_cast<LoggerFrontendBase&>(*system) : GetLoggerFrontend();
}

// Makes `frontEnd` the calling thread's logger while it lives.
class ThreadLoggerScope {
public:
    explicit ThreadLoggerScope(LoggerFrontendBase* frontEnd) : mSet(frontEnd != nullptr) {
        if (mSet) {
            SetThreadLoggerFrontend(frontEnd);
        }
    }
    ~ThreadLoggerScope() {
        if (mSet) {
            SetThreadLoggerFrontend(nullptr);
        }
    }
    ThreadLoggerScope(const ThreadLoggerScope&) = delete;
    ThreadLoggerScope& operator=(const ThreadLoggerScope&) = delete;

private:
    const bool mSet;
};

// The collection with the calling thread's log moved to `system` (when set) for its length.
GetGuestInfoResponse CollectWithLog(FormatLogger* system) {
    const ThreadLoggerScope scope(system);
    return CollectGuestInfo();
}

template <class Record>
nlohmann::json OrNull(const std::optional<Record>& record) {
    return record ? nlohmann::json(*record) : nlohmann::json(nullptr);
}

}  // namespace

std::string MakeGuestInfoText(const GetGuestInfoResponse& info) {
    // nlohmann::json keeps object keys in a sorted map: the text does not depend on the order in
    // which members were written.
    nlohmann::json object = nlohmann::json::object();
    object["osInfo"] = OrNull(info.osInfo);
    object["systemInfo"] = OrNull(info.systemInfo);
    object["networkAdapters"] = OrNull(info.networkAdapters);
    object["storageLayout"] = OrNull(info.storageLayout);
    object["filterInfo"] = OrNull(info.filterInfo);
    return object.dump();
}

std::string MakeEtag(std::string_view text) {
    const XXH128_hash_t hash = XXH3_128bits(text.data(), text.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string etag;
    etag.reserve(32);
    for (const std::uint64_t half : {hash.low64, hash.high64}) {
        for (int byte = 0; byte < 8; ++byte) {
            const unsigned value = static_cast<unsigned>(half >> (8 * byte)) & 0xFF;
            etag += kDigits[value >> 4];
            etag += kDigits[value & 0xF];
        }
    }
    return etag;
}

AsyncTask<GetGuestInfoResponse> GetGuestInfo::Execute(Request request) {
    const std::shared_ptr<FormatLogger> system = GetSystemLogger();
    LoggerFrontendBase& log = GuestInfoLog(system);
    log.LogFormat(kLogInfo, "[GuestInfo] Collection started (etag: %1%)",
                  request.etag ? ShownInLog(*request.etag) : std::string("none"));
    // The collection is synchronous: no other task runs on this thread meanwhile.
    GetGuestInfoResponse collected = CollectWithLog(system.get());
    const std::string text = MakeGuestInfoText(collected);
    const std::string etag = MakeEtag(text);
    if (request.etag && *request.etag == etag) {
        log.LogFormat(kLogInfo, "[GuestInfo] Not changed (etag: %1%)", etag);
        GetGuestInfoResponse unchanged;
        unchanged.etag = etag;
        co_return unchanged;
    }
    log.LogFormat(kLogInfo, "[GuestInfo] Updated info (etag: %1%): %2%", etag, text);
    collected.etag = etag;
    co_return collected;
}

}  // namespace vyr::win_guest
