#pragma once
// Writes a gzip file (compression level 9) from pieces of data. Failures are FileStatus values. A writer
// belongs to one thread at a time; close() completes the gzip file and reports whether the whole of it was
// written; destroying a writer that is still open completes it without a report.
#include <cstddef>
#include <filesystem>
#include <memory>

#include "common/logging/file-status.h"

namespace vyr {

class ZlibWriter {
public:
    // Creates or truncates `path`; on failure returns an empty pointer and a status whose text begins with
    // "ZlibWriter::open File: " and the quoted path. `status` is reset to success on entry.
    static std::shared_ptr<ZlibWriter> open(const std::filesystem::path& path, FileStatus& status);

    ZlibWriter(const ZlibWriter&) = delete;
    ZlibWriter& operator=(const ZlibWriter&) = delete;
    ~ZlibWriter();

    // Compresses `count` bytes (count > 0). Not after close().
    FileStatus addData(const void* bytes, std::size_t count);

    // Writes what is still buffered and the gzip trailer, and closes the file. A failure has the context
    // "ZlibWriter::close File: " and the quoted path. Call at most once.
    FileStatus close();

private:
    ZlibWriter(void* file, std::filesystem::path path) : mFile(file), mPath(std::move(path)) {}
    FileStatus ErrorStatus(const char* operation) const;

    void* mFile;  // gzFile; null once closed
    std::filesystem::path mPath;
};

}  // namespace vyr
