/*
 * Checks KeepAlive against real, unconnected TCP sockets by reading the options back from the
 * kernel. Each case also counts the log lines written by the constructor, which ties the logged
 * text to the times given.
 */
#include "transport/async-socket-config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "threading/test-log-capture.h"

namespace vyr {
namespace {

int Option(int fd, int level, int name) {
    // Starts at -1 so that a failed getsockopt does not look like an option that is off.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// Linux refuses keep-alive times of 0; such a time leaves the system's value and the rest is still
// applied, so a configuration with a 0 does not fail every connection.
TEST(KeepAliveTest, TimesOfZeroKeepTheSystemDefaults) {
    struct Case {
        std::int32_t idle;
        std::int32_t interval;
    };
    // For 60/0 the idle time must read back as 60 and the interval as the system's value, with
    // "enabled: no" and one notice logged.
    for (const Case c : {Case{60, 5}, Case{0, 5}, Case{60, 0}, Case{0, 0}}) {
        // Lines left from the previous case would upset the exact counts below.
        testing::ClearLog();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Read before Enable, because the defaults depend on the machine's settings.
        const int defaultIdle = Option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
        const int defaultInterval = Option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
        KeepAlive keepAlive(c.idle, c.interval);
        // Preset to a failure, so the check below proves that Enable clears it.
        std::error_code error = std::make_error_code(std::errc::io_error);
        keepAlive.Enable(static_cast<std::uint64_t>(fd), error);
        const std::string name = std::to_string(c.idle) + "/" + std::to_string(c.interval);
        EXPECT_FALSE(error) << name << ": " << error.message();
        EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << name;
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle != 0 ? c.idle : defaultIdle)
            << name;
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                  c.interval != 0 ? c.interval : defaultInterval)
            << name;
        EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), KeepAlive::kProbeCount) << name;
        const bool both = c.idle != 0 && c.interval != 0;
        EXPECT_EQ(testing::LogLines(
                      kLogInfo, "[KeepAlive::KeepAlive] Idle time: " + std::to_string(c.idle) +
                                    " seconds, retry " + "interval: " + std::to_string(c.interval) +
                                    " seconds, enabled: " + (both ? "yes" : "no"))
                      .size(),
                  1u)
            << name;
        // One notice covers both times: 0/0 logs it once, not twice.
        EXPECT_EQ(testing::LogLines(kLogInfo, "Times of 0 keep the system's defaults").size(),
                  both ? 0u : 1u)
            << name;
        ::close(fd);
    }
}

}  // namespace
}  // namespace vyr
