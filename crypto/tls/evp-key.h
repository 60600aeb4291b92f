#pragma once
// The exclusive owner of one OpenSSL key object. Only the declaration of the OpenSSL type is
// visible here; users that call OpenSSL include its headers themselves.
#include <memory>
#include <string_view>

struct evp_pkey_st;

namespace vyr {

struct EvpKeyDeleter {
    void operator()(evp_pkey_st* key) const noexcept;
};

class EvpKey {
public:
    // Takes over `key` (may be null).
    explicit EvpKey(evp_pkey_st* key = nullptr) : mKey(key) {}
    // Reads the first private key of PEM `text` (no password); a certificate block before the key
    // block is skipped. Failures: "[EvpKey::EvpKey] ::BIO_new_mem_buf" and
    // "[EvpKey::EvpKey] ::PEM_read_PrivateKey" with the OpenSSL codes nested.
    explicit EvpKey(std::string_view text);

    evp_pkey_st* get() const { return mKey.get(); }
    explicit operator bool() const { return mKey != nullptr; }

private:
    std::unique_ptr<evp_pkey_st, EvpKeyDeleter> mKey;
};

}  // namespace vyr
