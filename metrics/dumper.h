#pragma once
// The metrics dumper: writes the whole metrics tree every interval into a CBOR metric file in one
// directory, keeps a bounded history of dated files, packs the history into numbered zstd tar
// archives once it grows past its limits, and keeps the archives bounded too. At start it rebuilds
// its bookkeeping from the files already in the directory. All work runs as timer callbacks and
// collection completions, one step at a time.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "common/logging/logger-frontend.h"
#include "metrics/collector.h"
#include "threading/sys-timer.h"

namespace vyr::metrics {

class Dumper {
public:
    // Filled by the service from its configuration (MetricsOutputDirectory, MetricsDumpIntervalMs,
    // MetricsJsonFilesSizeLimit, MetricsArchivesSizeLimit, MetricsJsonFilesCountLimit,
    // MetricsArchivesCountLimit).
    struct Settings {
        boost::filesystem::path outputDirectory = "C:\\ProgramData\\Kelvo\\Backup\\VyrAgentMetrics";
        // 0 disables the dumper.
        std::uint64_t dumpIntervalMs = 30000;
        std::uint64_t metricFilesSizeLimit = 0x4000000;
        std::uint64_t archivesSizeLimit = 0x8000000;
        std::uint64_t metricFilesCountLimit = 100;
        std::uint64_t archivesCountLimit = 100;
    };
    using Writer = std::function<void(std::ostream&, const Collector::Result&)>;

    // Packs metric files into one archive.
    class Archiver {
    public:
        // Writes the files `names` of `directory`, in order and under their bare names, into the
        // GNU tar archive
        // ".tmp.tar.zst" (zstd level 3) in that directory, replacing it, and returns that name; an
        // empty list returns "" and touches nothing. A failure throws and leaves no archive behind.
        static std::string CreateArchives(const boost::filesystem::path& directory,
                                          const std::vector<std::string>& names);
    };

    // Logs the settings and starts the cycle: recovery after one interval, then a dump every
    // interval. The registry must outlive the dumper. `writer` defaults to the CBOR metric file
    // writer.
    static std::unique_ptr<Dumper> Create(std::shared_ptr<LoggerFrontendBase> logger,
                                          std::shared_ptr<fs::Fs> fs,
                                          std::shared_ptr<sys::Timer> timer, Registry& registry,
                                          Settings settings, Writer writer = {});

    // Ends all activity: pending callbacks find the dumper gone.
    ~Dumper();

    // Moves an output directory of the older layout into place and deletes the older formats'
    // files, once (the marker ".v1301" records it). Never throws: a failure is logged and the
    // upgrade runs again next time.
    static void UpgradeDirectory1301(const boost::filesystem::path& oldDirectory,
                                     const boost::filesystem::path& newDirectory,
                                     const std::shared_ptr<fs::Fs>& fs = fs::GetFs()) noexcept;

    // "YYYY-MM-DD_hh-mm-ss_mmm.cbor" from the local time of `time`.
    static std::string CreateMetricFileName(Datetime time);
    // Milliseconds since 1970 of a metric file name (read as local time); `suffix` is what follows
    // the milliseconds. Throws RuntimeException "Cannot parse datetime from file name '<name>'".
    static std::uint64_t ParseMetricFileName(const std::string& name,
                                             const std::string& suffix = ".cbor");
    // "metrics.<n>.tar.zst".
    static std::string CreateArchiveName(std::uint64_t number);
    // The number of "metrics.<n><suffix>", n from 1 and written without leading zeros. Throws
    // RuntimeException "Cannot parse archive number from file name '<name>'".
    static std::uint64_t ParseArchiveName(const std::string& name,
                                          const std::string& suffix = ".tar.zst");

    class Impl;

private:
    explicit Dumper(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr::metrics
