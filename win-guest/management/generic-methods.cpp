/*
 * Answers the clock, configuration read and configuration write requests synchronously, so the
 * result callback has run by the time Invoke returns normally. A write keeps a fixed order: the
 * security-relevant fields are checked and gathered in a local list, that list is logged, and then
 * the whole request goes to ServiceConfig, whose process-wide instance the read also uses.
 * Refusals and storage failures leave as exceptions; the error callback is unnamed and unused, so
 * callers have to be ready for a throw.
 */
#include "win-guest/management/generic-methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/tls-context.h"
#include "platform/path-map.h"
#include "service/config-impl.h"
#include "win-guest/management/management-log.h"

namespace vyr::win_guest {

namespace {

using service::config::ServiceConfig;

using Changes = std::vector<std::pair<const char*, std::string>>;

// An absent field is skipped, an accepted one joins the list, and a refused one throws, which also
// discards what was gathered before it. With emptyAllowed an empty value joins the list without
// being mapped.
void CheckPath(Changes& changes, const char* field, const std::optional<std::string>& value,
               bool emptyAllowed) {
    if (!value) {
        return;
    }
    if (!(value->empty() && emptyAllowed) && !platform::MapWindowsPath(*value)) {
        VYR_THROW(std::string("Invalid value of ") + field + ": '" + ShownInLog(*value) +
                  "' is not an absolute path under the service's root");
    }
    changes.emplace_back(field, *value);
}

// The log files are LogDirectory + prefix + ".log": a separator would place them elsewhere.
void CheckFileName(Changes& changes, const char* field, const std::optional<std::string>& value) {
    if (!value) {
        return;
    }
    // One separator or colon anywhere is enough: "agent-" passes, while "logs\agent" and "D:agent"
    // are refused.
    if (value->find_first_of("\\/:") != std::string::npos) {
        VYR_THROW(std::string("Invalid value of ") + field + ": '" + ShownInLog(*value) +
                  "' is not a file name");
    }
    changes.emplace_back(field, *value);
}

}  // namespace

void CheckSecuritySettings(const VyrGuestContracts::Config& config) {
    Changes changes;
    if (config.TlsCipherList) {
        // The nested throw keeps the cipher check's own reason in the chain, under the name of the
        // field.
        try {
            CheckTlsCipherList(*config.TlsCipherList);
        } catch (...) {
            VYR_THROW_NESTED("Invalid value of TlsCipherList");
        }
        changes.emplace_back("TlsCipherList", *config.TlsCipherList);
    }
    CheckPath(changes, "LogDirectory", config.LogDirectory, false);
    CheckPath(changes, "StorageDirectory", config.StorageDirectory, false);
    CheckPath(changes, "MetricsOutputDirectory", config.MetricsOutputDirectory, false);
    CheckPath(changes, "GuestCertificatePath", config.GuestCertificatePath, true);
    CheckPath(changes, "CoordinatorCertificatePath", config.CoordinatorCertificatePath, true);
    CheckFileName(changes, "FilenamePrefix", config.FilenamePrefix);
    // A flag has no value to refuse, so it goes straight to the list.
    if (config.FipsMode) {
        changes.emplace_back("FipsMode", *config.FipsMode ? "1" : "0");
    }
    if (config.UseTlsManagementProtocol) {
        changes.emplace_back("UseTlsManagementProtocol", *config.UseTlsManagementProtocol ? "1" : "0");
    }
    // Only once every value has passed: nothing is logged for a request that changes nothing.
    for (const auto& [field, value] : changes) {
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "[Management] (%1%) Security setting %2% changed over the management interface to "
            "'%3%'",
            SetConfig::kMethod, field, ShownInLog(value));
    }
}

void GetTime::Invoke(Request&&, const OnResult<Response>& onResult, const OnError&) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[Management] (%1%) Getting current time", kMethod);
    onResult(Response{Datetime::Now()});
}

void GetConfig::Invoke(Request&&, const OnResult<Response>& onResult, const OnError&) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Getting config", kMethod);
    onResult(Response{ServiceConfig::Instance()->Get()});
}

void SetConfig::Invoke(Request&& request, const OnResult<Response>& onResult, const OnError&) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Setting config", kMethod);
    CheckSecuritySettings(request.config);
    // The new values are logged and in force already when this fails, so the error does not mean
    // that the old configuration is still in use.
    if (!ServiceConfig::Instance()->Set(request.config)) {
        VYR_THROW(
            "Failed to store the changed configuration; the new values apply until the service "
            "restarts");
    }
    onResult(Response{});
}

}  // namespace vyr::win_guest
