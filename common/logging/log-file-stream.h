#pragma once
// One open log file with the count of bytes written to it since it was opened or last emptied. Every
// operation returns a FileStatus instead of throwing; operations that touch the disk are retried while
// they fail with a transient error. Used by one thread at a time (the file back end's lock).
//
// Lines are stored as they are written (a line feed alone ends a line on this system).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "common/logging/file-status.h"

namespace vyr {

class LogFileStream {
public:
    // Opens (creating when missing) `path` for reading and appending. `written` starts at 0 even when the
    // file already holds data: content left by an earlier run is not counted.
    static FileStatus Open(const std::filesystem::path& path, std::unique_ptr<LogFileStream>& stream,
                           IRetryClock& clock = SteadyRetryClock());

    // One attempt each.
    FileStatus Write(const char* bytes, std::size_t count);
    FileStatus Flush();
    FileStatus Rewind();
    // Reads up to `count` bytes; `count` becomes the number read. The end of the file is the status code -1
    // together with the bytes read before it.
    FileStatus Read(char* buffer, std::size_t& count);
    // Empties the file through the file system (not through the open stream).
    FileStatus Truncate();

    // The text and, unless it ends with one, a line feed; each under the transient-error retry.
    FileStatus WriteRecord(std::string_view text);
    FileStatus FlushWithRetry();
    FileStatus RewindWithRetry();

    // Compresses the whole content into the gzip file `gzipPath` in 1024-byte pieces and empties the log.
    FileStatus CompressInto(const std::filesystem::path& gzipPath);

    std::uint64_t Written() const noexcept { return mWritten; }
    const std::filesystem::path& Path() const noexcept { return mPath; }

private:
    LogFileStream(std::filesystem::path path, IRetryClock& clock) : mPath(std::move(path)), mClock(clock) {}
    // The status of the last operation on the stream; clears the stream's failure state. The context text
    // is built only for a failure: the success path of a write allocates nothing for it.
    template <class MakeContext>
    FileStatus StreamStatus(const MakeContext& makeContext);
    FileStatus Retry(FileStatus (LogFileStream::*operation)());

    std::fstream mStream;
    std::filesystem::path mPath;
    std::uint64_t mWritten = 0;
    IRetryClock& mClock;
};

}  // namespace vyr
