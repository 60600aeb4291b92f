#include "transport/http/request-header.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "common/error-category.h"
#include "common/exception.h"

namespace vyr::http {

namespace beast = boost::beast;

class RequestHeader::Impl {
public:
    beast::http::request_header<> header;
};

RequestHeader::RequestHeader(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {
}
RequestHeader::RequestHeader(RequestHeader&&) noexcept = default;
RequestHeader& RequestHeader::operator=(RequestHeader&&) noexcept = default;
RequestHeader::~RequestHeader() = default;

RequestHeader RequestHeader::Parse(std::string_view text) {
    // No body bytes are ever handed over: the caller gives the header block alone.
    beast::http::request_parser<beast::http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // The framing admits bodies up to kBodyLimit; the parser must not refuse what it admitted.
    parser.body_limit(kBodyLimit);
    parser.eager(false);
    beast::error_code error;
    // The parser's own limit is checked per line and lets blocks somewhat above it pass; the block's
    // whole length is the bound.
    if (text.size() > kHeaderLimit) {
        VYR_THROW_SYSTEM(ConvertBoostErrorCode(beast::http::error::header_limit),
                         "Failed to parse HTTP request headers");
    }
    parser.put(boost::asio::buffer(text.data(), text.size()), error);
    if (!error && !parser.is_header_done()) {
        error = beast::http::error::need_more;
    }
    if (error) {
        VYR_THROW_SYSTEM(ConvertBoostErrorCode(error), "Failed to parse HTTP request headers");
    }
    auto impl = std::make_unique<Impl>();
    impl->header = std::move(parser.get().base());
    return RequestHeader(std::move(impl));
}

std::string RequestHeader::Method() const {
    return std::string(mImpl->header.method_string());
}
std::string RequestHeader::Target() const {
    return std::string(mImpl->header.target());
}
unsigned RequestHeader::Version() const {
    return mImpl->header.version();
}

std::optional<std::string> RequestHeader::Field(std::string_view name) const {
    const auto found = mImpl->header.find(beast::string_view(name.data(), name.size()));
    if (found == mImpl->header.end()) {
        return std::nullopt;
    }
    return std::string(found->value());
}

bool RequestHeader::AcceptsGzip() const {
    const auto found = mImpl->header.find(beast::http::field::accept_encoding);
    if (found == mImpl->header.end()) {
        return false;
    }
    // The list reader stops at the first malformed element.
    for (const auto& element : beast::http::ext_list(found->value())) {
        if (beast::iequals(element.first, "gzip") || beast::iequals(element.first, "*")) {
            return true;
        }
    }
    return false;
}

}  // namespace vyr::http
