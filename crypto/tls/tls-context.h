#pragma once
// OpenSSL TLS contexts for the agent's TLS sockets: TLS 1.2 and 1.3 only, the endpoint's own
// certificate and key when it has both, and the configured cipher settings. No default trust paths
// are loaded: peers are judged by the endpoint's verifier alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace vyr {

class ITls;

// The cipher settings handed to every TLS context; read-only once built.
struct TlsCiphers {
    // OpenSSL cipher list for TLS 1.2 ("DEFAULT:!3DES" in the service).
    std::optional<std::string> cipherList;
    // OpenSSL TLS 1.3 cipher suites; unset keeps OpenSSL's defaults.
    std::optional<std::string> tls13Suites;
};

inline constexpr const char* kDefaultTlsCipherList = "DEFAULT:!3DES";

namespace TlsContext {

// A new context usable for client and server. Either argument may be empty. Failures are reported
// as "[TlsContext::Create] ::<call>" with the OpenSSL codes nested; nothing is cached.
std::shared_ptr<ssl_ctx_st> Create(const std::shared_ptr<ITls>& tls,
                                   const std::shared_ptr<TlsCiphers>& ciphers);

// The context of one identity: made by Create on first use and handed to every later caller with
// the same `tls` and `ciphers` objects (compared by identity, either may be empty) for as long as
// someone holds it. Sessions are not resumed from it (no session cache, no tickets), exactly as
// with a context per connection. Any thread may call.
std::shared_ptr<ssl_ctx_st> Shared(const std::shared_ptr<ITls>& tls,
                                   const std::shared_ptr<TlsCiphers>& ciphers);

}  // namespace TlsContext

// Checks a TLS 1.2 cipher list as an administrator may set it: OpenSSL must select at least one
// cipher from it, and none that leaves the connection unencrypted (eNULL) or the server
// unauthenticated (aNULL). Throws RuntimeException naming the fault.
void CheckTlsCipherList(const std::string& cipherList);

// The largest TLS record on the wire of a TLS 1.2 cipher, by its exact OpenSSL name; none for
// every other name (TLS 1.3 suites included).
std::optional<std::uint64_t> TlsCipherRecordSize(std::string_view cipherName);

}  // namespace vyr
