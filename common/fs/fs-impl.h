/*
 * Declares the Boost-backed implementation of the file service, which callers use through Fs. A
 * listing is split in two: ReadDirectory gathers raw entries, and listDirectory adds the retries,
 * typing and filtering around it. ToFileType serves both the listing and the single-path query, so
 * the two classify files alike.
 */
#pragma once
// Fs over Boost.Filesystem. Stateless.
#include <boost/filesystem/directory.hpp>
#include <deque>

#include "common/fs/fs.h"

namespace vyr::fs {

// A subclass can replace ReadDirectory alone to simulate a busy directory. Its override may append
// entries before throwing, because listDirectory empties the container before it tries again.
class FsImpl : public Fs {
public:
    std::shared_ptr<IFileReader> openFileReader(const boost::filesystem::path& path) override;
    std::shared_ptr<IFileWriter> openFileWriter(const boost::filesystem::path& path,
                                                bool truncate) override;
    bool exists(const boost::filesystem::path& path) override;
    // Unlike exists and fileType, this throws for a missing path.
    std::uint64_t size(const boost::filesystem::path& path) override;
    void remove(const boost::filesystem::path& path) override;
    void truncate(const boost::filesystem::path& path, std::uint64_t size) override;
    void copyFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                  bool overwrite) override;
    void rename(const boost::filesystem::path& from, const boost::filesystem::path& to) override;
    void createFile(const boost::filesystem::path& path) override;
    std::shared_ptr<StreamStorage> streamStorage(
        const boost::filesystem::path& path, std::shared_ptr<LoggerFrontendBase> logger) override;
    void createDirectory(const boost::filesystem::path& path) override;
    void createDirectories(const boost::filesystem::path& path) override;
    std::vector<boost::filesystem::path> listDirectory(const boost::filesystem::path& path,
                                                       const ListFilter& filter) override;
    void createSymlink(const boost::filesystem::path& link,
                       const boost::filesystem::path& target) override;
    // Can be true where exists is false: a link whose target is gone is still a link.
    bool isSymlink(const boost::filesystem::path& path) override;
    boost::filesystem::path readSymlink(const boost::filesystem::path& path) override;
    // The result is a single bit, so a caller can test it against a mask of accepted kinds.
    FileType fileType(const boost::filesystem::path& path) override;

    // The FileType bit of a status.
    static FileType ToFileType(const boost::filesystem::file_status& status);

protected:
    // Copies every entry of the directory (native path) into `entries`; throws
    // boost::filesystem::filesystem_error. The step that a busy directory makes fail.
    virtual void ReadDirectory(const boost::filesystem::path& native,
                               std::deque<boost::filesystem::directory_entry>& entries);
};

}  // namespace vyr::fs
