/*
 * Runs the TLS back end against certificate files and registry keys under a temporary root, then
 * checks which certificates it trusts, which one it takes as its own and which message a failure
 * carries. Each test fills the stores, adjusts the shared stub configuration and calls Load, which
 * builds a new back end every time. Several checks read the captured log, because the order of the
 * steps is visible only there; the fixture clears that log before each test.
 */
#include "service/win/tls-backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/windows/win-reg-key.h"
#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-verifier.h"
#include "platform/registry.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::MakeCert;
using testing::PkiCert;
using testing::PkiKey;

// Stub settings with plain fields a test can change between loads. By default there is no trusted
// coordinator and no thumbprint, so an untouched stub leads to the search by friendly name. Both
// paths are always empty.
struct Config final : ITlsBackendConfig {
    std::string coordinator;
    std::string friendlyName = "Kelvo VYR Windows Agent Service Certificate";
    std::string thumbprint;
    std::string CoordinatorCertificate() const override { return coordinator; }
    std::string CoordinatorCertificatePath() const override { return {}; }
    std::string GuestCertificateFriendlyName() const override { return friendlyName; }
    std::string GuestCertificatePath() const override { return {}; }
    std::string GuestCertificateThumbprint() const override { return thumbprint; }
};

std::string Thumbprint(const PkiCert& cert) {
    return Certificate(cert.Pem()).Thumbprint();
}

class TlsBackendTest : public ::testing::Test {
protected:
    TlsBackendTest() { ::vyr::testing::ClearLog(); }

    // Writes one certificate as files sharing the stem `id` in the named machine store. Without
    // `withKey` the certificate can be found but its key cannot be exported; without
    // `friendlyName` only a thumbprint finds it.
    void Put(const char* store, const std::string& id, const PkiCert& cert, bool withKey,
             const std::optional<std::string>& friendlyName = std::nullopt) {
        const auto folder = root.Path() / "certstore" / "LocalMachine" / store;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".crt")) << cert.Pem();
        if (withKey) {
            std::ofstream(folder / (id + ".key")) << cert.key.Pem();
        }
        if (friendlyName) {
            std::ofstream(folder / (id + ".friendlyname")) << *friendlyName;
        }
    }

    // Creates the installer's key first, then writes the value through the same registry class the
    // back end reads with. A failed ASSERT leaves only this helper, not the calling test.
    void SetInstallerThumbprint(const std::string& thumbprint) {
        platform::RegistryKey machine;
        platform::RegistryKey key;
        ASSERT_EQ(platform::RegistryKey::OpenMachine(machine), platform::STATUS_SUCCESS);
        ASSERT_EQ(machine.CreateSubkey(kInstallerKeyPath, key), platform::STATUS_SUCCESS);
        win_reg_key_t::OpenKey(HKEY_LOCAL_MACHINE, kInstallerKeyPath, KEY_ALL_ACCESS)
            ->SetString("ServerCertificateThumbprint", thumbprint);
    }

    // The back end shares `config` with the fixture, so a change made to the fields beforehand is
    // seen by this load.
    std::shared_ptr<ITls> Load() { return TlsBackend(config).Load(); }
    std::string LoadFailure() {
        return test::FailureText([&] { Load(); });
    }

    platform::TempVyrRoot root;
    std::shared_ptr<Config> config = std::make_shared<Config>();
    PkiCert coordinator =
        MakeCert({.commonName = "coordinator.test", .serial = 11}, PkiKey::P256());
    // The agent's key is RSA while the others are P-256, so the tests cover an own key of a
    // different type from the coordinator's.
    PkiCert agent = MakeCert({.commonName = "agent.test", .serial = 12}, PkiKey::Rsa());
    PkiCert other = MakeCert({.commonName = "other.test", .serial = 13}, PkiKey::P256());
};

TEST_F(TlsBackendTest, WithoutAnyTrustedCertificateTheLoadFailsFirst) {
    // The agent's certificate could be loaded, so the failure must come from the trust. The absent
    // "Looking for" line shows that the search for the own certificate had not begun.
    Put("My", "agent", agent, true, config->friendlyName);
    EXPECT_EQ(LoadFailure(), "Failed to find remote certificate");
    EXPECT_TRUE(::vyr::testing::LogLines(3, "[Ssl::Load] Looking for server certificate").empty());
}

TEST_F(TlsBackendTest, TrustsTheConfiguredCertificateFirstThenTheClientStore) {
    config->coordinator = coordinator.Pem();
    const PkiCert clients[] = {MakeCert({.commonName = "c1"}, PkiKey::P256()),
                               MakeCert({.commonName = "c2"}, PkiKey::P256()),
                               MakeCert({.commonName = "c3"}, PkiKey::P256())};
    // The ids client0 to client2 fix the expected order in the store; the check on the last listed
    // thumbprint relies on it.
    for (int i = 0; i < 3; ++i) {
        Put("Ferrowind Client Certificates", "client" + std::to_string(i), clients[i], false);
    }
    Put("My", "agent", agent, true, config->friendlyName);

    const auto tls = Load();
    // One configured certificate plus three from the client store make four.
    EXPECT_EQ(::vyr::testing::LogLines(3, "[Ssl::Load] Using remote certificates [4]").size(), 1u);
    const auto listed = ::vyr::testing::LogLines(3, "[Ssl::Load] > thumbprint: ");
    ASSERT_EQ(listed.size(), 4u);
    // Position 0 must be the configured certificate and position 3 the last of the store, which
    // pins the order and not just the count.
    EXPECT_NE(listed[0].find(Thumbprint(coordinator)), std::string::npos);
    EXPECT_NE(listed[3].find(Thumbprint(clients[2])), std::string::npos);
    EXPECT_EQ(
        ::vyr::testing::LogLines(
            3, "[Ssl::Load] Loading certificates from CertStore [Ferrowind Client Certificates]")
            .size(),
        1u);
    EXPECT_EQ(tls->Verifier()->Fingerprints().size(), 4u);

    // The remote signature object knows the coordinator's key.
    const std::string body = "{\"method\":\"x\"}";
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    SslPrivateKey coordinatorKey(coordinator.key.Pem(), "ecdsa-with-SHA256");
    EXPECT_EQ(tls->RemoteSignature()->VerifyBlob(data, body.size(),
                                                 coordinatorKey.Sign(data, body.size())),
              Thumbprint(coordinator));

    // The own signature: base64 of the SHA-1 fingerprint, and a signature the certificate's key
    // made.
    const auto [signature, ownThumbprint] = tls->Signature()->Sign(data, body.size());
    EXPECT_EQ(ownThumbprint,
              SslSignature::Encode(tls->Certificate()->Fingerprint(Certificate::Sha1)));
    // A SHA-1 digest has 20 bytes. Base64 turns the first 18 into 24 characters and the remaining
    // 2 into 4 with padding, 28 in all.
    EXPECT_EQ(ownThumbprint.size(), 28u);
    const Blob raw = SslSignature::Decode(signature);
    // Checked with the agent's certificate and not through SslSignature, so an error shared by its
    // signing and verifying sides would still show.
    EXPECT_TRUE(testing::OpensslVerifies(agent, body, raw.data(), raw.size()));
    EXPECT_EQ(tls->Certificate()->Thumbprint(), Thumbprint(agent));
}

TEST_F(TlsBackendTest, TheInstallersThumbprintWinsAndStoreMyIsSearchedSecond) {
    // Given as hex DER here, while the other tests use PEM: the configured text may have either
    // form.
    config->coordinator = coordinator.HexDer();
    // Each certificate is in one store only and has no friendly name, so a load can succeed only
    // through the right thumbprint in the right store.
    Put("Ferrowind Certificates", "other", other, true);
    Put("My", "agent", agent, true);
    // An `installer` of nullopt means the installer's key must be absent for that case.
    const struct {
        const char* name;
        std::optional<std::string> installer;
        std::string configured;
        const PkiCert* expected;
    } cases[] = {
        {"installer over configuration", Thumbprint(agent), Thumbprint(other), &agent},
        {"configuration alone", std::nullopt, Thumbprint(other), &other},
        {"found only in My", std::nullopt, Thumbprint(agent), &agent},
    };
    for (const auto& c : cases) {
        if (c.installer) {
            SetInstallerThumbprint(*c.installer);
        } else {
            platform::RegistryKey machine;
            platform::RegistryKey key;
            platform::RegistryKey::OpenMachine(machine);
            // The first case leaves the key behind, and its value would override the configured
            // thumbprint in the second. The third case finds it already gone.
            if (machine.OpenSubkey(kInstallerKeyPath, key) == platform::STATUS_SUCCESS) {
                key.Delete();
            }
        }
        config->thumbprint = c.configured;
        EXPECT_EQ(Load()->Certificate()->Thumbprint(), Thumbprint(*c.expected)) << c.name;
    }
}

TEST_F(TlsBackendTest, ByFriendlyNameTheLatestNotAfterWins) {
    config->coordinator = coordinator.Pem();
    const PkiCert expires2030 =
        MakeCert({.commonName = "a", .notAfter = "20300101000000Z", .serial = 20}, PkiKey::P256());
    const PkiCert expires2031 =
        MakeCert({.commonName = "b", .notAfter = "20310101000000Z", .serial = 21}, PkiKey::P256());
    // Expires at the same second as the certificate before it. With ids 2 and 3 the tie must go to
    // 2, the first one enumerated.
    const PkiCert also2031 =
        MakeCert({.commonName = "c", .notAfter = "20310101000000Z", .serial = 22}, PkiKey::P256());
    Put("My", "1", expires2030, true, config->friendlyName);
    Put("My", "2", expires2031, true, config->friendlyName);
    Put("My", "3", also2031, true, config->friendlyName);
    // Has another name, so it must not be counted: the log line below expects 3 matches out of 4
    // certificates.
    Put("My", "4", other, true, "Another Name");

    EXPECT_EQ(Load()->Certificate()->Thumbprint(), Thumbprint(expires2031));
    EXPECT_EQ(
        ::vyr::testing::LogLines(2, "[Ssl::Load] Found no server certificate thumbprint").size(),
        1u);
    EXPECT_EQ(::vyr::testing::LogLines(
                  3,
                  "[Ssl::Load] Found 3 certificate(s) with friendly name 'Kelvo VYR Windows "
                  "Agent Service Certificate'")
                  .size(),
              1u);
}

TEST_F(TlsBackendTest, EveryFailureHasItsMessage) {
    config->coordinator = coordinator.Pem();
    // Found by its name but stored without a key, which is what the last case needs.
    Put("My", "keyless", agent, false, "Keyless");
    const struct {
        const char* name;
        std::string thumbprint;
        std::string friendlyName;
        std::string message;
    } cases[] = {
        {"thumbprint nowhere", Thumbprint(other), "",
         "Failed to find certificate with thumbprint: " + Thumbprint(other)},
        {"thumbprint of 41", Thumbprint(other) + "A", "",
         "Invalid certificate thumbprint size: 41"},
        {"no such name", "", "Nobody", "Failed to find certificate with friendly name: 'Nobody'"},
        {"no key", "", "Keyless", "Failed to export certificate private key to PEM"},
    };
    for (const auto& c : cases) {
        config->thumbprint = c.thumbprint;
        config->friendlyName = c.friendlyName;
        EXPECT_EQ(LoadFailure(), c.message) << c.name;
    }
    // The text is not PEM and is read as hex. Its 17 characters cannot form whole bytes, hence the
    // message about an uneven length.
    config->thumbprint.clear();
    config->coordinator = "not a certificate";
    EXPECT_EQ(
        LoadFailure(),
        "[Certificate::Certificate] encoded binary string length is not even: Invalid argument");
}

}  // namespace
}  // namespace vyr
