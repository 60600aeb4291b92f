/*
 * Runs zlib's deflate over a whole input in one call, on a single stream that is set up once and
 * reused. Compress takes the lock, points the stream at the input and at an output buffer of the
 * worst-case size, deflates, then resets the stream before it unlocks.
 */
#include "common/gzip-stream.h"

#include <limits>
#include <string>

#include "common/exception.h"

namespace vyr {
namespace {

// Window bits 15 (32 KiB) plus 16 asks zlib for a gzip header and trailer.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;

}  // namespace

GzipStream& GzipStream::Instance() {
    static GzipStream instance;
    return instance;
}

GzipStream::GzipStream() {
    const int rc = deflateInit2(&mStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        // A throw here leaves the static in Instance() uninitialised, so the next call tries the
        // construction again.
        VYR_THROW("Failed to initialize zlib stream: " + std::to_string(rc));
    }
}

GzipStream::~GzipStream() {
    deflateEnd(&mStream);
}

void GzipStream::Reset() {
    const int rc = deflateReset(&mStream);
    if (rc != Z_OK) {
        VYR_THROW("Failed to reset zlib stream: " + std::to_string(rc));
    }
}

std::optional<std::vector<std::uint8_t>> GzipStream::Compress(std::span<const std::uint8_t> input) {
    // zlib counts in uInt; larger bodies are left uncompressed rather than truncated.
    if (input.size() > std::numeric_limits<uInt>::max()) {
        return std::nullopt;
    }
    auto lock = Lock();
    // The bound depends on the stream's settings, so it is read under the lock.
    const uLong bound = deflateBound(&mStream, static_cast<uLong>(input.size()));
    if (bound > std::numeric_limits<uInt>::max()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> output(bound);
    // zlib declares the input pointer non-const but does not write through it.
    mStream.next_in = const_cast<Bytef*>(input.data());
    mStream.avail_in = static_cast<uInt>(input.size());
    mStream.next_out = output.data();
    mStream.avail_out = static_cast<uInt>(output.size());
    const int rc = deflate(&mStream, Z_FINISH);
    const std::size_t produced = output.size() - mStream.avail_out;
    // The stream outlives this call, so it must not keep pointers into the caller's input or the
    // local output.
    mStream.next_in = nullptr;
    mStream.next_out = nullptr;
    // Resetting before the result is checked leaves the stream ready for the next caller even when
    // deflate failed.
    Reset();
    if (rc != Z_STREAM_END) {
        return std::nullopt;
    }
    output.resize(produced);
    return output;
}

}  // namespace vyr
