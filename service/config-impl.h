#pragma once
// The agent's process-wide configuration: the record of 47 values over built-in defaults, loaded
// once from its storage, read by every component and changed only through Set, which writes the
// change back.
//
// Readers take the current record (an immutable shared record, exchanged whole on every change) and
// read it without any lock. Load, Set and Describe are serialised by one mutex, held for their
// whole run, storage calls and logging included; the spin-locked slots are taken only to exchange
// pointers. Lock order: the mutex, then a slot; a slot is never held while calling out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/windows/win-process-priority.h"
#include "contracts/config.h"
#include "service/config-dump.h"
#include "service/config-storage.h"
#include "threading/spin-locked-shared-ptr.h"

namespace vyr::service::config {

template <class Record>
class ConfigImpl;

template <>
class ConfigImpl<VyrGuestContracts::Config> {
public:
    using Record = VyrGuestContracts::Config;
    using Storage = IConfigStorage<Record>;

    // A configuration whose current record is its defaults record (every field set), with no
    // storage.
    static std::shared_ptr<ConfigImpl> CreateWithDefaults();
    // The process-wide configuration, created with the defaults on first use.
    static const std::shared_ptr<ConfigImpl>& Instance();

    // Attaches `storage` (replacing an earlier one) and overlays the defaults with every stored
    // value that differs from its default.
    void Load(std::shared_ptr<Storage> storage);
    // Makes every field set in `changes` current, then, when a storage is attached, writes back
    // every value stored before plus every current value that differs from what is stored (or from
    // its default where nothing is stored), and logs the dump as "[Config::Set] <name>: <entry>".
    // False when the storage could not keep every value (the changes are current all the same).
    bool Set(const Record& changes);
    // A copy of the current record.
    Record Get() const;
    // The current record itself; it never changes, and stays alive while it is held.
    std::shared_ptr<const Record> Current() const;
    // The 47 dump entries of the current record against the defaults.
    std::vector<ConfigDumpEntry> Describe() const;

    // The current value of one field (for example Value<&Record::MetricsPort>()); an unset field
    // throws std::bad_optional_access.
    template <auto Member>
    auto Value() const {
        return (Current().get()->*Member).value();
    }

    std::uint32_t GetAgentMaxLogCount() const { return Value<&Record::AgentMaxLogCount>(); }
    std::uint32_t GetAgentMaxLogSize() const { return Value<&Record::AgentMaxLogSize>(); }
    std::string GetFilenamePrefix() const { return Value<&Record::FilenamePrefix>(); }
    std::uint32_t GetFlushLoggingLevel() const { return Value<&Record::FlushLoggingLevel>(); }
    std::string GetGuestId() const { return Value<&Record::GuestId>(); }
    std::string GetLogDirectory() const { return Value<&Record::LogDirectory>(); }
    std::uint32_t GetLoggingLevel() const { return Value<&Record::LoggingLevel>(); }
    std::string GetTlsCipherList() const { return Value<&Record::TlsCipherList>(); }
    std::uint32_t GetTcpKeepAliveIntervalInSecs() const {
        return Value<&Record::TcpKeepAliveIntervalInSecs>();
    }
    std::uint32_t GetTcpKeepAliveTimeInSecs() const {
        return Value<&Record::TcpKeepAliveTimeInSecs>();
    }
    std::string GetMetricsOutputDirectory() const {
        return Value<&Record::MetricsOutputDirectory>();
    }
    std::uint64_t GetFilterBlockSize() const { return Value<&Record::FilterBlockSize>(); }
    std::string GetStorageDirectory() const { return Value<&Record::StorageDirectory>(); }

    // The level the service sets for its process: BACKGROUND, LOW and NORMAL map to background,
    // low and normal; an unset field or a value outside the three levels gives no level.
    std::optional<ProcessPriorityLevel> GetProcessPriority() const;

    // A TCP port value, checked: a value above 65535 throws boost::numeric::positive_overflow ("bad
    // numeric conversion: positive overflow") instead of being cut to 16 bits.
    std::uint16_t GetManagementPort() const;
    std::uint16_t GetMetricsPort() const;
    std::uint16_t GetCoordinatorServicePort() const;

    // The replication buffers' limit in bytes: MemoryLimitMb × 1 MiB in 64-bit arithmetic, or no
    // limit (2^64 − 1) when MemoryLimitMb is 0.
    std::uint64_t GetMemoryLimitBytes() const;
    // The same limit as log lines show it: "unlimited", or the number of MiB followed by " MB".
    std::string DescribeMemoryLimit() const;

private:
    explicit ConfigImpl(std::shared_ptr<const Record> defaults);

    bool WriteBack(Storage& storage, const Record& current);

    mutable std::mutex mMutex;
    const std::shared_ptr<const Record> mDefaults;
    SpinLockedSharedPtr<const Record> mCurrent;
    SpinLockedSharedPtr<Storage> mStorage;
};

using ServiceConfig = ConfigImpl<VyrGuestContracts::Config>;

// Creates the guest identity when GuestId is empty: a random version-4 UUID in its 36-character
// lower-case text, made current and written through `config`'s storage, then logged as
// "[ServiceConfig] New guest id created: <id>".
void EnsureGuestId(const std::shared_ptr<ServiceConfig>& config);

}  // namespace vyr::service::config
