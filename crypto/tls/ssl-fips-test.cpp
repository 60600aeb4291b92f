#include "crypto/tls/ssl-fips.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/windows/win-test-support.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

// Loading providers by name must not switch off the default provider that every other test uses:
// make sure it is active before any test loads one.
class SslFipsTest : public ::testing::Test {
protected:
    // A test that set the provider search path leaves it for the next: start from OpenSSL's own
    // folder.
    SslFipsTest() {
        EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        OSSL_PROVIDER_set_default_search_path(nullptr, nullptr);
    }
};

TEST_F(SslFipsTest, OffLoadsNothing) {
    platform::TempVyrRoot root;
    SslFips fips(false);
    EXPECT_FALSE(fips.HoldsProviders());
}

TEST_F(SslFipsTest, WithoutAProviderStartUpFailsWithItsText) {
    platform::TempVyrRoot root;
    const auto paths = SslFips::DefaultPaths();
    EXPECT_EQ(paths.configFile, (root.Path() / "C" / "Program Files" / "Common Files" / "Kelvo" /
                                 "OpenSSL3" / "openssl.cnf")
                                    .string());
    EXPECT_EQ(test::FailureText([] { SslFips fips(true); }),
              "Failed to load OpenSSL configuration: " + paths.configFile);
    EXPECT_EQ(test::FailureText([] { SslFips fips(true, std::nullopt); }),
              "Failed to load \"fips\" provider");
}

TEST_F(SslFipsTest, LoadsTheNamedProvidersAndUnloadsThemAgain) {
    ASSERT_NE(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    {
        SslFips fips(true, std::nullopt, {"legacy", "base"});
        EXPECT_TRUE(fips.HoldsProviders());
        EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
        EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
    }
    EXPECT_NE(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    EXPECT_NE(OSSL_PROVIDER_available(nullptr, "base"), 1);
}

TEST_F(SslFipsTest, AnAlreadyAvailableProviderLeavesConfigurationAlone) {
    // "default" stands for a FIPS provider that is already active: the missing configuration file
    // is not even read.
    SslFips fips(true, SslFips::Paths{"/nonexistent/openssl.cnf", "/nonexistent"},
                 {"default", "base"});
    EXPECT_FALSE(fips.HoldsProviders());
}

}  // namespace
}  // namespace vyr
