#pragma once
// A writer of one file with a position, which never moves past the end it knows. One thread at a
// time; failures throw SystemException or RuntimeException.
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>

#include "common/abstract.h"

namespace vyr {

class IFileWriter : public Abstract<IFileWriter> {
public:
    virtual const boost::filesystem::path& path() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t fileSize() const = 0;
    virtual std::uint64_t pos() const = 0;
    // Throws when `position` is past the size.
    virtual void setPos(std::uint64_t position) = 0;
    // Writes all bytes at the position, advances it and grows the size as needed.
    virtual void write(const void* buffer, std::size_t size) = 0;
    // Flushes, then sets the file's size; the position is clamped to the new size.
    virtual void truncate(std::uint64_t size) = 0;
    // Makes everything written durable.
    virtual void flush() = 0;
};

}  // namespace vyr
