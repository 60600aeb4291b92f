// agent-stuck-handler: the agent service's own run (the same call as its program's main) with one handler
// that never returns. Once the service reports RUNNING, a metric that blocks for ever on its first read
// is added to the process's metrics tree; the next periodic dump reads it on the thread of the second I/O
// context, and that read asks the service to stop (SIGTERM to this process) before it blocks. The stop
// must then end at its deadline, report the thread it leaves behind and end the process through the early
// exit, with the logs flushed. Exit code: the service's (0 after a stop) through that early exit only; a
// run that returns normally has destroyed a service a thread still uses, and exits 3.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "metrics/metric-kinds.h"
#include "metrics/registry.h"
#include "win-guest/service/agent-entry.h"
#include "win-guest/service/service-dispatcher.h"

namespace {

// A datagram socket under an abstract name, given to the service as NOTIFY_SOCKET.
int BindNotifySocket(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, then the name.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns once a notification says READY=1; false when the socket fails first.
bool WaitForReady(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        if (received < 0) {
            return false;
        }
        if (std::string(buffer, static_cast<std::size_t>(received)).find("READY=1") != std::string::npos) {
            return true;
        }
    }
}

}  // namespace

int main() {
    // Before any thread: the helper thread below must not take the service's signals either.
    vyr::win_daemon::BlockServiceSignals();
    const std::string name = "vyr-stuck-handler-" + std::to_string(::getpid());
    const int notify = BindNotifySocket(name);
    if (notify < 0) {
        std::perror("notification socket");
        return 2;
    }
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);

    // Never set: the blocked read is never released, the process ends around it.
    static std::promise<void> never;
    static const std::shared_future<void> released = never.get_future().share();
    std::thread([notify] {
        if (!WaitForReady(notify)) {
            std::perror("waiting for READY=1");
            return;
        }
        auto stuck = std::make_shared<vyr::metrics::Sensor<std::uint64_t>>([]() -> std::uint64_t {
            std::fprintf(stderr, "stuck-handler: entered\n");
            ::kill(::getpid(), SIGTERM);
            released.wait();
            return 0;
        });
        vyr::metrics::Registry::Instance().checkIn({"test"}, "stuck",
                                                   vyr::metrics::ImmutableGroup::Create({{"read", stuck}}));
    }).detach();

    const int code = vyr::win_daemon::RunAgentService();
    std::fprintf(stderr, "stuck-handler: the service run returned %d\n", code);
    return 3;
}
