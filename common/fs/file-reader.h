#pragma once
// A sequential reader of one file with a position. One thread at a time; failures throw
// SystemException or RuntimeException.
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>

#include "common/abstract.h"

namespace vyr {

class IFileReader : public Abstract<IFileReader> {
public:
    virtual const boost::filesystem::path& path() const = 0;
    virtual std::uint64_t pos() const = 0;
    // The file's current size on disk.
    virtual std::uint64_t size() = 0;
    virtual void setPos(std::uint64_t position) = 0;
    virtual void skip(std::uint64_t count) = 0;
    virtual bool eof() = 0;
    // Reads exactly `size` bytes at the position and advances it; on failure the position stays.
    virtual void read(void* buffer, std::size_t size) = 0;
};

}  // namespace vyr
