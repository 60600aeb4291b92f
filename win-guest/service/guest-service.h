#pragma once
// GuestService: the composition root of the agent. Its constructor builds every long-lived
// component in one fixed order, each wired to the configuration and to the components built before
// it; Start brings the graph into service and Stop takes it down in the reverse direction. Built
// once by the program entry before the dispatcher runs; destroyed at the end of the program, which
// stops whatever is still running.
//
// Start and Stop are serialised: a stop that arrives while the start runs waits for it, so it never
// meets members the start has not made yet. Stop runs every step even when one fails and reports the
// failures together; its waits end at a deadline, after which the remaining steps still run. A thread of
// the main or the second I/O context or of the worker pool that is still inside a handler a margin past
// the deadline is left running: the service must then never be destroyed (ThreadsLeftBehind), since that
// handler may use any member.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
namespace guest {
class GuestReplicatorPool;
class GuestRestorePointCreator;
class GuestShortTermRestorePointTicker;
class TransportReplicators;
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

// The management server as the service drives it: started by Start, stopped by Stop within a
// time-out. Built in Start from the main I/O service, the checked ManagementPort, the TLS
// components and the session components (worker pool, timers, event storage, replication).
class IManagementServer {
public:
    virtual ~IManagementServer() = default;
    virtual void Start() = 0;
    virtual void Stop(std::chrono::milliseconds timeout) = 0;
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
    bool ThreadsLeftBehind() const override;

    // The metrics endpoint's body: the whole tree as text lines. Only while the endpoint runs.
    std::string CollectMetricsText();

private:
    void StartLocked();
    void StopLocked();

    // Serialises Start and Stop; held for the whole of each.
    mutable std::mutex mLifecycle;
    bool mStarted = false;            // guarded by mLifecycle
    bool mStopped = false;            // guarded by mLifecycle
    bool mThreadsLeftBehind = false;  // guarded by mLifecycle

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
    std::shared_ptr<guest::TransportReplicators> mTransportReplicators;
    std::shared_ptr<AsioLocalExecutor> mLocalExecutor;
    std::shared_ptr<guest::GuestReplicatorPool> mReplicatorPool;
    std::shared_ptr<guest::GuestRestorePointCreator> mRestorePointCreator;
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> mShortTermTicker;
    // Empty until the management server is composed; Start fills it.
    std::shared_ptr<IManagementServer> mManagementServer;
    std::shared_ptr<win_guest::SystemChangeMonitor> mChangeMonitor;
    std::unique_ptr<metrics::Dumper> mDumper;
    // The metrics endpoint's body source, made with the endpoint; it outlives the endpoint.
    std::shared_ptr<metrics::MetricsTextCollector> mMetricsText;
    std::unique_ptr<metrics::MetricsHttpServer> mMetricsServer;
};

}  // namespace vyr::win_daemon
