/*
 * Runs a timer-driven cycle that turns collected metrics into dated files and then into numbered
 * archives. After one interval restore rebuilds the lists of metric files and archives from the
 * directory; from then on collectMetrics and dump alternate, and dump sets the timer for the next
 * round. Within a dump the new file is written, the files are packed or trimmed, the new archive
 * gets number 1, old archives are removed, and only then are the packed files deleted. The lists
 * run oldest first and keep running size totals, which the limit checks rely on. The static
 * functions build and parse the file names that carry this state across restarts, and one of them
 * prepares a directory left by the older dumper.
 */
#include "metrics/dumper.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iomanip>
#include <list>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/exception.h"
#include "common/fs/stream-storage.h"
#include "common/logging/log-exception.h"
#include "common/timezone.h"
#include "metrics/metric-format.h"

namespace vyr::metrics {
namespace {

constexpr const char* kLastMetrics = "last_metrics.cbor";
constexpr const char* kMetrics = "metrics.cbor";
constexpr const char* kArchiveSuffix = ".tar.zst";
constexpr const char* kUpgradeMarker = ".v1301";
// A tick is 100 ns, the unit of both the timer durations and Datetime::ticks.
constexpr std::int64_t kTicksPerMillisecond = 10'000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The files the older dumper wrote: dated JSON files, its latest and in-progress files and its gzip
// archives.
bool IsOlderDumperFile(const std::string& name) {
    if (name == "metrics.json" || name == "last_metrics.json" || name == ".tmp.tar.gz") {
        return true;
    }
    // The parsers report a mismatch by throwing, so a normal return means the name matches. The
    // suffixes passed here differ from the current ones, so current metric files and archives do
    // not match.
    try {
        Dumper::ParseMetricFileName(name, ".json");
        return true;
    } catch (const RuntimeException&) {
    }
    try {
        Dumper::ParseArchiveName(name, ".tar.gz");
        return true;
    } catch (const RuntimeException&) {
    }
    return false;
}

}  // namespace

// A listed file under its bare name. The size is the one read when the file was listed, and the
// same value is later subtracted from the totals, so they stay consistent even if the file changes
// on disk.
struct FileInfo {
    std::string name;
    std::uint64_t size = 0;
};

class Dumper::Impl : public std::enable_shared_from_this<Dumper::Impl> {
public:
    Impl(std::shared_ptr<LoggerFrontendBase> logger, std::shared_ptr<fs::Fs> fs,
         std::shared_ptr<sys::Timer> timer, Registry& registry, Settings settings, Writer writer)
        : mLogger(std::move(logger)),
          mFs(std::move(fs)),
          mTimer(std::move(timer)),
          mRegistry(registry),
          mSettings(std::move(settings)),
          mWriter(writer ? std::move(writer) : Writer(&metrics_format::WriteCbor)) {
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] output directory: %1%",
                           mSettings.outputDirectory.string());
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] dump interval: %1%",
                           mSettings.dumpIntervalMs);
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] metric file size limit: %1%",
                           mSettings.metricFilesSizeLimit);
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] archives size limit: %1%",
                           mSettings.archivesSizeLimit);
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] metric file count limit: %1%",
                           mSettings.metricFilesCountLimit);
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::ctor] archives count limit: %1%",
                           mSettings.archivesCountLimit);
    }

    // A running step holds a shared reference, so this can run on the callback's thread after the
    // Dumper is gone. Cancel then ends the wait that step has just set.
    ~Impl() {
        mTimer->Cancel();
        mLogger->Write(kLogInfo, "[metrics::Dumper::dtor] object has been destroyed");
    }

    void start() {
        if (mSettings.dumpIntervalMs == 0) {
            mLogger->Write(kLogInfo, "[metrics::Dumper::start] dumper is disabled");
            return;
        }
        setTimer(Interval(), &Impl::restore);
        mLogger->Write(kLogInfo, "[metrics::Dumper::start] activity has been started");
    }

private:
    using Step = void (Impl::*)();

    // The interval in timer ticks: 30000 ms gives 300,000,000. Values above 922,337,203,685,477 ms
    // are cut to that, because the multiplication would overflow a signed 64-bit integer.
    std::int64_t Interval() const {
        const std::uint64_t cap = static_cast<std::uint64_t>(INT64_MAX / kTicksPerMillisecond);
        return static_cast<std::int64_t>(std::min(mSettings.dumpIntervalMs, cap)) *
               kTicksPerMillisecond;
    }

    boost::filesystem::path PathOf(const std::string& name) const {
        return mSettings.outputDirectory / name;
    }

    // Sets the one timer to run the given step later. Each step ends by arranging the next, so a
    // path that returns without doing so stops the cycle. A negative duration, from a dump that
    // overran its interval, becomes zero.
    void setTimer(std::int64_t ticks, Step step) {
        mTimer->set(std::max<std::int64_t>(ticks, 0),
                    [weak = weak_from_this(), step](std::error_code error) {
                        // A cancelled wait has been replaced or ended on purpose; its step must not
                        // run.
                        if (error == std::errc::operation_canceled) {
                            return;
                        }
                        // The lambda holds only a weak reference, so a pending wait does not keep
                        // the object alive; the lock keeps it alive for the length of the step.
                        if (auto self = weak.lock()) {
                            ((*self).*step)();
                        }
                    });
    }

    // Call this only inside a catch block, since it logs the exception currently being handled.
    void logError(std::string_view context) {
        LogException(*mLogger, kLogError, std::current_exception(), context);
    }

    // Rebuilds the state, trying again one interval after a failure. Dumps start only after a
    // success, because new files and archive numbers build on the restored lists.
    void restore() {
        ++mRestoreAttempts;
        mLogger->LogFormat(kLogInfo, "[metrics::Dumper::restore] attempt: %1%", mRestoreAttempts);
        try {
            // A missing directory counts as success with empty lists; createNewMetricFile creates
            // it at the first dump.
            if (mFs->exists(mSettings.outputDirectory)) {
                restoreLists();
            }
            mLogger->LogFormat(kLogInfo,
                               "[metrics::Dumper::restore] dumper state has been restored, metric "
                               "file count: %1%, "
                               "metric file size: %2%, archives count: %3%, archives size: %4%",
                               mMetricFiles.size(), mMetricFilesSize, mArchives.size(),
                               mArchivesSize);
        } catch (...) {
            logError("[metrics::Dumper::dump] failed to restore dumper state");
            // The counter was raised on entry, so the tenth failure ends the attempts. No timer is
            // set then, and no dump takes place.
            if (mRestoreAttempts > 9) {
                mLogger->Write(
                    kLogInfo,
                    "[metrics::Dumper::restore] max attempts count is exceeded, stopping ...");
                return;
            }
            setTimer(Interval(), &Impl::restore);
            return;
        }
        setTimer(Interval(), &Impl::collectMetrics);
    }

    // Fills both lists from the names of the regular files. Names that fit neither pattern are
    // ignored, among them last_metrics.cbor, metrics.cbor and a leftover .tmp.tar.zst.
    void restoreLists() {
        const auto entries = mFs->listDirectory(
            mSettings.outputDirectory, [](fs::FileType type, const boost::filesystem::path&) {
                return type == fs::kFileTypeRegular;
            });
        std::vector<std::pair<std::uint64_t, FileInfo>> metricFiles;
        std::vector<std::pair<std::uint64_t, FileInfo>> archives;
        for (const auto& entry : entries) {
            const std::string name = entry.filename().string();
            try {
                const std::uint64_t time = ParseMetricFileName(name);
                metricFiles.emplace_back(time, FileInfo{name, mFs->size(entry)});
                // Reached only when the name parsed as a metric file; a parse failure goes through
                // the catch to the archive check.
                continue;
            } catch (const RuntimeException&) {
            }
            try {
                const std::uint64_t number = ParseArchiveName(name, kArchiveSuffix);
                archives.emplace_back(number, FileInfo{name, mFs->size(entry)});
            } catch (const RuntimeException&) {
            }
        }
        // Rising time puts the oldest metric file first. Archives are sorted by falling number for
        // the same effect, as the highest number is the oldest. The removal loops take from the
        // front and depend on this.
        std::stable_sort(metricFiles.begin(), metricFiles.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::stable_sort(archives.begin(), archives.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        // An earlier attempt may have failed after filling the lists, for example in a rename
        // below, so a retry must start from empty ones or it would count files twice.
        mMetricFiles.clear();
        mMetricFilesSize = 0;
        for (auto& [time, info] : metricFiles) {
            mMetricFilesSize += info.size;
            mMetricFiles.push_back(std::move(info));
        }
        mArchives.clear();
        mArchivesSize = 0;
        for (auto& [number, info] : archives) {
            mArchivesSize += info.size;
            mArchives.push_back(std::move(info));
        }
        // Numbers without gaps, 1 the newest. Each target is the entry's own name or one already
        // vacated.
        std::uint64_t k = 1;
        // Goes from the newest archive to the oldest: numbers 2, 5 and 7 become 1, 2 and 3. The
        // other direction could rename onto an archive that has not moved yet.
        for (auto archive = mArchives.rbegin(); archive != mArchives.rend(); ++archive, ++k) {
            renameFile(*archive, CreateArchiveName(k));
        }
    }

    void collectMetrics() {
        auto collector = Collector::Create({"*"}, mTimer);
        // Taken before the collection, so the time spent collecting and dumping counts as part of
        // the interval.
        const auto start = std::chrono::steady_clock::now();
        collector->asyncCollect(
            mRegistry,
            [weak = weak_from_this(), start](Collector::Result&& result) {
                // As with the timer, a collection that completes after the dumper is gone does
                // nothing.
                if (auto self = weak.lock()) {
                    self->dump(result, start);
                }
            },
            Ticks(Interval()));
    }

    // Each stage catches its own failures, so one that fails neither skips the later ones nor
    // keeps the next timer from being set. Work left undone stays in the member lists and is tried
    // again by the next dump.
    void dump(const Collector::Result& result, std::chrono::steady_clock::time_point start) {
        try {
            createNewMetricFile(result);
        } catch (...) {
            logError("[metrics::Dumper::dump] failed to write metrics content to file");
        }
        // A zero in either archive limit turns packing off, so metric files are only trimmed. The
        // archive removal below still applies the same limits to archives found by restore.
        if (mSettings.archivesSizeLimit == 0 || mSettings.archivesCountLimit == 0) {
            // Limits are exceeded only when passed: with a count limit of 100 the 101st file
            // triggers packing, and all 101 go into the one archive.
            removeOutdatedMetricFilesLogged();
        } else if (mMetricFilesSize > mSettings.metricFilesSizeLimit ||
                   mMetricFiles.size() > mSettings.metricFilesCountLimit) {
            bool archived = false;
            try {
                createTemporaryArchive();
                archived = true;
            } catch (...) {
                logError(
                    "[metrics::Dumper::dump] failed to create temporary archives with metrics");
            }
            // The bookkeeping moves only after packing succeeded. Splicing empties mMetricFiles,
            // so its size total must drop to zero with it.
            if (archived) {
                // Files whose earlier removal failed stay listed, so they are removed with these.
                mArchivedFiles.splice(mArchivedFiles.end(), mMetricFiles);
                mMetricFilesSize = 0;
            } else {
                // Without an archive the files stay; only the normal limits trim them.
                removeOutdatedMetricFilesLogged();
            }
        }
        // Runs on every dump, not only after packing, so an archive whose renaming failed earlier
        // gets another chance.
        try {
            renameTemporaryArchive();
        } catch (...) {
            logError("[metrics::Dumper::dump] failed to rename temporary archives with metrics");
        }
        try {
            removeOutdatedArchives();
        } catch (...) {
            logError("[metrics::Dumper::dump] failed to remove outdated archives with metrics");
        }
        try {
            removeArchivedMetricFiles();
        } catch (...) {
            logError(
                "[metrics::Dumper::dump] failed to remove files with metrics that have been "
                "archived");
        }
        // Counted from the start of this round, so the period does not drift by the time the work
        // takes. The cap of 2,147,483,647 ms, about 24.8 days, keeps the sum in range.
        const auto next = start + std::chrono::milliseconds(
                                      std::min<std::uint64_t>(mSettings.dumpIntervalMs, INT32_MAX));
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
            next - std::chrono::steady_clock::now());
        // Nanoseconds to ticks. With a 30 s interval and 4 s of work, 26 s remain, which is
        // 260,000,000 ticks; after 31 s of work the value is negative and the next round starts
        // without delay.
        setTimer(delay.count() / 100, &Impl::collectMetrics);
    }

    // Writes under a fixed working name and renames only when the content is complete, so a partly
    // written file never gets a dated name that restoreLists would pick up.
    void createNewMetricFile(const Collector::Result& result) {
        mFs->createDirectories(mSettings.outputDirectory);
        const auto last = PathOf(kLastMetrics);
        {
            // The inner block destroys the stream before the size is read and the file is renamed.
            auto stream = mFs->streamStorage(last, mLogger)->openOutputStream();
            mWriter(*stream, result);
            stream->flush();
            // Stream writes normally report errors through the stream state rather than by
            // throwing, so the state is checked after the flush.
            if (!*stream) {
                ThrowRuntimeException("Failed to write " + last.string(), VYR_HERE);
            }
        }
        // A zero in either metric file limit means no history: the result goes to the fixed name
        // metrics.cbor and is not listed.
        if (mSettings.metricFilesSizeLimit != 0 && mSettings.metricFilesCountLimit != 0) {
            const std::uint64_t size = mFs->size(last);
            // Two dumps within one millisecond would get one name and the second would overwrite
            // the first.
            Datetime time = Datetime::Now();
            std::string name = CreateMetricFileName(time);
            while (std::any_of(mMetricFiles.begin(), mMetricFiles.end(),
                               [&](const FileInfo& file) { return file.name == name; })) {
                // Moves the name on by one millisecond until it is free, so a taken name ending in
                // _123 leads to _124. This also covers local times that repeat when the clock is
                // set back.
                time.ticks += kTicksPerMillisecond;
                name = CreateMetricFileName(time);
            }
            // Listed before the rename, so a file that got its dated name is always in the list.
            // If the rename throws, the catch takes out this last entry and its size again.
            mMetricFiles.push_back({name, size});
            mMetricFilesSize += size;
            try {
                mFs->rename(last, PathOf(name));
            } catch (...) {
                mMetricFiles.pop_back();
                mMetricFilesSize -= size;
                throw;
            }
        } else {
            mFs->rename(last, PathOf(kMetrics));
        }
    }

    // Packs the listed files, oldest first, and records the result in mTmpArchive. It leaves
    // mMetricFiles alone; dump moves the entries once this returns normally.
    void createTemporaryArchive() {
        if (mTmpArchive) {
            // An earlier archive is still waiting for its number: finish that first, or fail this
            // one.
            renameTemporaryArchive();
        }
        std::vector<std::string> names;
        for (const auto& file : mMetricFiles) {
            // A file that has vanished from the directory is left out, so it cannot make the whole
            // archive fail.
            if (mFs->exists(PathOf(file.name))) {
                names.push_back(file.name);
            }
        }
        const std::string name = Archiver::CreateArchives(mSettings.outputDirectory, names);
        // An empty name means there was nothing to pack, so no archive waits for a number.
        if (!name.empty()) {
            mTmpArchive = FileInfo{name, mFs->size(PathOf(name))};
        }
    }

    // Gives the waiting archive number 1 after moving the others up by one. With three archives, 3
    // becomes 4, 2 becomes 3 and 1 becomes 2. If a rename throws, mTmpArchive stays set and the
    // next call goes on from there.
    void renameTemporaryArchive() {
        if (!mTmpArchive) {
            return;
        }
        // Oldest first, so every target has been vacated; a retry after a partial shift skips the
        // done ones.
        std::uint64_t number = mArchives.size() + 1;
        for (auto& archive : mArchives) {
            renameFile(archive, CreateArchiveName(number--));
        }
        renameFile(*mTmpArchive, CreateArchiveName(1));
        mArchivesSize += mTmpArchive->size;
        mArchives.push_back(std::move(*mTmpArchive));
        // Moving the value out does not empty the optional, so it has to be reset, or the next
        // call would number the same archive again.
        mTmpArchive.reset();
    }

    // Renames the file and its list entry together. The entry changes only after the rename
    // succeeded, so after a throw it still has the old name. A missing source is logged and the
    // entry renamed anyway, which keeps the numbering going.
    void renameFile(FileInfo& file, const std::string& name) {
        if (file.name == name) {
            return;
        }
        const auto from = PathOf(file.name);
        const auto to = PathOf(name);
        if (mFs->exists(from)) {
            if (mFs->exists(to)) {
                mLogger->LogFormat(
                    kLogWarning,
                    "[metrics::Dumper::renameFile] destructive renaming from %1% to %2%",
                    from.string(), to.string());
            }
            mFs->rename(from, to);
        } else {
            mLogger->LogFormat(kLogWarning,
                               "[metrics::Dumper::renameFile] source path %1% does not exist",
                               from.string());
        }
        file.name = name;
    }

    // Removes from the oldest end until both limits hold: with a 128 MiB limit, three archives of
    // 50 MiB lose one. The oldest has the highest number, so no gap arises. The loop ends on an
    // empty list only because the total equals the sum of the listed sizes.
    void removeOutdatedArchives() {
        while (mArchivesSize > mSettings.archivesSizeLimit ||
               mArchives.size() > mSettings.archivesCountLimit) {
            const FileInfo& oldest = mArchives.front();
            mLogger->LogFormat(
                kLogTrivia,
                "[Dumper::Impl::removeOutdatedArchives] archive name: %1%, archive size: %2%, all "
                "archives size: %3%",
                oldest.name, oldest.size, mArchivesSize);
            // The file goes first, so if this throws the entry stays for the next dump. The pop
            // comes last because oldest refers into the list.
            mFs->remove(PathOf(oldest.name));
            mArchivesSize -= oldest.size;
            mArchives.pop_front();
        }
    }

    void removeOutdatedMetricFilesLogged() {
        try {
            removeOutdatedMetricFiles();
        } catch (...) {
            logError("[metrics::Dumper::dump] failed to remove outdated metric files with metrics");
        }
    }

    // Works like removeOutdatedArchives, on the metric files. It deletes history without packing
    // it, so dump calls it only when archiving is off or has just failed.
    void removeOutdatedMetricFiles() {
        while (mMetricFilesSize > mSettings.metricFilesSizeLimit ||
               mMetricFiles.size() > mSettings.metricFilesCountLimit) {
            const FileInfo& oldest = mMetricFiles.front();
            mLogger->LogFormat(kLogTrivia,
                               "[Dumper::Impl::removeOutdatedMetricFiles] metric file name: %1%, "
                               "metric file size: "
                               "%2%, all metric files size: %3%",
                               oldest.name, oldest.size, mMetricFilesSize);
            mFs->remove(PathOf(oldest.name));
            mMetricFilesSize -= oldest.size;
            mMetricFiles.pop_front();
        }
    }

    // Deletes the files already packed. Each entry leaves the list after its file is removed, so a
    // failure keeps that entry and the rest for the next dump.
    void removeArchivedMetricFiles() {
        // Until the temporary archive has its number it is the one a later archive overwrites (also
        // after a restart, which does not take it back): its files stay until then.
        if (mTmpArchive) {
            return;
        }
        while (!mArchivedFiles.empty()) {
            mFs->remove(PathOf(mArchivedFiles.front().name));
            mArchivedFiles.pop_front();
        }
    }

    const std::shared_ptr<LoggerFrontendBase> mLogger;
    const std::shared_ptr<fs::Fs> mFs;
    const std::shared_ptr<sys::Timer> mTimer;
    Registry& mRegistry;
    const Settings mSettings;
    const Writer mWriter;

    // The steps never overlap (each is started by the one before), so these need no lock.
    std::list<FileInfo> mMetricFiles;
    // Must equal the sum of the sizes in mMetricFiles; change both together.
    std::uint64_t mMetricFilesSize = 0;
    // Packed files still to be deleted, not counted in the limits. After a restart this list is
    // gone and restoreLists treats the files as ordinary metric files again.
    std::list<FileInfo> mArchivedFiles;
    // Set from the moment an archive is packed until it has its number; while set, the packed
    // files must not be deleted.
    std::optional<FileInfo> mTmpArchive;
    // Oldest first: the last entry is archive 1 and the first has the highest number.
    std::list<FileInfo> mArchives;
    std::uint64_t mArchivesSize = 0;
    std::uint64_t mRestoreAttempts = 0;

    friend class Dumper;
};

Dumper::Dumper(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) {
}

Dumper::~Dumper() = default;

std::unique_ptr<Dumper> Dumper::Create(std::shared_ptr<LoggerFrontendBase> logger,
                                       std::shared_ptr<fs::Fs> fs,
                                       std::shared_ptr<sys::Timer> timer, Registry& registry,
                                       Settings settings, Writer writer) {
    auto impl = std::make_shared<Impl>(std::move(logger), std::move(fs), std::move(timer), registry,
                                       std::move(settings), std::move(writer));
    // Not done in the constructor, because weak_from_this gives an empty reference until a
    // shared_ptr owns the object, and the timer callback would then never run a step.
    impl->start();
    return std::unique_ptr<Dumper>(new Dumper(std::move(impl)));
}

std::string Dumper::CreateMetricFileName(Datetime time) {
    std::int64_t seconds = time.ticks / Datetime::kTicksPerSecond;
    std::int64_t remainder = time.ticks % Datetime::kTicksPerSecond;
    // Division truncates toward zero, so times before the epoch are adjusted to keep the remainder
    // positive: -10,000 ticks becomes second -1 and millisecond 999.
    if (remainder < 0) {
        --seconds;
        remainder += Datetime::kTicksPerSecond;
    }
    const std::tm local = Timezone::local_tm(seconds);
    // The pattern gives 20 characters for a four-digit year, plus the terminator. strftime returns
    // 0 if the text does not fit.
    char buffer[24] = {};
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S_", &local) == 0) {
        ThrowRuntimeException("Failed to convert datetime to string", VYR_HERE);
    }
    char milliseconds[8] = {};
    // Padded to three digits, since ParseMetricFileName expects exactly that many before the
    // suffix.
    std::snprintf(milliseconds, sizeof milliseconds, "%03d",
                  static_cast<int>(remainder / kTicksPerMillisecond));
    return std::string(buffer) + milliseconds + ".cbor";
}

std::uint64_t Dumper::ParseMetricFileName(const std::string& name, const std::string& suffix) {
    // The checks below rely on this throwing: the code after each call assumes that the test
    // passed.
    const auto fail = [&]() {
        ThrowRuntimeException("Cannot parse datetime from file name '" + name + "'", VYR_HERE);
    };
    std::tm local{};
    std::istringstream stream(name);
    stream >> std::get_time(&local, "%Y-%m-%d_%H-%M-%S_");
    if (!stream) {
        fail();
    }
    // A name that ends inside the pattern leaves the stream at its end, where there is no position.
    const auto offset = stream.tellg();
    if (offset < 0) {
        fail();
    }
    const auto position = static_cast<std::size_t>(offset);
    // The length test comes first and guards the indexing. With 20 characters of date and time,
    // the digits are at 20 to 22 and everything from 23 on must equal the suffix.
    if (position + 3 > name.size() || !IsDigit(name[position]) || !IsDigit(name[position + 1]) ||
        !IsDigit(name[position + 2]) ||
        name.compare(position + 3, std::string::npos, suffix) != 0) {
        fail();
    }
    // Lets mktime work out whether daylight saving time applied. The zero from the initialisation
    // would mean standard time and shift summer names by the offset.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    // mktime returns -1 on failure. Other negative times are refused too, because the result is
    // unsigned.
    if (seconds == static_cast<std::time_t>(-1) || seconds < 0) {
        fail();
    }
    const auto milliseconds =
        static_cast<std::uint64_t>((name[position] - '0') * 100 + (name[position + 1] - '0') * 10 +
                                   (name[position + 2] - '0'));
    return static_cast<std::uint64_t>(seconds) * 1000 + milliseconds;
}

std::string Dumper::CreateArchiveName(std::uint64_t number) {
    return "metrics." + std::to_string(number) + kArchiveSuffix;
}

std::uint64_t Dumper::ParseArchiveName(const std::string& name, const std::string& suffix) {
    const std::string_view prefix = "metrics.";
    const std::string_view text = name;
    std::uint64_t number = 0;
    // A leading zero is refused: "01" and "1" would otherwise both be archive 1 and overwrite each
    // other.
    if (text.substr(0, prefix.size()) == prefix && text.size() > prefix.size() &&
        text[prefix.size()] >= '1' && text[prefix.size()] <= '9') {
        const char* first = text.data() + prefix.size();
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, number);
        // For "metrics.12.tar.zst" the number is 12 and end points at ".tar.zst". A number too
        // large for 64 bits gives an error here and is refused like any other mismatch.
        if (error == std::errc() &&
            std::string_view(end, static_cast<std::size_t>(last - end)) == suffix) {
            return number;
        }
    }
    ThrowRuntimeException("Cannot parse archive number from file name '" + name + "'", VYR_HERE);
}

// The marker is written last, so a failure at any earlier step leaves it absent and the next call
// repeats the work. Steps already done are passed over: an existing directory is kept as it is,
// and deleted files are no longer listed.
void Dumper::UpgradeDirectory1301(const boost::filesystem::path& oldDirectory,
                                  const boost::filesystem::path& newDirectory,
                                  const std::shared_ptr<fs::Fs>& fs) noexcept {
    try {
        if (fs->exists(newDirectory / kUpgradeMarker)) {
            return;
        }
        const fs::FileType type = fs->fileType(newDirectory);
        if (type != fs::kFileTypeDirectory) {
            if (type != fs::kFileTypeNone) {
                // Whatever is there is not ours to delete.
                ThrowRuntimeException(
                    "The metrics output directory " + newDirectory.string() + " is not a directory",
                    VYR_HERE);
            }
            // The old directory is moved as a whole, and only when nothing exists at the new path;
            // otherwise it is left where it is. The parent is created first because the rename
            // needs it.
            if (fs->fileType(oldDirectory) == fs::kFileTypeDirectory) {
                fs->createDirectories(newDirectory.parent_path());
                fs->rename(oldDirectory, newDirectory);
            } else {
                fs->createDirectories(newDirectory);
            }
        }
        const auto files = fs->listDirectory(
            newDirectory, [](fs::FileType fileType, const boost::filesystem::path&) {
                return fileType == fs::kFileTypeRegular;
            });
        for (const auto& file : files) {
            if (!IsOlderDumperFile(file.filename().string())) {
                continue;
            }
            try {
                fs->remove(file);
            } catch (const std::system_error& e) {
                // Thrown again with the same code but with the file's path in the message, so that
                // the log entry below names the file.
                ThrowSystemException(e.code(), "Failed to remove file: " + file.string(), VYR_HERE);
            }
        }
        // Opening the writer is what creates the marker; nothing is written through it.
        fs->openFileWriter(newDirectory / kUpgradeMarker, true);
    } catch (...) {
        LogExceptionDefault(std::current_exception(),
                            "[Dumper::UpgradeDirectory1301] Will be retried next time");
    }
}

}  // namespace vyr::metrics
