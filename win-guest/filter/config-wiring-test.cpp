// The configuration values the filter client reads: the block size of an activation and the time a
// connect waits for the persistent state.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>

#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "guest/guest-error.h"
#include "service/config-impl.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"
#include "win-guest/filter/fake-device-test-support.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"

namespace vyr::win_guest {
namespace config_wiring_test {
namespace {

namespace fa = filter_api;
using service::config::ServiceConfig;
using testing::FakeDevices;
using testing::RecordedRequest;
using testing::Reply;

constexpr char16_t kControl[] = u"\\??\\VYR#0002#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";

// Changes the process configuration for one test and puts the defaults back after it.
class ConfigWiringTest : public ::testing::Test {
protected:
    void Configure(const VyrGuestContracts::Config& changes) {
        ServiceConfig::Instance()->Set(changes);
    }
    // ServiceConfig is one instance shared by the whole process, so a value left behind would
    // reach the next test. The two fields the tests change are put back by name; a test that
    // changes another field has to restore it here as well.
    void TearDown() override {
        VyrGuestContracts::Config defaults;
        defaults.FilterBlockSize = 0x4000;
        defaults.FilterConnectionTimeoutMs = 120000;
        ServiceConfig::Instance()->Set(defaults);
    }

    // The volume's control device answers its status with `flags`; every other request fails.
    void AnswerStatus(std::uint64_t flags) {
        devices.OnRequest([flags](const RecordedRequest& r, auto&) {
            if (r.code == fa::IOCTL_VYR_GET_CONTROL_DEVICE) {
                // sizeof counts the terminating null, and the subtraction takes that one two-byte
                // unit off, so the path is sent without a terminator.
                std::vector<std::uint8_t> path(sizeof kControl - 2);
                std::memcpy(path.data(), kControl, path.size());
                return Reply(path);
            }
            if (r.code == fa::IOCTL_VYR_GET_STATUS) {
                fa::IoctlVyrGetStatusResponse status{};
                status.flags = flags;
                status.blockSize = 0x4000;
                status.protocolVersion = fa::kRingProtocolVersion;
                std::vector<std::uint8_t> bytes(sizeof status);
                std::memcpy(bytes.data(), &status, sizeof status);
                return Reply(bytes);
            }
            // Activation succeeds with an empty reply, which lets ActivateFilter run to its end.
            if (r.code == fa::IOCTL_VYR_ACTIVATE) {
                return Reply({});
            }
            // This refusal also covers IOCTL_VYR_CONNECT, which is what makes Connect fail in
            // ConnectWaitsAsLongAsConfigured.
            return testing::Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
        });
    }

    FakeDevices devices;
};

TEST_F(ConfigWiringTest, ActivationSendsTheConfiguredBlockSize) {
    // 0x4000 is also the default that TearDown restores, so only the 0x10000 round can tell a
    // configured value from a built-in one.
    for (const std::uint64_t blockSize : {std::uint64_t{0x4000}, std::uint64_t{0x10000}}) {
        VyrGuestContracts::Config changes;
        changes.FilterBlockSize = blockSize;
        Configure(changes);
        AnswerStatus(0);
        ::vyr::testing::ClearLog();
        // The check below is for growth by one, so an activation recorded in the earlier round
        // does not disturb it.
        const std::size_t before = devices.RequestsOf(fa::IOCTL_VYR_ACTIVATE).size();
        ActivateFilter(kVolume);
        const auto activations = devices.RequestsOf(fa::IOCTL_VYR_ACTIVATE);
        ASSERT_EQ(activations.size(), before + 1);
        // The request is 32 bytes long and carries the block size as a u64 in bytes 16 to 23.
        ASSERT_EQ(activations.back().input.size(), 32u);
        EXPECT_EQ(fa::LoadU64(activations.back().input.data() + 16), blockSize);
        // The log gives the size in decimal: 16384 in the first round, 65536 in the second.
        const auto lines = ::vyr::testing::LogLines(4, "[ActivateFilter] Activating filter for");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(", block size: " + std::to_string(blockSize)), std::string::npos)
            << lines[0];
    }
}

TEST_F(ConfigWiringTest, ConnectWaitsAsLongAsConfigured) {
    VyrGuestContracts::Config changes;
    changes.FilterConnectionTimeoutMs = 0;
    Configure(changes);
    AnswerStatus(fa::kStatusActive | fa::kStatusValid);  // never ready
    ::vyr::testing::ClearLog();
    boost::asio::io_context context;  // never run: a wait here would never end
    FilterConnector connector(context, {});
    // Stays empty if Connect returns normally, and the prefix check at the end then fails, so a
    // missing exception does not go unnoticed.
    std::string failure;
    RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                   [&]() -> AsyncTask<Unit> {
                       try {
                           co_await connector.Connect("vol", kVolume, 1 << 20);
                       } catch (const WinException& e) {
                           failure = e.what();
                       }
                   });
    // A time-out of 0: one status read, no wait, the forced connect (which this device refuses).
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_GET_STATUS).size(), 1u);
    // A wait would announce itself with this line, so an empty result shows that it was skipped
    // and not merely short.
    EXPECT_TRUE(::vyr::testing::LogLines(3, "Waiting for filter persistent state").empty());
    EXPECT_EQ(::vyr::testing::LogLines(2,
                                       "[vol] Couldn't wait for filter persistent state to "
                                       "become ready; forcing connection.")
                  .size(),
              1u);
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_CONNECT).size(), 1u);
    // rfind with position 0 can match only at the very start of the text, so a result of 0 means
    // "starts with" and a mismatch gives npos.
    EXPECT_EQ(failure.rfind("Failed to send IOCTL request 'IOCTL_VYR_CONNECT'", 0), 0u) << failure;
}

// A filter whose persistent state is ready but not valid is refused before any connect request.
TEST_F(ConfigWiringTest, AFilterThatIsNotValidIsRefusedWithoutAConnect) {
    // The ready flag leaves nothing to wait for, so the missing kStatusValid is the one thing that
    // can stop the connect.
    AnswerStatus(fa::kStatusActive | fa::kStatusPersistentStateReady);
    boost::asio::io_context context;
    FilterConnector connector(context, {});
    std::string failure;
    // Without a GuestError both variables keep their initial values, and the comparisons below
    // fail.
    std::error_code code;
    RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                   [&]() -> AsyncTask<Unit> {
                       try {
                           co_await connector.Connect("vol", kVolume, 1 << 20);
                       } catch (const GuestError& e) {
                           failure = e.what();
                           code = e.code();
                       }
                   });
    EXPECT_EQ(code, MakeErrorCode(GuestErrorCode::InvalidFilterState));
    EXPECT_EQ(failure.rfind("Unable to communicate with filter driver \\\\.\\HarddiskVolume2: "
                            "filter driver is not ready.",
                            0),
              0u)
        << failure;
    // One status read is enough for the refusal: the decision is taken on the first answer,
    // without asking the driver again.
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_GET_STATUS).size(), 1u);
    EXPECT_TRUE(devices.RequestsOf(fa::IOCTL_VYR_CONNECT).empty());
}

}  // namespace
}  // namespace config_wiring_test
}  // namespace vyr::win_guest
