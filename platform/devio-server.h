#pragma once
// The device-I/O server: listens on a Unix stream socket and serves each connection as one open handle
// (one file object) of a device, dispatching its frames (devio-frame.h) to a device object. The filter host
// builds its devices on it.
//
// One thread serves each connection, so a device's handlers for different handles may run concurrently;
// the requests of one handle arrive one at a time. A connection whose peer is neither root, nor the
// server's own user, nor in the configured group is answered STATUS_ACCESS_DENIED and closed. A frame that
// breaks the format closes that connection (with a log line naming it) and nothing else.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/log-sink.h"
#include "platform/unique-fd.h"
#include "platform/win-error.h"

namespace vyr::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The server's answer to one request.
struct DeviceReply {
    NtStatus status = STATUS_SUCCESS;
    uint64_t information = 0;
    std::vector<uint8_t> data;   // at most the request's output capacity or read length
    std::vector<UniqueFd> fds;   // passed to the client with the reply (at most kMaxFrameFds)
};

// One open handle of a device. Destroying it is the handle's cleanup and close.
class IDeviceFile {
public:
    virtual ~IDeviceFile() = default;
    // A control request with its input bytes and the descriptors the client passed with it.
    virtual DeviceReply Control(uint32_t code, std::span<const uint8_t> input,
                                uint32_t output_capacity, std::vector<UniqueFd> fds) = 0;
    // A read of length bytes at a byte offset.
    virtual DeviceReply Read(uint64_t offset, uint32_t length) = 0;
};

// Resolves the device path of an OPEN request ("\\.\VyrFilterControl" ...) to a new handle.
class IDeviceNamespace {
public:
    virtual ~IDeviceNamespace() = default;
    // Returns the status of the open; on success out holds the handle.
    virtual NtStatus Open(std::u16string_view path, uint32_t desired_access, uint32_t share_access,
                          const PeerCredentials& peer, std::unique_ptr<IDeviceFile>& out) = 0;
};

// Connections served at once; one more is closed at once (with a log line).
constexpr size_t kMaxDeviceConnections = 1024;

// The default admission rule: root, the given own user, or the allowed group (when one is configured).
bool IsPeerAllowed(const PeerCredentials& peer, uid_t own_uid, std::optional<gid_t> allowed_group);

// The socket's default place: VyrRoot()/"run"/"devio.sock".
std::filesystem::path DefaultDeviceSocketPath();

class DeviceServer {
public:
    struct Options {
        std::filesystem::path socket_path = DefaultDeviceSocketPath();
        // Peers of this group are let in (and the socket file is given to it).
        std::optional<gid_t> allowed_group;
        // Replaces the default admission rule (IsPeerAllowed) when set.
        std::function<bool(const PeerCredentials&)> admit;
        LogSink log = StderrLogSink();
    };

    DeviceServer(Options options, IDeviceNamespace& devices);
    // Stops the server.
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the socket (mode 0660, replacing a stale one) and starts accepting. Returns the failure's
    // status (with a log line) when the socket cannot be created.
    NtStatus Start();
    // Stops accepting, ends every connection (closing their handles) and waits for their threads.
    // Idempotent; called by the destructor.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyr::platform
