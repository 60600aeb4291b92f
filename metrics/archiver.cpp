/*
 * Packs a directory's metric files into one zstd-compressed GNU tar inside that directory and
 * returns the archive's file name. CreateArchives sets up the libarchive writer, then passes each
 * name to WriteFile with one shared entry and buffer. Failures surface as exceptions, and once
 * writing has begun the partial archive is removed before the exception leaves. The writer has to
 * be closed successfully before the archive counts as made.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "common/exception.h"
#include "common/fs/native-path.h"
#include "common/logging/log-singleton.h"
#include "metrics/dumper.h"

namespace vyr::metrics {
namespace {

// The fixed name means that a later run in the same directory overwrites the archive of an earlier
// one.
constexpr const char* kTemporaryArchive = ".tmp.tar.zst";

// Calls `function(writer, args...)` and throws on every result but ARCHIVE_OK, so libarchive's
// warnings are failures too. The text is the message, libarchive's own error when it has one, and
// the result code in parentheses.
template <class Function, class... Args>
void CheckedExecution(const std::string& message, archive* writer, Function function,
                      Args... args) {
    const int result = function(writer, args...);
    if (result == ARCHIVE_OK) {
        return;
    }
    const char* error = archive_error_string(writer);
    ThrowRuntimeException(error != nullptr
                              ? message + ": " + error + " (" + std::to_string(result) + ")"
                              : message + " (" + std::to_string(result) + ")",
                          VYR_HERE);
}

// Hands the pointer back, so a creation call can be checked inside the initializer of its owner.
template <class T>
T* Check(T* pointer, const std::string& message) {
    if (pointer == nullptr) {
        ThrowRuntimeException(message, VYR_HERE);
    }
    return pointer;
}

// Uses the error_code form because it runs while another failure is being reported: a failed
// removal is logged and does not replace that failure. A file that is already gone is no error.
void RemoveArchive(const boost::filesystem::path& path) noexcept {
    boost::system::error_code error;
    boost::filesystem::remove(path, error);
    if (error) {
        GetLoggerFrontend().LogFormat(kLogError, "Failed to remove archive file: %s",
                                      path.string());
    }
}

void WriteFile(const boost::filesystem::path& file, const std::string& name,
               std::array<char, 4096>& buffer, archive* writer, archive_entry* entry) {
    struct stat status {};
    // The size found here goes into the header, so it must be known before any data is written.
    if (::stat(file.c_str(), &status) != 0) {
        ThrowSystemException(std::error_code(errno, std::generic_category()),
                             "Failed to get file stat", VYR_HERE);
    }
    archive_entry_copy_stat(entry, &status);
    // The entry carries the bare name, not the full path, so the archive unpacks without the
    // directory's path.
    archive_entry_copy_pathname(entry, name.c_str());
    CheckedExecution("Failed to write header to archive", writer, archive_write_header, entry);
    std::ifstream stream(file.string(), std::ios::binary);
    if (!stream.is_open()) {
        // The header promised the file's bytes: an unreadable file must fail the archive, not leave
        // a hole.
        ThrowRuntimeException("Failed to write file to archive", VYR_HERE);
    }
    // The last read usually comes up short and ends the loop, but its bytes still count: 10000
    // bytes arrive as 4096, 4096 and 1808. After exactly 8192 bytes a third read yields 0 and
    // writes nothing.
    while (stream.good()) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = stream.gcount();
        if (count > 0 &&
            archive_write_data(writer, buffer.data(), static_cast<std::size_t>(count)) != count) {
            ThrowRuntimeException("Failed to write data chunk to archive", VYR_HERE);
        }
    }
    // Reaching the end sets only the eof and fail bits; bad means a real read error.
    if (stream.bad()) {
        ThrowRuntimeException("Failed to write file to archive", VYR_HERE);
    }
    // The entry is reused, so nothing of this file may carry over to the next.
    Check(archive_entry_clear(entry), "Failed to clear archive entry");
}

}  // namespace

// Returns the archive's name relative to `directory`, or an empty string, with no file made, when
// there are no names.
std::string Dumper::Archiver::CreateArchives(const boost::filesystem::path& directory,
                                             const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    boost::system::error_code pathError;
    const boost::filesystem::path native = fs::ToNativePath(directory, pathError);
    if (pathError) {
        ThrowSystemException(std::error_code(pathError.value(), std::generic_category()),
                             "Failed to archive metric files in " + directory.string(), VYR_HERE);
    }
    // Runs from a destructor, possibly during unwinding, so a failure can only be logged.
    const auto freeWriter = [](archive* writer) {
        if (archive_write_free(writer) != ARCHIVE_OK) {
            GetLoggerFrontend().Write(kLogError, "Failed to free archive writer object");
        }
    };
    const std::unique_ptr<archive, decltype(freeWriter)> writer(
        Check(archive_write_new(), "Failed to create archive writer object"), freeWriter);
    CheckedExecution("Failed to add zstd filter to archive writer object", writer.get(),
                     archive_write_add_filter_zstd);
    CheckedExecution("Failed to set gnutar format to archive writer object", writer.get(),
                     archive_write_set_format_gnutar);
    // The option addresses the filter by name, so the filter must have been added before; both
    // must precede the open.
    CheckedExecution("Failed to set filter compression level", writer.get(),
                     archive_write_set_filter_option, "zstd", "compression-level", "3");
    const boost::filesystem::path archivePath = native / kTemporaryArchive;
    CheckedExecution("Failed to open file to write archive", writer.get(),
                     archive_write_open_filename, archivePath.c_str());
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
        Check(archive_entry_new(), "Failed to create archive entry"), &archive_entry_free);
    std::array<char, 4096> buffer{};
    try {
        for (const auto& name : names) {
            WriteFile(native / name, name, buffer, writer.get(), entry.get());
        }
    } catch (...) {
        // Closed before removal so that the writer is done with the file; the result is ignored
        // because the first error is the one rethrown.
        archive_write_close(writer.get());
        RemoveArchive(archivePath);
        throw;
    }
    // Closing writes out what is still buffered, so an error here means an incomplete archive.
    // CheckedExecution would throw before the file could be removed.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        RemoveArchive(archivePath);
        ThrowRuntimeException("Failed to close archive writer object", VYR_HERE);
    }
    return kTemporaryArchive;
}

}  // namespace vyr::metrics
