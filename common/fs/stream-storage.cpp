/*
 * Opens streams on one path, passing on the logger settled at construction. Input first asks the
 * global Fs whether the file exists.
 */
#include "common/fs/stream-storage.h"

#include "common/fs/fs.h"
#include "common/fs/intrusive-stream.h"
#include "common/fs/opening-semaphore.h"
#include "common/fs/safe-ofstream.h"
#include "common/logging/log-singleton.h"

namespace vyr::fs {

StreamStorageImpl::StreamStorageImpl(boost::filesystem::path path,
                                     std::shared_ptr<LoggerFrontendBase> logger)
    : mPath(std::move(path)), mLogger(std::move(logger)) {
    if (!mLogger) {
        mLogger = GetGlobalLoggerFrontend();
    }
}

std::shared_ptr<std::istream> StreamStorageImpl::openInputStream() {
    if (!GetFs()->exists(mPath)) {
        return nullptr;
    }
    return std::make_shared<InputStream>(mPath, std::ios_base::in, mLogger);
}

std::shared_ptr<std::ostream> StreamStorageImpl::openOutputStream() {
    // The permit covers only the creation of the temporary file, not the caller's writing. If
    // creation throws, the guard's destructor gives the permit back.
    OpeningGuard guard(mLogger);
    auto stream = std::make_shared<aux::SafeOfstream>(mPath, mLogger);
    guard.Release();
    return stream;
}

}  // namespace vyr::fs
