/*
 * Turns periodic collections of registry metrics into aligned table rows in a log. The tracer is a
 * thin shell around a shared Impl, whose timer callback starts a collection and then arms the
 * timer again; the finished result is formatted and logged as one row, with a header where needed.
 * Both callbacks hold Impl weakly, so dropping the tracer ends the cycle. Columns may be added
 * while this runs, so the column lists and the header state share one mutex.
 */
#include "metrics/tracer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/timezone.h"
#include "metrics/collector.h"

namespace vyr::metrics {
namespace {

// Rethrowing is how the text behind an exception_ptr is reached. The pointer must not be null,
// which ValueText checks first.
std::string ExceptionText(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string ValueText(const Value& value) {
    switch (value.index()) {
        case kUnsigned:
            return std::to_string(std::get<kUnsigned>(value));
        case kDatetime:
            return TimestampToString(std::get<kDatetime>(value), true);
        case kText:
            return std::get<kText>(value);
        case kException:
            return "error - " + (std::get<kException>(value)
                                     ? ExceptionText(std::get<kException>(value))
                                     : std::string("unknown exception"));
        default:
            // No value, or a value that did not arrive in time.
            return "--";
    }
}

// Follows one column's path down the collected tree. `level` is the map to search next and `entry`
// the node matched last; a missing name, a path longer than the tree or a node without a value
// gives "N/A", unlike the "--" of a metric that was found but has nothing to show.
std::string CellText(const Collector::Result& result, const std::vector<std::string>& path) {
    const Collector::Result* level = &result;
    const Collector::Node* entry = nullptr;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (level == nullptr) {
            return "N/A";
        }
        // On an empty level "*" falls through to the lookup, which finds nothing there and ends in
        // "N/A".
        if (path[i] == "*" && !level->empty()) {
            entry = &level->begin()->second;
        } else {
            const auto found = level->find(path[i]);
            if (found == level->end()) {
                return "N/A";
            }
            entry = &found->second;
        }
        level = entry->children ? &*entry->children : nullptr;
    }
    if (entry == nullptr || !entry->value) {
        return "N/A";
    }
    return ValueText(*entry->value);
}

}  // namespace

class Tracer::Impl : public std::enable_shared_from_this<Tracer::Impl> {
public:
    Impl(std::shared_ptr<LoggerFrontendBase> logger, std::shared_ptr<sys::TimerFactory> timers,
         Settings settings, Registry& registry)
        : mLogger(std::move(logger)),
          mTimers(std::move(timers)),
          mTimer(mTimers->Create()),
          mSettings(std::move(settings)),
          mRegistry(registry) {}

    void addColumn(std::string name, std::vector<std::string> path) {
        if (path.empty()) {
            throw std::invalid_argument("Column '" + name + "' has an empty path");
        }
        std::vector<std::set<std::string>> levels;
        levels.reserve(path.size());
        for (const auto& element : path) {
            // The collector takes a set of names per level; a column asks for exactly one.
            levels.push_back({element});
        }
        std::lock_guard lock(mMutex);
        if (mPaths.count(name) != 0) {
            throw std::runtime_error("Column with name '" + name + "' already added");
        }
        // Every container grows before anything is committed, so a failure leaves no trace of the
        // column.
        mNames.reserve(mNames.size() + 1);
        mLevels.reserve(mLevels.size() + 1);
        // The last step that can throw: the two push_backs below move into capacity already
        // reserved. The name is copied here because mNames still needs it.
        mPaths.emplace(name, std::move(path));
        mNames.push_back(std::move(name));
        mLevels.push_back(std::move(levels));
    }

    // Needs a shared_ptr owner already in place, since weak_from_this() is empty during
    // construction; the Tracer constructor therefore calls it after make_shared.
    void setTimer() {
        mTimer->set(mSettings.period.count(), [weak = weak_from_this()](std::error_code) {
            if (auto self = weak.lock()) {
                self->trace();
            }
        });
    }

private:
    void trace() {
        Collector::Levels levels;
        {
            std::lock_guard lock(mMutex);
            levels = mLevels;
        }
        // Runs without mMutex, because metrics that answer at once can bring the result to
        // writeRow inside asyncCollect, and writeRow locks the same non-recursive mutex.
        auto collector = Collector::Create(levels, mTimers->Create());
        collector->asyncCollect(
            mRegistry,
            [weak = weak_from_this()](Collector::Result&& result) {
                if (auto self = weak.lock()) {
                    self->writeRow(result);
                }
            },
            mSettings.period);
        setTimer();
    }

    void writeRow(const Collector::Result& result) {
        std::lock_guard lock(mMutex);
        std::vector<std::string> cells;
        cells.reserve(mNames.size());
        std::string row = "|";
        for (const auto& name : mNames) {
            const std::string& text = cells.emplace_back(CellText(result, mPaths.at(name)));
            row += ' ';
            row += text;
            row.append(name.size() > text.size() ? name.size() - text.size() : 0, ' ');
            row += " |";
        }
        bool rebuilt = false;
        // The header has the length of the row it was built for, and is empty before the first
        // one. With the column "Number", the cell 1 is padded to a row of 10 characters, while
        // 123456789 gives 13 and forces a new header.
        if (row.size() != mHeader.size()) {
            rebuilt = true;
            mHeader = "|";
            mSeparator = "|";
            for (std::size_t i = 0; i < mNames.size(); ++i) {
                const std::size_t extra =
                    cells[i].size() > mNames[i].size() ? cells[i].size() - mNames[i].size() : 0;
                mHeader += ' ';
                mHeader += mNames[i];
                mHeader.append(extra, ' ');
                mHeader += " |";
                // The 2 covers the spaces on either side of the cell.
                mSeparator.append(mNames[i].size() + extra + 2, '-');
                mSeparator += '|';
            }
        }
        // With no columns the row is only "|"; leaving here also keeps such periods out of the row
        // count.
        if (row.size() <= 1) {
            return;
        }
        // The check also keeps zero out of the modulo. A header written for a new width does not
        // restart the count.
        if (mSettings.headerEvery != 0) {
            mRows = (mRows + 1) % mSettings.headerEvery;
        }
        if (rebuilt || (mSettings.headerEvery != 0 && mRows == 1)) {
            write(mSeparator);
            write(mHeader);
            write(mSeparator);
        }
        write(row);
    }

    // Called with mMutex held, so the separator, header and row of one period are not mixed with
    // another row of this tracer.
    void write(const std::string& line) {
        mLogger->LogFormat(kLogInfo, "%1% %2%", mSettings.prefix, line);
    }

    const std::shared_ptr<LoggerFrontendBase> mLogger;
    // Must stay declared before mTimer, which is created from this member once the constructor's
    // parameter has been moved from.
    const std::shared_ptr<sys::TimerFactory> mTimers;
    const std::shared_ptr<sys::Timer> mTimer;
    const Settings mSettings;
    Registry& mRegistry;

    // Guards the members below it.
    std::mutex mMutex;
    std::vector<std::string> mNames;
    std::map<std::string, std::vector<std::string>> mPaths;
    // Parallel to mNames: entry i holds the path of column i in the form the collector takes.
    Collector::Levels mLevels;
    std::string mHeader;
    std::string mSeparator;
    std::uint64_t mRows = 0;
};

Tracer::Tracer(std::shared_ptr<LoggerFrontendBase> logger,
               std::shared_ptr<sys::TimerFactory> timers, Settings settings, Registry& registry)
    : mImpl(std::make_shared<Impl>(std::move(logger), std::move(timers), std::move(settings),
                                   registry)) {
    mImpl->setTimer();
}

// Drops the tracer's reference to Impl. A callback already running holds its own and finishes
// before Impl is freed.
Tracer::~Tracer() = default;

void Tracer::addColumn(std::string name, std::vector<std::string> path) {
    mImpl->addColumn(std::move(name), std::move(path));
}

}  // namespace vyr::metrics
