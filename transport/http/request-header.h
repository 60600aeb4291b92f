#pragma once
// A parsed HTTP request header block (request line and fields). The parser stays in the source file
// so that its headers reach no includer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::http {

class RequestHeader {
public:
    // Header blocks longer than this are refused.
    static constexpr std::size_t kHeaderLimit = 8192;
    // The largest body a request may announce.
    static constexpr std::uint64_t kBodyLimit = 33554432;

    // Parses a complete header block ending with CR LF CR LF. Throws SystemException with the
    // parser's error and "Failed to parse HTTP request headers" on any fault, an incomplete block
    // and a block longer than kHeaderLimit bytes among them.
    static RequestHeader Parse(std::string_view text);

    RequestHeader(RequestHeader&&) noexcept;
    RequestHeader& operator=(RequestHeader&&) noexcept;
    ~RequestHeader();

    std::string Method() const;
    std::string Target() const;
    unsigned Version() const;  // 11 for HTTP/1.1
    // The first field of `name`, compared without regard to case.
    std::optional<std::string> Field(std::string_view name) const;

    // True when "Accept-Encoding" lists gzip or "*" (any case; parameters are not looked at).
    bool AcceptsGzip() const;

    class Impl;

private:
    explicit RequestHeader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr::http
