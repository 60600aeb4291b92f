#pragma once
// The rotating file back end: appends records to <directory>/<prefix>.log, flushes records at or below the
// flush level at once, and, when more bytes than the size limit have been written, compresses the log into
// <prefix>.log.gz after ageing the older archives (<prefix>.1.log.gz ... <prefix>.N.log.gz, higher is
// older, N the archive count). What the file cannot take goes to the reserved back end: a record that
// failed to be written, and the reports of the back end's own failures.
//
// Writes, flushes and rotations are serialised under one lock, so a rotation blocks every thread logging to
// this back end until the archive is written. TryFlush waits for that lock only as long as it is told.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/abstract.h"
#include "common/logging/file-status.h"
#include "common/logging/logger-frontend.h"

namespace vyr {

// The settings of a file back end.
class IFileLoggerBackendConfig : public Abstract<IFileLoggerBackendConfig> {
public:
    // The size limit in bytes (0: rotate after every record), compared with the bytes written since the log
    // was opened or last rotated. Read at every check.
    virtual std::uint32_t GetMaxLogSize() const = 0;
    // The highest archive number. Read at every rotation.
    virtual std::uint32_t GetMaxLogCount() const = 0;
    // The log directory as configured (wide text; a Windows path is placed under the root directory where
    // the log is opened, any other path is used as it stands). Read once, when the back end is made.
    virtual std::u16string GetLogDirectory() const = 0;
    // The file name without ".log". Read once.
    virtual std::string GetFilenamePrefix() const = 0;
    // Records whose level is at most this are flushed at once. Read once.
    virtual std::uint32_t GetFlushLoggingLevel() const = 0;
};

// A file back end over `config`, or `reserved` itself (after one level-1 line on it ending with ". Logger
// switched to reserved backend") when the directory or the log cannot be prepared. Throws only when the
// existence test of the directory fails.
std::shared_ptr<ILoggerBackend> CreateFileLoggerBackend(std::shared_ptr<IFileLoggerBackendConfig> config,
                                                        std::shared_ptr<ILoggerBackend> reserved,
                                                        IRetryClock& clock = SteadyRetryClock());

// The indexed form of an archive name: for n = 0 the name itself; "D/P.log.gz" with ".log.gz" and 3 gives
// "D/P.3.log.gz"; other shapes as the rotation needs them.
std::string IndexedLogName(const std::string& name, const std::string& extension, std::uint32_t n);

}  // namespace vyr
