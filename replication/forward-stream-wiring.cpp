/*
 * Holds the parts of the configuration adapter that convert arguments or reach into the
 * replication state.
 */
#include "replication/forward-stream-wiring.h"

#include <utility>

#include "common/logging/logger-frontend.h"
#include "replication/replicator-state.h"

namespace vyr {

// The logger is read through mConfig because the parameter has already been moved from; mConfig
// must therefore stay declared before mLogger.
ForwardStreamConfig::ForwardStreamConfig(std::shared_ptr<IReplicatorConfig> config)
    : mConfig(std::move(config)), mLogger(mConfig->Logger()) {
}

Message ForwardStreamConfig::PredefinedMessage(std::uint32_t code) {
    return mConfig->PredefinedMessage(static_cast<int>(code));
}

Message ForwardStreamConfig::NodeMessage(std::uint32_t key) {
    return mConfig->NodeMessage(static_cast<int>(key));
}

void ForwardStreamConfig::TransactionPassed(std::uint32_t side, std::uint64_t packetNumber) {
    mConfig->ReplicatorState()->TransactionPassed(static_cast<StateSide>(side), packetNumber);
}

}  // namespace vyr
