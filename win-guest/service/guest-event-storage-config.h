#pragma once
// The event storage's limits as the guest service gives them: EventStorageCount and EventStorageTtl
// of the process-wide configuration, read at every use.
#include "events/event-storage.h"

namespace vyr::win_daemon {

class GuestEventStorageConfig final : public events::IEventStorageConfig {
public:
    std::uint32_t GetCount() const override;
    std::chrono::seconds GetTtl() const override;
};

}  // namespace vyr::win_daemon
