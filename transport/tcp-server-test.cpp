#include "transport/tcp-server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/error-category.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::LogLines;
using testing::PlainSocket;

constexpr std::string_view kName = "Management server";
constexpr std::uint64_t kSize = 4096;

// Accepted sockets in arrival order.
class Accepted {
public:
    AcceptHandler Handler() {
        return [this](std::unique_ptr<IAsyncSocket> socket) {
            std::lock_guard lock(mMutex);
            mSockets.push_back(std::move(socket));
            mChanged.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, testing::kWaitLimit,
                                 [&] { return mSockets.size() >= count; });
    }
    std::size_t Count() {
        std::lock_guard lock(mMutex);
        return mSockets.size();
    }
    std::string Remote(std::size_t i) {
        std::lock_guard lock(mMutex);
        return mSockets.at(i)->RemoteEndpoint();
    }
    void Clear() {
        std::lock_guard lock(mMutex);
        mSockets.clear();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<IAsyncSocket>> mSockets;
};

class TcpServerTest : public testing::ServiceFixture {
protected:
    std::shared_ptr<TcpSockets> sockets =
        std::make_shared<TcpSockets>(std::make_shared<AsyncSocketConfig>(
            *service, nullptr, nullptr, 0, 0, 0, kLogVerbose, true, false));

    // The socket factory must outlive the accept loops, which end on the service's threads.
    void TearDown() override {
        accepted.Clear();
        pool.Stop();
    }

    Accepted accepted;
};

TEST_F(TcpServerTest, BothFamiliesListenOnOnePort) {
    if (!testing::HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::uint16_t port = testing::ClosedPort();
    TcpServer server(*service, kName, {{"0.0.0.0", port}, {"::", port}});
    ASSERT_EQ(server.Acceptors().size(), 2u);
    EXPECT_EQ(server.Acceptors()[0]->Endpoint(), "0.0.0.0:" + std::to_string(port));
    EXPECT_EQ(server.Acceptors()[1]->Endpoint(), "[::]:" + std::to_string(port));
    EXPECT_EQ(LogLines(kLogInfo, "[TcpServer::TcpServer] [::]:" + std::to_string(port) +
                                     ", description: Management server")
                  .size(),
              1u);
    for (const auto& acceptor : server.Acceptors()) {
        acceptor->StartAccept(sockets.get(), accepted.Handler());
    }
    PlainSocket v4 = PlainSocket::Connect(port, AF_INET);
    ASSERT_TRUE(accepted.WaitFor(1));
    PlainSocket v6 = PlainSocket::Connect(port, AF_INET6);
    ASSERT_TRUE(accepted.WaitFor(2));
    EXPECT_EQ(accepted.Remote(0).rfind("127.0.0.1:", 0), 0u) << accepted.Remote(0);
    EXPECT_EQ(accepted.Remote(1).rfind("[::1]:", 0), 0u) << accepted.Remote(1);
    EXPECT_EQ(LogLines(kLogVerbose, "[TcpServer::Accept] [Management server] local: ").size(), 2u);
}

TEST_F(TcpServerTest, DestroyingTheServerEndsPendingAccepts) {
    auto server = std::make_unique<TcpServer>(
        *service, kName, std::vector<TcpEndpoint>{{"127.0.0.1", 0}, {"127.0.0.1", 0}});
    for (const auto& acceptor : server->Acceptors()) {
        acceptor->StartAccept(sockets.get(), accepted.Handler());
    }
    server.reset();
    // Each pending accept completes once, finds its acceptor gone and starts nothing new.
    for (int i = 0; i < 1000 && LogLines(kLogInfo, "acceptor already destroyed").size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(
        LogLines(kLogInfo, "[Server::Accept] [Management server] acceptor already destroyed, 0x")
            .size(),
        2u);
    EXPECT_EQ(LogLines(kLogInfo, "[TcpServer::~TcpServer] 127.0.0.1:").size(), 2u);
    EXPECT_EQ(accepted.Count(), 0u);
}

TEST_F(TcpServerTest, AThrowingHandlerDoesNotStopTheLoop) {
    TcpServer server(*service, kName, {{"127.0.0.1", 0}});
    std::atomic<int> calls{0};
    server.Acceptors()[0]->StartAccept(sockets.get(), [&](std::unique_ptr<IAsyncSocket>) {
        if (calls++ == 0) {
            throw std::runtime_error("handler failed");
        }
        throw 42;
    });
    const std::uint16_t port = server.Acceptors()[0]->Port();
    PlainSocket first = PlainSocket::Connect(port);
    PlainSocket second = PlainSocket::Connect(port);
    PlainSocket third = PlainSocket::Connect(port);
    // The counter moves before the throw; the log line comes after it.
    for (int i = 0;
         i < 1000 && LogLines(kLogError, "[Acceptor::SafeHandlerCall] failed").size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(LogLines(kLogError, "[Acceptor::SafeHandlerCall] failed, handler failed").size(), 1u);
    EXPECT_EQ(
        LogLines(kLogError, "[Acceptor::SafeHandlerCall] failed, unknown exception throw").size(),
        2u);
}

TEST_F(TcpServerTest, APortInUseFailsTheWholeServer) {
    PlainSocket taken = PlainSocket::Listen();
    const std::string text = "127.0.0.1:" + std::to_string(taken.Port());
    try {
        TcpServer server(*service, kName, {{"127.0.0.2", 0}, {"127.0.0.1", taken.Port()}});
        ADD_FAILURE() << "no exception";
    } catch (const SystemException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to bind address " + text, 0), 0u) << e.what();
    }
    // The acceptor made before the failure is gone again.
    EXPECT_EQ(LogLines(kLogInfo, "[TcpServer::~TcpServer] 127.0.0.2:").size(), 1u);
}

TEST_F(TcpServerTest, NoEndpointAtAllIsAnError) {
    try {
        TcpServer server(*service, kName, {});
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to initialize 'Management server' server for any protocol family");
    }
}

TEST_F(TcpServerTest, OtherSocketKindsAreNotSupported) {
    TcpServer server(*service, kName, {{"127.0.0.1", 0}});
    auto& acceptor = *server.Acceptors()[0];
    std::vector<std::error_code> errors;
    // Never read: an acceptor that cannot accept into these kinds does not touch the socket.
    alignas(std::max_align_t) unsigned char storage[64] = {};
    acceptor.Accept(*reinterpret_cast<NativeRawSocket*>(storage),
                    SocketCallback([&](std::error_code e) { errors.push_back(e); }));
    acceptor.Accept(*reinterpret_cast<NativeTlsStream*>(storage),
                    SocketCallback([&](std::error_code e) { errors.push_back(e); }));
    ASSERT_EQ(errors.size(), 2u) << "completed inside the calls";
    for (const auto& error : errors) {
        EXPECT_EQ(error, make_error_code(GenericErrc::FunctionNotSupported));
    }
    EXPECT_EQ(acceptor.Description(), kName);
}

// An acceptor whose accepts fail with the system errors of a script (0: an accept that succeeds
// without a peer) and whose pauses are recorded instead of waited out; the test runs each pause's
// next step itself. Once the script is spent, the last accept stays pending.
class ScriptedAcceptor final : public Acceptor {
public:
    explicit ScriptedAcceptor(std::vector<int> script)
        : Acceptor("Tcp", "127.0.0.1:1", "Scripted"), mScript(std::move(script)) {}

    using Acceptor::Accept;
    void Accept(NativeTcpSocket&, SocketCallback callback) override {
        int value = 0;
        {
            std::lock_guard lock(mMutex);
            if (mNext == mScript.size()) {
                mPending = std::move(callback);
                return;
            }
            value = mScript[mNext++];
        }
        callback(value == 0 ? std::error_code()
                            : ConvertBoostErrorCode(boost::system::error_code(
                                  value, boost::system::system_category())));
    }

    // Accepts asked for so far, the pending one included.
    std::size_t Accepts() {
        std::lock_guard lock(mMutex);
        return mNext + (mPending ? 1 : 0);
    }
    std::vector<std::int64_t> Pauses() {
        std::lock_guard lock(mMutex);
        return mPauses;
    }
    // Ends the recorded pause, if there is one.
    bool EndPause() {
        std::function<void()> step;
        {
            std::lock_guard lock(mMutex);
            step = std::exchange(mStep, nullptr);
        }
        if (!step) {
            return false;
        }
        step();
        return true;
    }

protected:
    void After(std::int64_t milliseconds, std::function<void()> step) override {
        std::lock_guard lock(mMutex);
        mPauses.push_back(milliseconds);
        mStep = std::move(step);
    }

private:
    std::mutex mMutex;
    const std::vector<int> mScript;
    std::size_t mNext = 0;
    SocketCallback mPending;
    std::vector<std::int64_t> mPauses;
    std::function<void()> mStep;
};

// When the process or the system runs out of descriptors or memory the loop pauses 100 ms, doubling
// up to 1 s, instead of accepting again at once; any other outcome resets the pause and accepts at
// once.
TEST_F(TcpServerTest, AcceptsFailingForLackOfResourcesPauseTheLoop) {
    // Without options an accept with no peer still configures: the handler gets the socket.
    TcpSockets plain(std::make_shared<AsyncSocketConfig>(*service, nullptr, nullptr, 0, 0, 0,
                                                         kLogVerbose, false, false));
    auto acceptor = std::make_shared<ScriptedAcceptor>(std::vector<int>{
        EMFILE, EMFILE, ENFILE, ENOBUFS, ENOMEM, EMFILE, 0, ECONNABORTED, EMFILE, EPERM, ENOMEM});
    acceptor->StartAccept(&plain, accepted.Handler());
    // The first failure pauses the loop: nothing more is accepted until the pause ends.
    EXPECT_EQ(acceptor->Accepts(), 1u);
    EXPECT_EQ(acceptor->Pauses(), std::vector<std::int64_t>{100});
    int pauses = 0;
    while (acceptor->EndPause() && ++pauses < 100) {
    }
    EXPECT_EQ(acceptor->Pauses(),
              (std::vector<std::int64_t>{100, 200, 400, 800, 1000, 1000, 100, 100}));
    EXPECT_EQ(acceptor->Accepts(), 12u) << "the whole script and one pending accept";
    EXPECT_EQ(accepted.Count(), 1u);
    accepted.Clear();
}

// Eight clients connect, write and close against one server at once; every byte arrives on the
// server's sockets. Run under ThreadSanitizer as well.
TEST_F(TcpServerTest, StressEightClientsAgainstOneServer) {
    constexpr int kClients = 8;
    constexpr int kRounds = 20;
    TcpServer server(*service, kName, {{"127.0.0.1", 0}});
    const std::uint16_t port = server.Acceptors()[0]->Port();
    std::atomic<std::uint64_t> received{0};
    std::atomic<int> finished{0};
    server.Acceptors()[0]->StartAccept(sockets.get(), [&](std::unique_ptr<IAsyncSocket> accepted) {
        // Each accepted socket reads until its client closes, then is dropped.
        std::shared_ptr<IAsyncSocket> socket(std::move(accepted));
        auto buffer = std::make_shared<testing::VectorBuffer>(kSize);
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [socket, buffer, loop, &received, &finished] {
            socket->Read(
                buffer, 0, kSize,
                AsyncStreamCompletionHandler::Make([socket, loop, &received, &finished](
                                                       std::error_code error, std::uint64_t bytes) {
                    received += bytes;
                    if (error) {
                        ++finished;
                        *loop = nullptr;  // breaks the cycle
                        return;
                    }
                    (*loop)();
                }));
        };
        (*loop)();
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                auto socket = sockets->Create();
                auto connected = std::make_shared<Eventually<std::error_code>>();
                socket->Connect("127.0.0.1", port, testing::Into(connected));
                if (connected->Get("connect")) {
                    ++failures;
                    continue;
                }
                auto written = std::make_shared<Eventually<testing::IoResult>>();
                socket->Write(testing::Pattern(kSize), 0, kSize, testing::Into(written));
                if (written->Get("write").bytes != kSize) {
                    ++failures;
                }
                socket->Close();
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 1000 && finished.load() < kClients * kRounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(finished.load(), kClients * kRounds);
    EXPECT_EQ(received.load(), kSize * kClients * kRounds);
}

}  // namespace
}  // namespace vyr
