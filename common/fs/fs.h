#pragma once
// The file-system service: every component that touches files goes through one process-wide Fs.
// Each failure throws SystemException whose message names the operation and the quoted path
// (Windows paths keep their text in messages; they are translated under the root directory only
// when the file system is reached). Implementations are stateless: any thread may call them at
// once.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/abstract.h"

namespace vyr {
class IFileReader;
class IFileWriter;
class LoggerFrontendBase;
}  // namespace vyr

namespace vyr::fs {

class StreamStorage;

// The type of a file, one bit per kind; 0 for a missing path or any other kind.
enum FileType : std::uint32_t {
    kFileTypeNone = 0,
    kFileTypeRegular = 1,
    kFileTypeDirectory = 2,
    kFileTypeSymlink = 4,
    kFileTypeBlock = 8,
    kFileTypeCharacter = 16,
    kFileTypeFifo = 32,
    kFileTypeSocket = 64,
};

// Decides which directory entries a listing returns.
using ListFilter = std::function<bool(FileType type, const boost::filesystem::path& path)>;

class Fs : public Abstract<Fs> {
public:
    virtual std::shared_ptr<IFileReader> openFileReader(const boost::filesystem::path& path) = 0;
    // Opens or creates the file; `truncate` empties it, otherwise writing appends.
    virtual std::shared_ptr<IFileWriter> openFileWriter(const boost::filesystem::path& path,
                                                        bool truncate) = 0;
    // False only when the path is not found; other failures throw.
    virtual bool exists(const boost::filesystem::path& path) = 0;
    virtual std::uint64_t size(const boost::filesystem::path& path) = 0;
    // Removes a file or an empty directory; a missing path is no error.
    virtual void remove(const boost::filesystem::path& path) = 0;
    virtual void truncate(const boost::filesystem::path& path, std::uint64_t size) = 0;
    // Without `overwrite` an existing target is an error.
    virtual void copyFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                          bool overwrite) = 0;
    // Renames or moves, replacing an existing target durably (a crash leaves the old or the new
    // one).
    virtual void rename(const boost::filesystem::path& from, const boost::filesystem::path& to) = 0;
    // Creates or empties the file; a failure is silent.
    virtual void createFile(const boost::filesystem::path& path) = 0;
    // An empty logger means the global logger.
    virtual std::shared_ptr<StreamStorage> streamStorage(
        const boost::filesystem::path& path, std::shared_ptr<LoggerFrontendBase> logger) = 0;
    // An existing directory is no error.
    virtual void createDirectory(const boost::filesystem::path& path) = 0;
    virtual void createDirectories(const boost::filesystem::path& path) = 0;
    // The entries directly in `path` accepted by `filter`, in iteration order. A busy directory is
    // read again for up to 10 seconds; entries that vanish while listed are left out. Failures
    // throw boost::filesystem::filesystem_error.
    virtual std::vector<boost::filesystem::path> listDirectory(const boost::filesystem::path& path,
                                                               const ListFilter& filter) = 0;
    virtual void createSymlink(const boost::filesystem::path& link,
                               const boost::filesystem::path& target) = 0;
    virtual bool isSymlink(const boost::filesystem::path& path) = 0;
    virtual boost::filesystem::path readSymlink(const boost::filesystem::path& path) = 0;
    // Follows symbolic links; failures throw boost::filesystem::filesystem_error.
    virtual FileType fileType(const boost::filesystem::path& path) = 0;
};

// The process-wide Fs, resolved once from the global container.
std::shared_ptr<Fs> GetFs();

}  // namespace vyr::fs
