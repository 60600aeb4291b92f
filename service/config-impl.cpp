/*
 * Layers stored values over built-in defaults and publishes each result as a new immutable record.
 * Load and Set copy the current record, change the copy field by field and swap it in whole, so a
 * reader sees the old record or the new one, never a mixture. Set then passes the published record
 * to WriteBack, which reads the storage again to decide what to save. The getters work on
 * whichever record is current at that moment.
 */
#include "service/config-impl.h"

#include <boost/numeric/conversion/cast.hpp>
#include <limits>
#include <utility>

#include "common/guid.h"
#include "common/logging/log-singleton.h"

namespace vyr::service::config {
namespace {

using Record = VyrGuestContracts::Config;
using VyrGuestContracts::ForEachConfigField;

// Searched in this order; a stored level matching none of them maps to no level.
constexpr std::pair<Record::ProcessPriorityLevel, ProcessPriorityLevel> kPriorityLevels[] = {
    {Record::ProcessPriorityLevel::BACKGROUND, ProcessPriorityLevel::Background},
    {Record::ProcessPriorityLevel::LOW, ProcessPriorityLevel::Low},
    {Record::ProcessPriorityLevel::NORMAL, ProcessPriorityLevel::Normal},
};

// 65535 passes unchanged; 70000 throws, where a plain cast would silently give 4464.
std::uint16_t CheckedPort(std::uint32_t value) {
    return boost::numeric_cast<std::uint16_t>(value);
}

}  // namespace

// mCurrent is initialised from the member because the parameter has already been moved from, so
// mDefaults must stay declared before mCurrent.
ConfigImpl<Record>::ConfigImpl(std::shared_ptr<const Record> defaults)
    : mDefaults(std::move(defaults)), mCurrent(mDefaults) {
}

std::shared_ptr<ConfigImpl<Record>> ConfigImpl<Record>::CreateWithDefaults() {
    // The constructor is private, out of reach of make_shared, hence the direct new.
    return std::shared_ptr<ConfigImpl>(
        new ConfigImpl(std::make_shared<const Record>(VyrGuestContracts::MakeDefaultConfig())));
}

const std::shared_ptr<ConfigImpl<Record>>& ConfigImpl<Record>::Instance() {
    static const std::shared_ptr<ConfigImpl> instance = CreateWithDefaults();
    return instance;
}

void ConfigImpl<Record>::Load(std::shared_ptr<Storage> storage) {
    std::lock_guard lock(mMutex);
    mStorage.Exchange(storage);
    if (!storage) {
        return;
    }
    // Starting from the defaults makes a field the storage lacks compare equal to its default
    // below, so it leaves the current value alone.
    Record loaded = *mDefaults;
    storage->Load(loaded);
    Record next = *mCurrent.Load();
    // A stored value equal to its default does not replace a current value that differs from it.
    ForEachConfigField([&](std::size_t, auto member) {
        const auto& stored = loaded.*member;
        const auto& fallback = mDefaults.get()->*member;
        if (!stored.has_value()) {
            next.*member = fallback;
        } else if (stored != fallback) {
            // With a default port of 33050 and a current 4000 from an earlier Set, a stored 5000
            // wins, while a stored 33050 or none keeps 4000.
            next.*member = stored;
        }
    });
    mCurrent.Exchange(std::make_shared<const Record>(std::move(next)));
}

bool ConfigImpl<Record>::Set(const Record& changes) {
    std::lock_guard lock(mMutex);
    Record next = *mCurrent.Load();
    ForEachConfigField([&](std::size_t, auto member) {
        // An unset field means "no change", so Set cannot clear a value.
        if ((changes.*member).has_value()) {
            next.*member = changes.*member;
        }
    });
    auto current = std::make_shared<const Record>(std::move(next));
    mCurrent.Exchange(current);
    const std::shared_ptr<Storage> storage = mStorage.Load();
    if (!storage) {
        return true;
    }
    // mMutex is held here and is not recursive: a storage must not call Load, Set or Describe on
    // this object.
    const bool saved = WriteBack(*storage, *current);
    LoggerFrontendBase& log = GetLoggerFrontend();
    for (const ConfigDumpEntry& entry : DescribeConfig(*current, *mDefaults)) {
        log.LogFormat(kLogInfo, "[Config::%1%] %2%: %3%", "Set", entry.name, entry.text);
    }
    return saved;
}

// A value reaches the storage when it was stored before (written again with the current value) or
// when it now differs from what is stored, or from its default where nothing is stored.
bool ConfigImpl<Record>::WriteBack(Storage& storage, const Record& current) {
    Record stored;
    storage.Load(stored);
    // effective becomes what the storage stands for: the stored value, or else the default.
    Record effective = *mDefaults;
    ForEachConfigField([&](std::size_t, auto member) {
        if ((stored.*member).has_value()) {
            effective.*member = stored.*member;
        }
    });
    ForEachConfigField([&](std::size_t, auto member) {
        const auto& now = current.*member;
        if (!now.has_value()) {
            if ((effective.*member).has_value()) {
                stored.*member = effective.*member;
            }
        } else if (now != effective.*member) {
            // A port with default 33050 and nothing stored is not written while it equals 33050.
            // Once 4000 is stored, setting 33050 again differs from 4000 and is written
            // explicitly.
            stored.*member = now;
        }
    });
    return storage.Save(stored);
}

Record ConfigImpl<Record>::Get() const {
    return *mCurrent.Load();
}

std::shared_ptr<const Record> ConfigImpl<Record>::Current() const {
    return mCurrent.Load();
}

std::vector<ConfigDumpEntry> ConfigImpl<Record>::Describe() const {
    std::lock_guard lock(mMutex);
    return DescribeConfig(*mCurrent.Load(), *mDefaults);
}

std::optional<ProcessPriorityLevel> ConfigImpl<Record>::GetProcessPriority() const {
    const std::optional<Record::ProcessPriorityLevel>& stored = Current()->ProcessPriority;
    if (!stored.has_value()) {
        return std::nullopt;
    }
    for (const auto& [level, processLevel] : kPriorityLevels) {
        if (level == *stored) {
            return processLevel;
        }
    }
    return std::nullopt;
}

std::uint16_t ConfigImpl<Record>::GetManagementPort() const {
    return CheckedPort(Value<&Record::ManagementPort>());
}

std::uint16_t ConfigImpl<Record>::GetMetricsPort() const {
    return CheckedPort(Value<&Record::MetricsPort>());
}

std::uint16_t ConfigImpl<Record>::GetCoordinatorServicePort() const {
    return CheckedPort(Value<&Record::CoordinatorServicePort>());
}

std::uint64_t ConfigImpl<Record>::GetMemoryLimitBytes() const {
    // The 64-bit variable makes the product 64-bit too: 4096 gives 4294967296, which 32 bits would
    // wrap to 0.
    const std::uint64_t megabytes = Value<&Record::MemoryLimitMb>();
    if (megabytes == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return megabytes * 1024 * 1024;
}

std::string ConfigImpl<Record>::DescribeMemoryLimit() const {
    const std::uint32_t megabytes = Value<&Record::MemoryLimitMb>();
    return megabytes == 0 ? std::string("unlimited") : std::to_string(megabytes) + " MB";
}

void EnsureGuestId(const std::shared_ptr<ServiceConfig>& config) {
    if (!config->GetGuestId().empty()) {
        return;
    }
    VyrGuestContracts::Config record = config->Get();
    record.GuestId = Guid::Generate().ToString();
    // The copy carries the other fields as well, but WriteBack still leaves out those that equal
    // an unstored default.
    config->Set(record);
    GetLoggerFrontend().LogFormat(kLogInfo, "[ServiceConfig] New guest id created: %1%",
                                  *record.GuestId);
}

}  // namespace vyr::service::config
