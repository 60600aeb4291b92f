#pragma once
// A scope guard for the socket layer: started with a version when made, stopped when destroyed.
// Every start is matched by exactly one stop.
#include <cstdint>

namespace vyr {

class WSAKeeper {
public:
    // Throws WinException "Failed to initialize WinSock (version: <major>.<minor>)" when the socket
    // layer refuses the version (a major version of 0, or above 2).
    WSAKeeper(std::uint8_t major, std::uint8_t minor);
    // Never throws.
    ~WSAKeeper();
    WSAKeeper(const WSAKeeper&) = delete;
    WSAKeeper& operator=(const WSAKeeper&) = delete;

    // How many starts are not yet stopped, process-wide.
    static int ActiveStarts();
};

}  // namespace vyr
