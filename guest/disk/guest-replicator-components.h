#pragma once
// The shared parts that the replicator pool hands to every new replication. The guest replicator
// keeps the storage, the coordinator and the owner; the disk specification takes the rest for the
// disk's entries.
#include <cstdint>
#include <memory>

namespace vyr {
class IAsyncTimers;
class IAsyncTrafficAllocator;
class IReplicatorOwner;
namespace events {
class ICoordinator;
}  // namespace events
namespace sys {
class TimerFactory;
}  // namespace sys
}  // namespace vyr

namespace vyr::guest {

class IFilterConnector;
class IVolumeSyncUnallocatedCheckers;
class IVolumeSyncBlockDeviceReaders;
class ReplicationStorage;

struct GuestReplicatorComponents {
    std::shared_ptr<IFilterConnector> filterConnector;
    std::shared_ptr<IVolumeSyncUnallocatedCheckers> unallocatedCheckers;
    std::shared_ptr<IVolumeSyncBlockDeviceReaders> deviceReaders;
    std::shared_ptr<events::ICoordinator> coordinator;
    std::shared_ptr<IAsyncTrafficAllocator> trafficAllocator;
    std::shared_ptr<ReplicationStorage> storage;
    std::shared_ptr<IAsyncTimers> timers;
    std::shared_ptr<sys::TimerFactory> timerFactory;
    std::weak_ptr<IReplicatorOwner> owner;
    std::uint64_t congestionWindowSize = 0;     // bytes
    std::uint64_t digestRequestTimeout = 0;     // seconds without an answer before a resend
};

}  // namespace vyr::guest
