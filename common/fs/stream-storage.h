#pragma once
// Streams over one file path: input streams over an existing file, and safe output streams that
// replace the file only when written completely (SafeOfstream).
#include <boost/filesystem/path.hpp>
#include <istream>
#include <memory>
#include <ostream>

#include "common/abstract.h"

namespace vyr {
class LoggerFrontendBase;
}

namespace vyr::fs {

class StreamStorage : public Abstract<StreamStorage> {
public:
    virtual const boost::filesystem::path& path() const = 0;
    // An input stream over the file, or an empty pointer when it does not exist. Throws when it
    // exists but cannot be opened.
    virtual std::shared_ptr<std::istream> openInputStream() = 0;
    // A SafeOfstream onto the file. Throws when the temporary file cannot be created.
    virtual std::shared_ptr<std::ostream> openOutputStream() = 0;
};

class StreamStorageImpl final : public StreamStorage {
public:
    // An empty logger means the global logger.
    StreamStorageImpl(boost::filesystem::path path, std::shared_ptr<LoggerFrontendBase> logger);

    const boost::filesystem::path& path() const override { return mPath; }
    std::shared_ptr<std::istream> openInputStream() override;
    std::shared_ptr<std::ostream> openOutputStream() override;

private:
    boost::filesystem::path mPath;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

}  // namespace vyr::fs
