#pragma once
// An NBD server for one volume on a Unix stream socket: fixed newstyle handshake (EXPORT_NAME,
// LIST, INFO, GO, ABORT; other options are refused as unsupported), simple replies, READ, WRITE,
// FLUSH and WRITE_ZEROES (written as zeros so that the write-completion path sees them). TRIM is
// not offered. Requests must be multiples of 512 bytes at 512-byte offsets. Several clients may
// connect; each connection's requests are served by a few workers, each reading a request and
// carrying it out itself, so several are in flight at once and replies may come out of order.
//
// Everything a client sends is checked: a malformed request gets an error reply when the stream can
// stay in step (EINVAL, or ENOSPC for a write past the end), otherwise the connection is closed.
#include <cstdint>
#include <memory>
#include <string>

#include "host/volume-io.h"

namespace vyr::host {

struct NbdServerOptions {
    // The one export: LIST names it, and a client may select it by this name or by the empty
    // (default) name; any other name is unknown.
    std::string exportName;
    // Shown by LIST and by INFO/GO when the client asks for a description.
    std::string description;
    // The largest READ or WRITE payload, announced as the maximum block size.
    uint32_t maxPayload = 32 * 1024 * 1024;
    // Workers per connection: how many of its requests run at once (a client at queue depth 16
    // keeps them all busy). The connection's own thread is one of them.
    uint32_t workersPerConnection = 16;
    // Payload bytes (write data and read buffers) a connection may hold queued or running before it
    // stops reading requests; a single larger request still runs alone.
    uint64_t maxQueuedBytes = 64 * 1024 * 1024;
};

class NbdServer {
public:
    // `volume` must outlive the server.
    NbdServer(std::string socketPath, IVolumeIo& volume, NbdServerOptions options = {});
    ~NbdServer();
    NbdServer(const NbdServer&) = delete;
    NbdServer& operator=(const NbdServer&) = delete;

    // Binds the socket (replacing a stale socket file), mode 0660, and starts accepting. Throws
    // std::runtime_error when the socket cannot be created.
    void Start();
    // Stops accepting, closes every connection and waits until the requests already received have
    // been carried out. Idempotent.
    void Stop();

    const std::string& SocketPath() const { return socketPath_; }

private:
    class Impl;
    std::string socketPath_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vyr::host
