#pragma once
// TLS sockets: an IAsyncSocket that runs a TLS 1.2 or 1.3 session, client or server, over another
// IAsyncSocket. The engine is OpenSSL over a BIO of this socket's own on its transfer areas, which
// it moves through the inner socket's Read and Write (writes of at most 64 KiB) on a strand of its
// own, so bytes already read from the connection can be handed to the engine and the staging
// areas can grow after the handshake.
#include <memory>

#include "buffers/buffer.h"
#include "threading/completion-handler.h"
#include "transport/async-socket.h"

namespace vyr {

class ITlsSocketConfig;

// The staging areas at creation: one maximal TLS record.
inline constexpr std::uint64_t kTlsInitialStagingSize = 17408;

using TlsWrapHandler =
    CompletionHandler<std::error_code, std::shared_ptr<IAsyncSocket>, IBuffer::Type>;

class TlsSockets final : public ISockets {
public:
    explicit TlsSockets(std::shared_ptr<ITlsSocketConfig> config);

    // An unconnected TLS socket over a new TCP socket; its Connect and Accept run the handshake.
    // Throws when the TLS context or the engine cannot be made.
    std::unique_ptr<IAsyncSocket> Create() override;
    IAsioService& Service() override;

    // Wraps an accepted or connected socket in TLS and runs the handshake as server (`server`) or
    // client. `handler` gets the error, the TLS socket (also on failure) and, on failure, the bytes
    // the engine last received from the peer. Throws when the context or engine cannot be made,
    // or when the configuration's initial data is longer than the 256 KiB the engine takes before
    // its first read (the handler is then not called).
    void Create(bool server, std::shared_ptr<IAsyncSocket> socket, TlsWrapHandler handler);

private:
    std::shared_ptr<ITlsSocketConfig> mConfig;
};

// The staging-area size of an established TLS socket made by TlsSockets (for tests and metrics):
// four records of its cipher, or the initial size.
std::uint64_t TlsStagingSize(IAsyncSocket& socket);

// The bytes of the transfer areas a TLS socket made by TlsSockets holds now (for tests), 0 for
// another socket. Only while no operation of the socket runs.
std::uint64_t TlsTransferAreaBytes(IAsyncSocket& socket);

}  // namespace vyr
