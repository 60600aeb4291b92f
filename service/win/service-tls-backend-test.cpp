/*
 * Tests that the TLS back end gets its settings from the process-wide configuration at the moment
 * it asks for them. The first two tests query the adapter alone. The third runs a whole load
 * against certificate files under a temporary root, once with the defaults and once with a
 * coordinator certificate and a friendly name set. The configuration is shared state, so the
 * fixture resets it around each test.
 */
#include "service/win/service-tls-backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/tls-verifier.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/test-log-capture.h"

namespace vyr::win_daemon {
namespace {

using service::config::ServiceConfig;
using ::vyr::testing::MakeCert;
using ::vyr::testing::PkiCert;
using ::vyr::testing::PkiKey;

// Every case starts and ends with the process-wide configuration at its defaults.
class ServiceTlsBackendTest : public ::testing::Test {
protected:
    ServiceTlsBackendTest() {
        ::vyr::testing::ClearLog();
        // The members, including the temporary root, are already built here. The destructor's
        // reset likewise runs while the root still exists.
        ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig());
    }
    ~ServiceTlsBackendTest() override {
        ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig());
    }

    // A certificate with its key in the machine store "My" under `friendlyName`.
    void PutOwn(const PkiCert& cert, const std::string& friendlyName) {
        // The three files share the stem "own", which ties the key and the friendly name to the
        // certificate.
        const auto folder = root.Path() / "certstore" / "LocalMachine" / "My";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "own.crt") << cert.Pem();
        std::ofstream(folder / "own.key") << cert.key.Pem();
        std::ofstream(folder / "own.friendlyname") << friendlyName;
    }

    // Builds a fresh back end for each call, so nothing but the process-wide configuration carries
    // over from one load to the next.
    static std::shared_ptr<ITls> Load() {
        ServiceTlsBackend backend(
            std::make_shared<TlsBackend>(std::make_shared<ServiceTlsBackend::TlsBackendConfig>()));
        return backend.Load();
    }

    platform::TempVyrRoot root;
    PkiCert coordinator =
        MakeCert({.commonName = "coordinator.test", .serial = 21}, PkiKey::P256());
    PkiCert own = MakeCert({.commonName = "agent.test", .serial = 22}, PkiKey::P256());
};

TEST_F(ServiceTlsBackendTest, TheDefaultsGiveFourEmptyTextsAndTheFriendlyName) {
    const ServiceTlsBackend::TlsBackendConfig config;
    EXPECT_EQ(config.CoordinatorCertificate(), "");
    EXPECT_EQ(config.CoordinatorCertificatePath(), "");
    EXPECT_EQ(config.GuestCertificatePath(), "");
    EXPECT_EQ(config.GuestCertificateThumbprint(), "");
    EXPECT_EQ(config.GuestCertificateFriendlyName(), "Kelvo VYR Windows Agent Service Certificate");
}

TEST_F(ServiceTlsBackendTest, ValuesSetBeforeTheLoadAreTheOnesTheBackEndReceives) {
    // Made before Set on purpose: an adapter that copied the values in its constructor would fail
    // the checks below.
    const ServiceTlsBackend::TlsBackendConfig config;
    VyrGuestContracts::Config changes;
    changes.CoordinatorCertificate = coordinator.Pem();
    changes.CoordinatorCertificatePath = "C:\\certs\\coordinator.pem";
    changes.GuestCertificateFriendlyName = "Review Agent";
    changes.GuestCertificatePath = "C:\\certs\\own.pfx";
    changes.GuestCertificateThumbprint = "00ff";
    ServiceConfig::Instance()->Set(changes);
    // Read at the call, not when the adapter was made.
    EXPECT_EQ(config.CoordinatorCertificate(), coordinator.Pem());
    EXPECT_EQ(config.CoordinatorCertificatePath(), "C:\\certs\\coordinator.pem");
    EXPECT_EQ(config.GuestCertificateFriendlyName(), "Review Agent");
    EXPECT_EQ(config.GuestCertificatePath(), "C:\\certs\\own.pfx");
    EXPECT_EQ(config.GuestCertificateThumbprint(), "00ff");
}

TEST_F(ServiceTlsBackendTest, LoadUsesTheCurrentConfigurationAndPassesFailuresThrough) {
    // The identity is in place from the start, so the first failure can only come from the missing
    // trust.
    PutOwn(own, "Review Agent");
    // Defaults: no coordinator certificate is trusted, so the back end refuses.
    EXPECT_EQ(test::FailureText([] { Load(); }), "Failed to find remote certificate");

    // GuestCertificateThumbprint stays unset in this record. The search by friendly name needs it
    // to still read as the default empty text after Set.
    VyrGuestContracts::Config changes;
    changes.CoordinatorCertificate = coordinator.Pem();
    changes.GuestCertificateFriendlyName = "Review Agent";
    ServiceConfig::Instance()->Set(changes);
    const std::shared_ptr<ITls> tls = Load();
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->Certificate()->Thumbprint(), Certificate(own.Pem()).Thumbprint());
    // One fingerprint, the configured coordinator's: this test puts nothing into the client
    // certificate store.
    EXPECT_EQ(tls->Verifier()->Fingerprints().size(), 1u);
}

}  // namespace
}  // namespace vyr::win_daemon
