/*
 * Ties the commit of a file to the stream's destruction. The base stream writes to the temporary
 * path; the destructor closes it, checks whether an exception is unwinding, and only then renames
 * it under an opening permit.
 */
#include "common/fs/safe-ofstream.h"

#include <exception>

#include "common/fs/native-path.h"
#include "common/fs/opening-semaphore.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"

namespace vyr::fs::aux {

boost::filesystem::path SafeOfstream::TemporaryPath(const boost::filesystem::path& target) {
    return boost::filesystem::path(target.native() + ".tmp");
}

// The base is initialised before the members, so it computes the temporary path itself instead of
// using mTemporary.
SafeOfstream::SafeOfstream(const boost::filesystem::path& target,
                           std::shared_ptr<LoggerFrontendBase> logger)
    : OutputStream(TemporaryPath(target),
                   std::ios_base::out | std::ios_base::trunc | std::ios_base::binary,
                   std::move(logger)),
      mTarget(target),
      mTemporary(TemporaryPath(target)),
      mUncaughtAtStart(std::uncaught_exceptions()) {
}

SafeOfstream::~SafeOfstream() {
    try {
        // Closing comes before the rename so that buffered text reaches the file first. If it
        // finally fails, control jumps to the handler and the target stays untouched.
        RetryWithPolicy(
            FilePolicy("FileStream::close"), [&] { IntrusiveOperations::closeImpl(*this); },
            logger().get());
        // Comparing counts lets a stream created during unwinding still commit: it starts at 1 and
        // ends at 1.
        if (std::uncaught_exceptions() > mUncaughtAtStart) {
            return;  // the writer did not finish: keep the old target
        }
        OpeningGuard guard(logger());
        RetryWithPolicy(
            FilePolicy("Fs::rename"), [&] { IntrusiveOperations::renameImpl(mTemporary, mTarget); },
            logger().get());
    } catch (...) {
        try {
            LoggerFrontendBase& sink = logger() ? *logger() : GetLoggerFrontend();
            LogException(
                sink, std::current_exception(),
                "Destroy safe-stream " + QuotePath(mTarget) + " [" + QuotePath(mTemporary) + "]");
        } catch (...) {
            // A destructor must not throw; the record is lost.
        }
    }
}

}  // namespace vyr::fs::aux
