#include "common/windows/wsa-keeper.h"

#include <atomic>
#include <string>

#include "common/windows/win-exception.h"

namespace vyr {

namespace {

// WSAVERNOTSUPPORTED.
constexpr std::int32_t kVersionNotSupported = 10092;

std::atomic<int>& Starts() {
    static std::atomic<int> starts{0};
    return starts;
}

}  // namespace

WSAKeeper::WSAKeeper(std::uint8_t major, std::uint8_t minor) {
    // Linux sockets need no start; the versions the system's socket layer accepts are kept.
    if (major == 0 || major > 2) {
        ThrowWinException(kVersionNotSupported,
                          "Failed to initialize WinSock (version: " + std::to_string(major) + "." +
                              std::to_string(minor) + ")",
                          VYR_HERE);
    }
    Starts().fetch_add(1);
}

WSAKeeper::~WSAKeeper() {
    Starts().fetch_sub(1);
}

int WSAKeeper::ActiveStarts() {
    return Starts().load();
}

}  // namespace vyr
