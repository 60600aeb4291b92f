/*
 * Checks that one adapter object follows the process-wide configuration instead of keeping values
 * from its creation. A single adapter is read first at the defaults and then again after each
 * change of the configuration, always through ExpectSettings. Since the configuration is shared by
 * the whole process, the fixture resets it on both sides of a test, so neither test order nor an
 * early failure leaks settings.
 */
#include "guest/guest-service-coordinator-config.h"

#include <gtest/gtest.h>

#include "service/config-impl.h"

namespace vyr {
namespace {

using service::config::ServiceConfig;

// Every case starts and ends with the process-wide configuration at its defaults.
class GuestServiceCoordinatorConfigTest : public ::testing::Test {
protected:
    GuestServiceCoordinatorConfigTest() {
        ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig());
    }
    ~GuestServiceCoordinatorConfigTest() override {
        ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig());
    }
};

// The port is text here because GetEndpoint returns it in decimal: a configured 7 is expected as
// "7".
struct Expected {
    std::string host;
    std::string port;
    std::uint32_t reconnectMs;
    std::uint32_t keepMs;
    std::uint32_t keepAliveTime;
    std::uint32_t keepAliveInterval;
};

void ExpectSettings(IHttpClientCfg& config, const Expected& expected) {
    EXPECT_EQ(config.GetEndpoint(), std::make_pair(expected.host, expected.port));
    EXPECT_EQ(config.GetReconnectTimeoutInMs(), expected.reconnectMs);
    EXPECT_EQ(config.GetKeepConnectionTimeoutInMs(), expected.keepMs);
    EXPECT_EQ(config.GetTcpKeepAliveTimeInSecs(), expected.keepAliveTime);
    EXPECT_EQ(config.GetTcpKeepAliveIntervalInSecs(), expected.keepAliveInterval);
}

TEST_F(GuestServiceCoordinatorConfigTest, DefaultsAndValuesReadAtEachCall) {
    // One adapter for the whole test: what it returns follows the configuration, not its creation.
    GuestServiceCoordinatorConfig config;
    ExpectSettings(config, {"", "33034", 30000, 60000, 60, 5});

    struct Case {
        const char* name;
        std::uint32_t port;
        Expected expected;
    };
    // The extremes show that the getters neither clamp nor replace values: 0 stays 0, and
    // 4294967295 is the largest 32-bit value. The IPv6 host comes back without brackets.
    const Case cases[] = {
        {"coordinator.example", 7, {"coordinator.example", "7", 1500, 0, 10, 2}},
        {"fd00::17", 0, {"fd00::17", "0", 0, 1, 1, 1}},
        {"10.0.0.9", 65535, {"10.0.0.9", "65535", 4294967295u, 4294967295u, 7200, 75}},
        // A port the configuration holds but no socket can use is passed on as written.
        {"10.0.0.9", 70000, {"10.0.0.9", "70000", 30000, 60000, 60, 5}},
    };
    for (const Case& c : cases) {
        // ExpectSettings is shared, so without this trace a failure would not tell which case it
        // belongs to.
        SCOPED_TRACE(std::string(c.name) + ":" + std::to_string(c.port));
        // Each case sets all the values the getters read, so none depends on what the case before
        // it left.
        VyrGuestContracts::Config changes;
        changes.CoordinatorName = c.name;
        changes.CoordinatorServicePort = c.port;
        changes.CoordinatorReconnectTimeoutInMs = c.expected.reconnectMs;
        changes.CoordinatorKeepConnectionTimeoutInMs = c.expected.keepMs;
        changes.TcpKeepAliveTimeInSecs = c.expected.keepAliveTime;
        changes.TcpKeepAliveIntervalInSecs = c.expected.keepAliveInterval;
        ServiceConfig::Instance()->Set(changes);
        ExpectSettings(config, c.expected);
    }
}

}  // namespace
}  // namespace vyr
