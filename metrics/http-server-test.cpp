/*
 * Tests the metrics HTTP server over real loopback sockets, without a mock of the network.
 * Typically a case starts a server on a port the kernel picks, reads that port back from its
 * settings, sends a request through the curl command or a raw socket, and compares the answer and
 * the captured log lines. The log is not part of the fixture, which clears it before each test so
 * that exact line counts hold. Some cases take over a descriptor or a port to make an accept or a
 * bind fail. The last ones cover several server threads and a collection that ends only by its
 * time budget.
 */
#include "metrics/http-server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metric-kinds.h"
#include "metrics/metrics-text.h"
#include "metrics/test-shell.h"
#include "threading/test-log-capture.h"

namespace vyr::metrics {
namespace {

using testing::RunShell;
using vyr::testing::LogLines;

// Both texts are compared whole with the Content-Type field, so a change to the server's own
// constants, even of one space, has to be made here as well.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kPlainType = "text/plain; charset=utf-8";

// `command -v` exits with 0 only when the shell finds curl; its output is discarded because the
// status alone counts.
bool HaveCurl() {
    return RunShell("command -v curl >/dev/null 2>&1").status == 0;
}

// One answer as curl printed it with -i: the status line, the header fields by lower-case name
// and the body.
struct Answer {
    std::string statusLine;
    std::map<std::string, std::string> fields;
    std::string body;
    // Stays -1 until Curl stores the shell's status, so an Answer that was not filled cannot pass
    // a check for 0.
    int exitStatus = -1;
    std::string raw;

    // The field's value; "<missing>" when the answer has none.
    std::string Field(const std::string& name) const {
        const auto found = fields.find(name);
        return found != fields.end() ? found->second : "<missing>";
    }
};

// Runs curl through the shell and cuts its output at the first blank line. `options` goes in
// unquoted so that the shell splits it into words, while `url` stands in single quotes and must
// contain none itself. From "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nx 1\n" come the status
// line "HTTP/1.1 200 OK", the field "content-length" with "4" and the body "x 1\n".
Answer Curl(const std::string& options, const std::string& url) {
    Answer answer;
    const testing::ShellResult result =
        RunShell("curl -s -i --max-time 20 " + options + " '" + url + "'");
    answer.exitStatus = result.status;
    answer.raw = result.output;
    const std::string& raw = answer.raw;
    const auto headEnd = raw.find("\r\n\r\n");
    // Without a blank line there is no complete head, for instance when curl could not connect.
    // The caller then gets only exitStatus and raw, and the status line stays empty.
    if (headEnd == std::string::npos) {
        return answer;
    }
    answer.body = raw.substr(headEnd + 4);
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // getline splits at the line feed and leaves the '\r', which is cut here. Where there is none,
    // find gives npos and substr keeps the whole line; that happens on the last line of the head,
    // whose CRLF belongs to the blank-line mark.
    answer.statusLine = line.substr(0, line.find('\r'));
    while (std::getline(head, line)) {
        line = line.substr(0, line.find('\r'));
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        // HTTP field names are case-insensitive, so they are stored in lower case for Field to
        // look up. The cast to unsigned char is needed because tolower is undefined for negative
        // values other than EOF.
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        answer.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return answer;
}

std::string Url(std::uint16_t port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
}

// A plain IPv4 client socket of the test's own, for what curl cannot do (send nothing, pipeline).
class RawClient {
public:
    // Connects at once unless `later`: then the descriptor exists and Connect comes when asked.
    explicit RawClient(std::uint16_t port, bool later = false)
        : mFd(::socket(AF_INET, SOCK_STREAM, 0)), mPort(port) {
        if (!later) {
            Connect();
        }
    }

    // The result is also kept in `connected`, since the constructor cannot return it. Success
    // means only that the kernel has completed the handshake; the server may not have accepted the
    // connection yet.
    bool Connect() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(mPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = mFd >= 0 && ::connect(mFd, reinterpret_cast<const sockaddr*>(&address),
                                          sizeof address) == 0;
        return connected;
    }
    ~RawClient() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }

    // MSG_NOSIGNAL turns a write to a closed connection into a failed send, where SIGPIPE would
    // otherwise end the test process. A partial send counts as a failure too.
    bool Send(const std::string& bytes) {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Everything the server sends until it closes; `closed` tells whether it did within the
    // limit.
    std::string ReadToEnd(bool& closed, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::string received;
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{mFd, POLLIN, 0};
            // Waiting in slices of 100 ms keeps the deadline in force when the server sends
            // nothing: a slice without data leads back to the loop's check of the time.
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::recv(mFd, buffer, sizeof buffer, 0);
            // recv gives 0 for an orderly close and -1 for a reset. Both count as closed, because
            // a peer that closes a socket with unread input may reset the connection.
            if (count <= 0) {
                closed = true;
                break;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return received;
    }

    bool connected = false;

private:
    int mFd;
    std::uint16_t mPort;
};

// Puts /dev/null in the place of the process's IPv4 listening socket on `port`, so that every
// accept on it fails at once while connections still wait in its backlog; puts the socket back when
// destroyed.
class BrokenListener {
public:
    explicit BrokenListener(std::uint16_t port) {
        // Finds the socket from outside the server by walking the process's own descriptors, whose
        // numbers are the file names in /proc/self/fd. Descriptors that are not sockets fail
        // getsockname, and accepted connections, which share the local port, are ruled out by
        // SO_ACCEPTCONN.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in address{};
            socklen_t length = sizeof address;
            int listening = 0;
            socklen_t size = sizeof listening;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
                ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
                listening != 0) {
                mFd = fd;
                break;
            }
        }
        if (mFd < 0) {
            return;
        }
        // The duplicate keeps the listening socket and its backlog alive while the old number
        // points to /dev/null; without it, dup2 would close the socket. The server goes on using
        // the same descriptor number and meets the change only when its accept fails.
        mSaved = ::dup(mFd);
        const int null = ::open("/dev/null", O_RDONLY);
        broken = mSaved >= 0 && null >= 0 && ::dup2(null, mFd) == mFd;
        if (null >= 0) {
            ::close(null);
        }
    }
    ~BrokenListener() {
        if (mSaved >= 0) {
            ::dup2(mSaved, mFd);
            ::close(mSaved);
        }
    }

    // False when no listener was found or a descriptor call failed, so a test has to check it
    // before it counts on failing accepts.
    bool broken = false;

private:
    int mFd = -1;
    int mSaved = -1;
};

class MetricsHttpServerTest : public ::testing::Test {
protected:
    // The log is cleared because tests count matching lines exactly and those of an earlier test
    // would add to them. A skip in SetUp keeps the test body from running.
    void SetUp() override {
        vyr::testing::ClearLog();
        if (!HaveCurl()) {
            GTEST_SKIP() << "curl is not installed";
        }
    }

    // Port 0 lets the kernel choose a free port, which the caller reads from settings().port
    // afterwards. With a single thread, a blocking provider holds up the server's other work, and
    // the time budget test builds on that. The null first argument selects the default thread
    // procedure.
    std::unique_ptr<MetricsHttpServer> StartServer(MetricsHttpServer::BodyProvider provider,
                                                   std::uint64_t timeout = 30,
                                                   std::uint16_t port = 0) {
        MetricsHttpServer::Settings settings;
        settings.port = port;
        settings.sessionTimeout = timeout;
        settings.threadCount = 1;
        return MetricsHttpServer::Start(nullptr, std::move(provider), settings);
    }
};

TEST_F(MetricsHttpServerTest, AnswersByMethodAndExactTarget) {
    // Declared before the server because the provider refers to it: locals are destroyed in
    // reverse order, so even an early return from a failed ASSERT ends the server while the
    // counter still exists.
    std::atomic<int> calls{0};
    auto server = StartServer([&calls] {
        ++calls;
        return std::string("general_uptime{role=\"agent\"} 5\n");
    });
    const std::uint16_t port = server->settings().port;
    ASSERT_NE(port, 0);

    struct Case {
        const char* options;
        const char* target;
        const char* status;
        const char* type;
        const char* body;  // null: a HEAD answer, whose body curl does not read
        int calls;
    };
    // A target matches only as "/metrics" or "/metrics/", in this case, without a query and for
    // GET alone. The last number of a row tells how often the provider must have run: 1 for a
    // match, 0 for a 404. An HTTP/1.0 request gets its own version back in the status line.
    const Case cases[] = {
        {"", "/metrics", "HTTP/1.1 200 OK", kMetricsType, "general_uptime{role=\"agent\"} 5\n", 1},
        {"", "/metrics/", "HTTP/1.1 200 OK", kMetricsType, "general_uptime{role=\"agent\"} 5\n", 1},
        {"--http1.0", "/metrics", "HTTP/1.0 200 OK", kMetricsType,
         "general_uptime{role=\"agent\"} 5\n", 1},
        {"", "/Metrics", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"", "/metrics?x=1", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"", "/metrics/x", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"", "/", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"-X POST -d a=1", "/metrics", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"-X PUT -d a=1", "/metrics/", "HTTP/1.1 404 Not Found", kPlainType, "Not found\n", 0},
        {"-I", "/metrics", "HTTP/1.1 404 Not Found", kPlainType, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.target);
        const int before = calls.load();
        const Answer answer = Curl(c.options, Url(port, c.target));
        EXPECT_EQ(answer.exitStatus, 0) << answer.raw;
        EXPECT_EQ(answer.statusLine, c.status);
        EXPECT_EQ(answer.Field("server"), "Boost.Beast/357");
        EXPECT_EQ(answer.Field("content-type"), c.type);
        // The server closes after its answer but does not announce that in a Connection field.
        EXPECT_EQ(answer.fields.count("connection"), 0u);
        if (c.body != nullptr) {
            EXPECT_EQ(answer.body, c.body);
            EXPECT_EQ(answer.Field("content-length"), std::to_string(std::strlen(c.body)));
        } else {
            // "Not found" is 9 characters and the line feed makes 10; the length is sent although
            // curl reads no body here.
            EXPECT_EQ(answer.Field("content-length"), "10");
        }
        EXPECT_EQ(calls.load() - before, c.calls);
    }
    MetricsHttpServer::Stop(server);
}

// An exception from the provider stays inside the server: the client gets a fixed text, and no
// error line carries the exception's message.
TEST_F(MetricsHttpServerTest, AFailingProviderGives500AndAMissingOneAnEmptyBody) {
    auto failing =
        StartServer([]() -> std::string { throw std::runtime_error("collection broke"); });
    const Answer broken = Curl("", Url(failing->settings().port, "/metrics"));
    EXPECT_EQ(broken.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(broken.Field("content-type"), kPlainType);
    EXPECT_EQ(broken.Field("server"), "Boost.Beast/357");
    EXPECT_EQ(broken.body, "Internal server error\n");
    EXPECT_TRUE(LogLines(kLogError, "collection broke").empty());
    MetricsHttpServer::Stop(failing);

    auto empty = StartServer(nullptr);
    const Answer answer = Curl("", Url(empty->settings().port, "/metrics"));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Field("content-type"), kMetricsType);
    EXPECT_EQ(answer.Field("content-length"), "0");
    EXPECT_EQ(answer.body, "");
    MetricsHttpServer::Stop(empty);
}

TEST_F(MetricsHttpServerTest, AnswersOnIpv6WithTheSamePort) {
    auto server = StartServer([] { return std::string("x 1\n"); });
    if (!server->listensOnIpv6()) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    // -g stops curl from reading the brackets of the IPv6 address as a range pattern.
    const Answer answer =
        Curl("-g", "http://[::1]:" + std::to_string(server->settings().port) + "/metrics");
    // curl exits with 7 when it cannot connect, which can happen where IPv6 sockets can be bound
    // but ::1 is not configured. The return without Stop is covered by the server's destructor,
    // which shuts it down.
    if (answer.exitStatus == 7) {
        GTEST_SKIP() << "::1 is not reachable on this machine";
    }
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "x 1\n");
    MetricsHttpServer::Stop(server);
}

TEST_F(MetricsHttpServerTest, OneRequestPerConnection) {
    std::atomic<int> calls{0};
    auto server = StartServer([&calls] {
        ++calls;
        return std::string("x 1\n");
    });
    RawClient client(server->settings().port);
    ASSERT_TRUE(client.connected);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    // Both requests leave in one send, so the second does not depend on the first answer. The
    // server has to answer one and close.
    ASSERT_TRUE(client.Send(request + request));
    bool closed = false;
    const std::string received = client.ReadToEnd(closed);
    EXPECT_TRUE(closed) << "the server kept the connection open";
    EXPECT_EQ(received.find("HTTP/1.1 200 OK"), 0u) << received;
    // The search starts at index 1, past the status line found at 0, so a hit would be a second
    // answer.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
    EXPECT_EQ(calls.load(), 1);
    MetricsHttpServer::Stop(server);
}

TEST_F(MetricsHttpServerTest, ASilentClientIsDroppedAtTheTimeOut) {
    // A time-out of 0 expires at once: the silent client is dropped without a wait in the test.
    auto server = StartServer([] { return std::string("x 1\n"); }, 0);
    RawClient client(server->settings().port);
    ASSERT_TRUE(client.connected);
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(closed), "");
    EXPECT_TRUE(closed) << "the silent connection was not closed";
    MetricsHttpServer::Stop(server);
    // The time-out closes the socket under the pending read. That read ends as aborted, which
    // LogFailure leaves out, so the log holds one warning and no read failure.
    EXPECT_EQ(LogLines(kLogWarning, "[MetricsHttpServer] Timeout").size(), 1u);
    EXPECT_TRUE(LogLines(kLogError, "[MetricsHttpServer] Read failed").empty());
}

TEST_F(MetricsHttpServerTest, AFailedAcceptIsRetriedAfterAPauseAndServingGoesOn) {
    auto server = StartServer([] { return std::string("x 1\n"); });
    // Only the descriptor is made here. A connection made before the listener is replaced could be
    // accepted normally, and the test would see no failure.
    RawClient client(server->settings().port, true);
    std::size_t failures = 0;
    std::string firstFailure;
    {
        // The inner scope limits the replacement: when it ends, the destructor puts the socket
        // back, before the request below is sent.
        BrokenListener broken(server->settings().port);
        ASSERT_TRUE(broken.broken) << "the server's IPv4 listening socket was not found";
        // The kernel completes the connection; the server's accept then fails on the stand-in.
        ASSERT_TRUE(client.Connect());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The failure is logged from a server thread, so the test polls for the line, for 20 s at
        // most.
        while (LogLines(kLogError, "[MetricsHttpServer] Accept").empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A loop retrying at once fails thousands of times in this while; a paced one once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto lines = LogLines(kLogError, "[MetricsHttpServer] Accept");
        failures = lines.size();
        if (!lines.empty()) {
            firstFailure = lines.front();
        }
    }
    EXPECT_EQ(firstFailure, "[MetricsHttpServer] Accept: Socket operation on non-socket");
    EXPECT_GE(failures, 1u);
    // The server pauses 1 s between attempts and the window is about 0.3 s, so one failure is the
    // normal count; the second is leeway for a slow machine.
    EXPECT_LE(failures, 2u) << "the accept loop retried without a pause";
    // With the socket back, the waiting connection is accepted and answered.
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(client.Send(request));
    bool closed = false;
    // The 20 s limit of ReadToEnd easily covers what is left of the server's 1 s pause before it
    // accepts again.
    const std::string received = client.ReadToEnd(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(received.find("HTTP/1.1 200 OK"), 0u) << received;
    MetricsHttpServer::Stop(server);
}

TEST_F(MetricsHttpServerTest, StartFailsWhenTheIpv4PortIsTaken) {
    auto first = StartServer(nullptr);
    const std::uint16_t port = first->settings().port;
    // Start has to throw when IPv4 cannot be bound. The message contains "bind" because the server
    // gives system_error the name of the failed call.
    try {
        auto second = StartServer(nullptr, 30, port);
        FAIL() << "a second server started on port " << port;
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
    }
    EXPECT_EQ(LogLines(kLogError, "[MetricsHttpServer] Ipv4 start failed").size(), 1u);
    // The first server is untouched.
    EXPECT_EQ(Curl("", Url(port, "/metrics")).statusLine, "HTTP/1.1 200 OK");
    MetricsHttpServer::Stop(first);
}

TEST_F(MetricsHttpServerTest, AnIpv6FailureLeavesTheServerOnIpv4) {
    // An IPv6-only listener of the test's own takes the port on IPv6 alone.
    const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (blocker < 0) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    // Without IPV6_V6ONLY the blocker could hold the port for IPv4 too, and the server would then
    // fail to start at all.
    const int on = 1;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The zeroed port asks the kernel for a free one, and getsockname below writes the chosen
    // number back into the same struct.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(blocker, 1) != 0 ||
        ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(blocker);
        GTEST_SKIP() << "no IPv6 listener possible on this machine";
    }
    const std::uint16_t port = ntohs(address.sin6_port);
    std::unique_ptr<MetricsHttpServer> server;
    // The port was found free on IPv6 only, so another process may hold it on IPv4. That says
    // nothing about the server and leads to a skip.
    try {
        server = StartServer([] { return std::string("x 1\n"); }, 30, port);
    } catch (const std::exception& error) {
        ::close(blocker);
        GTEST_SKIP() << "port " << port << " is taken on IPv4 too: " << error.what();
    }
    EXPECT_FALSE(server->listensOnIpv6());
    EXPECT_EQ(server->settings().port, port);
    EXPECT_EQ(LogLines(kLogError, "[MetricsHttpServer] Ipv6 start failed").size(), 1u);
    const Answer answer = Curl("", Url(port, "/metrics"));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "x 1\n");
    MetricsHttpServer::Stop(server);
    ::close(blocker);
}

TEST_F(MetricsHttpServerTest, StopClosesThePortAndRepeatsDoNothing) {
    auto server = StartServer(nullptr);
    const std::uint16_t port = server->settings().port;
    // The second call has to return before it logs; if it ran the steps again, the counts below
    // would be 2.
    server->Shutdown();
    server->Shutdown();
    EXPECT_EQ(LogLines(kLogInfo, "[MetricsHttpServer] Stopping").size(), 1u);
    EXPECT_EQ(LogLines(kLogInfo, "[MetricsHttpServer] Done").size(), 1u);
    // curl's "could not connect".
    EXPECT_EQ(Curl("", Url(port, "/metrics")).exitStatus, 7);

    MetricsHttpServer::Stop(server);
    EXPECT_EQ(server, nullptr);
    MetricsHttpServer::Stop(server);
    EXPECT_EQ(LogLines(kLogInfo, "[MetricsHttpServer] Stopping").size(), 1u);
    // "Stopping" is written at info level, so a search at error level finds only an exception
    // reported by Stop or the destructor.
    EXPECT_TRUE(LogLines(kLogError, "[MetricsHttpServer] Stop").empty());
}

TEST_F(MetricsHttpServerTest, StopEndsTheConnectionsStillOpen) {
    auto server = StartServer([] { return std::string("x 1\n"); }, 3600);
    RawClient silent(server->settings().port);
    RawClient partial(server->settings().port);
    ASSERT_TRUE(silent.connected);
    ASSERT_TRUE(partial.connected);
    ASSERT_TRUE(partial.Send("GET /metrics HTTP/1.1\r\nHo"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // connect succeeds once the kernel has the connection, perhaps before a session exists. The
    // "Reading from" line is written when a session starts, so two of them show that both clients
    // have one; without this wait, Stop might meet connections that were not yet accepted.
    while (LogLines(kLogVerbose, "[MetricsHttpServer] Reading from").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(LogLines(kLogVerbose, "[MetricsHttpServer] Reading from").size(), 2u);
    // Neither waits for its hour-long time-out: the sessions go with the server.
    MetricsHttpServer::Stop(server);
    for (RawClient* client : {&silent, &partial}) {
        bool closed = false;
        EXPECT_EQ(client->ReadToEnd(closed), "");
        EXPECT_TRUE(closed) << "a connection outlived the server";
    }
    EXPECT_TRUE(LogLines(kLogWarning, "[MetricsHttpServer] Timeout").empty());
    EXPECT_TRUE(LogLines(kLogError, "[MetricsHttpServer]").empty());
}

TEST_F(MetricsHttpServerTest, ConcurrentClientsOnSeveralThreadsAreAllAnswered) {
    // Atomic because the four server threads may run the provider at the same time.
    std::atomic<int> calls{0};
    MetricsHttpServer::Settings settings;
    settings.port = 0;
    settings.threadCount = 4;
    auto server = MetricsHttpServer::Start(
        nullptr,
        [&calls] {
            ++calls;
            return std::string("x 1\n");
        },
        settings);
    const std::string url = Url(server->settings().port, "/metrics");
    const std::string missing = Url(server->settings().port, "/other");
    // 24 clients at once, a third of them asking for an unknown target.
    std::string command = "for i in 1 2 3 4 5 6 7 8; do";
    // Each of the 8 rounds starts three curls in the background, so 8 * 2 = 16 ask for the known
    // target and 8 for the other. `wait` holds the shell until they have ended, which makes the
    // output complete.
    for (const std::string* target : {&url, &url, &missing}) {
        command += " curl -s -o /dev/null -w '%{http_code}\\n' --max-time 20 '" + *target + "' &";
    }
    command += " done; wait";
    const std::string codes = RunShell(command).output;
    std::map<std::string, int> counts;
    std::istringstream lines(codes);
    // Each curl prints its status code on a line of its own, in no fixed order, so the codes are
    // counted. A client without an answer would appear as "000" and break the comparison.
    for (std::string line; std::getline(lines, line);) {
        ++counts[line];
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{"200", 16}, {"404", 8}})) << codes;
    EXPECT_EQ(calls.load(), 16);
    MetricsHttpServer::Stop(server);
}

// Never answers: its collection can only end through the collector's time budget.
class SilentMetric final : public Metric {
public:
    // The handlers are stored but not called, so the collection gets no answer from this metric
    // and its handlers are not destroyed while the metric lives.
    void report(ReportHandler handler) override { mHandlers.push_back(std::move(handler)); }

private:
    std::vector<ReportHandler> mHandlers;
};

TEST_F(MetricsHttpServerTest, TheTextCollectorEndsAtItsBudgetOnTheServersOnlyThread) {
    Registry registry;
    registry.checkIn({"general"}, "uptime",
                     std::make_shared<ConstValueMetric>(Value(std::uint64_t{5})));
    registry.checkIn({"general"}, "stuck", std::make_shared<SilentMetric>());
    // 0.2 s of budget: the answer can only come once the budget's timer has fired, which it could
    // not do on the server's one blocked thread.
    MetricsTextCollector collector(registry, Ticks(2'000'000));
    // Declared after the collector its provider refers to, so the server is destroyed first, also
    // when an ASSERT below returns early.
    auto server = StartServer([&collector] { return collector.Collect(); });
    const Answer answer = Curl("", Url(server->settings().port, "/metrics"));
    EXPECT_EQ(answer.exitStatus, 0) << answer.raw;
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    // "duration" is the collection's own length in microseconds: at least the budget.
    const std::string prefix = "duration{} ";
    const std::string suffix = "\ngeneral_uptime{} 5\n";
    // rfind from position 0 can match only at the start, which makes this a test for the prefix.
    // The checks are ASSERTs because the cut below needs both ends in place.
    ASSERT_EQ(answer.body.rfind(prefix, 0), 0u) << answer.body;
    ASSERT_GT(answer.body.size(), prefix.size() + suffix.size()) << answer.body;
    ASSERT_EQ(answer.body.substr(answer.body.size() - suffix.size()), suffix) << answer.body;
    // What remains between prefix and suffix is the number. For "duration{}
    // 200345\ngeneral_uptime{} 5\n", 37 characters long, the cut starts at 11 and takes 37 - 11 -
    // 20 = 6 characters: "200345".
    const std::string duration =
        answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - suffix.size());
    // The budget of 0.2 s is 200,000 microseconds; a smaller number would mean that the collection
    // ended without waiting for the silent metric.
    EXPECT_GE(std::stoull(duration), 200'000u) << answer.body;
    MetricsHttpServer::Stop(server);
}

}  // namespace
}  // namespace vyr::metrics
