/*
 * Each getter looks its value up in the process-wide configuration on the call itself and keeps no
 * copy, so a changed setting counts from the next call.
 */
#include "win-guest/service/guest-event-storage-config.h"

#include "service/config-impl.h"

namespace vyr::win_daemon {

std::uint32_t GuestEventStorageConfig::GetCount() const {
    return service::config::ServiceConfig::Instance()->Value<&VyrGuestContracts::Config::EventStorageCount>();
}

std::chrono::seconds GuestEventStorageConfig::GetTtl() const {
    return std::chrono::seconds(
        service::config::ServiceConfig::Instance()->Value<&VyrGuestContracts::Config::EventStorageTtl>());
}

}  // namespace vyr::win_daemon
