#pragma once
// IFileReader over the native positional file layer: reads go straight to the file at explicit
// offsets, without a stream buffer.
#include "common/fs/file-reader.h"
#include "common/fs/native-file.h"

namespace vyr {

class NativeFileReader final : public IFileReader {
public:
    // Opens an existing file for reading; throws SystemException "Failed to open file: <path>".
    explicit NativeFileReader(boost::filesystem::path path);
    ~NativeFileReader() override;
    NativeFileReader(const NativeFileReader&) = delete;
    NativeFileReader& operator=(const NativeFileReader&) = delete;

    const boost::filesystem::path& path() const override { return mPath; }
    std::uint64_t pos() const override { return mPos; }
    std::uint64_t size() override;
    void setPos(std::uint64_t position) override { mPos = position; }
    void skip(std::uint64_t count) override { mPos += count; }
    // Not supported: throws RuntimeException.
    bool eof() override;
    void read(void* buffer, std::size_t size) override;

private:
    boost::filesystem::path mPath;
    nocpplib::NativeFile* mFile = nullptr;
    std::uint64_t mPos = 0;
};

}  // namespace vyr
