/*
 * Keeps a log file open for appending and can move its content into a gzip archive. Operations on
 * the stream clear errno, act, and let StreamStatus turn the stream's state into a FileStatus; the
 * retrying forms repeat them while the error is transient. mWritten serves as the offset for error
 * texts: it grows with writes, restarts at 0 on a rewind and then counts the bytes read.
 * CompressInto rewinds, copies, closes and syncs the archive, and only then empties the log, so a
 * failure on the way leaves the content in place.
 */
#include "common/logging/log-file-stream.h"

#include <cerrno>

#include "common/fs/durable-file.h"
#include "common/logging/zlib-writer.h"

namespace vyr {

// Reports end of file as code -1 in the generic category, which CompressInto looks for, and other
// failures by errno. The error bits are cleared, since a stream that keeps them refuses the next
// attempt at once. makeContext runs only on failure, so successful writes build no text.
template <class MakeContext>
FileStatus LogFileStream::StreamStatus(const MakeContext& makeContext) {
    if (!mStream.fail() && !mStream.bad()) {
        return {};
    }
    // Both values are saved first: clear() wipes the end-of-file bit, and later calls may change
    // errno.
    const bool endOfFile = mStream.eof();
    const int error = errno;
    mStream.clear();
    std::error_code code;
    if (endOfFile) {
        code = std::error_code(-1, std::generic_category());
    } else {
        code = std::error_code(error != 0 ? error : EIO, std::generic_category());
    }
    return {code, 0, makeContext()};
}

FileStatus LogFileStream::Retry(FileStatus (LogFileStream::*operation)()) {
    return RetryOnTransientError([this, operation] { return (this->*operation)(); }, mClock);
}

FileStatus LogFileStream::Open(const std::filesystem::path& path, std::unique_ptr<LogFileStream>& stream,
                               IRetryClock& clock) {
    std::unique_ptr<LogFileStream> opened(new LogFileStream(path, clock));
    const std::string quoted = QuotePath(path);
    FileStatus status = RetryOnTransientError(
        [&] {
            // errno is cleared first so that a stale value never passes for this attempt's error.
            errno = 0;
            opened->mStream.open(path, std::ios::in | std::ios::out | std::ios::app);
            if (!opened->mStream.is_open()) {
                return FileStatus::FromErrno("Failed to open file : " + quoted);
            }
            return FileStatus{};
        },
        clock);
    if (status.Failed()) {
        return status;
    }
    const auto position = opened->mStream.tellp();
    if (position == std::streampos(-1)) {
        return {std::error_code(EIO, std::generic_category()), 0, "Failed to get file output position: " + quoted};
    }
    // An appending stream reports 0 here whatever the file holds.
    opened->mWritten = static_cast<std::uint64_t>(static_cast<std::streamoff>(position));
    // The caller's pointer is set only after full success; on the failing paths it keeps what it
    // held.
    stream = std::move(opened);
    return {};
}

// On failure mWritten stays as it was, so the reported offset is where this write began.
FileStatus LogFileStream::Write(const char* bytes, std::size_t count) {
    errno = 0;
    mStream.write(bytes, static_cast<std::streamsize>(count));
    FileStatus status = StreamStatus([&] {
        return "Failed to write file : " + QuotePath(mPath) + ". Offset: " + std::to_string(mWritten) +
               ". Size: " + std::to_string(count);
    });
    if (!status.Failed()) {
        mWritten += count;
    }
    return status;
}

FileStatus LogFileStream::WriteRecord(std::string_view text) {
    // Text and line end are retried separately, so a busy device at the line end does not write
    // the text twice. "a" becomes "a\n", "a\n" stays as it is, and an empty text gives an empty
    // line.
    FileStatus status =
        RetryOnTransientError([&] { return Write(text.data(), text.size()); }, mClock);
    if (status.Failed() || (!text.empty() && text.back() == '\n')) {
        return status;
    }
    return RetryOnTransientError([&] { return Write("\n", 1); }, mClock);
}

FileStatus LogFileStream::Flush() {
    errno = 0;
    mStream.flush();
    return StreamStatus([&] { return "Failed to flush file: " + QuotePath(mPath); });
}

FileStatus LogFileStream::FlushWithRetry() {
    return Retry(&LogFileStream::Flush);
}

// A file stream needs a seek between writing and reading; it also pushes out buffered output, so
// that a following read sees the latest records.
FileStatus LogFileStream::Rewind() {
    errno = 0;
    mStream.seekg(0);
    FileStatus status = StreamStatus([&] { return "Failed to set input position of file: " + QuotePath(mPath); });
    if (status.Failed()) {
        return status;
    }
    errno = 0;
    mStream.seekp(0);
    status = StreamStatus([&] { return "Failed to set output position of file: " + QuotePath(mPath); });
    if (!status.Failed()) {
        mWritten = 0;
    }
    return status;
}

FileStatus LogFileStream::RewindWithRetry() {
    return Retry(&LogFileStream::Rewind);
}

// `count` is the buffer size on entry and the bytes obtained on return, and it is valid even when
// the status reports end of file. A 1500-byte log gives 1024 bytes with success, then 476 with
// code -1.
FileStatus LogFileStream::Read(char* buffer, std::size_t& count) {
    // Saved because mWritten has already moved on when the error text is built.
    const std::uint64_t offset = mWritten;
    errno = 0;
    mStream.read(buffer, static_cast<std::streamsize>(count));
    count = static_cast<std::size_t>(mStream.gcount());
    mWritten += count;
    return StreamStatus(
        [&] { return "Failed to read file: " + QuotePath(mPath) + ". Offset: " + std::to_string(offset); });
}

FileStatus LogFileStream::Truncate() {
    std::error_code error;
    std::filesystem::resize_file(mPath, 0, error);
    if (error) {
        return {error, 0, "Failed to truncate file: " + QuotePath(mPath)};
    }
    return {};
}

FileStatus LogFileStream::CompressInto(const std::filesystem::path& gzipPath) {
    FileStatus status = RewindWithRetry();
    if (status.Failed()) {
        return status;
    }
    FileStatus failure;
    // When the writer cannot be opened, `failure` says why and the block is skipped.
    if (auto writer = ZlibWriter::open(gzipPath, failure)) {
        char buffer[1024];
        bool last = false;
        while (!last) {
            std::size_t count = sizeof(buffer);
            FileStatus read = RetryOnTransientError(
                [&] {
                    // Read has overwritten `count` with the bytes it got, so each attempt must set
                    // the full size again.
                    count = sizeof(buffer);
                    return Read(buffer, count);
                },
                mClock);
            // End of file is no failure here: the last, shorter block still has to be added before
            // the loop ends.
            if (read.code.value() == -1 && read.code.category() == std::generic_category()) {
                last = true;
            } else if (read.Failed()) {
                failure = read;
                break;
            }
            // A log of exactly 1024 bytes ends this way: its second read finds nothing.
            if (count == 0) {
                break;
            }
            failure = writer->addData(buffer, count);
            if (failure.Failed()) {
                break;
            }
        }
        if (!failure.Failed()) {
            // Closing writes out what the compressor still buffers and the gzip trailer, so its
            // result counts as much as that of addData.
            failure = writer->close();
        }
        // The archive must be on disk before the log is emptied, or a crash could lose both.
        if (!failure.Failed()) {
            if (const std::error_code error = fs::SyncFile(boost::filesystem::path(gzipPath.native()))) {
                failure = {error, 0, "Failed to flush file: " + QuotePath(gzipPath)};
            }
        }
    }
    if (failure.Failed()) {
        return failure;
    }
    // Reading has left mWritten at the size of the log; the rewind sets it to 0 to match the
    // emptied file.
    status = RewindWithRetry();
    if (status.Failed()) {
        return status;
    }
    // A failed truncation is reported: the log keeps its content, which the next archive would hold again.
    return RetryOnTransientError([this] { return Truncate(); }, mClock);
}

}  // namespace vyr
