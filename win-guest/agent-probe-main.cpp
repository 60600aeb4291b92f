// agent-probe: the agent's filter client as a command, for the end-to-end tests, the benchmark
// scripts and the demo. It drives the driver through the same code the agent uses: control-device
// discovery, the control requests, the connector and the filter connection with its ring reader.
//
// Usage: agent-probe COMMAND ARGS
//   version                              the driver's version
//   active-filters                       one line per active filter
//   activate VOLUME BLOCK_SIZE           activate the volume's filter (a new session id)
//   deactivate VOLUME                    deactivate it
//   status VOLUME                        flags, block size and session
//   metrics VOLUME                       one "name value" line per metric
//   dirty-regions VOLUME                 one "REGION offset size" line per dirty region
//   sync-tag TAG                         every active filter writes a sync-tag packet
//   read VOLUME CAPACITY [options]       connect (ring of CAPACITY bytes), start sending, print
//                                        "CONNECTED", then one line per packet
//       --sync            register the whole volume as one sync item and clean it, as an agent does
//       once
//                         it has copied the volume
//       --count N         end after N packets
//       --until-tag TAG   end after the sync-tag packet carrying TAG
//       --replica FILE    apply every transaction and zero transaction to FILE at its offset
//       --confirm         confirm delivery every 64 packets, as a replica's acknowledgements would
//       --quiet           print no packet lines (only the summary)
// It ends at SIGTERM or SIGINT too, always with a summary line "READ <packets> packets,
// <transactions> transactions, <bytes> transaction bytes" (zero transactions count as
// transactions). Packets must arrive with consecutive numbers, else it fails. VOLUME is a device
// path as user mode writes it ("\\.\HarddiskVolume2"); the device socket is
// $VYR_ROOT/run/devio.sock. Exit status: 0 success, 1 failure, 2 usage.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "filter-api/wire.h"
#include "platform/unique-fd.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/filter-guid.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/whole-volume-sync.h"

namespace {

namespace fa = vyr::filter_api;
namespace wg = vyr::win_guest;

// The program's log goes to standard error, so that standard output carries only its answers.
class StderrBackend final : public vyr::ILoggerBackend {
public:
    void Write(std::int32_t, const std::string& text) override { std::cerr << text << '\n'; }
};

void SetUpLog() {
    auto container = std::make_shared<vyr::IocContainer>();
    container->RegisterInstance<vyr::LoggerFrontendStaticConfig>(
        std::make_shared<vyr::LoggerFrontendStaticConfig>(
            4, 0, std::vector<std::shared_ptr<vyr::LogRecordAttribute>>{}));
    container->RegisterInstance<vyr::ILoggerBackend>(std::make_shared<StderrBackend>());
    vyr::GetGlobalIocContainer() = container;
    vyr::GetGlobalLoggerFrontend();
}

// The error and every error nested in it, outermost first.
void PrintError(std::exception_ptr error) {
    const vyr::ExceptionInfo info = vyr::ExceptionInfo::FromException(error);
    for (const std::string& text : info.msg) {
        std::fprintf(stderr, "agent-probe: %s\n", text.c_str());
    }
}

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint64_t Number(const std::string& text) {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 0);
    if (used != text.size()) {
        throw Usage("not a number: " + text);
    }
    return value;
}

struct ReadOptions {
    std::u16string volume;
    std::uint64_t capacity = 0;
    bool sync = false;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> untilTag;
    std::string replica;
    bool quiet = false;
    bool confirm = false;
};

class Replica {
public:
    explicit Replica(const std::string& path) {
        if (!path.empty()) {
            mFd.Reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!mFd.Valid()) {
                throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
            }
        }
    }

    void Write(std::uint64_t offset, const std::uint8_t* data, std::uint64_t length) {
        if (!mFd.Valid()) {
            return;
        }
        std::vector<std::uint8_t> zeros;
        if (data == nullptr) {
            zeros.assign(length, 0);
            data = zeros.data();
        }
        std::uint64_t done = 0;
        while (done < length) {
            const ssize_t n =
                ::pwrite(mFd.Get(), data + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0) {
                throw std::runtime_error(std::string("replica write: ") + std::strerror(errno));
            }
            done += static_cast<std::uint64_t>(n);
        }
    }

private:
    vyr::platform::UniqueFd mFd;
};

// With --confirm, delivery is confirmed after every so many packets, as a replica's
// acknowledgements would.
constexpr std::uint64_t kConfirmEvery = 64;

struct ReadOutcome {
    std::uint64_t packets = 0;
    std::uint64_t transactions = 0;
    std::uint64_t transactionBytes = 0;
};

vyr::AsyncTask<vyr::Unit> ReadRing(boost::asio::io_context& io, const ReadOptions& options,
                                   ReadOutcome& outcome) {
    wg::FilterConnector connector(io, wg::FilterConnectorOptions{});
    std::unique_ptr<vyr::guest::IFilterConnection> connection = co_await connector.Connect(
        vyr::ToUtf8Lenient(options.volume), options.volume, options.capacity);
    connection->StartSending(0);
    if (options.sync) {
        wg::MarkWholeVolumeCopied(*connection);
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);

    Replica replica(options.replica);
    vyr::guest::HeadBufferSource heads = wg::MakeHeapHeadSource();
    vyr::guest::DataBufferSource datas = wg::MakeHeapDataSource();
    vyr::guest::FilterMessageReader reader = connection->ReadMessages();
    std::uint64_t expected = 0;
    for (;;) {
        std::optional<vyr::guest::FilterMessagePtr> message = co_await reader(&heads, &datas);
        if (!message) {
            throw std::runtime_error("the packet stream ended");
        }
        const wg::FilterLocalMessage& m = **message;
        const std::uint64_t number = m.PacketNumber();
        if (expected != 0 && number != expected) {
            throw std::runtime_error("packet " + std::to_string(number) + " where " +
                                     std::to_string(expected) + " was due");
        }
        expected = number + 1;
        ++outcome.packets;
        const std::uint16_t type = m.Type();
        const char* traffic = m.Traffic() == 1 ? "dirty" : "clean";
        const std::string typeName = wg::PacketTypeText(type);
        const bool transaction = type == 3 || type == 5;
        std::uint64_t field32 = 0;
        if (m.HeadLength() >= 40) {
            field32 = fa::LoadU64(m.Head() + 32);
        }
        if (transaction) {
            const std::uint64_t length = fa::LoadU64(m.Head() + 40);
            outcome.transactionBytes += length;
            ++outcome.transactions;
            replica.Write(field32, type == 3 ? m.Data() : nullptr, length);
            if (!options.quiet) {
                std::printf("PACKET %" PRIu64 " %s %s offset=%" PRIu64 " length=%" PRIu64 "\n",
                            number, typeName.c_str(), traffic, field32, length);
            }
        } else if (!options.quiet) {
            if (type == 8 || type == 7 || type == 2) {
                std::printf("PACKET %" PRIu64 " %s %s id=%" PRIu64 "\n", number, typeName.c_str(),
                            traffic, field32);
            } else {
                std::printf("PACKET %" PRIu64 " %s %s\n", number, typeName.c_str(), traffic);
            }
        }
        if (!options.quiet) {
            std::fflush(stdout);
        }
        if (options.confirm && outcome.packets % kConfirmEvery == 0) {
            connection->ConfirmDelivery(number);
        }
        if (options.count != 0 && outcome.packets >= options.count) {
            co_return;
        }
        if (options.untilTag && type == 8 && field32 == *options.untilTag) {
            co_return;
        }
    }
}

int Read(const ReadOptions& options) {
    auto service = std::make_shared<vyr::AsioService>();
    vyr::AsioThreadPool pool(service, 2);
    auto executor = std::make_shared<vyr::AsioServiceExecutor>(service);
    vyr::AsyncContextPtr context = vyr::MakeTaskContext(executor, "read-filter-messages");
    vyr::InterruptionContextRef interruption = context->interruption;

    // SIGTERM and SIGINT interrupt the reading task; the signals are blocked in every thread and
    // taken here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    std::atomic<bool> finished{false};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0 && !finished.load()) {
            stopped = true;
            interruption->Interrupt();
        }
    });

    ReadOutcome outcome;
    int status = 0;
    try {
        vyr::RunTaskAndWait(std::move(context),
                            [&] { return ReadRing(service->io_context(), options, outcome); });
    } catch (const std::exception&) {
        if (!stopped.load() || !vyr::IsInterruption(std::current_exception())) {
            PrintError(std::current_exception());
            status = 1;
        }
    }
    finished = true;
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    std::printf("READ %" PRIu64 " packets, %" PRIu64 " transactions, %" PRIu64
                " transaction bytes\n",
                outcome.packets, outcome.transactions, outcome.transactionBytes);
    std::fflush(stdout);
    // The executor's work guard keeps the threads running: it goes before they are joined.
    executor.reset();
    pool.Stop();
    return status;
}

std::u16string Wide(const std::string& text) {
    return vyr::ToUtf16(text);
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw Usage("no command");
    }
    const std::string& command = args[0];
    if (command == "version" && args.size() == 1) {
        vyr::WinHandle device = wg::OpenFilterControlDevice();
        const fa::FilterVersion v = wg::IoctlGetVersion(*device.Get());
        std::printf("VERSION %u.%u.%u\n", v.major, v.minor, v.build);
    } else if (command == "active-filters" && args.size() == 1) {
        for (const std::u16string& path : wg::FilterControl().GetActiveFilters()) {
            std::printf("%s\n", vyr::ToUtf8Lenient(path).c_str());
        }
    } else if (command == "activate" && args.size() == 3) {
        wg::ActivateFilter(Wide(args[1]), Number(args[2]));
    } else if (command == "deactivate" && args.size() == 2) {
        wg::DeactivateFilter(Wide(args[1]));
    } else if (command == "status" && args.size() == 2) {
        vyr::WinHandle control = wg::OpenDeviceNoPerm(wg::GetControlDeviceForVolume(Wide(args[1])));
        const fa::IoctlVyrGetStatusResponse s = wg::IoctlGetStatus(*control.Get());
        std::printf("STATUS active=%d persistent=%d valid=%d blockSize=%" PRIu64 " session=%s\n",
                    (s.flags & fa::kStatusActive) != 0 ? 1 : 0,
                    (s.flags & fa::kStatusPersistentStateReady) != 0 ? 1 : 0,
                    (s.flags & fa::kStatusValid) != 0 ? 1 : 0, s.blockSize,
                    wg::ToGuid(s.sessionId).ToString().c_str());
    } else if (command == "metrics" && args.size() == 2) {
        vyr::WinHandle control = wg::OpenDeviceNoPerm(wg::GetControlDeviceForVolume(Wide(args[1])));
        for (const fa::FilterMetricEntry& metric : wg::IoctlGetMetrics(*control.Get())) {
            const char* name = fa::FilterMetricName(metric.id);
            std::printf("%s %" PRIu64 "\n", name != nullptr ? name : "unknown", metric.value);
        }
    } else if (command == "dirty-regions" && args.size() == 2) {
        vyr::WinHandle control =
            wg::OpenFilterDeviceForControl(wg::GetControlDeviceForVolume(Wide(args[1])));
        std::vector<fa::SyncRegion> regions(wg::kIoctlListLimit);
        std::uint64_t from = 0;
        for (;;) {
            const std::uint64_t n = wg::IoctlGetDirtyRegions(*control.Get(), from, regions);
            for (std::uint64_t i = 0; i < n; ++i) {
                std::printf("REGION %" PRIu64 " %" PRIu64 "\n", regions[i].offset, regions[i].size);
                from = regions[i].offset + regions[i].size;
            }
            if (n < regions.size()) {
                break;
            }
        }
    } else if (command == "sync-tag" && args.size() == 2) {
        wg::FilterControl().SendSyncTag(Number(args[1]));
    } else if (command == "read" && args.size() >= 3) {
        ReadOptions options;
        options.volume = Wide(args[1]);
        options.capacity = Number(args[2]);
        for (std::size_t i = 3; i < args.size(); ++i) {
            const bool hasValue = i + 1 < args.size();
            if (args[i] == "--sync") {
                options.sync = true;
            } else if (args[i] == "--confirm") {
                options.confirm = true;
            } else if (args[i] == "--quiet") {
                options.quiet = true;
            } else if (args[i] == "--count" && hasValue) {
                options.count = Number(args[++i]);
            } else if (args[i] == "--until-tag" && hasValue) {
                options.untilTag = Number(args[++i]);
            } else if (args[i] == "--replica" && hasValue) {
                options.replica = args[++i];
            } else {
                throw Usage("unknown option " + args[i]);
            }
        }
        return Read(options);
    } else {
        throw Usage("unknown command or arguments: " + command);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    SetUpLog();
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Usage& e) {
        std::fprintf(
            stderr,
            "agent-probe: %s\nUsage: agent-probe version | active-filters | activate VOLUME "
            "BLOCK_SIZE | "
            "deactivate VOLUME | status VOLUME | metrics VOLUME | dirty-regions VOLUME | sync-tag "
            "TAG | read VOLUME "
            "CAPACITY "
            "[--sync] [--count N] [--until-tag TAG] [--replica FILE] [--confirm] [--quiet]\n",
            e.what());
        return 2;
    } catch (const std::exception&) {
        PrintError(std::current_exception());
        return 1;
    }
}
