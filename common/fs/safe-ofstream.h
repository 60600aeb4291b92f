#pragma once
// An output file stream that never leaves its target half-written: it writes "<target>.tmp" and
// moves it onto the target when destroyed normally. Destroyed while an exception unwinds (the
// writer did not finish), it leaves the ".tmp" file and the old target as they are. A failed close
// or rename is logged
// ("Destroy safe-stream ..."), never thrown.
#include <boost/filesystem/path.hpp>
#include <memory>

#include "common/fs/intrusive-stream.h"

namespace vyr::fs::aux {

class SafeOfstream : public OutputStream {
public:
    // Creates or empties the temporary file; throws SystemException "Failed to open <path>".
    SafeOfstream(const boost::filesystem::path& target, std::shared_ptr<LoggerFrontendBase> logger);
    ~SafeOfstream() override;

    const boost::filesystem::path& target() const { return mTarget; }
    const boost::filesystem::path& temporary() const { return mTemporary; }

    // The temporary name of `target`: its text followed by ".tmp".
    static boost::filesystem::path TemporaryPath(const boost::filesystem::path& target);

private:
    boost::filesystem::path mTarget;
    boost::filesystem::path mTemporary;
    int mUncaughtAtStart;
};

}  // namespace vyr::fs::aux
