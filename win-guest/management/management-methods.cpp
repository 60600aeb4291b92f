// The process-wide table of the management methods.
#include <mutex>

#include "contracts/config-json.h"
#include "contracts/replies-json.h"
#include "contracts/requests-json.h"
#include "win-guest/management/async-management-handler.h"
#include "win-guest/management/filter-methods.h"
#include "win-guest/management/generic-methods.h"
#include "win-guest/management/guest-info-method.h"
#include "win-guest/management/management-server.h"
#include "win-guest/management/monitoring-methods.h"
#include "win-guest/management/replication-methods.h"

namespace vyr::win_guest {

namespace {

// Registers a handler whose static Invoke takes the reply callbacks as arguments and may call them
// later, so no task is created for the request.
template <class Handler>
void AddInline(ManagementMethodTable& table) {
    table.emplace(Handler::kMethod, MethodWrapper{false, &InvokeInline<Handler>});
}

// Registers a handler whose Execute is a coroutine returning an AsyncTask, the shape InvokeTask
// expects.
template <class Handler>
void AddTask(ManagementMethodTable& table) {
    table.emplace(Handler::kMethod, MethodWrapper{false, &InvokeTask<Handler>});
}

// Each name comes from its handler's kMethod, so the table and the handler cannot disagree. A new
// method is added here with the helper that fits its shape.
std::shared_ptr<const ManagementMethodTable> BuildMethods() {
    auto table = std::make_shared<ManagementMethodTable>();
    AddInline<GetConfig>(*table);
    AddInline<SetConfig>(*table);
    AddInline<GetTime>(*table);
    AddInline<GetMetrics>(*table);
    AddTask<GetEvents>(*table);
    AddTask<GetGuestInfo>(*table);
    AddTask<GetActiveIoFilters>(*table);
    AddTask<ActivateIoFilters>(*table);
    AddTask<DeactivateIoFilters>(*table);
    AddTask<InitReplication>(*table);
    AddTask<SetReplicationConfig>(*table);
    AddTask<GetReplicationState>(*table);
    AddTask<ResetReplication>(*table);
    AddTask<CreateLongTermRestorePoint>(*table);
    return table;
}

}  // namespace

// The table is built on the first call, and the language makes that initialization thread-safe.
// Later calls share the same const table, so a caller wanting more methods must copy it.
std::shared_ptr<const ManagementMethodTable> GetManagementMethods() {
    static const std::shared_ptr<const ManagementMethodTable> methods = BuildMethods();
    return methods;
}

}  // namespace vyr::win_guest
