/*
 * Passes a replicator's calls to the coordinator that the settings supply at that moment, adding
 * node and component to error reports. Three queues hold the owners of stored configuration
 * events, and releasing an owner withdraws its event: Require gets the owner from the coordinator
 * and queues it with a time stamp, while Discard moves owners out and releases them. A queue's
 * lock is never held during a call to the coordinator or a withdrawal. Stamps are taken under that
 * lock, so a queue stays in time order as long as the clock does not run backwards.
 */
#include "events/coordinator-client.h"

#include <utility>
#include <vector>

#include "common/logging/log-singleton.h"
#include "common/timezone.h"

namespace vyr::events {

CoordinatorClientSettings::CoordinatorClientSettings(VyrNode node, VyrComponent component,
                                                     std::shared_ptr<ICoordinator> coordinator)
    : mNode(node),
      mComponent(std::make_shared<CoordinatorClientComponent>(component)),
      mCoordinator(std::move(coordinator)) {
}

// A coordinator given at construction wins over the registered one. Otherwise a registration made
// after this object was built is still seen, and a missing one surfaces as the exception from
// Instance.
std::shared_ptr<ICoordinator> CoordinatorClientSettings::GetCoordinator() const {
    return mCoordinator ? mCoordinator : Coordinator::Instance();
}

// The queue names appear verbatim in Discard's log lines, so changing one changes the log text.
CoordinatorClient::CoordinatorClient(std::shared_ptr<ICoordinatorClientSettings> settings,
                                     Clock clock)
    : mSettings(std::move(settings)),
      mClock(std::move(clock)),
      mSourceProxyRequests(std::make_shared<RequestQueue>("requireDiskSourceProxyConfig")),
      mTargetProxyRequests(std::make_shared<RequestQueue>("requireDiskTargetProxyConfig")),
      mSourceRequests(std::make_shared<RequestQueue>("requireDiskSourceConfig")) {
}

// The type of the last argument decides the origin: a Uuid names a target disk, a string a source
// replication.
void CoordinatorClient::onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                        const Uuid& targetDisk) {
    mSettings->GetCoordinator()->onErrorOccurred(
        error, time, ErrorOrigin{mSettings->GetNode(), mSettings->GetComponent(), targetDisk});
}

void CoordinatorClient::onErrorOccurred(std::error_code code, const std::string& context,
                                        const std::string& replicationId) {
    // Wrapped in an exception so that the common conversion can take category and value from it.
    // The exception's own text is empty, which leaves two messages: for a timed-out connect, the
    // context "Transmitter stream: connect" and then the code's message.
    const ExceptionInfo error = ExceptionInfo::FromExceptionWithContext(
        std::make_exception_ptr(SystemException(code, std::string(), VYR_HERE)), context);
    // The caller gives no time, so the report is stamped with the client's clock.
    onErrorOccurred(error, mClock(), replicationId);
}

void CoordinatorClient::onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                        const std::string& replicationId) {
    mSettings->GetCoordinator()->onErrorOccurred(
        error, time, ErrorOrigin{mSettings->GetNode(), mSettings->GetComponent(), replicationId});
}

void CoordinatorClient::requireDiskSourceProxyConfig(const std::string& replicationId,
                                                     RequireConfigReason reason) {
    // Queue and member pointer must be of the same kind. The three coordinator methods share one
    // signature, so a mismatch would compile, and later discards would withdraw the wrong events.
    Require(*mSourceProxyRequests, &ICoordinator::requireDiskSourceProxyConfig, replicationId,
            reason);
}

void CoordinatorClient::requireDiskTargetProxyConfig(const std::string& replicationId,
                                                     RequireConfigReason reason) {
    Require(*mTargetProxyRequests, &ICoordinator::requireDiskTargetProxyConfig, replicationId,
            reason);
}

void CoordinatorClient::requireDiskSourceConfig(const std::string& replicationId,
                                                RequireConfigReason reason) {
    Require(*mSourceRequests, &ICoordinator::requireDiskSourceConfig, replicationId, reason);
}

void CoordinatorClient::discardDiskSourceProxyConfig(const std::string& replicationId) {
    // Passing true spares a lone established request, unlike the discard made inside Require.
    Discard(*mSourceProxyRequests, replicationId, true);
}

void CoordinatorClient::discardDiskTargetProxyConfig(const std::string& replicationId) {
    Discard(*mTargetProxyRequests, replicationId, true);
}

void CoordinatorClient::discardDiskSourceConfig(const std::string& replicationId) {
    Discard(*mSourceRequests, replicationId, true);
}

// Not queued, so none of the discards reaches this request; the same holds for the forwarding
// calls below.
void CoordinatorClient::requireDiskTargetConfig(const std::string& diskPath,
                                                RequireConfigReason reason) {
    mSettings->GetCoordinator()->requireDiskTargetConfig(diskPath, reason);
}

void CoordinatorClient::requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) {
    mSettings->GetCoordinator()->requireTargetQuota(quotaId, quotaSize);
}

void CoordinatorClient::onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                                              Datetime timestamp) {
    mSettings->GetCoordinator()->onRestorePointCreated(diskId, pointId, timestamp);
}

void CoordinatorClient::onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) {
    mSettings->GetCoordinator()->onVmConfigSaveComplete(pointId, diskId);
}

void CoordinatorClient::onSwitchSourceProxyComplete(const std::string& replicationId,
                                                    const std::string& exProxyId) {
    mSettings->GetCoordinator()->onSwitchSourceProxyComplete(replicationId, exProxyId);
}

void CoordinatorClient::sourceHostConfigure(const std::string& hostId,
                                            const std::string& replicationId) {
    mSettings->GetCoordinator()->sourceHostConfigure(hostId, replicationId);
}

void CoordinatorClient::onFirstSyncCompleted(const std::string& replicationId,
                                             FirstSyncState state) {
    mSettings->GetCoordinator()->onFirstSyncCompleted(replicationId, state);
}

void CoordinatorClient::Require(RequestQueue& queue, Request request,
                                const std::string& replicationId, RequireConfigReason reason) {
    // Asked first: without a coordinator the call fails before anything is discarded.
    const std::shared_ptr<ICoordinator> coordinator = mSettings->GetCoordinator();
    // Passing false drops even a lone established request, so two established requests in a row
    // leave just the newer. This must come before the new entry is queued, or that entry could be
    // taken as well.
    if (reason == RequireConfigReason::CONNECTION_ESTABLISHED) {
        Discard(queue, replicationId, false);
    }
    // Called with no queue lock held, so the storage's lock is not taken inside the queue's.
    EventOwner owner = ((*coordinator).*request)(replicationId, reason);
    // An entry with an empty owner would have nothing to withdraw, yet would be counted in
    // Discard's log line.
    if (!owner) {
        return;  // nothing was stored
    }
    // The clock is read after the lock is taken, so entries are stamped in the order they are
    // appended. Discard relies on this when it stops at the first entry newer than its own time.
    std::lock_guard lock(queue.lock);
    queue.entries.push_back(RequestQueue::Entry{reason, std::move(owner), mClock()});
}

void CoordinatorClient::Discard(RequestQueue& queue, const std::string& replicationId,
                                bool keepLoneEstablished) {
    std::vector<EventOwner> taken;
    Datetime first;
    Datetime last;
    {
        // Read before locking: a request queued while this call waits for the lock gets a later
        // stamp and stays, unless the clock has not ticked in between.
        const Datetime now = mClock();
        std::lock_guard lock(queue.lock);
        // The exception needs exactly one entry. An established request followed by a lost
        // connection makes two, and then both are removed.
        if (queue.entries.empty() ||
            (keepLoneEstablished && queue.entries.size() == 1 &&
             queue.entries.front().reason == RequireConfigReason::CONNECTION_ESTABLISHED)) {
            return;
        }
        // Makes room for every entry up front, so push_back does not allocate while owners are
        // being moved.
        taken.reserve(queue.entries.size());
        // Entries stamped in the same clock tick as the discard count as older: on a coarse clock
        // they would otherwise stay pending, their events never withdrawn.
        while (!queue.entries.empty() && queue.entries.front().insertedAt <= now) {
            RequestQueue::Entry& entry = queue.entries.front();
            // The oldest stamp is kept from the first round, the newest is overwritten in each:
            // entries at 09.000 and 09.250 give that range.
            if (taken.empty()) {
                first = entry.insertedAt;
            }
            last = entry.insertedAt;
            // Moved out before pop_front destroys the entry: an owner left inside would withdraw
            // its event right there, under the queue's lock.
            taken.push_back(std::move(entry.withdraw));
            queue.entries.pop_front();
        }
    }
    // Reached when the oldest entry is newer than the discard, for example stamped 09.000 with the
    // discard at 08.999.
    if (taken.empty()) {
        return;
    }
    // Withdrawn in insertion order, outside the queue's lock: a withdrawal takes the storage's
    // lock.
    for (EventOwner& owner : taken) {
        // Assigning an empty owner releases the old one but keeps its slot, so taken.size() still
        // gives the count for the log.
        owner = EventOwner();
    }
    LoggerFrontendBase& log = GetLoggerFrontend();
    // With a single entry both stamps are equal, so one time is logged instead of a range.
    if (taken.size() == 1) {
        log.LogFormat(kLogInfo,
                      "[CoordinatorClient::Discard] [%s] Removed 1 element from '%s' request "
                      "queue, inserted at %s",
                      replicationId, queue.name, TimestampToString(first, true));
    } else {
        log.LogFormat(kLogInfo,
                      "[CoordinatorClient::Discard] [%s] Removed %d elements from '%s' request "
                      "queue, inserted from "
                      "%s to %s",
                      replicationId, taken.size(), queue.name, TimestampToString(first, true),
                      TimestampToString(last, true));
    }
}

}  // namespace vyr::events
