#pragma once
// The machine's certificate stores. Each system store is a folder
// <root>/certstore/LocalMachine/<store name>/ holding, per certificate, "<id>.crt" (PEM or DER), an
// optional "<id>.key" (PEM private key) and an optional "<id>.friendlyname" (UTF-8 text).
// Enumeration runs over the "*.crt" files in byte order of their names. Calls take no lock: each
// uses its own listing, and certificates are immutable once read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

class WinX509StoreName {
public:
    explicit WinX509StoreName(int number) : mNumber(number) {}
    // The system store's name ("My", "Ferrowind Certificates", ...); a number outside 0-9 throws
    // RuntimeException "Invalid X.509 certificate store name: <number>".
    std::string ToString() const;
    int Number() const { return mNumber; }

private:
    int mNumber;
};

// Open flags of WinX509Store::Open.
enum WinX509StoreFlags : std::uint32_t {
    kStoreReadOnly = 1,
    kStoreMaximumAllowed = 2,
    kStoreOpenExisting = 4,
    kStoreEnumArchived = 8,
};

class WinX509Certificate {
public:
    enum Algorithm : int { Sha1 = 0, Sha256 = 1 };

    // Reads "<id>.crt" of a store folder (PEM or DER) with its optional friendly name; the key file
    // is only noted. An unreadable file throws RuntimeException naming it.
    static std::shared_ptr<WinX509Certificate> FromFile(
        const std::filesystem::path& certificateFile);
    // A certificate held in memory: DER bytes, optional PEM key text and friendly name.
    static std::shared_ptr<WinX509Certificate> FromParts(std::vector<std::uint8_t> der,
                                                         std::optional<std::string> keyPem,
                                                         std::optional<std::string> friendlyName);

    // The friendly-name property when set, else a display name from the subject (its common name,
    // or the one-line subject when it has none).
    std::string GetFriendlyName() const;
    // Upper-case hexadecimal SHA-1 (40) or SHA-256 (64) digest of the encoded certificate. Other
    // values: RuntimeException "Invalid certificate thumbprint algorithm: <value>".
    std::string GetThumbprint(int algorithm) const;
    // PEM text with LF line ends.
    std::string ExportPublic() const;
    const std::vector<std::uint8_t>& Encoded() const { return mDer; }
    // The private key's PEM text, read when asked; none when the certificate has no key.
    std::optional<std::string> ReadKeyPem() const;

private:
    std::vector<std::uint8_t> mDer;
    std::optional<std::string> mFriendlyName;
    std::optional<std::filesystem::path> mKeyFile;
    std::optional<std::string> mKeyPem;
};

class WinX509Store {
public:
    // A new, empty store in memory.
    static std::shared_ptr<WinX509Store> CreateInMemory();
    // The system store of the local machine; with kStoreOpenExisting a store that does not exist
    // gives an empty pointer, without it the store is created. Never throws for a store that cannot
    // be opened; an invalid name throws.
    static std::shared_ptr<WinX509Store> Open(const WinX509StoreName& name, std::uint32_t flags);

    // Every certificate, in enumeration order. A file that is not a certificate is passed over with
    // a WARNING line.
    std::vector<std::shared_ptr<WinX509Certificate>> Certificates() const;
    // The first certificate whose thumbprint equals `thumbprint` ignoring case; SHA-1 for 40
    // characters, SHA-256 for 64, any other length throws RuntimeException "Invalid certificate
    // thumbprint size: <length>".
    std::shared_ptr<WinX509Certificate> FindByThumbprint(std::string_view thumbprint) const;
    // Every certificate whose friendly name equals `name` byte for byte, in enumeration order.
    std::vector<std::shared_ptr<WinX509Certificate>> FindByFriendlyName(
        std::string_view name) const;
    // Adds a certificate (kept as it is when one with the same SHA-1 thumbprint exists). An empty
    // pointer: RuntimeException "Invalid parameter: <context: {null}>"; a store opened read-only or
    // a failed write: WinException "Failed to add X.509 certificate to certificate store".
    void Add(const std::shared_ptr<WinX509Certificate>& certificate);

    // The store's folder; empty for a memory store.
    const std::filesystem::path& Folder() const { return mFolder; }

private:
    std::filesystem::path mFolder;
    bool mReadOnly = false;
    std::vector<std::shared_ptr<WinX509Certificate>> mMemory;
};

// The folder of the local machine's system stores.
std::filesystem::path CertificateStoreRoot();

}  // namespace vyr
