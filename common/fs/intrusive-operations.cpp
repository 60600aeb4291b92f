/*
 * Performs the open, close and rename steps of file streams and converts each failure into a
 * system exception. Streams report only that something failed, so the cause is taken from errno,
 * which is zeroed before each stream step. Renaming gets its error code from the path mapping or
 * from DurableRename instead.
 */
#include "common/fs/intrusive-operations.h"

#include <cerrno>
#include <system_error>

#include "common/exception.h"
#include "common/fs/durable-file.h"
#include "common/fs/native-path.h"

namespace vyr::fs {
namespace {

// The run time's error for a failed stream step; a step that failed without one is an I/O error,
// never "success".
std::error_code StreamError() {
    // Example: a failed step that leaves errno at 0 is reported as EIO.
    const int error = errno;
    return std::error_code(error != 0 ? error : EIO, std::generic_category());
}

template <typename Stream>
void OpenStream(Stream& stream, const boost::filesystem::path& path, std::ios_base::openmode mode) {
    boost::system::error_code map_error;
    const boost::filesystem::path native = ToNativePath(path, map_error);
    if (map_error) {
        VYR_THROW_SYSTEM(std::error_code(map_error), "Failed to open " + QuotePath(path));
    }
    errno = 0;
    // Flags left from earlier use of the stream would otherwise make the good() check fail.
    stream.clear();
    stream.open(native, mode);
    if (!stream.good()) {
        // Saved before the message is built, since QuotePath and string allocation may change
        // errno.
        const std::error_code error = StreamError();
        VYR_THROW_SYSTEM(error, "Failed to open " + QuotePath(path));
    }
}

}  // namespace

void IntrusiveOperations::openImpl(boost::filesystem::ifstream& stream,
                                   const boost::filesystem::path& path,
                                   std::ios_base::openmode mode) {
    OpenStream(stream, path, mode | std::ios_base::in);
}

void IntrusiveOperations::openImpl(boost::filesystem::ofstream& stream,
                                   const boost::filesystem::path& path,
                                   std::ios_base::openmode mode) {
    // Passing just `binary` gives binary | out, which empties an existing file; add `app` to keep
    // its content.
    OpenStream(stream, path, mode | std::ios_base::out);
}

void IntrusiveOperations::closeImpl(boost::filesystem::ofstream& stream) {
    errno = 0;
    stream.close();
    // The state is not cleared beforehand, so a write that failed earlier is still seen here.
    if (!stream.good()) {
        const std::error_code error = StreamError();
        VYR_THROW_SYSTEM(error, "Failed to close file");
    }
}

void IntrusiveOperations::renameImpl(const boost::filesystem::path& from,
                                     const boost::filesystem::path& to) {
    boost::system::error_code map_error;
    const boost::filesystem::path native_from = ToNativePath(from, map_error);
    boost::filesystem::path native_to;
    // A second mapping would reuse map_error and could hide the first failure.
    if (!map_error) {
        native_to = ToNativePath(to, map_error);
    }
    std::error_code error =
        map_error ? std::error_code(map_error) : DurableRename(native_from, native_to);
    if (error) {
        VYR_THROW_SYSTEM(error, "Failed to rename " + QuotePath(from) + " -> " + QuotePath(to));
    }
}

}  // namespace vyr::fs
