#pragma once
// IFileWriter over the native positional file layer. Opening without truncation appends: position
// and size start at the file's size.
#include "common/fs/file-writer.h"
#include "common/fs/native-file.h"

namespace vyr {

class NativeFileWriter final : public IFileWriter {
public:
    // Opens or creates the file for writing; with `truncate` it is emptied. Throws SystemException.
    NativeFileWriter(boost::filesystem::path path, bool truncate);
    ~NativeFileWriter() override;
    NativeFileWriter(const NativeFileWriter&) = delete;
    NativeFileWriter& operator=(const NativeFileWriter&) = delete;

    const boost::filesystem::path& path() const override { return mPath; }
    std::uint64_t size() const override { return mSize; }
    std::uint64_t fileSize() const override { return mSize; }
    std::uint64_t pos() const override { return mPos; }
    void setPos(std::uint64_t position) override;
    void write(const void* buffer, std::size_t size) override;
    void truncate(std::uint64_t size) override;
    void flush() override;

private:
    boost::filesystem::path mPath;
    std::uint64_t mPos = 0;
    std::uint64_t mSize = 0;
    nocpplib::NativeFile* mFile = nullptr;
};

}  // namespace vyr
