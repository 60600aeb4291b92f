#pragma once
// Management responses: one byte vector holding the HTTP/1.1 header block and the body, the body
// signed with the agent's identity (when it has one) and gzip-compressed when the client accepts it
// and the body is large enough.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vyr {
class ITls;
}  // namespace vyr

namespace vyr::http {

enum class StatusCode : std::uint32_t { Success = 0, PartialContent = 1, Forbidden = 2 };

struct ResponseOptions {
    std::uint32_t acceptsGzip = 0;  // 1 when the request accepted gzip
    std::string_view server;        // the "Server" field; empty for none
    // The identity whose key signs the body; none: the one registered in the process container,
    // if any. Not owned: it must outlive the CreateResponse call.
    const ITls* signer = nullptr;
};

// Bodies shorter than this always go out plain.
inline constexpr std::size_t kMinCompressedBody = 1000;

// 200, 206 or 403; RuntimeException "Unsupported HTTP status code: <n>" for any other value.
unsigned ConvertStatusCode(StatusCode status);

// The gzip form of `body` when the options accept it and the body is at least kMinCompressedBody
// long; none otherwise, and none (after an ERROR record) when compressing fails. Every call uses a
// stream of its own, so compressions run in parallel and equal bodies give equal bytes.
std::optional<std::vector<std::uint8_t>> CompressBody(std::string_view body,
                                                      const ResponseOptions& options);

// The whole response. Field order: Server (when set), Content-Type, Connection, Cert-Thumbprint and
// Digest (when signed; the signature covers the uncompressed body), Content-Length,
// Content-Encoding (when compressed). Throws for an unknown status and when signing throws.
std::vector<std::uint8_t> CreateResponse(StatusCode status, std::string_view body,
                                         const ResponseOptions& options);

}  // namespace vyr::http
