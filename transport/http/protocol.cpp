/*
 * Builds a complete management response in memory. CreateResponse collects the header fields, has
 * AddSignatureHeaders sign the plain body, and asks CompressBody for a gzip form before it can
 * state the length. It then writes the status line, the fields and whichever body form was chosen
 * into one vector. The order of these steps matters twice: the signature covers the uncompressed
 * bytes, and the fields go out in the order in which they were set.
 */
#include "transport/http/protocol.h"

#include <zlib.h>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <limits>
#include <string>

#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"

namespace vyr::http {

namespace beast = boost::beast;

namespace {

// One deflate stream per compression: gzip wrapper (window bits 31), zlib's default level, memory
// level 8, default strategy.
class DeflateStream {
public:
    DeflateStream() {
        const int result =
            deflateInit2(&mStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        if (result != Z_OK) {
            // Throwing from the constructor skips the destructor, so deflateEnd runs only on a
            // stream that was set up.
            VYR_THROW("Failed to initialize zlib stream: " + std::to_string(result));
        }
    }
    // zlib's internal state points back to its z_stream, so a copy at another address would not
    // work, and both would end the same state.
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() { deflateEnd(&mStream); }

    z_stream& Get() { return mStream; }

private:
    // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own
    // functions.
    z_stream mStream{};
};

void AddSignatureHeaders(beast::http::fields& fields, std::string_view body, const ITls* signer) {
    // Keeps the registered identity alive until the function returns; `signer` is a plain pointer
    // and owns nothing.
    std::shared_ptr<ITls> registered;
    if (signer == nullptr) {
        registered = IocResolve<ITls>();
        signer = registered.get();
    }
    // Having no identity is not an error: the response goes out without the two signature fields.
    if (signer == nullptr) {
        return;
    }
    const auto signature = signer->Signature();
    if (!signature) {
        return;
    }
    auto [digest, thumbprint] =
        signature->Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    fields.set("Cert-Thumbprint", thumbprint);
    fields.set("Digest", digest);
}

}  // namespace

unsigned ConvertStatusCode(StatusCode status) {
    switch (status) {
        case StatusCode::Success:
            return 200;
        case StatusCode::PartialContent:
            return 206;
        case StatusCode::Forbidden:
            return 403;
    }
    VYR_THROW("Unsupported HTTP status code: " +
              std::to_string(static_cast<std::uint32_t>(status)));
}

std::optional<std::vector<std::uint8_t>> CompressBody(std::string_view body,
                                                      const ResponseOptions& options) {
    // The input length goes to zlib as a 32-bit count.
    if (options.acceptsGzip != 1 || body.size() < kMinCompressedBody ||
        body.size() > std::numeric_limits<uInt>::max()) {
        return std::nullopt;
    }
    DeflateStream
        stream;  // a failure here leaves the caller: the response cannot be built as asked
    // A failure from here on only costs the compression: the caller gets no value and sends the
    // plain body.
    try {
        z_stream& z = stream.Get();
        // deflateBound gives the worst case for this input, so one deflate call with Z_FINISH has
        // room to take it all and end the stream.
        std::vector<std::uint8_t> output(deflateBound(&z, static_cast<uLong>(body.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        z.avail_in = static_cast<uInt>(body.size());
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
            return std::nullopt;
        }
        // avail_out is the space left over: with 1100 bytes allocated and 900 left, 200 are kept.
        output.resize(output.size() - z.avail_out);
        return output;
    } catch (...) {
        LogException(GetLoggerFrontend(), std::current_exception(), "Compress HTTP response");
        return std::nullopt;
    }
}

std::vector<std::uint8_t> CreateResponse(StatusCode status, std::string_view body,
                                         const ResponseOptions& options) {
    beast::http::fields fields;
    if (!options.server.empty()) {
        fields.set(beast::http::field::server,
                   beast::string_view(options.server.data(), options.server.size()));
    }
    fields.set(beast::http::field::content_type, "application/json");
    fields.set(beast::http::field::connection, "close");
    AddSignatureHeaders(fields, body, options.signer);
    // Looked up before compressing, so an unknown status throws without that work being done.
    const unsigned code = ConvertStatusCode(status);
    const auto compressed = CompressBody(body, options);
    // Content-Length counts the bytes actually sent, so it has to wait for the compressed size.
    const std::size_t bodySize = compressed ? compressed->size() : body.size();
    fields.set(beast::http::field::content_length, std::to_string(bodySize));
    if (compressed) {
        fields.set(beast::http::field::content_encoding, "gzip");
    }

    std::string head = "HTTP/1.1 " + std::to_string(code) + " ";
    const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& field : fields) {
        head.append(field.name_string().data(), field.name_string().size());
        head += ": ";
        head.append(field.value().data(), field.value().size());
        head += "\r\n";
    }
    head += "\r\n";

    std::vector<std::uint8_t> response;
    response.reserve(head.size() + bodySize);
    response.insert(response.end(), head.begin(), head.end());
    if (compressed) {
        response.insert(response.end(), compressed->begin(), compressed->end());
    } else {
        response.insert(response.end(), body.begin(), body.end());
    }
    return response;
}

}  // namespace vyr::http
