/*
 * Keeps X.509 certificates in folders that stand in for the Windows certificate stores, or in
 * memory when a store has no folder. A certificate is up to three files with one base name:
 * ".crt", and optionally ".key" and ".friendlyname". Open picks the folder, Certificates reads it
 * afresh on each call, and both lookups search that list, so changes on disk show up at once. Add
 * writes the ".crt" last, because that file alone makes an entry visible and marks it as already
 * present.
 */
#include "crypto/win/win-x509-store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "common/windows/win-exception.h"
#include "crypto/tls/openssl-util.h"
#include "platform/path-map.h"

namespace vyr {

namespace {

// Content with this text anywhere is read as PEM, and everything else as DER.
constexpr std::string_view kPemCertificateHeader = "-----BEGIN CERTIFICATE-----";
constexpr std::int64_t kErrorAccessDenied = 5;
// Reported for failed writes and also when OpenSSL cannot hash or export a certificate.
constexpr std::int64_t kErrorWriteFault = 29;

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        VYR_THROW("Failed to read certificate store file: " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The DER bytes of a certificate file's content (PEM or DER); throws when it holds no certificate.
std::vector<std::uint8_t> DerOf(const std::string& content, const std::filesystem::path& path) {
    ossl::X509Ptr x509;
    if (content.find(kPemCertificateHeader) != std::string::npos) {
        // The BIO reads straight from `content` without copying it. Text before the PEM header is
        // skipped, and the first certificate is the one taken.
        ossl::BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        if (bio) {
            x509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        }
    } else {
        const auto* cursor = reinterpret_cast<const unsigned char*>(content.data());
        x509.reset(d2i_X509(nullptr, &cursor, static_cast<long>(content.size())));
    }
    // A failed parse leaves entries in the thread's OpenSSL error queue, where later TLS calls on
    // the same thread could mistake them for their own.
    ERR_clear_error();
    if (!x509) {
        VYR_THROW("Not a certificate: " + path.string());
    }
    // The first call only measures and the second writes, moving `out` forward. Re-encoding gives
    // a PEM file and a DER file of one certificate the same bytes, and so the same thumbprint.
    const int length = i2d_X509(x509.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(std::max(length, 0)));
    unsigned char* out = der.data();
    i2d_X509(x509.get(), &out);
    return der;
}

// Removes every trailing CR and LF, so "Leaf\r\n" becomes "Leaf". Spaces stay, and they count in
// name comparisons.
std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A secret file is made readable by its owner only before any byte of it is written.
void WriteFile(const std::filesystem::path& path, std::string_view content, bool secret = false) {
    // Opening creates or empties the file, so the permissions below are set while it holds
    // nothing. They replace the old mode, which also narrows a file that already existed.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (secret) {
        std::error_code error;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace, error);
        if (error || !file) {
            ThrowWinException(platform::HResultFromWin32(kErrorWriteFault),
                              "Failed to add X.509 certificate to certificate store", VYR_HERE);
        }
    }
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Writes are buffered, so an error such as a full disk may show only at the flush.
    if (!file.flush()) {
        ThrowWinException(platform::HResultFromWin32(kErrorWriteFault),
                          "Failed to add X.509 certificate to certificate store", VYR_HERE);
    }
}

}  // namespace

std::string WinX509StoreName::ToString() const {
    static const std::array<const char*, 10> names = {"AddressBook",
                                                      "AuthRoot",
                                                      "CA",
                                                      "Disallowed",
                                                      "My",
                                                      "Root",
                                                      "TrustedPeople",
                                                      "TrustedPublisher",
                                                      "Ferrowind Certificates",
                                                      "Ferrowind Client Certificates"};
    // The number is an index into the list, for example 4 for "My". Checking it here also means
    // that Open builds its folder path from a listed name only.
    if (mNumber < 0 || mNumber >= static_cast<int>(names.size())) {
        VYR_THROW("Invalid X.509 certificate store name: " + std::to_string(mNumber));
    }
    return names[static_cast<std::size_t>(mNumber)];
}

std::filesystem::path CertificateStoreRoot() {
    return platform::VyrRoot() / "certstore" / "LocalMachine";
}

std::shared_ptr<WinX509Certificate> WinX509Certificate::FromFile(
    const std::filesystem::path& certificateFile) {
    auto certificate = std::make_shared<WinX509Certificate>();
    // The certificate itself is required and throws when missing or unreadable. The two companion
    // files are optional.
    certificate->mDer = DerOf(ReadWholeFile(certificateFile), certificateFile);
    auto sibling = [&](const char* extension) {
        auto path = certificateFile;
        // Works on a copy and swaps the last extension only: "1-first.crt" gives "1-first.key".
        return path.replace_extension(extension);
    };
    const auto nameFile = sibling(".friendlyname");
    if (std::filesystem::exists(nameFile)) {
        certificate->mFriendlyName = WithoutLineEnd(ReadWholeFile(nameFile));
    }
    const auto keyFile = sibling(".key");
    if (std::filesystem::exists(keyFile)) {
        // Only the path is kept. The key is read when somebody asks for it, so an unreadable key
        // file does not stop the certificate from being listed.
        certificate->mKeyFile = keyFile;
    }
    return certificate;
}

std::shared_ptr<WinX509Certificate> WinX509Certificate::FromParts(
    std::vector<std::uint8_t> der, std::optional<std::string> keyPem,
    std::optional<std::string> friendlyName) {
    auto certificate = std::make_shared<WinX509Certificate>();
    const std::string content(der.begin(), der.end());
    // Accepts PEM as well as DER. "<memory>" takes the place of the path in the error text. The
    // key is stored as given, without checking that it belongs to the certificate.
    certificate->mDer = DerOf(content, "<memory>");
    certificate->mKeyPem = std::move(keyPem);
    certificate->mFriendlyName = std::move(friendlyName);
    return certificate;
}

std::string WinX509Certificate::GetFriendlyName() const {
    // A name that is present but empty is still returned as it is. Only a missing one falls back
    // to the subject's common name, and then to the whole subject on one line.
    if (mFriendlyName) {
        return *mFriendlyName;
    }
    const auto* cursor = mDer.data();
    ossl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(mDer.size())));
    const X509_NAME* subject = x509 ? X509_get_subject_name(x509.get()) : nullptr;
    if (subject == nullptr) {
        return {};
    }
    // Starting from -1 searches from the beginning, so the first common name wins when there are
    // several. The entry belongs to `x509` and is not freed here.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        // Allocates the UTF-8 copy, which is released with OPENSSL_free. A negative length means
        // the conversion failed and leads on to the one-line form.
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
            return name;
        }
    }
    // With a null buffer OpenSSL allocates the text itself, so it has to be freed after copying.
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    std::string name = line != nullptr ? line : "";
    OPENSSL_free(line);
    return name;
}

std::string WinX509Certificate::GetThumbprint(int algorithm) const {
    if (algorithm != Sha1 && algorithm != Sha256) {
        VYR_THROW("Invalid certificate thumbprint algorithm: " + std::to_string(algorithm));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(mDer.data(), mDer.size(), digest.data(), &length,
                   algorithm == Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
        ThrowWinException(platform::HResultFromWin32(kErrorWriteFault),
                          "Failed to calculate certificate thumbprint", VYR_HERE);
    }
    // SHA-1 gives 20 bytes and 40 digits, SHA-256 gives 32 bytes and 64 digits. FindByThumbprint
    // relies on these lengths and on upper-case digits.
    return ToHexString(digest.data(), length);
}

std::string WinX509Certificate::ExportPublic() const {
    const auto* cursor = mDer.data();
    ossl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(mDer.size())));
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!x509 || !bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
        ThrowWinException(platform::HResultFromWin32(kErrorWriteFault),
                          "Failed to export public certificate", VYR_HERE);
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is
    // released.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> WinX509Certificate::ReadKeyPem() const {
    // A key held in memory goes before a key file. The file is read again on each call and throws
    // if it has gone since the certificate was loaded. The result is a copy, which callers should
    // wipe after use.
    if (mKeyPem) {
        return mKeyPem;
    }
    if (mKeyFile) {
        return ReadWholeFile(*mKeyFile);
    }
    return std::nullopt;
}

std::shared_ptr<WinX509Store> WinX509Store::CreateInMemory() {
    return std::make_shared<WinX509Store>();
}

std::shared_ptr<WinX509Store> WinX509Store::Open(const WinX509StoreName& name,
                                                 std::uint32_t flags) {
    const auto folder = CertificateStoreRoot() / name.ToString();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        // A missing folder gives null when only existing stores are wanted. Otherwise it is
        // created, and null then means that creation failed.
        if ((flags & kStoreOpenExisting) != 0) {
            return nullptr;
        }
        std::filesystem::create_directories(folder, error);
        if (error) {
            return nullptr;
        }
    }
    auto store = std::make_shared<WinX509Store>();
    store->mFolder = folder;
    // Affects Add alone; reading works the same either way.
    store->mReadOnly = (flags & kStoreReadOnly) != 0;
    return store;
}

std::vector<std::shared_ptr<WinX509Certificate>> WinX509Store::Certificates() const {
    // An empty folder path marks an in-memory store. The caller gets its own list, but the
    // certificates in it are shared.
    if (mFolder.empty()) {
        return mMemory;
    }
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code given, a folder that cannot be opened gives an empty list instead of an
    // exception. The extension test is case-sensitive, so "x.CRT" is not listed.
    for (const auto& entry : std::filesystem::directory_iterator(mFolder, error)) {
        if (entry.path().extension() == ".crt") {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting makes results repeatable. Names compare as text:
    // "10.crt" comes before "2.crt".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<std::shared_ptr<WinX509Certificate>> certificates;
    for (const auto& file : files) {
        // One unreadable or invalid file is logged and left out, so it does not hide the other
        // certificates.
        try {
            certificates.push_back(WinX509Certificate::FromFile(file));
        } catch (const std::exception& e) {
            GetLoggerFrontend().LogFormat(2, "[WinX509Store::Enumerate] Skipping %1%: %2%",
                                          file.string(), e.what());
        }
    }
    return certificates;
}

std::shared_ptr<WinX509Certificate> WinX509Store::FindByThumbprint(
    std::string_view thumbprint) const {
    int algorithm = 0;
    // The length alone selects the digest: 40 digits for SHA-1, 64 for SHA-256. Spaces or
    // separators change the length and are refused. Wrong characters at the right length simply
    // match nothing.
    if (thumbprint.size() == 40) {
        algorithm = WinX509Certificate::Sha1;
    } else if (thumbprint.size() == 64) {
        algorithm = WinX509Certificate::Sha256;
    } else {
        VYR_THROW("Invalid certificate thumbprint size: " + std::to_string(thumbprint.size()));
    }
    std::string wanted(thumbprint);
    // Thumbprints are produced in upper case, so the wanted text is raised to match. The unsigned
    // char parameter keeps toupper within its valid range.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& certificate : Certificates()) {
        if (certificate->GetThumbprint(algorithm) == wanted) {
            return certificate;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<WinX509Certificate>> WinX509Store::FindByFriendlyName(
    std::string_view name) const {
    std::vector<std::shared_ptr<WinX509Certificate>> found;
    for (const auto& certificate : Certificates()) {
        // Compares exactly, including case. Several certificates may share a name, and one without
        // a stored name can match by its common name.
        if (certificate->GetFriendlyName() == name) {
            found.push_back(certificate);
        }
    }
    return found;
}

void WinX509Store::Add(const std::shared_ptr<WinX509Certificate>& certificate) {
    if (!certificate) {
        VYR_THROW("Invalid parameter: <context: {null}>");
    }
    // In memory, the SHA-1 thumbprint decides what is a duplicate. The object added first stays,
    // with its key and name.
    if (mFolder.empty()) {
        const auto thumbprint = certificate->GetThumbprint(WinX509Certificate::Sha1);
        for (const auto& held : mMemory) {
            if (held->GetThumbprint(WinX509Certificate::Sha1) == thumbprint) {
                return;
            }
        }
        mMemory.push_back(certificate);
        return;
    }
    // Comes before the duplicate check, so a read-only store refuses even a certificate it already
    // holds.
    if (mReadOnly) {
        ThrowWinException(platform::HResultFromWin32(kErrorAccessDenied),
                          "Failed to add X.509 certificate to certificate store", VYR_HERE);
    }
    const auto id = certificate->GetThumbprint(WinX509Certificate::Sha1);
    const auto base = mFolder / id;
    // Only the ".crt" is looked for. If an earlier Add stopped after writing the key, the entry
    // does not count as present and a new Add writes all of it again.
    if (std::filesystem::exists(std::filesystem::path(base).replace_extension(".crt"))) {
        return;
    }
    // The key and name go first, so that a listing never sees the certificate without them.
    if (auto key = certificate->ReadKeyPem()) {
        try {
            WriteFile(std::filesystem::path(base).replace_extension(".key"), *key, true);
        } catch (...) {
            // This copy of the key is wiped whether the write succeeds or throws.
            OPENSSL_cleanse(key->data(), key->size());
            throw;
        }
        OPENSSL_cleanse(key->data(), key->size());
    }
    // Written even when no name was set, so the name taken from the subject becomes the stored
    // name.
    WriteFile(std::filesystem::path(base).replace_extension(".friendlyname"),
              certificate->GetFriendlyName());
    WriteFile(std::filesystem::path(base).replace_extension(".crt"), certificate->ExportPublic());
}

}  // namespace vyr
