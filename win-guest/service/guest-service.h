#pragma once
// GuestService: the composition root of the agent. Its constructor builds every long-lived
// component in one fixed order, each wired to the configuration and to the components built before
// it; Start brings the graph into service and Stop takes it down in the reverse direction. Built
// once by the program entry before the dispatcher runs; destroyed at the end of the program, which
// stops whatever is still running.
//
// Start and Stop are serialised: a stop that arrives while the start runs waits for it, so it never
// meets members the start has not made yet. Stop runs every step even when one fails and reports the
// failures together; its waits end at a deadline, after which the remaining steps still run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>

#include "async/async-task.h"
#include "async/unit.h"
#include "win-guest/service/guest-service-win-svc.h"

namespace boost::filesystem {
class path;
}  // namespace boost::filesystem

namespace vyr {
class AsioService;
class AsioThreadPool;
class AsioLocalExecutor;
class AsyncAsioTimers;
class ITls;
class SslFips;
class ThreadPoolExecutor;
class HttpEventSender;
struct MemoryLimit;
struct TlsCiphers;
namespace events {
class Coordinator;
class EventStorage;
}  // namespace events
namespace metrics {
class Dumper;
class MetricsHttpServer;
class MetricsTextCollector;
}  // namespace metrics
namespace sys {
class TimerFactory;
}  // namespace sys
namespace guest {
class IFilterConnector;
class IFilterControl;
class IVolumeSyncBlockDeviceReaders;
class IVolumeSyncUnallocatedCheckers;
}  // namespace guest
namespace fs {
class Fs;
}  // namespace fs
namespace win_guest {
class SystemChangeMonitor;
}  // namespace win_guest
}  // namespace vyr

namespace vyr::win_daemon {

class ServiceRuntime;

// The filter driver's persistent store folder, on the process's current drive.
inline constexpr char kFilterStoreDirectory[] = "\\ProgramData\\Kelvo\\Halvane\\Filter";
// Where metric files lived before MetricsOutputDirectory existed.
inline constexpr char kFormerMetricsDirectory[] = "C:\\ProgramData\\Kelvo\\Backup\\Metrics";

// Creates `path` with its parents when missing; an existing folder is left as it is. Throws
// RuntimeException "Failed to initialize filter driver store <path>" with the cause nested (for a
// path that exists as another kind of file: "Invalid directory.").
void CreateStoreDirectory(fs::Fs& fs, const std::string& path);

// The replication buffers' limit from MemoryLimitMb (64-bit bytes; 0 is no limit at all),
// MemoryAvailableLimit and MemoryAlmostExceededLimit, named "GuestService"; logs
// "[GuestService::Start] Memory limit: <n> MB" or "... unlimited" and checks its metrics node in
// under "general" / "buffer_alloc" as "memory" (values "used" and "total").
MemoryLimit CreateMemoryLimit();

// The members the replicator pool, the restore-point creator and the short-term ticker are built
// from. The service builds them in their place of the construction order and keeps them until those
// components are composed here.
struct ReplicationInputs {
    std::shared_ptr<MemoryLimit> memoryLimit;
    std::shared_ptr<guest::IVolumeSyncUnallocatedCheckers> unallocatedCheckers;
    std::shared_ptr<guest::IVolumeSyncBlockDeviceReaders> deviceReaders;
    std::shared_ptr<guest::IFilterConnector> filterConnector;
    // Timers on the second I/O service.
    std::shared_ptr<sys::TimerFactory> secondTimers;
    // CongestionWindowSizeMb in bytes, and the pool's second setting.
    std::uint64_t congestionWindowBytes = 0;
    std::uint32_t congestionSetting = 45;
    // The restore-point creator's own filter control.
    std::shared_ptr<guest::IFilterControl> restorePointFilterControl;
};

// The management server as the service drives it: started by Start, stopped by Stop within a
// time-out. Built in Start from the main I/O service, the checked ManagementPort, the TLS
// components and the session components (worker pool, timers, event storage, replication).
class IManagementServer {
public:
    virtual ~IManagementServer() = default;
    virtual void Start() = 0;
    virtual void Stop(std::chrono::milliseconds timeout) = 0;
};

// A component that Stop takes down with a named task on the local executor: the short-term ticker
// ("stop-short-term-ticker") and the replicator pool ("stop-replicators", each replicator saving its
// state).
struct StopTaskTarget {
    std::string taskName;
    std::function<AsyncTask<Unit>()> stop;
};

class GuestService final : public IGuestService {
public:
    // How long Stop's waits may take in all.
    static constexpr std::chrono::milliseconds kStopDeadline{30000};
    // The management server's own stop time-out, within the deadline.
    static constexpr std::chrono::milliseconds kManagementStopTimeout{30000};

    // Builds every member from the process-wide configuration, then the filter store folder.
    GuestService();
    ~GuestService() override;

    GuestService(const GuestService&) = delete;
    GuestService& operator=(const GuestService&) = delete;

    void Start() override;
    void Stop() override;

    // The metrics endpoint's body: the whole tree as text lines. Only while the endpoint runs.
    std::string CollectMetricsText();

    const ReplicationInputs& Replication() const { return mReplication; }

    // Registers the stop tasks of the short-term ticker ("stop-short-term-ticker") and of the
    // replicator pool ("stop-replicators"), run by Stop in that order after the management server;
    // an empty one is skipped. Replaces what was registered before.
    void SetStopTasks(std::optional<StopTaskTarget> ticker, std::optional<StopTaskTarget> replicators);

private:
    void StartLocked();
    void StopLocked();

    // Serialises Start and Stop; held for the whole of each.
    std::mutex mLifecycle;
    bool mStarted = false;  // guarded by mLifecycle
    bool mStopped = false;  // guarded by mLifecycle

    // Members in the order of construction; destroyed in reverse.
    std::unique_ptr<ServiceRuntime> mRuntime;
    std::shared_ptr<SslFips> mSslFips;
    std::shared_ptr<AsioService> mMainService;
    std::shared_ptr<AsioThreadPool> mMainPool;
    std::shared_ptr<AsioService> mSecondService;
    std::shared_ptr<AsioThreadPool> mSecondPool;
    std::shared_ptr<ThreadPoolExecutor> mWorkers;
    std::shared_ptr<ITls> mTls;
    std::shared_ptr<TlsCiphers> mCiphers;
    std::shared_ptr<events::EventStorage> mEventStorage;
    std::shared_ptr<HttpEventSender> mEventSender;
    std::shared_ptr<events::Coordinator> mCoordinator;
    std::shared_ptr<AsyncAsioTimers> mTimers;
    std::shared_ptr<AsioLocalExecutor> mLocalExecutor;
    ReplicationInputs mReplication;
    // Empty until the short-term ticker and the replicator pool are composed from mReplication.
    std::optional<StopTaskTarget> mTickerStop;
    std::optional<StopTaskTarget> mReplicatorsStop;
    // Empty until the management server is composed; Start fills it.
    std::shared_ptr<IManagementServer> mManagementServer;
    std::shared_ptr<win_guest::SystemChangeMonitor> mChangeMonitor;
    std::unique_ptr<metrics::Dumper> mDumper;
    // The metrics endpoint's body source, made with the endpoint; it outlives the endpoint.
    std::shared_ptr<metrics::MetricsTextCollector> mMetricsText;
    std::unique_ptr<metrics::MetricsHttpServer> mMetricsServer;
};

}  // namespace vyr::win_daemon
