#pragma once
// The process's one gzip compressor (deflate with a gzip header and trailer) for HTTP bodies. All
// compressions are serialised on one mutex and the stream is reset after every use, so each result
// is a complete gzip member and equal inputs give equal outputs. Thread-safe.
#include <zlib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vyr {

class GzipStream {
public:
    // The process-wide stream, initialised on first use. Throws RuntimeException
    // "Failed to initialize zlib stream: <code>" when zlib refuses.
    static GzipStream& Instance();

    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Compresses `input` in one pass. Returns std::nullopt ("not compressed") when zlib does not
    // finish the stream in one call. Throws RuntimeException when the stream cannot be reset.
    std::optional<std::vector<std::uint8_t>> Compress(std::span<const std::uint8_t> input);

    // For callers that drive deflate themselves: hold the lock while using stream(), and Reset()
    // before releasing it.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mMutex); }
    z_stream& stream() { return mStream; }

    // deflateReset; throws RuntimeException "Failed to reset zlib stream: <code>" on failure.
    void Reset();

private:
    GzipStream();
    ~GzipStream();

    std::mutex mMutex;
    z_stream mStream{};
};

}  // namespace vyr
