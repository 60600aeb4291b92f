// The filter connection over a scripted control device that plays the driver's side of the ring:
// the connect request and its reply checks, packets taken apart into the consumer's buffers (head
// room, split transactions, wrap-around), broken rings and bad heads, the teardown order, and a
// writer thread racing the reader through 30,000 packets.
#include "win-guest/filter/filter-connection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "common/windows/win-exception.h"
#include "filter-api/control-codes.h"
#include "filter-api/ring-layout.h"
#include "filter-api/wire.h"
#include "guest/guest-error.h"
#include "metrics/socket-state.h"
#include "metrics/sockets.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "transport/socket-metrics.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/fake-device-test-support.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/heap-buffer-sources.h"

namespace vyr::win_guest {
namespace filter_connection_test {
namespace {

namespace fa = filter_api;
using testing::FakeDevices;
using testing::RecordedRequest;

constexpr char16_t kControl[] = u"\\??\\VYR#0002#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";

// The driver's side of one ring: the memfd it maps and passes, the reader's event it signals.
class DriverRing {
public:
    // `sealed`: the memory file cannot shrink, as the driver passes it.
    explicit DriverRing(std::uint64_t capacity, bool sealed = true)
        : mCapacity(capacity), mSize(fa::RingMappingSize(capacity)) {
        mFd.Reset(::memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        EXPECT_EQ(::ftruncate(mFd.Get(), static_cast<off_t>(mSize)), 0);
        if (sealed) {
            EXPECT_EQ(::fcntl(mFd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
        }
        mBase = static_cast<std::uint8_t*>(
            ::mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd.Get(), 0));
    }
    ~DriverRing() { ::munmap(mBase, mSize); }

    // The connect reply: the reader's event is kept, the ring passed.
    platform::DeviceReply Connect(const RecordedRequest& request,
                                  std::vector<platform::UniqueFd>& fds, std::uint64_t version = 3) {
        EXPECT_EQ(request.input.size(), 16u);
        EXPECT_EQ(fa::LoadU64(request.input.data()), 4u);
        EXPECT_EQ(fa::LoadU64(request.input.data() + 8), mCapacity);
        EXPECT_EQ(fds.size(), 1u);
        if (!fds.empty()) {
            mEvent = std::move(fds[0]);
        }
        fa::IoctlVyrConnectResponse r{version, 0, 0, 128, mCapacity, mSize};
        std::vector<std::uint8_t> bytes(sizeof r);
        std::memcpy(bytes.data(), &r, sizeof r);
        platform::DeviceReply reply = testing::Reply(bytes);
        reply.fds.emplace_back(::dup(mFd.Get()));
        return reply;
    }

    // Writes one packet at the write position (wrapping), then commits it as the driver does.
    void Commit(const std::vector<std::uint8_t>& packet) {
        for (std::size_t i = 0; i < packet.size(); ++i) {
            mBase[128 + (mWrite + i) % mCapacity] = packet[i];
        }
        mWrite = (mWrite + packet.size()) % mCapacity;
        const std::uint32_t before =
            Count().fetch_add(static_cast<std::uint32_t>(packet.size()), std::memory_order_acq_rel);
        if (before == 0) {
            Signal();
        }
    }
    // Writes bytes at the write position (wrapping) and commits them, without regard to packets.
    void CommitBytes(const std::uint8_t* bytes, std::size_t size) {
        Commit(std::vector<std::uint8_t>(bytes, bytes + size));
    }
    // Waits up to `limit` for `size` bytes of room; false when the reader did not make it.
    bool WaitForRoom(std::uint64_t size, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Free() < size) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    // Room left for the next packet.
    std::uint64_t Free() { return mCapacity - Count().load(std::memory_order_acquire); }
    void Signal() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(mEvent.Get(), &one, sizeof one), 8);
    }
    std::atomic_ref<std::uint32_t> Count() {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mBase));
    }
    void SetWritePosition(std::uint64_t position) { mWrite = position; }

private:
    std::uint64_t mCapacity;
    std::size_t mSize;
    platform::UniqueFd mFd;
    platform::UniqueFd mEvent;
    std::uint8_t* mBase = nullptr;
    std::uint64_t mWrite = 0;
};

std::vector<std::uint8_t> Packet(std::uint16_t type, std::uint64_t number, std::uint32_t size,
                                 std::uint64_t field32 = 0, std::uint64_t field40 = 0,
                                 std::uint8_t fill = 0) {
    std::vector<std::uint8_t> p(size, fill);
    fa::StoreU64(p.data(), fa::kFilterMessageMagic);
    fa::StoreU32(p.data() + 8, size);
    fa::StoreU32(p.data() + 12, type);
    fa::StoreU64(p.data() + 16, number);
    p[24] = 2;
    std::fill(p.begin() + 25, p.begin() + 32, 0);
    if (size >= 40) {
        fa::StoreU64(p.data() + 32, field32);
    }
    if (size >= 48) {
        fa::StoreU64(p.data() + 40, field40);
    }
    return p;
}

std::vector<std::uint8_t> Transaction(std::uint64_t number, std::uint64_t offset,
                                      std::uint32_t length, std::uint8_t fill) {
    return Packet(3, number, 48 + length, offset, length, fill);
}

class FilterConnectionTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kCapacity = 4096;

    FilterConnectionTest() : ring(kCapacity) {
        devices.OnRequest([this](const RecordedRequest& r, std::vector<platform::UniqueFd>& fds) {
            if (r.code == fa::IOCTL_VYR_CONNECT) {
                return ring.Connect(r, fds, version);
            }
            return testing::Reply({});
        });
        devices.OnClose([this](const std::u16string&) {
            std::lock_guard lock(closeMutex);
            countAtClose = ring.Count().load();
            closed = true;
            closedSignal.notify_all();
        });
    }
    ~FilterConnectionTest() override {
        executor.reset();
        pool.Stop();
    }

    std::unique_ptr<FilterConnection> Connect(std::shared_ptr<IAsyncSocketState> readState = {}) {
        return std::make_unique<FilterConnection>(service->io_context(), "vol",
                                                  OpenFilterDeviceForControl(kControl), kCapacity,
                                                  Guid{}, 16384, std::move(readState));
    }

    // Runs `body` as a task and waits for it.
    template <class F>
    void RunTask(F body) {
        RunTaskAndWait(MakeTaskContext(executor, "test-task"), std::move(body));
    }

    // Pulls one message from a new reader with the head and data sources of `sources`.
    template <class Sources>
    void PullOnce(FilterConnection& connection, Sources& sources) {
        RunTask([&]() -> AsyncTask<Unit> {
            auto heads = sources.Heads();
            auto datas = sources.Datas();
            auto reader = connection.ReadMessages();
            co_await reader(&heads, &datas);
        });
    }

    // Everything the device server's threads touch outlives the devices, which join them: the
    // ring and the close record, which a close still being served looks at after a test body.
    DriverRing ring;
    std::uint64_t version = 3;
    std::mutex closeMutex;
    std::condition_variable closedSignal;
    bool closed = false;
    std::uint32_t countAtClose = 0;
    FakeDevices devices;
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 2};
    std::shared_ptr<AsioServiceExecutor> executor = std::make_shared<AsioServiceExecutor>(service);
};

// Sources that record the sizes asked for.
struct RecordingSources {
    std::vector<std::uint64_t> heads;
    std::vector<guest::DataBufferRequest> datas;

    guest::HeadBufferSource Heads() {
        auto [size] = co_await AsyncGenArgs{};
        for (;;) {
            heads.push_back(size);
            IBuffer::Type view{HeapBuffers()->Create(size), 0, size};
            std::tie(size) = co_yield std::move(view);
        }
    }
    guest::DataBufferSource Datas() {
        auto [request] = co_await AsyncGenArgs{};
        for (;;) {
            datas.push_back(request);
            IBuffer::Type view{HeapBuffers()->Create(request.size), 0, request.size};
            std::tie(request) = co_yield std::move(view);
        }
    }
};

TEST_F(FilterConnectionTest, PacketsArriveInBuffersOfTheirShapeThroughTheWrap) {
    auto connection = Connect();
    // 124 markers bring the read position to 3968; then a 40-byte tag and a transaction that wraps,
    // 88 of its bytes at the end of the area and the rest at its start.
    constexpr int kFillers = 124;
    for (int i = 0; i < kFillers; ++i) {
        ring.Commit(Packet(1, 100 + i, 32));
    }
    RecordingSources sources;
    std::vector<guest::FilterMessagePtr> messages;
    RunTask([&]() -> AsyncTask<Unit> {
        auto heads = sources.Heads();
        auto datas = sources.Datas();
        auto reader = connection->ReadMessages();
        for (int i = 0; i < kFillers; ++i) {
            co_await reader(&heads, &datas);
        }
        ring.Commit(Packet(1, 1, 32));
        ring.Commit(Packet(7, 2, 40, 99));
        ring.Commit(Transaction(3, 8192, 4096 - 200, 0x5A));
        ring.Commit(Transaction(4, 0, 0, 0));  // 48 bytes: no data buffer
        for (int i = 0; i < 4; ++i) {
            auto message = co_await reader(&heads, &datas);
            messages.push_back(std::move(*message));
        }
    });
    sources.heads.erase(sources.heads.begin(), sources.heads.begin() + kFillers);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(sources.heads, (std::vector<std::uint64_t>{32, 112, 112, 112}));
    ASSERT_EQ(sources.datas.size(), 1u);
    EXPECT_EQ(sources.datas[0].kind, 2u);
    EXPECT_EQ(sources.datas[0].alignment, 0u);
    EXPECT_EQ(sources.datas[0].size, 4096u - 200);
    EXPECT_EQ(messages[1]->Type(), 7);
    EXPECT_EQ(messages[1]->HeadLength(), 40u);
    EXPECT_EQ(messages[2]->PacketNumber(), 3u);
    EXPECT_EQ(messages[2]->HeadLength(), 48u);
    ASSERT_EQ(messages[2]->DataLength(), 4096u - 200);
    EXPECT_EQ(
        std::count(messages[2]->Data(), messages[2]->Data() + messages[2]->DataLength(), 0x5A),
        static_cast<std::ptrdiff_t>(4096 - 200));
    EXPECT_EQ(messages[3]->HeadLength(), 48u);
    EXPECT_EQ(messages[3]->DataLength(), 0u);
    EXPECT_EQ(ring.Count().load(), 0u);
    // Start sending, confirmation and interval end each send their one word.
    connection->StartSending(5);
    connection->ConfirmDelivery(6);
    connection->EndInterval(7);
    EXPECT_EQ(fa::LoadU64(devices.RequestsOf(fa::IOCTL_START_SENDING).at(0).input.data()), 5u);
    EXPECT_EQ(fa::LoadU64(devices.RequestsOf(fa::IOCTL_VYR_CONFIRM_DELIVERY).at(0).input.data()),
              6u);
    EXPECT_EQ(fa::LoadU64(devices.RequestsOf(fa::IOCTL_VYR_END_INTERVAL).at(0).input.data()), 7u);
}

TEST_F(FilterConnectionTest, ATooShortTransactionIsReadWholeAndRefused) {
    auto connection = Connect();
    ring.Commit(Packet(3, 1, 40));
    RecordingSources sources;
    try {
        PullOnce(*connection, sources);
        ADD_FAILURE() << "accepted";
    } catch (const WinException& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0xD0000023u);
    }
    EXPECT_EQ(sources.heads, (std::vector<std::uint64_t>{104}));
    EXPECT_TRUE(sources.datas.empty());
}

// No packet can be larger than the ring that carries it: a head that declares one ends the reader
// before any buffer is asked for, instead of taking the bytes behind it as its payload.
TEST_F(FilterConnectionTest, AHeadLargerThanTheRingEndsTheReader) {
    auto connection = Connect();
    // A transaction head of 4100 bytes (4052 of data) in a 4096-byte ring, followed by 4052 more
    // bytes, given in two commits since the ring holds at most 4096.
    std::vector<std::uint8_t> bytes = Transaction(1, 0, 4052, 0x11);
    ASSERT_EQ(bytes.size(), 4100u);
    ring.CommitBytes(bytes.data(), 2100);
    std::thread writer([&] {
        if (ring.WaitForRoom(2000, std::chrono::seconds(10))) {
            ring.CommitBytes(bytes.data() + 2100, 2000);
        }
    });
    RecordingSources sources;
    std::string error;
    try {
        PullOnce(*connection, sources);
    } catch (const RuntimeException& e) {
        error = e.what();
    }
    writer.join();
    EXPECT_EQ(error,
              "Invalid message: declared message size 4100 exceeds IPC buffer capacity 4096");
    EXPECT_TRUE(sources.heads.empty());
    EXPECT_TRUE(sources.datas.empty());
}

TEST_F(FilterConnectionTest, BrokenRingEndsTheReaderWhetherWaitingOrNot) {
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "reading");
        auto connection = Connect();
        std::thread breaker;
        if (waiting) {
            breaker = std::thread([&] {
                // The reader is waiting on an empty ring when the driver breaks it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ring.Count().store(fa::kRingBrokenCount);
                ring.Signal();
            });
        } else {
            ring.Count().store(fa::kRingBrokenCount);
        }
        try {
            RunTask([&]() -> AsyncTask<Unit> {
                auto heads = MakeHeapHeadSource();
                auto datas = MakeHeapDataSource();
                auto reader = connection->ReadMessages();
                co_await reader(&heads, &datas);
            });
            ADD_FAILURE() << "read from a broken ring";
        } catch (const SystemException& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::connection_aborted));
            EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to read data from IPC buffer."));
        }
        if (breaker.joinable()) {
            breaker.join();
        }
        ring.Count().store(0);
    }
}

TEST_F(FilterConnectionTest, BadHeadsEndTheReader) {
    struct Case {
        std::vector<std::uint8_t> packet;
        std::string text;
    };
    std::vector<std::uint8_t> small = Packet(1, 1, 32);
    fa::StoreU32(small.data() + 8, 12);
    std::vector<std::uint8_t> magic = Packet(1, 1, 32);
    magic[0] = 0;
    const Case cases[] = {
        {small, "Invalid message: declared message size is less than header size 12"},
        {magic, "Invalid magic value: 544c464f564c4500"},
    };
    for (const Case& c : cases) {
        auto connection = Connect();
        ring.SetWritePosition(0);
        ring.Commit(c.packet);
        try {
            RunTask([&]() -> AsyncTask<Unit> {
                auto heads = MakeHeapHeadSource();
                auto datas = MakeHeapDataSource();
                auto reader = connection->ReadMessages();
                co_await reader(&heads, &datas);
            });
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        ring.Count().store(0);
    }
}

TEST_F(FilterConnectionTest, TeardownBreaksTheRingBeforeClosingTheHandle) {
    auto connection = Connect();
    connection.reset();
    // The server sees the close on its own thread.
    std::unique_lock lock(closeMutex);
    ASSERT_TRUE(closedSignal.wait_for(lock, std::chrono::seconds(10), [&] { return closed; }))
        << "the control handle was not closed within 10 s";
    EXPECT_EQ(countAtClose, fa::kRingBrokenCount);
}

TEST_F(FilterConnectionTest, ConnectRefusesAnotherProtocolVersion) {
    version = 2;
    try {
        Connect();
        ADD_FAILURE() << "connected";
    } catch (const GuestError& e) {
        EXPECT_EQ(e.code(), MakeErrorCode(GuestErrorCode::DataProtocolMismatch));
        EXPECT_THAT(e.what(), ::testing::StartsWith(
                                  "Invalid filter driver protocol. Received: 2. Expected: 3"));
    }
}

// The reader keeps its mapping of the ring until its own teardown; a memory file that the other
// side could shrink would take pages out from under it, so such a ring is refused at the connect.
TEST(FilterConnectionRing, ConnectRefusesARingThatCanShrink) {
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "not sealed");
        DriverRing ring(4096, sealed);
        FakeDevices devices;
        devices.OnRequest([&](const RecordedRequest& r, std::vector<platform::UniqueFd>& fds) {
            if (r.code == fa::IOCTL_VYR_CONNECT) {
                return ring.Connect(r, fds);
            }
            return testing::Reply({});
        });
        boost::asio::io_context context;
        std::string error;
        try {
            FilterConnection connection(context, "vol", OpenFilterDeviceForControl(kControl), 4096,
                                        Guid{}, 16384);
        } catch (const SystemException& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_not_permitted));
            error = e.what();
        }
        if (sealed) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_THAT(error, ::testing::StartsWith("Failed to map the filter's IPC buffer: it is "
                                                     "not sealed against shrinking"));
        }
    }
}

TEST_F(FilterConnectionTest, InterruptionEndsAWaitingReader) {
    auto connection = Connect();
    AsyncContextPtr context = MakeTaskContext(executor, "interrupted-read");
    InterruptionContextRef interruption = context->interruption;
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        interruption->Interrupt();
    });
    EXPECT_THROW(RunTaskAndWait(std::move(context),
                                [&]() -> AsyncTask<Unit> {
                                    auto heads = MakeHeapHeadSource();
                                    auto datas = MakeHeapDataSource();
                                    auto reader = connection->ReadMessages();
                                    co_await reader(&heads, &datas);
                                }),
                 Interrupt);
    interrupter.join();
}

// A read state that lists the operations reported to it: "B<size>" for a begin, "E<size>" for an
// end, "[0" for the start of a head message, "(0" for the start of the rest of a packet, "]0" for
// the end of a message.
class RecordingReadState final : public IAsyncSocketState {
public:
    void Begin(std::uint64_t size) override { Add("B", size); }
    void MarkData(std::uint64_t size) override { Add("M", size); }
    void End(std::uint64_t size) override { Add("E", size); }
    void BeginMessage(bool head) override { Add(head ? "[" : "(", 0); }
    void EndMessage() override { Add("]", 0); }
    std::vector<std::shared_ptr<SocketStates>> Records() override { return {}; }
    void Sample(bool) override {}
    SocketTotal Totals() override { return {}; }

    std::vector<std::string> Calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }

private:
    void Add(const char* what, std::uint64_t size) {
        std::lock_guard lock(mMutex);
        mCalls.push_back(what + std::to_string(size));
    }

    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// Every packet is two reads of the ring, each a message of its own: its 16-byte head, then, when
// there is more, the rest of it (the transaction's data included); each read and its message are
// ended once its bytes are in.
TEST_F(FilterConnectionTest, EachPacketIsReportedAsItsHeadAndTheRest) {
    auto state = std::make_shared<RecordingReadState>();
    auto connection = Connect(state);
    ring.Commit(Packet(1, 1, 32));
    ring.Commit(Packet(7, 2, 40, 99));
    ring.Commit(Transaction(3, 8192, 100, 0x5A));
    ring.Commit(Transaction(4, 0, 0, 0));
    RunTask([&]() -> AsyncTask<Unit> {
        auto heads = MakeHeapHeadSource();
        auto datas = MakeHeapDataSource();
        auto reader = connection->ReadMessages();
        for (int i = 0; i < 4; ++i) {
            co_await reader(&heads, &datas);
        }
    });
    const std::vector<std::string> head = {"[0", "B16", "E16", "]0"};
    std::vector<std::string> expected;
    for (const std::uint64_t rest : {16, 24, 132, 32}) {
        const std::string size = std::to_string(rest);
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), {"(0", "B" + size, "E" + size, "]0"});
    }
    EXPECT_EQ(state->Calls(), expected);
}

// A reader that ends while it waits for a head still ends the read it began.
TEST_F(FilterConnectionTest, AnInterruptedReadIsEnded) {
    auto state = std::make_shared<RecordingReadState>();
    auto connection = Connect(state);
    AsyncContextPtr context = MakeTaskContext(executor, "interrupted-read");
    InterruptionContextRef interruption = context->interruption;
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        interruption->Interrupt();
    });
    EXPECT_THROW(RunTaskAndWait(std::move(context),
                                [&]() -> AsyncTask<Unit> {
                                    auto heads = MakeHeapHeadSource();
                                    auto datas = MakeHeapDataSource();
                                    auto reader = connection->ReadMessages();
                                    co_await reader(&heads, &datas);
                                }),
                 Interrupt);
    interrupter.join();
    EXPECT_EQ(state->Calls(), (std::vector<std::string>{"[0", "B16", "E16", "]0"}));
}

// Records the sockets registered and unregistered, with the records they came with.
class RecordingSockets final : public metrics::ISocketMetrics {
public:
    void registerSocket(const metrics::SocketInfo& info) override {
        std::lock_guard lock(mutex);
        added.push_back(info);
    }
    void unregisterSocket(const metrics::SocketInfo& info) override {
        std::lock_guard lock(mutex);
        removed.push_back(info);
    }

    std::mutex mutex;
    std::vector<metrics::SocketInfo> added;
    std::vector<metrics::SocketInfo> removed;
};

// Through the connector: with socket metrics the connection is published as an accepted socket
// named by the volume and its device, the ring's capacity as its receive buffer, and its reads add
// up to the bytes of the packets read; the registration ends with the connection. Without socket
// metrics the same packets arrive the same way.
TEST_F(FilterConnectionTest, TheConnectorPublishesTheRingReadsOnlyWhenGivenSocketMetrics) {
    constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";
    devices.OnRequest([this](const RecordedRequest& r, std::vector<platform::UniqueFd>& fds) {
        if (r.code == fa::IOCTL_VYR_GET_CONTROL_DEVICE) {
            std::vector<std::uint8_t> path(sizeof kControl - 2);
            std::memcpy(path.data(), kControl, path.size());
            return testing::Reply(path);
        }
        if (r.code == fa::IOCTL_VYR_GET_STATUS) {
            fa::IoctlVyrGetStatusResponse status{};
            status.flags = fa::kStatusActive | fa::kStatusValid | fa::kStatusPersistentStateReady;
            status.blockSize = 0x4000;
            status.protocolVersion = fa::kRingProtocolVersion;
            std::vector<std::uint8_t> bytes(sizeof status);
            std::memcpy(bytes.data(), &status, sizeof status);
            return testing::Reply(bytes);
        }
        if (r.code == fa::IOCTL_VYR_CONNECT) {
            return ring.Connect(r, fds);
        }
        return testing::Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
    });
    const std::vector<std::vector<std::uint8_t>> packets = {
        Packet(1, 1, 32), Transaction(2, 0, 1000, 0x11), Packet(7, 3, 40, 5),
        Transaction(4, 4096, 2000, 0x22)};
    std::uint64_t packetBytes = 0;
    for (const auto& p : packets) {
        packetBytes += p.size();
    }
    for (const bool published : {true, false}) {
        SCOPED_TRACE(published ? "with socket metrics" : "without");
        RecordingSockets sockets;
        FilterConnectorOptions options;
        options.connectionTimeoutMs = 1000;
        if (published) {
            options.socketMetrics = std::make_shared<SocketMetrics>(&sockets);
        }
        FilterConnector connector(service->io_context(), options);
        // A fresh ring: the previous connection's teardown marked it broken.
        ring.Count().store(0);
        ring.SetWritePosition(0);
        std::unique_ptr<guest::IFilterConnection> connection;
        std::vector<std::uint64_t> sizes;
        RunTask([&]() -> AsyncTask<Unit> {
            connection = co_await connector.Connect("vol", kVolume, kCapacity);
            for (const auto& p : packets) {
                ring.Commit(p);
            }
            auto heads = MakeHeapHeadSource();
            auto datas = MakeHeapDataSource();
            auto reader = connection->ReadMessages();
            for (std::size_t i = 0; i < packets.size(); ++i) {
                auto message = co_await reader(&heads, &datas);
                sizes.push_back((*message)->HeadLength() + (*message)->DataLength());
            }
        });
        EXPECT_EQ(sizes, (std::vector<std::uint64_t>{32, 1048, 40, 2048}));
        EXPECT_EQ(ring.Count().load(), 0u);
        if (!published) {
            continue;
        }
        ASSERT_EQ(sockets.added.size(), 1u);
        const metrics::SocketInfo& info = sockets.added[0];
        EXPECT_EQ(info.direction, metrics::kSocketIn);
        EXPECT_EQ(info.local, "vol");
        EXPECT_EQ(info.remote, "\\\\.\\HarddiskVolume2");
        EXPECT_EQ(info.sendSize, 0u);
        EXPECT_EQ(info.receiveSize, kCapacity);
        ASSERT_NE(info.read, nullptr);
        ASSERT_EQ(info.read->Records().size(), 1u);
        {
            const std::shared_ptr<SocketStates> record = info.read->Records()[0];
            std::lock_guard lock(record->lock);
            // Two reads a packet (the head, the rest); each ended read adds its bytes.
            EXPECT_EQ(record->window.size, packetBytes);
            EXPECT_EQ(record->previous.size, 16u);
            EXPECT_EQ(record->current.size, 2048u - 16);
            EXPECT_NE(record->current.end.ticks, 0) << "the last read was not ended";
        }
        EXPECT_TRUE(sockets.removed.empty()) << "unregistered while the connection lives";
        connection.reset();
        ASSERT_EQ(sockets.removed.size(), 1u);
        EXPECT_EQ(sockets.removed[0].read, info.read);
    }
}

// A writer thread commits packets as fast as the ring has room while the reader takes them: every
// packet arrives once, in order, with its bytes.
TEST_F(FilterConnectionTest, StressWriterAndReaderThroughManyWraps) {
    constexpr std::uint64_t kPackets = 30000;
    auto connection = Connect();
    // A reader that stops taking packets leaves the writer without room: it gives up after 60 s.
    std::atomic<bool> writerStalled{false};
    std::thread writer([&] {
        for (std::uint64_t n = 1; n <= kPackets; ++n) {
            const auto length = static_cast<std::uint32_t>((n * 37) % 700);
            const std::vector<std::uint8_t> packet =
                n % 5 == 0 ? Packet(2, n, 40, n)
                           : Transaction(n, n * 512, length, static_cast<std::uint8_t>(n));
            if (!ring.WaitForRoom(packet.size(), std::chrono::seconds(60))) {
                writerStalled = true;
                return;
            }
            ring.Commit(packet);
        }
    });
    struct JoinAtExit {
        std::thread& thread;
        ~JoinAtExit() { thread.join(); }
    } joinWriter{writer};
    std::uint64_t bad = 0;
    RunTask([&]() -> AsyncTask<Unit> {
        auto heads = MakeHeapHeadSource();
        auto datas = MakeHeapDataSource();
        auto reader = connection->ReadMessages();
        for (std::uint64_t n = 1; n <= kPackets; ++n) {
            auto message = co_await reader(&heads, &datas);
            const FilterLocalMessage& m = **message;
            const std::uint8_t fill = static_cast<std::uint8_t>(n);
            const bool good =
                m.PacketNumber() == n &&
                (n % 5 == 0 ? m.Type() == 2 && fa::LoadU64(m.Head() + 32) == n
                            : m.Type() == 3 && m.DataLength() == (n * 37) % 700 &&
                                  std::all_of(m.Data(), m.Data() + m.DataLength(),
                                              [&](std::uint8_t b) { return b == fill; }));
            bad += good ? 0 : 1;
        }
    });
    EXPECT_FALSE(writerStalled.load()) << "the reader stopped taking packets";
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(ring.Count().load(), 0u);
}

}  // namespace
}  // namespace filter_connection_test
}  // namespace vyr::win_guest
