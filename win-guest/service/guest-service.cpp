/*
 * Wires configuration, two I/O services, a worker pool and the replication parts into one running
 * agent, and takes them apart under a single deadline. The helpers near the top each turn settings
 * into one component, and the constructor calls them so that a component receives only parts that
 * already exist. Start then adds what depends on a complete graph: the management server, the
 * periodic state writes, the device-change callback and, if configured, the metrics endpoint. Stop
 * passes its work as named steps through one StopSequence, ending the sources of new work before
 * replication, and replication before the threads that execute it. Two flags under one mutex make
 * both calls one-shot, so a stopped service cannot be started again.
 */
#include "win-guest/service/guest-service.h"

#include <openssl/provider.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "async/async-timers.h"
#include "buffers/memory-limit.h"
#include "common/exception.h"
#include "common/fs/fs.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/ssl-fips.h"
#include "crypto/tls/tls-context.h"
#include "events/coordinator.h"
#include "events/event-storage.h"
#include "guest/disk/guest-replicator-components.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/transport-replicators.h"
#include "guest/guest-service-coordinator-config.h"
#include "metrics/dumper.h"
#include "metrics/http-server.h"
#include "metrics/metric-kinds.h"
#include "metrics/metrics-text.h"
#include "metrics/process-metrics.h"
#include "metrics/sockets.h"
#include "service/config-impl.h"
#include "service/win/service-tls-backend.h"
#include "threading/asio-local-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/thread-pool-executor.h"
#include "transport/coordinator/event-sender.h"
#include "transport/coordinator/http-client.h"
#include "transport/socket-metrics.h"
#include "win-guest/dev/system-change-monitor.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/management/management-server.h"
#include "win-guest/management/management-session-components.h"
#include "win-guest/service/bootstrap-container.h"
#include "win-guest/service/guest-event-storage-config.h"
#include "win-guest/service/replication-stop.h"
#include "win-guest/service/service-runtime.h"
#include "win-guest/service/stop-sequence.h"
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

namespace vyr::win_daemon {
namespace {

using Record = VyrGuestContracts::Config;

// Dereferences the process-wide instance without a check, so the configuration must exist before
// any helper here is called.
service::config::ServiceConfig& ServiceSettings() {
    return *service::config::ServiceConfig::Instance();
}

constexpr std::size_t kMainThreads = 8;
// With a single thread, handlers on the second I/O service run one at a time. A slow handler there
// delays the others, including the metrics dump and the timers handed to the replications. Raising
// the count would let those handlers overlap.
constexpr std::size_t kSecondThreads = 1;
constexpr std::size_t kWorkerThreads = 8;
// 60 seconds between two expiry passes of the event storage.
constexpr std::chrono::milliseconds kEventExpiryPeriod{60000};
constexpr std::uint64_t kMetricsSessionTimeoutSeconds = 30;
constexpr std::uint64_t kMebibyte = 1024 * 1024;
// How long a replication waits for a digest answer before it asks again.
constexpr std::uint64_t kDigestRequestTimeoutSeconds = 45;

std::shared_ptr<ITls> LoadServiceTls() {
    auto backend = std::make_shared<ServiceTlsBackend>(
        std::make_shared<TlsBackend>(std::make_shared<ServiceTlsBackend::TlsBackendConfig>()));
    return backend->Load();
}

// The expiry timer runs on the main I/O service and is armed here, during construction, so expiry
// does not wait for GuestService::Start.
std::shared_ptr<events::EventStorage> CreateEventStorage(const std::shared_ptr<AsioService>& mainService) {
    auto storage = events::EventStorage::Create(std::make_shared<GuestEventStorageConfig>(),
                                                MakeOwningTimerFactory(mainService));
    storage->StartExpirationTimer(kEventExpiryPeriod);
    return storage;
}

std::shared_ptr<HttpEventSender> CreateEventSender(const std::shared_ptr<AsioService>& mainService,
                                                   const std::shared_ptr<ITls>& tls,
                                                   const std::shared_ptr<TlsCiphers>& ciphers,
                                                   const std::shared_ptr<events::EventStorage>& storage) {
    // A null sender is a normal result when the coordinator client is disabled. The service only
    // stores this pointer and resets it in StopLocked, which does nothing on null; new code that
    // uses it must check first.
    if (!ServiceSettings().Value<&Record::CoordinatorClientEnabled>()) {
        return nullptr;
    }
    // The factory also receives the event storage, which supplies the events to be sent, so the
    // storage has to be created before the sender.
    HttpClientFactory factory(mainService, tls, ciphers, std::make_shared<GuestServiceCoordinatorConfig>(), storage);
    std::shared_ptr<HttpEventSender> sender = MakeHttpEventSender(factory);
    sender->Client()->Start();
    // Releasing the service's hold ends the client: its timers would otherwise keep the main I/O
    // threads from ever being joined, in a stop and when a later member fails to build alike.
    return std::shared_ptr<HttpEventSender>(sender.get(),
                                            [sender](HttpEventSender*) { sender->Client()->Stop(nullptr); });
}

std::unique_ptr<metrics::Dumper> CreateMetricsDumper(const std::shared_ptr<AsioService>& secondService) {
    const service::config::ServiceConfig& config = ServiceSettings();
    const boost::filesystem::path output = config.GetMetricsOutputDirectory();
    // The former and the current directory are handed over before the dumper is created, so no
    // dump of this service is writing to the output directory during the upgrade.
    metrics::Dumper::UpgradeDirectory1301(kFormerMetricsDirectory, output);
    metrics::Dumper::Settings settings;
    settings.outputDirectory = output;
    settings.dumpIntervalMs = config.Value<&Record::MetricsDumpIntervalMs>();
    settings.metricFilesSizeLimit = config.Value<&Record::MetricsJsonFilesSizeLimit>();
    settings.archivesSizeLimit = config.Value<&Record::MetricsArchivesSizeLimit>();
    settings.metricFilesCountLimit = config.Value<&Record::MetricsJsonFilesCountLimit>();
    settings.archivesCountLimit = config.Value<&Record::MetricsArchivesCountLimit>();
    // The dumper's timer comes from the second I/O service, which keeps periodic dumps off the
    // main threads that serve management and replication.
    return metrics::Dumper::Create(GetGlobalLoggerFrontend(), fs::GetFs(),
                                   MakeOwningTimerFactory(secondService)->Create(), metrics::Registry::Instance(),
                                   std::move(settings));
}

// The pool of every replication, with the parts each replication shares: its transport replicator
// from `transports`, the filter connector, the volume readers and the unallocated-range checkers,
// timers on both I/O services and the congestion settings. Its storage reads the state file from
// StorageDirectory now.
std::shared_ptr<guest::GuestReplicatorPool> CreateReplicatorPool(const service::config::ServiceConfig& config,
                                                                 const std::shared_ptr<AsioService>& mainService,
                                                                 const std::shared_ptr<AsioService>& secondService,
                                                                 std::shared_ptr<guest::TransportReplicators> transports,
                                                                 std::shared_ptr<events::Coordinator> coordinator,
                                                                 std::shared_ptr<AsyncAsioTimers> timers) {
    guest::GuestReplicatorComponents shared;
    shared.unallocatedCheckers = std::make_shared<AsyncFsBitmapUnallocatedCheckers>();
    // Volume readers and the filter connector both use the main I/O context, so their completions
    // depend on the main pool's threads still running.
    shared.deviceReaders = std::make_shared<win_guest::FilterVolumeDeviceReaders>(mainService->io_context());
    win_guest::FilterConnectorOptions connectorOptions;
    connectorOptions.socketMetrics = std::make_shared<SocketMetrics>(&metrics::Sockets::Instance());
    shared.filterConnector =
        std::make_shared<win_guest::FilterConnector>(mainService->io_context(), std::move(connectorOptions));
    shared.coordinator = std::move(coordinator);
    shared.timers = std::move(timers);
    // Unlike `timers`, which the constructor binds to the main I/O context, this factory makes its
    // timers on the second I/O service.
    shared.timerFactory = MakeOwningTimerFactory(secondService);
    // The setting is in mebibytes and the shared field in bytes. The 64-bit constant keeps the
    // product from wrapping at 32 bits: 4096 becomes 4294967296.
    shared.congestionWindowSize = config.Value<&Record::CongestionWindowSizeMb>() * kMebibyte;
    shared.digestRequestTimeout = kDigestRequestTimeoutSeconds;
    return std::make_shared<guest::GuestReplicatorPool>(std::move(shared), std::move(transports));
}

// The agent's management server as the service drives it.
class ServedManagement final : public IManagementServer {
public:
    explicit ServedManagement(std::unique_ptr<win_guest::ManagementServer> server) : mServer(std::move(server)) {}
    void Start() override { mServer->Start(); }
    // The wrapped server takes a bare count, and the chrono parameter fixes its unit to
    // milliseconds: a caller passing 30 s hands over 30000.
    void Stop(std::chrono::milliseconds timeout) override { mServer->Stop(timeout.count()); }

private:
    std::unique_ptr<win_guest::ManagementServer> mServer;
};

}  // namespace

void CreateStoreDirectory(fs::Fs& fs, const std::string& path) {
    try {
        if (fs.exists(path)) {
            // The file type is tested as a bit mask, so a directory that carries further type bits
            // is still accepted.
            if ((fs.fileType(path) & fs::kFileTypeDirectory) == 0) {
                ThrowRuntimeException("Invalid directory.", VYR_HERE);
            }
            return;
        }
        fs.createDirectories(path);
    } catch (...) {
        // The handler also catches the "Invalid directory." exception thrown above, so every
        // failure reaches the caller in the same outer form with its cause nested. The current
        // exception has to be taken here, while the handler is active.
        ThrowRuntimeExceptionWithCause(std::current_exception(), "Failed to initialize filter driver store " + path,
                                       VYR_HERE);
    }
}

MemoryLimit CreateMemoryLimit() {
    const service::config::ServiceConfig& config = ServiceSettings();
    GetLoggerFrontend().LogFormat(kLogInfo, "[GuestService::Start] Memory limit: %1%", config.DescribeMemoryLimit());
    MemoryLimit limit = MemoryLimit::Create(config.GetMemoryLimitBytes(), config.Value<&Record::MemoryAvailableLimit>(),
                                            config.Value<&Record::MemoryAlmostExceededLimit>(), "GuestService");
    // The sensors below capture these two handles by value instead of the MemoryLimit. The
    // constructor keeps only the `limit` member of the returned object, so a reference to the
    // whole object would dangle once the metrics are read.
    auto used = limit.used;
    auto total = limit.total;
    metrics::Registry::Instance().checkIn(
        {"general", "buffer_alloc"}, "memory",
        metrics::ImmutableGroup::Create(
            {{"used", std::make_shared<metrics::Sensor<std::uint64_t>>([used] { return used->load(); })},
             {"total", std::make_shared<metrics::Sensor<std::uint64_t>>([total] { return total->load(); })}}));
    return limit;
}

// The order of these statements is a dependency order. The I/O services come before everything
// that makes timers on them, the event storage before the sender and the coordinator, and the
// replicator pool before the ticker. Moving a line up can pass a null pointer on without any
// compile error.
GuestService::GuestService() {
    const std::shared_ptr<service::config::ServiceConfig>& config = service::config::ServiceConfig::Instance();
    mRuntime = std::make_unique<ServiceRuntime>(config);
    // FipsMode is applied before LoadServiceTls runs further down; keep this order so that the TLS
    // setup happens with the mode already chosen.
    mSslFips = std::make_shared<SslFips>(config->Value<&Record::FipsMode>());
    mMainService = std::make_shared<AsioService>();
    mMainPool = std::make_shared<AsioThreadPool>(mMainService, std::make_shared<AsioLocalExecutorThreadProc>(),
                                                 kMainThreads);
    mSecondService = std::make_shared<AsioService>();
    mSecondPool = std::make_shared<AsioThreadPool>(
        mSecondService, std::make_shared<AsioThreadPool::DefaultThreadProc>(), kSecondThreads);
    mWorkers = std::make_shared<ThreadPoolExecutor>(kWorkerThreads);
    mTls = LoadServiceTls();
    mCiphers = std::make_shared<TlsCiphers>();
    mCiphers->cipherList = config->GetTlsCipherList();
    mEventStorage = CreateEventStorage(mMainService);
    mEventSender = CreateEventSender(mMainService, mTls, mCiphers, mEventStorage);
    mCoordinator = std::make_shared<events::Coordinator>(mEventStorage, config->GetGuestId());
    // Publishes the coordinator process-wide. The destructor replaces it with null after Stop, so
    // the registration lasts through the whole stop.
    events::Coordinator::Register(mCoordinator);
    mTimers = std::make_shared<AsyncAsioTimers>(mMainService->io_context());
    mTransportReplicators = std::make_shared<guest::TransportReplicators>(
        *config, mMainService, mSecondService, mCoordinator, CreateMemoryLimit().limit, mCiphers);
    // The ticker, the periodic state writes and the replication stop all use this executor. It is
    // built on the main I/O service, so it makes progress only while main threads run.
    mLocalExecutor = std::make_shared<AsioLocalExecutor>(mMainService);
    mReplicatorPool = CreateReplicatorPool(*config, mMainService, mSecondService, mTransportReplicators, mCoordinator,
                                           mTimers);
    mRestorePointCreator =
        std::make_shared<guest::GuestRestorePointCreator>(std::make_shared<win_guest::FilterControl>(), mTimers);
    mShortTermTicker = std::make_shared<guest::GuestShortTermRestorePointTicker>(mReplicatorPool, mRestorePointCreator,
                                                                                 mLocalExecutor, mTimers);
    mChangeMonitor = std::make_shared<win_guest::SystemChangeMonitor>();
    mDumper = CreateMetricsDumper(mSecondService);
    CreateStoreDirectory(*fs::GetFs(), kFilterStoreDirectory);
}

// Stop may throw, and an exception leaving a destructor would terminate the process, so it is
// logged instead. After an earlier explicit Stop the call returns at once.
GuestService::~GuestService() {
    try {
        Stop();
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "[GuestService::~GuestService] %1%", e.what());
    }
    events::Coordinator::Register(nullptr);
}

void GuestService::Start() {
    std::lock_guard lock(mLifecycle);
    if (mStarted || mStopped) {
        return;
    }
    // Set before the work begins, so a start that throws is not repeated by a second call. Stop
    // does not look at this flag and still takes down whatever the failed start had made.
    mStarted = true;
    StartLocked();
}

void GuestService::StartLocked() {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.Write(kLogInfo, "[GuestService::Start] Starting VYR filter service");
    const std::shared_ptr<IExecutor> workers = mWorkers->Handle();
    // A port above 65535 throws here, before any server exists.
    const std::uint16_t managementPort = ServiceSettings().GetManagementPort();
    auto components = std::make_shared<const win_guest::ManagementSessionComponents>(
        mTimers, workers, mReplicatorPool, mEventStorage, mRestorePointCreator, mShortTermTicker);
    // The previous server, if any, is stopped by its destructor before the new one opens the port.
    mManagementServer.reset();
    // Stop always comes first and has waited for the sessions within the stop's deadline: at
    // destruction the server closes what is left instead of waiting again.
    win_guest::ManagementServerOptions options;
    options.destructorWaitMs = 0;
    mManagementServer = std::make_shared<ServedManagement>(std::make_unique<win_guest::ManagementServer>(
        mMainService, managementPort, std::move(components), mTls, std::move(options)));
    mManagementServer->Start();
    // Between stops the state file follows the replications' saved states, so that an agent that
    // ends without a stop resumes from recent packet numbers.
    mReplicatorPool->StartStateWrites(mLocalExecutor);

    // The callback owns its own reference to the coordinator and does not capture `this`, so it
    // needs no member of the service when a change arrives.
    std::shared_ptr<events::Coordinator> coordinator = mCoordinator;
    // Only network and block-device changes are forwarded; other kinds of event are dropped. The
    // monitor passes no device name, hence the fixed text.
    mChangeMonitor->Start([coordinator](win_guest::SystemChangeMonitor::ChangeEvent event) {
        if (event == win_guest::SystemChangeMonitor::ChangeEvent::Network) {
            coordinator->onNetworkDeviceNotification("unspecified");
        } else if (event == win_guest::SystemChangeMonitor::ChangeEvent::BlockDevice) {
            coordinator->onBlockDeviceNotification("unspecified");
        }
    });
    metrics::RegisterServiceMetrics("win-guest");
    metrics::Registry::Instance().checkIn({"general"}, "memory", std::make_shared<metrics::ProcessMemory>());

    if (ServiceSettings().Value<&Record::EnableMetricsEndpoint>()) {
        log.Write(kLogInfo, "[GuestService::Start] Starting metrics http server");
        metrics::MetricsHttpServer::Settings settings;
        // Only the low 16 bits of MetricsPort are used.
        settings.port = static_cast<std::uint16_t>(ServiceSettings().Value<&Record::MetricsPort>() & 0xFFFF);
        settings.sessionTimeout = kMetricsSessionTimeoutSeconds;
        settings.threadCount = 1;
        // An earlier endpoint is ended before the collector is replaced, and the new collector
        // exists before the new endpoint starts. The endpoint's callback reads mMetricsText
        // through `this`, so either order reversed could let a request meet a missing or changing
        // collector.
        metrics::MetricsHttpServer::Stop(mMetricsServer);
        mMetricsText = std::make_shared<metrics::MetricsTextCollector>();
        mMetricsServer = metrics::MetricsHttpServer::Start(std::make_shared<AsioThreadPool::DefaultThreadProc>(),
                                                           [this] { return CollectMetricsText(); }, settings);
    }
    // Logs whether OpenSSL's default library context really has the "fips" provider available,
    // which can differ from the configured FipsMode.
    log.LogFormat(kLogInfo, "[GuestService::Start] FIPS mode: %s",
                  OSSL_PROVIDER_available(nullptr, "fips") == 1 ? "enabled" : "disabled");
    log.Write(kLogInfo, "[GuestService::Start] VYR filter service has been started");
}

// Runs for the endpoint's requests and deliberately needs no mLifecycle: Stop holds that mutex
// while it ends the endpoint, so waiting for it here could block both sides. The collector must
// already exist.
std::string GuestService::CollectMetricsText() {
    return mMetricsText->Collect();
}

void GuestService::Stop() {
    std::lock_guard lock(mLifecycle);
    if (mStopped) {
        return;
    }
    // Set before the steps run, so a stop that reports failures is not run again by the
    // destructor. A stop without a previous start also goes through, because the constructor has
    // already built most members.
    mStopped = true;
    StopLocked();
}

// Waits for a running Start or Stop to finish. The answer is false until a stop has completed its
// joins, so it is meaningful only after Stop.
bool GuestService::ThreadsLeftBehind() const {
    std::lock_guard lock(mLifecycle);
    return mThreadsLeftBehind;
}

void GuestService::StopLocked() {
    GetLoggerFrontend().Write(kLogInfo, "[GuestService::Stop] Stopping VYR filter service");
    // The deadline is shared by the steps below: time spent in one is no longer available to the
    // next.
    StopSequence steps(kStopDeadline);
    steps.Run("metrics-dumper", [this] { mDumper.reset(); });
    steps.Run("change-monitor", [this] { mChangeMonitor->Stop(); });
    // Drops the service's own references only; the management sessions were given the storage too.
    // Resetting the sender triggers its custom deleter, which stops the HTTP client and its
    // timers.
    steps.Run("event-storage", [this] {
        mEventStorage.reset();
        // The sender only delivers the storage's events.
        mEventSender.reset();
    });
    // Null when the service was never started or the start failed before creating the server.
    if (mManagementServer) {
        steps.Run("management-server", [this, &steps] {
            // The remaining time is read when the step runs. If earlier steps took 4 s of the 30
            // s, the server gets min(30000, 26000) = 26000 ms.
            mManagementServer->Stop(std::min(kManagementStopTimeout, steps.Remaining()));
        });
    }
    // The sessions that could use the pool and the ticker have been told to stop by now, while the
    // main threads still run and can execute the stop tasks. The three members are passed as slots
    // that are emptied: the ticker stops first, then the replications save their states, then the
    // transports go. A replication that hangs fails its own step and the sequence continues.
    StopReplication(steps, mLocalExecutor, {mShortTermTicker, mReplicatorPool, mTransportReplicators});
    steps.Run("local-executor", [this] { mLocalExecutor.reset(); });
    // A handler that never returns must not hold the stop: each pool is stopped within the time left, and
    // the threads of the three pools that have not ended then are joined after the other steps, within the
    // deadline and a margin. A thread still inside a handler is then left running, and the service must
    // stay whole until the process ends; a pool left running is no longer the service's to destroy.
    ThreadJoins joins;
    // The steps in the callback belong to the stop of the main threads, and `joins` gathers the
    // threads of all three pools so that one result covers them.
    const bool joined = StopMainThreads(steps, *mMainPool, joins, [this, &steps, &joins] {
        steps.Run("second-io-service", [this] { mSecondService->Stop(); });
        StopPoolWithin(steps, "second-thread-pool", "the second I/O context", mSecondPool, joins);
        // The executor is released only if its threads ended in time; otherwise the member stays,
        // since a running handler may still use it.
        if (StopPoolWithin(steps, "worker-pool", "the worker pool", mWorkers, joins)) {
            mWorkers.reset();
        }
        steps.Run("metrics-http-server", [this] { metrics::MetricsHttpServer::Stop(mMetricsServer); });
    });
    // Recorded before Finish, so the flag is right even when Finish throws the collected failures.
    mThreadsLeftBehind = !joined;
    GetLoggerFrontend().Write(kLogInfo, "[GuestService::Stop] VYR filter service has been stopped");
    steps.Finish();
}

}  // namespace vyr::win_daemon
