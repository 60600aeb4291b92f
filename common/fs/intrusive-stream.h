#pragma once
// A Boost.Filesystem file stream that opens its file in its constructor under the retry policy
// "FileStream::open" and keeps the logger its retries and errors go to.
#include <boost/filesystem/fstream.hpp>
#include <memory>

#include "common/fs/intrusive-operations.h"
#include "common/fs/retry-policy.h"

namespace vyr::fs {

template <typename Stream>
class IntrusiveStream : public Stream {
public:
    // Throws SystemException "Failed to open <path>" after the retries.
    IntrusiveStream(const boost::filesystem::path& path, std::ios_base::openmode mode,
                    std::shared_ptr<LoggerFrontendBase> logger)
        : mLogger(std::move(logger)) {
        RetryWithPolicy(
            FilePolicy("FileStream::open"),
            [&] { IntrusiveOperations::openImpl(*this, path, mode); }, mLogger.get());
    }

    const std::shared_ptr<LoggerFrontendBase>& logger() const { return mLogger; }

private:
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

using InputStream = IntrusiveStream<boost::filesystem::ifstream>;
using OutputStream = IntrusiveStream<boost::filesystem::ofstream>;

}  // namespace vyr::fs
