#pragma once
// The replication methods: "Replication.InitReplication", "Replication.SetReplicationConfig" and
// "Replication.ResetReplication" create, reconfigure and remove replications, one task per entry,
// and report every entry that failed in the reply's error list while the others go on;
// "Replication.GetReplicationState" reads the replications' states and
// "Replication.CreateLongTermRestorePoint" cuts one restore point across all of them, each failing
// as a whole. Components that were never set up (no replicator pool, restore point creator or
// short-term ticker) fail the request with an error naming what is missing.
#include <cstdint>
#include <string_view>

#include "async/async-task.h"
#include "contracts/replies.h"
#include "contracts/requests.h"

namespace vyr::win_guest {

struct ManagementSessionComponents;

// How long a long-term restore point may take across every replication, in milliseconds.
inline constexpr std::int64_t kLongTermRestorePointTimeoutMs = 2000;

struct InitReplication {
    static constexpr std::string_view kMethod = "Replication.InitReplication";
    using Request = VyrGuestContracts::InitReplicationRequest;
    using Response = VyrGuestContracts::ReplicationOperationResponse;
    // Sets the short-term ticker from the RPO (even without entries), then creates and starts one
    // replication per entry. An RPO of 0 fails the request before anything changes.
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

struct SetReplicationConfig {
    static constexpr std::string_view kMethod = "Replication.SetReplicationConfig";
    using Request = VyrGuestContracts::SetReplicationConfigRequest;
    using Response = VyrGuestContracts::ReplicationOperationResponse;
    // Sets the short-term ticker from the RPO, then gives each named replication its new
    // configuration.
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

struct ResetReplication {
    static constexpr std::string_view kMethod = "Replication.ResetReplication";
    using Request = VyrGuestContracts::ResetReplicationRequest;
    using Response = VyrGuestContracts::ReplicationOperationResponse;
    // Stops and removes each named replication; an unknown id counts as removed.
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

struct GetReplicationState {
    static constexpr std::string_view kMethod = "Replication.GetReplicationState";
    using Request = VyrGuestContracts::GetReplicationStateRequest;
    using Response = VyrGuestContracts::GetReplicationStateResponse;
    // The named replications in request order, or every one when none is named. An unknown id
    // fails the whole request ("Cannot find replicator <id>.").
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

struct CreateLongTermRestorePoint {
    static constexpr std::string_view kMethod = "Replication.CreateLongTermRestorePoint";
    using Request = VyrGuestContracts::CreateLongTermRestorePointRequest;
    using Response = VyrGuestContracts::VoidResponse;
    // One restore point with the request's id and type on every running replication, within
    // kLongTermRestorePointTimeoutMs; "No active replicators found." when there is none.
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request);
};

}  // namespace vyr::win_guest
