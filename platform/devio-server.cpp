/*
 * Serves device handles over a Unix stream socket, with one accepting thread and a separate thread
 * for each connection. Start claims the socket path and launches AcceptLoop, which reaps finished
 * connections, enforces the connection limit and starts a thread that runs Serve for a new peer.
 * Serve expects an OPEN, checks the peer, opens the device file and then answers CONTROL and READ
 * frames in turn through SendReply until the stream ends. The threads share State, whose mutex
 * guards the stop flag and the connection list. Stop has to end the accepting thread before it
 * collects the connections, or a new one could slip in behind it.
 */
#include "platform/devio-server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/devio-frame.h"
#include "platform/path-map.h"
#include "platform/utf16.h"

namespace vyr::platform {

struct DeviceServer::State {
    // The list holds these through unique_ptr, so the address stays fixed while the connection's
    // thread uses it by reference. The object may be destroyed only after that thread is joined.
    struct Connection {
        uint64_t id = 0;
        UniqueFd fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    State(Options o, IDeviceNamespace& d) : options(std::move(o)), devices(d) {}

    // The accepting thread and the connection threads call this without a common lock, and
    // AcceptLoop sometimes with mutex held. The sink must therefore stand concurrent calls and
    // must not call Stop.
    void Log(LogSeverity severity, const std::string& line) const {
        if (options.log) {
            options.log(severity, line);
        }
    }

    void AcceptLoop();
    void Serve(Connection& connection);
    void ReapFinished();

    Options options;
    IDeviceNamespace& devices;
    UniqueFd listener;
    // Set only once bind has succeeded, so that Stop removes the socket file only if this server
    // made it.
    bool socket_created = false;
    std::thread acceptor;
    std::mutex mutex;
    bool stopping = false;
    // Used by the accepting thread alone; it numbers connections in log lines and is not reused.
    uint64_t next_id = 1;
    std::list<std::unique_ptr<Connection>> connections;
};

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// The reply of a handler, with its size checked against what the client asked for.
bool SendReply(int fd, DeviceReply reply, uint32_t capacity, const std::string& who,
               const LogSink& log) {
    // The client sized its buffer from capacity, so a larger answer must not go out. For example,
    // 9 bytes for a capacity of 8 become STATUS_INTERNAL_ERROR with no data, and the connection
    // lives on.
    if (reply.data.size() > capacity || reply.fds.size() > kMaxFrameFds) {
        if (log) {
            log(LogSeverity::Error, who + ": the device answered " + std::to_string(reply.data.size()) +
                                        " bytes and " + std::to_string(reply.fds.size()) +
                                        " descriptors for a capacity of " + std::to_string(capacity) +
                                        " bytes; failing the request");
        }
        // Replacing the reply also drops its data and closes any descriptors it owned.
        reply = DeviceReply{STATUS_INTERNAL_ERROR, 0, {}, {}};
    }
    // These are borrowed numbers. The reply parameter owns the descriptors and keeps them open
    // across WriteFrame; they close here on return, while the client holds its own copies.
    std::vector<int> fds;
    for (const auto& f : reply.fds) {
        fds.push_back(f.Get());
    }
    const auto head = EncodeReplyHead({reply.status, reply.information});
    return WriteFrame(fd, FrameKind::Reply, head, reply.data, fds);
}

}  // namespace

// Only the one gid in the credentials is compared; supplementary groups of the peer are not looked
// up. Without a configured group, the gid plays no part.
bool IsPeerAllowed(const PeerCredentials& peer, uid_t own_uid, std::optional<gid_t> allowed_group) {
    return peer.uid == 0 || peer.uid == own_uid || (allowed_group && peer.gid == *allowed_group);
}

std::filesystem::path DefaultDeviceSocketPath() { return VyrRoot() / "run" / "devio.sock"; }

DeviceServer::DeviceServer(Options options, IDeviceNamespace& devices)
    : state_(std::make_unique<State>(std::move(options), devices)) {}

DeviceServer::~DeviceServer() { Stop(); }

// The order bind, chmod, chown, listen matters: connecting to a bound socket that does not listen
// yet is refused, so no peer gets in before the file has its final mode and group. If a step after
// bind fails, the file stays until Stop removes it.
NtStatus DeviceServer::Start() {
    State& s = *state_;
    const std::string path = s.options.socket_path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte of sun_path for the terminating zero that the memcpy below copies with
    // the path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        s.Log(LogSeverity::Error, "[DeviceServer] Socket path [" + path + "] is empty or longer than " +
                                      std::to_string(sizeof address.sun_path - 1) + " bytes");
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    // The error code is not examined: if the directory is still missing, bind fails below and
    // reports it.
    std::filesystem::create_directories(s.options.socket_path.parent_path(), ec);

    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as "not a socket" and is left
    // alone, even if it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            s.Log(LogSeverity::Error, "[DeviceServer] [" + path + "] exists and is not a socket");
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // A successful connect proves that a live server owns the path, and its file must stay.
        // Only when nobody answers is the file removed, because bind fails on a name that exists.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.Valid() &&
            ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            s.Log(LogSeverity::Error, "[DeviceServer] Another server answers on [" + path + "]");
            return STATUS_OBJECT_NAME_COLLISION;
        }
        ::unlink(path.c_str());  // a stale socket of a server that is gone
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.Valid() ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, since building and writing the log line may change errno.
        const int error = errno;
        s.Log(LogSeverity::Error,
              "[DeviceServer] Failed to create socket [" + path + "]: " + ErrnoText(error));
        return error == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    }
    s.socket_created = true;
    if (::chmod(path.c_str(), 0660) != 0) {
        const int error = errno;
        s.Log(LogSeverity::Error,
              "[DeviceServer] Failed to set mode 0660 on [" + path + "]: " + ErrnoText(error));
        return STATUS_UNSUCCESSFUL;
    }
    // A uid of -1 leaves the owner unchanged. Failure is only a warning because root and the
    // server's own user can still connect.
    if (s.options.allowed_group && ::chown(path.c_str(), static_cast<uid_t>(-1),
                                           *s.options.allowed_group) != 0) {
        s.Log(LogSeverity::Warning, "[DeviceServer] Failed to give [" + path + "] to group " +
                                        std::to_string(*s.options.allowed_group) + ": " +
                                        ErrnoText(errno));
    }
    if (::listen(listener.Get(), 64) != 0) {
        const int error = errno;
        s.Log(LogSeverity::Error,
              "[DeviceServer] Failed to listen on [" + path + "]: " + ErrnoText(error));
        return STATUS_UNSUCCESSFUL;
    }
    // The listener must be in State before the thread starts, because AcceptLoop reads it from
    // there.
    s.listener = std::move(listener);
    s.acceptor = std::thread([&s] { s.AcceptLoop(); });
    s.Log(LogSeverity::Info, "[DeviceServer] Listening on [" + path + "]");
    return STATUS_SUCCESS;
}

void DeviceServer::Stop() {
    State& s = *state_;
    {
        // The flag is set before the shutdown, so when accept4 wakes up AcceptLoop finds stopping
        // set and returns instead of logging a failure and retrying.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) {
            return;
        }
        s.stopping = true;
        if (s.listener.Valid()) {
            ::shutdown(s.listener.Get(), SHUT_RDWR);
        }
    }
    if (s.acceptor.joinable()) {
        s.acceptor.join();
    }
    // Closed only after the join: closing it earlier could let accept4 run on a descriptor number
    // that was reused.
    s.listener.Reset();
    if (s.socket_created) {
        ::unlink(s.options.socket_path.c_str());
    }
    std::list<std::unique_ptr<State::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // No connection can be added any more, so the swap catches all that are left. The
        // shutdowns wake threads blocked in ReadFrame.
        connections.swap(s.connections);
        for (auto& c : connections) {
            ::shutdown(c->fd.Get(), SHUT_RDWR);
        }
    }
    // Joined without the mutex. A device handler that is still running holds Stop up until it
    // returns.
    for (auto& c : connections) {
        c->thread.join();
    }
}

// Runs only on the accepting thread, after accept4 returns. A finished connection thus keeps its
// descriptor and its place in the list until the next accept or Stop.
void DeviceServer::State::ReapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            // done is the last thing the connection's thread sets, so the join below waits only
            // for the thread to exit.
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c->thread.join();
    }
}

void DeviceServer::State::AcceptLoop() {
    while (true) {
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Taken before ReapFinished, whose joins and closes may overwrite errno.
        const int accept_error = errno;
        ReapFinished();
        std::unique_lock<std::mutex> lock(mutex);
        // A peer may have been accepted just as Stop began; its descriptor has no owner yet and
        // must be closed by hand.
        if (stopping) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            if (accept_error == EINTR || accept_error == ECONNABORTED) {
                continue;
            }
            Log(LogSeverity::Warning, "[DeviceServer] Failed to accept: " + ErrnoText(accept_error));
            // Out of descriptors or memory: the connection stays queued and accept would fail again at
            // once. Pause, so that the log is not flooded and finished connections can end meanwhile.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Finished connections were reaped above, so they do not use up the limit: with 1024 in
        // the list, the next peer is closed without a reply.
        if (connections.size() >= kMaxDeviceConnections) {
            Log(LogSeverity::Warning, "[DeviceServer] Refusing a connection: " +
                                          std::to_string(connections.size()) + " are open");
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = next_id++;
        connection->fd.Reset(fd);
        // Taken before the move below; the object stays where it is on the heap, so the reference
        // remains good for the thread.
        Connection& c = *connection;
        connections.push_back(std::move(connection));
        c.thread = std::thread([this, &c] {
            Serve(c);
            // The peer sees the end now; the descriptor itself is closed when the thread is reaped, so
            // that Stop never shuts down a number that was reused meanwhile.
            ::shutdown(c.fd.Get(), SHUT_RDWR);
            // Must stay last: after this the reaper may join the thread and destroy the
            // connection.
            c.done.store(true);
        });
    }
}

// Runs on the connection's own thread. Every return ends the connection, and the local file is
// destroyed on the way out, so the device's close has run before the peer sees the stream end.
void DeviceServer::State::Serve(Connection& connection) {
    const int fd = connection.fd.Get();
    PeerCredentials peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer = {credentials.pid, credentials.uid, credentials.gid};
    }
    const std::string who = "[DeviceServer] Connection " + std::to_string(connection.id) + " (pid " +
                            std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ")";
    // Only logs; the caller's return does the closing.
    auto close_with = [&](LogSeverity severity, const std::string& reason) {
        Log(severity, who + ": closing: " + reason);
    };

    Frame frame;
    std::string detail;
    switch (ReadFrame(fd, kMaxOpenPayload, frame, detail)) {
        case FrameReadResult::Ok:
            break;
        case FrameReadResult::Closed:
            Log(LogSeverity::Detail, who + ": closed before OPEN");
            return;
        case FrameReadResult::Malformed:
            return close_with(LogSeverity::Error, "malformed frame: " + detail);
        case FrameReadResult::Failed:
            return close_with(LogSeverity::Warning, detail);
    }
    OpenRequest open;
    if (frame.kind != FrameKind::Open) {
        return close_with(LogSeverity::Error,
                          "malformed frame: the first frame is " +
                              FrameKindName(static_cast<uint32_t>(frame.kind)) + ", expected OPEN");
    }
    // Descriptors are tested first, so DecodeOpen is skipped when there are some and detail holds
    // no text for them. The message below chooses by the same test.
    if (!frame.fds.empty() || !DecodeOpen(frame.payload, open, detail)) {
        return close_with(LogSeverity::Error,
                          "malformed frame: " + (frame.fds.empty() ? detail : "descriptors with OPEN"));
    }
    // A configured admit function decides alone; the default rule is not consulted as well.
    const bool admitted = options.admit ? options.admit(peer)
                                        : IsPeerAllowed(peer, ::geteuid(), options.allowed_group);
    if (!admitted) {
        close_with(LogSeverity::Warning, "access denied to uid " + std::to_string(peer.uid) +
                                             ", gid " + std::to_string(peer.gid));
        // The refusal goes out as a normal reply, so the client learns the status and not just a
        // lost connection. It is logged first.
        SendReply(fd, {STATUS_ACCESS_DENIED, 0, {}, {}}, 0, who, options.log);
        return;
    }
    // Used for log lines only; the device gets the original UTF-16 path.
    const std::string path = *Utf16ToUtf8(open.path, Utf16Mode::Lenient);
    std::unique_ptr<IDeviceFile> file;
    NtStatus status;
    // An exception that left this thread would terminate the whole process, so it becomes a failed
    // open.
    try {
        status = devices.Open(open.path, open.desired_access, open.share_access, peer, file);
    } catch (const std::exception& e) {
        Log(LogSeverity::Error, who + ": opening [" + path + "] failed: " + e.what());
        status = STATUS_INTERNAL_ERROR;
    }
    // The request loop dereferences file, so a success without one is turned into a failure.
    if (NtSuccess(status) && !file) {
        status = STATUS_INTERNAL_ERROR;
    }
    // SendReply runs first, so a failed open is answered too before the connection ends.
    if (!SendReply(fd, {status, 0, {}, {}}, 0, who, options.log) || !NtSuccess(status)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
        Log(LogSeverity::Detail, who + ": open of [" + path + "] answered " + text);
        return;
    }
    Log(LogSeverity::Detail, who + ": opened [" + path + "]");

    while (true) {
        switch (ReadFrame(fd, kMaxFramePayload, frame, detail)) {
            case FrameReadResult::Ok:
                break;
            case FrameReadResult::Closed:
                Log(LogSeverity::Detail, who + ": handle of [" + path + "] closed");
                return;
            case FrameReadResult::Malformed:
                return close_with(LogSeverity::Error, "malformed frame: " + detail);
            case FrameReadResult::Failed:
                return close_with(LogSeverity::Warning, detail);
        }
        DeviceReply reply;
        uint32_t capacity = 0;
        try {
            if (frame.kind == FrameKind::Control) {
                ControlRequest request;
                if (!DecodeControl(frame.payload, request, detail)) {
                    return close_with(LogSeverity::Error, "malformed frame: " + detail);
                }
                capacity = request.output_capacity;
                // request.input points into frame.payload, so the frame must stay untouched until
                // Control returns. Moving out the descriptors leaves the payload in place.
                reply = file->Control(request.code, request.input, capacity, std::move(frame.fds));
            } else if (frame.kind == FrameKind::Read) {
                ReadRequest request;
                if (!frame.fds.empty()) {
                    return close_with(LogSeverity::Error, "malformed frame: descriptors with READ");
                }
                if (!DecodeRead(frame.payload, request, detail)) {
                    return close_with(LogSeverity::Error, "malformed frame: " + detail);
                }
                capacity = request.length;
                reply = file->Read(request.offset, request.length);
            } else {
                return close_with(LogSeverity::Error,
                                  "malformed frame: unexpected " +
                                      FrameKindName(static_cast<uint32_t>(frame.kind)) +
                                      " on an open handle");
            }
        } catch (const std::exception& e) {
            Log(LogSeverity::Error, who + ": request failed: " + e.what());
            // The client gets an error for this request only; the handle stays open and the loop
            // goes on.
            reply = DeviceReply{STATUS_INTERNAL_ERROR, 0, {}, {}};
        }
        // False means that the write failed. An oversized reply was already replaced by an error
        // reply and does not end the loop.
        if (!SendReply(fd, std::move(reply), capacity, who, options.log)) {
            return close_with(LogSeverity::Warning, "failed to send a reply: " + ErrnoText(errno));
        }
    }
}

}  // namespace vyr::platform
