/*
 * Converts between Uuid and its text through Boost.Uuid, whose value is the same 16 bytes in the
 * same order.
 */
#include "common/uuid.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/exception.h"

namespace vyr {

bool detail::ReadUuidBytes(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
    // The stream reads straight from the view's characters, which need no terminator and must
    // outlive it.
    boost::iostreams::stream<boost::iostreams::array_source> stream(text.data(), text.size());
    boost::uuids::uuid value{};
    stream >> value;
    if (stream.fail() || stream.bad()) {
        return false;
    }
    // Reached only after a successful read, so a failed one leaves the caller's bytes as they
    // were.
    std::copy(value.begin(), value.end(), bytes.begin());
    return true;
}

Uuid Uuid::Parse(std::string_view text) {
    Uuid uuid;
    if (!detail::ReadUuidBytes(text, uuid.bytes)) {
        ThrowRuntimeException("Unable to parse UUID: invalid string format '" + std::string(text) + "'", VYR_HERE);
    }
    return uuid;
}

std::string Uuid::ToString() const {
    boost::uuids::uuid value{};
    std::copy(bytes.begin(), bytes.end(), value.begin());
    return boost::uuids::to_string(value);
}

}  // namespace vyr
