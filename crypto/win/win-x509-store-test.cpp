/*
 * Runs the folder-backed and in-memory certificate stores against real files below a temporary
 * root. Put writes store files by hand for the lookup tests, while the Add test lets the store
 * write them and reads them back. The last test carries a key from its file through
 * WinTlsPrivateKey to a signature that the openssl tool checks.
 */
#include "crypto/win/win-x509-store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/win/win-tls-private-key.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::Chain;
using testing::MakeCert;
using testing::PkiCert;
using testing::PkiKey;

// The number of the "My" store, which is the folder that the fixture's `my` points to.
constexpr int kMy = 4;

// Writes "<id>.crt" (PEM), and "<id>.key" and "<id>.friendlyname" when given, into a store folder.
void Put(const std::filesystem::path& folder, const std::string& id, const PkiCert& cert,
         bool withKey, const std::optional<std::string>& friendlyName) {
    // Each stream below is a temporary that closes at the end of its statement, so the files are
    // complete before a test opens the store.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (id + ".crt")) << cert.Pem();
    if (withKey) {
        std::ofstream(folder / (id + ".key")) << cert.key.Pem();
    }
    if (friendlyName) {
        // The line end is not part of the name; the store strips it when reading.
        std::ofstream(folder / (id + ".friendlyname")) << *friendlyName << "\n";
    }
}

std::string Thumbprint(const PkiCert& cert) {
    // Computed by the Certificate class, so the expected value does not come from the store code
    // being tested.
    return Certificate(cert.Pem()).Thumbprint();
}

class WinX509StoreTest : public ::testing::Test {
protected:
    // Declared before `my`, which is built from it; members are initialised in this order.
    platform::TempVyrRoot root;
    std::filesystem::path my = root.Path() / "certstore" / "LocalMachine" / "My";
};

TEST_F(WinX509StoreTest, StoreNamesAndTheirFolders) {
    const std::pair<int, const char*> names[] = {{0, "AddressBook"},
                                                 {4, "My"},
                                                 {5, "Root"},
                                                 {8, "Ferrowind Certificates"},
                                                 {9, "Ferrowind Client Certificates"}};
    for (const auto& [number, name] : names) {
        EXPECT_EQ(WinX509StoreName(number).ToString(), name);
    }
    // 10 and -1 lie just outside the valid range 0 to 9. The number is checked when the name is
    // asked for.
    EXPECT_EQ(test::FailureText([] { WinX509StoreName(10).ToString(); }),
              "Invalid X.509 certificate store name: 10");
    EXPECT_EQ(test::FailureText([] { WinX509StoreName(-1).ToString(); }),
              "Invalid X.509 certificate store name: -1");

    // The same folder is opened three times: missing with the existing-only flag gives null, flags
    // 0 create it, and then the existing-only open succeeds.
    EXPECT_EQ(WinX509Store::Open(WinX509StoreName(9), kStoreOpenExisting), nullptr);
    const auto created = WinX509Store::Open(WinX509StoreName(9), 0);
    ASSERT_TRUE(created);
    EXPECT_TRUE(std::filesystem::is_directory(
        root.Path() / "certstore/LocalMachine/Ferrowind Client Certificates"));
    EXPECT_TRUE(WinX509Store::Open(WinX509StoreName(9), kStoreOpenExisting));
}

TEST_F(WinX509StoreTest, FindsByThumbprintInEitherCaseAndRefusesOtherLengths) {
    // The file names are not thumbprints, so a hit shows that the lookup hashes the certificates
    // and does not go by name.
    Put(my, "a", Chain().root, false, std::nullopt);
    Put(my, "b", Chain().leaf, true, std::nullopt);
    const auto store = WinX509Store::Open(WinX509StoreName(kMy), kStoreOpenExisting);
    ASSERT_TRUE(store);
    const std::string upper = Thumbprint(Chain().leaf);
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& text : {upper, lower}) {
        const auto found = store->FindByThumbprint(text);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(found->GetThumbprint(WinX509Certificate::Sha1), upper);
    }
    // This object is not put into a store; it serves only to compute the SHA-256 text to search
    // for.
    const auto sha256 =
        WinX509Certificate::FromParts(Chain().root.Der(), std::nullopt, std::nullopt)
            ->GetThumbprint(WinX509Certificate::Sha256);
    ASSERT_EQ(sha256.size(), 64u);
    const auto bySha256 = store->FindByThumbprint(sha256);
    ASSERT_TRUE(bySha256);
    EXPECT_EQ(bySha256->GetThumbprint(WinX509Certificate::Sha1), Thumbprint(Chain().root));
    // A thumbprint of valid length that matches nothing gives null, not an exception.
    EXPECT_EQ(store->FindByThumbprint(std::string(40, '0')), nullptr);

    // Pairs of digits with a space between them: 40 digits and 19 spaces make 59 characters. The
    // other bad text has 41. Neither is 40 or 64, so both are refused by size.
    std::string spaced;
    for (std::size_t i = 0; i < upper.size(); i += 2) {
        spaced += (i ? " " : "") + upper.substr(i, 2);
    }
    for (const auto& bad : {upper + "0", spaced}) {
        EXPECT_EQ(test::FailureText([&] { store->FindByThumbprint(bad); }),
                  "Invalid certificate thumbprint size: " + std::to_string(bad.size()));
    }
}

TEST_F(WinX509StoreTest, FriendlyNamesMatchExactlyInEnumerationOrder) {
    const auto first = MakeCert({.commonName = "one.test"}, PkiKey::P256());
    const auto second = MakeCert({.commonName = "two.test"}, PkiKey::P256());
    const auto third = MakeCert({.commonName = "Agent Name"}, PkiKey::P256());
    // Written out of order on purpose: the result must follow the file names, not the order of
    // creation.
    Put(my, "2-second", second, false, "Agent Name");
    Put(my, "1-first", first, false, "Agent Name");
    Put(my, "3-third", third, false, std::nullopt);
    // Sorts before the others, so the listing has to get past it to find anything.
    std::ofstream(my / "0-broken.crt") << "not a certificate";
    const auto store = WinX509Store::Open(WinX509StoreName(kMy), kStoreOpenExisting);

    ::vyr::testing::ClearLog();
    const auto found = store->FindByFriendlyName("Agent Name");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]->GetThumbprint(0), Thumbprint(first));
    EXPECT_EQ(found[1]->GetThumbprint(0), Thumbprint(second));
    // No name property: the subject's common name stands for it.
    EXPECT_EQ(found[2]->GetThumbprint(0), Thumbprint(third));
    // One lookup has run since the log was cleared, so the broken file is reported once.
    EXPECT_EQ(::vyr::testing::LogLines(2, "0-broken.crt").size(), 1u);
    EXPECT_TRUE(store->FindByFriendlyName("agent name").empty());
}

TEST_F(WinX509StoreTest, AddedCertificatesAreEnumeratedWithKeyAndName) {
    // Flags 0 create the folder, which does not exist yet in the temporary root.
    const auto store = WinX509Store::Open(WinX509StoreName(8), 0);
    EXPECT_EQ(test::FailureText([&] { store->Add(nullptr); }),
              "Invalid parameter: <context: {null}>");
    store->Add(WinX509Certificate::FromParts(Chain().leaf.Der(), Chain().leaf.key.Pem(), "Leaf"));
    // The same certificate with another name and no key. It is ignored, so the key and name from
    // the first Add must survive.
    store->Add(WinX509Certificate::FromParts(Chain().leaf.Der(), std::nullopt, "Again"));
    const auto all = store->Certificates();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->GetFriendlyName(), "Leaf");
    EXPECT_EQ(all[0]->ExportPublic(), Chain().leaf.Pem());
    EXPECT_EQ(all[0]->ReadKeyPem(), Chain().leaf.key.Pem());
    // The stored private key is readable by its owner only, whatever the process's umask.
    const auto keyFile = store->Folder() / (Thumbprint(Chain().leaf) + ".key");
    ASSERT_TRUE(std::filesystem::exists(keyFile));
    EXPECT_EQ(std::filesystem::status(keyFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The existing-only flag alone would still allow writing; it is the read-only flag that makes
    // Add fail.
    const auto readOnly =
        WinX509Store::Open(WinX509StoreName(8), kStoreReadOnly | kStoreOpenExisting);
    EXPECT_NE(test::FailureText([&] {
                  readOnly->Add(WinX509Certificate::FromParts(Chain().root.Der(), {}, {}));
              }).find("Failed to add X.509 certificate to certificate store"),
              std::string::npos);
    // The in-memory store keeps the same object, and adding it twice leaves one entry without an
    // error.
    const auto memory = WinX509Store::CreateInMemory();
    memory->Add(all[0]);
    memory->Add(all[0]);
    EXPECT_EQ(memory->Certificates().size(), 1u);
}

TEST_F(WinX509StoreTest, StoreKeySignsForTheOpensslToolAndAKeylessCertificateCannotExport) {
    const PkiCert ec = MakeCert({.commonName = "ec.test"}, PkiKey::P256());
    Put(my, "rsa", Chain().leaf, true, std::nullopt);
    Put(my, "ec", ec, true, std::nullopt);
    Put(my, "keyless", Chain().root, false, std::nullopt);
    const auto store = WinX509Store::Open(WinX509StoreName(kMy), kStoreOpenExisting);
    // Covers an RSA and an elliptic-curve key, since the two produce different kinds of signature.
    for (const auto* made : {&Chain().leaf, &ec}) {
        WinTlsPrivateKey key(store->FindByThumbprint(Thumbprint(*made)));
        const std::string body = "{\"result\":true}";
        const Blob signature =
            key.Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        EXPECT_TRUE(testing::OpensslVerifies(*made, body, signature.data(), signature.size()));
        ASSERT_NE(key.NativeKey(), nullptr);
    }
    // Constructing from a certificate without a key must not throw; the failure appears when the
    // key is used.
    WinTlsPrivateKey keyless(store->FindByThumbprint(Thumbprint(Chain().root)));
    EXPECT_EQ(keyless.NativeKey(), nullptr);
    EXPECT_EQ(test::FailureText([&] { keyless.PEM(); }),
              "Failed to export certificate private key to PEM");
    // Null data is fine here because the missing key is noticed before the data is touched.
    EXPECT_EQ(test::FailureText([&] { keyless.Sign(nullptr, 0); }),
              "Failed to sign message using private key");
}

}  // namespace
}  // namespace vyr
