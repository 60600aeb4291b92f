/*
 * Tests the device server and its client over real Unix sockets in a temporary directory.
 * FakeDevices hands out FakeFile handles whose control codes each provoke one kind of answer, and
 * it counts opens and closes so that tests can see when the server drops a handle. The DevioTest
 * fixture runs a server on these devices and collects its log lines; tests reach it through
 * DeviceHandle, or through raw sockets when they need frames that break the format. One further
 * test turns this round and plays a misbehaving server against the client. Since server threads
 * write the log and the counters, both are read under a mutex.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio-client.h"
#include "platform/devio-frame.h"
#include "platform/devio-server.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::platform {
namespace {

// With the escapes resolved this is \\.\Fake, 8 UTF-16 units.
constexpr char16_t kFakePath[] = u"\\\\.\\Fake";
constexpr uint64_t kFakeSize = 4u << 20;

// These travel as the control code of a request. A number outside the list, such as the 77 used
// below, reaches the default branch of FakeFile::Control.
enum FakeCode : uint32_t {
    kEcho = 1,         // returns the input reversed
    kOverflow = 2,     // returns the first capacity bytes of 32 and STATUS_BUFFER_OVERFLOW
    kSignalAndMap = 3, // writes 1 to the passed eventfd, returns a memfd holding "ring"
    kTooMuch = 4,      // answers more bytes than asked for
    kThrow = 5,
};

// A device of kFakeSize bytes whose byte at offset o is o % 251.
class FakeFile : public IDeviceFile {
public:
    explicit FakeFile(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
    // Runs on the connection's thread when Serve returns, which is how FakeDevices learns that a
    // handle has ended.
    ~FakeFile() override { on_close_(); }

    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<UniqueFd> fds) override {
        DeviceReply reply;
        switch (code) {
            case kEcho:
                reply.data.assign(input.rbegin(), input.rend());
                if (reply.data.size() > capacity) {
                    // Sends no data but reports the needed size: 8 input bytes with a capacity of
                    // 4 give information 8.
                    return {STATUS_BUFFER_TOO_SMALL, input.size(), {}, {}};
                }
                reply.information = reply.data.size();
                return reply;
            case kOverflow:
                // A capacity of 24 yields the bytes 0 to 23 and the overflow status; a capacity of
                // 32 yields all of them and success. Unlike kEcho, a short buffer still gets data.
                for (uint32_t i = 0; i < std::min<uint32_t>(capacity, 32); ++i) {
                    reply.data.push_back(static_cast<uint8_t>(i));
                }
                reply.status = capacity < 32 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
                reply.information = reply.data.size();
                return reply;
            case kSignalAndMap: {
                // The descriptors belong to this call and close when it returns; the client's own
                // eventfd stays open.
                if (fds.size() != 1) {
                    return {STATUS_INVALID_PARAMETER, 0, {}, {}};
                }
                const uint64_t one = 1;
                if (::write(fds[0].Get(), &one, sizeof one) != sizeof one) {
                    return {STATUS_INVALID_HANDLE, 0, {}, {}};
                }
                UniqueFd memory(::memfd_create("fake-ring", MFD_CLOEXEC));
                if (::write(memory.Get(), "ring", 4) != 4) {
                    return {STATUS_INSUFFICIENT_RESOURCES, 0, {}, {}};
                }
                // Ownership moves into the reply, so the memfd stays open until the server has
                // sent it. Its file offset stands at 4 after the write.
                reply.fds.push_back(std::move(memory));
                return reply;
            }
            case kTooMuch:
                // One byte beyond the capacity is enough to trip the size check in SendReply.
                reply.data.assign(capacity + 1, 0xAB);
                return reply;
            case kThrow:
                // Tests that the server catches what a handler throws and answers with an error
                // instead of ending the process.
                throw std::runtime_error("fake failure");
            default:
                return {STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
        }
    }

    DeviceReply Read(uint64_t offset, uint32_t length) override {
        // Offsets past the end are turned away here, so end - offset below cannot wrap round.
        if (offset >= kFakeSize) {
            return {STATUS_END_OF_FILE, 0, {}, {}};
        }
        DeviceReply reply;
        // Shortens a read that crosses the end: offset 4193304 with length 1048576 ends at 4194304
        // and returns 1000 bytes.
        const uint64_t end = std::min<uint64_t>(kFakeSize, offset + length);
        reply.data.resize(static_cast<size_t>(end - offset));
        for (uint64_t o = offset; o < end; ++o) {
            // 251 is prime and does not divide a power of two, so data taken from a wrong block
            // offset shows up as a mismatch.
            reply.data[static_cast<size_t>(o - offset)] = static_cast<uint8_t>(o % 251);
        }
        reply.information = reply.data.size();
        return reply;
    }

private:
    std::function<void()> on_close_;
};

// Open and the close callbacks run on the server's connection threads while the test thread reads
// the counters, hence the mutex. The object must outlive every file it has handed out.
class FakeDevices : public IDeviceNamespace {
public:
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        // An unknown path returns before the count, so Opened reports successful opens only.
        if (path != kFakePath) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++opened_;
        // The callback takes the mutex itself. It runs later, from the file's destructor, and not
        // while Open holds the lock.
        out = std::make_unique<FakeFile>([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++closed_;
            changed_.notify_all();
        });
        return STATUS_SUCCESS;
    }

    // Waits until count handles were closed; false if that does not happen within a generous bound.
    bool WaitClosed(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before waiting, so a close that happened earlier is not missed.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= count; });
    }
    int Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int opened_ = 0;
    int closed_ = 0;
};

class DevioTest : public ::testing::Test {
protected:
    // The empty admit function selects the default rule, which lets the test in because client and
    // server run as the same user.
    void SetUp() override { ASSERT_EQ(StartServer({}), STATUS_SUCCESS); }

    NtStatus StartServer(std::function<bool(const PeerCredentials&)> admit) {
        // The old server must give up the path first; otherwise the new one would find it
        // answering and refuse to start.
        server_.reset();
        DeviceServer::Options options;
        options.socket_path = socket_;
        options.admit = std::move(admit);
        // Called from several server threads, so the lines are gathered under a lock.
        options.log = [this](LogSeverity, std::string_view line) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.emplace_back(line);
        };
        server_ = std::make_unique<DeviceServer>(std::move(options), devices_);
        return server_->Start();
    }

    std::unique_ptr<DeviceHandle> OpenFake() {
        std::unique_ptr<DeviceHandle> handle;
        // The fake device ignores the access and share values, so these only have to travel
        // through the OPEN frame.
        EXPECT_EQ(DeviceHandle::Open(socket_, kFakePath, 0xC0000000, 3, handle), STATUS_SUCCESS);
        return handle;
    }

    // Looks for a part of a line and does not wait. Call it only after seeing something the server
    // does after logging, such as a reply or the end of the stream.
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return std::any_of(log_.begin(), log_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::string LogText() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::string text;
        for (const auto& line : log_) {
            text += line + "\n";
        }
        return text;
    }

    // A raw connection that speaks the wire format by hand.
    UniqueFd RawConnect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path fits: Start has already refused any that would not leave room for the
        // terminating zero.
        std::strcpy(address.sun_path, socket_.c_str());
        EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    static void SendBytes(int fd, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Copies both numbers in host byte order, which matches the wire format on a little-endian
    // machine. The length is whatever the caller claims, so it can be made to disagree with the
    // bytes that follow.
    static std::vector<uint8_t> Header(uint32_t kind, uint32_t length) {
        std::vector<uint8_t> out(8);
        std::memcpy(&out[0], &kind, 4);
        std::memcpy(&out[4], &length, 4);
        return out;
    }

    // A well-formed OPEN: by the wire format its payload is 12 bytes of fields and 16 bytes of
    // path, 28 in all.
    static std::vector<uint8_t> OpenFrame() {
        const auto payload = EncodeOpen({0, 0, kFakePath});
        auto frame = Header(static_cast<uint32_t>(FrameKind::Open), static_cast<uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }

    // Reads until the server ends the connection; returns the bytes received.
    static std::vector<uint8_t> DrainUntilClosed(int fd) {
        std::vector<uint8_t> all;
        uint8_t buffer[256];
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is an orderly end and a negative value an error; both mean that nothing more
            // will come.
            if (n <= 0) {
                return all;
            }
            all.insert(all.end(), buffer, buffer + n);
        }
    }

    TempDir dir_;
    // The run directory is left for Start to create.
    std::string socket_ = (dir_.Path() / "run" / "devio.sock").string();
    FakeDevices devices_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    // Declared last so that it is destroyed first: its threads use the devices, the log and the
    // log mutex until Stop has joined them.
    std::unique_ptr<DeviceServer> server_;
};

TEST_F(DevioTest, ControlRequestsAndStatusesReachTheClient) {
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    const std::vector<uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
    // The buffer is larger than the answer and filled with 0xEE, so output[8] shows whether the
    // client wrote past the 8 bytes it received.
    std::vector<uint8_t> output(16, 0xEE);
    DeviceIoResult result = handle->Control(kEcho, input, output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 8u);
    EXPECT_EQ(result.bytes, 8u);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 8),
              (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(output[8], 0xEE);

    const struct {
        uint32_t code;
        size_t capacity;
        NtStatus status;
        uint32_t bytes;
        Win32Error error;
    } cases[] = {
        {kEcho, 4, STATUS_BUFFER_TOO_SMALL, 0, ERROR_INSUFFICIENT_BUFFER},
        {kOverflow, 24, STATUS_BUFFER_OVERFLOW, 24, ERROR_MORE_DATA},
        {kOverflow, 32, STATUS_SUCCESS, 32, ERROR_SUCCESS},
        {kTooMuch, 8, STATUS_INTERNAL_ERROR, 0, ERROR_INTERNAL_ERROR},
        {kThrow, 8, STATUS_INTERNAL_ERROR, 0, ERROR_INTERNAL_ERROR},
        {77, 8, STATUS_INVALID_DEVICE_REQUEST, 0, ERROR_INVALID_FUNCTION},
    };
    // All cases share one handle, so each also shows that the failure before it did not end the
    // connection.
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.capacity);
        result = handle->Control(c.code, input, out);
        EXPECT_EQ(result.status, c.status) << c.code;
        EXPECT_EQ(result.bytes, c.bytes) << c.code;
        EXPECT_EQ(DeviceStatusToWin32(result.status), c.error) << c.code;
    }
    // kTooMuch answered 8 + 1 bytes. The line is present already because SendReply logs before it
    // sends the error reply.
    EXPECT_TRUE(Logged("the device answered 9 bytes and 0 descriptors for a capacity of 8 bytes"));
    EXPECT_TRUE(Logged("request failed: fake failure"));
}

TEST_F(DevioTest, ReadsAndOpenResults) {
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    std::vector<uint8_t> buffer(1 << 20);
    // Asks for 1 MiB with only 1000 bytes left, so the read comes back short but successful. The
    // first byte is 4193304 % 251 = 98.
    DeviceIoResult result = handle->Read(kFakeSize - 1000, buffer);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.bytes, 1000u);
    for (uint32_t i = 0; i < result.bytes; ++i) {
        ASSERT_EQ(buffer[i], static_cast<uint8_t>((kFakeSize - 1000 + i) % 251)) << i;
    }
    // An offset equal to the size is already past the last byte.
    EXPECT_EQ(handle->Read(kFakeSize, buffer).status, STATUS_END_OF_FILE);

    std::unique_ptr<DeviceHandle> other;
    EXPECT_EQ(DeviceHandle::Open(socket_, u"\\\\.\\Nothing", 0, 0, other),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(other);
    // A missing socket gives the same status as a device name that the server does not know.
    EXPECT_EQ(DeviceHandle::Open(dir_.Path() / "no.sock", kFakePath, 0, 0, other),
              STATUS_OBJECT_NAME_NOT_FOUND);

    handle->Close();
    EXPECT_EQ(handle->Read(0, buffer).status, STATUS_INVALID_HANDLE);
    // The server notices the closed stream on its own thread, so the test has to wait for the
    // file's destructor.
    EXPECT_TRUE(devices_.WaitClosed(1)) << "closing the handle closes the device's file";
}

TEST_F(DevioTest, DescriptorsTravelBothWays) {
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    // Non-blocking, so the read below fails at once instead of hanging if the device never
    // signalled.
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int send[] = {event.Get()};
    std::vector<UniqueFd> received;
    const DeviceIoResult result = handle->Control(kSignalAndMap, {}, {}, send, &received);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    uint64_t count = 0;
    ASSERT_EQ(::read(event.Get(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u) << "the device signalled the client's eventfd";
    ASSERT_EQ(received.size(), 1u);
    char text[4] = {};
    // A passed descriptor shares its file offset with the sender's, which the device's write left
    // at 4. A plain read would find nothing there, so this one names offset 0.
    ASSERT_EQ(::pread(received[0].Get(), text, 4, 0), 4);
    EXPECT_EQ(std::string(text, 4), "ring");
}

// Four threads share one handle. Each request carries its thread and round number, so a reply
// handed to the wrong caller is noticed.
TEST_F(DevioTest, RequestsFromSeveralThreadsMeetTheirReplies) {
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::vector<uint8_t> input = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                uint8_t output[2] = {};
                const auto result = handle->Control(kEcho, input, output);
                // The echo is reversed: input {2, 150} must come back as {150, 2}. Rounds stay
                // below 200 and fit in a byte.
                if (result.status != STATUS_SUCCESS || output[0] != i || output[1] != t) {
                    // Counted and checked after the join, so that the worker threads need no test
                    // assertions.
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// Each case sends broken bytes on a raw connection and checks the log line, while a second,
// healthy handle must go on working.
TEST_F(DevioTest, MalformedFramesEndOnlyTheirConnection) {
    const struct {
        const char* what;
        bool open_first;
        std::vector<uint8_t> bytes;
        const char* logged;
    } cases[] = {
        {"4 GiB length before OPEN", false, Header(1, 0xFFFFFFFF),
         "malformed frame: OPEN payload of 4294967295 bytes exceeds the limit of 65546"},
        {"4 GiB length after OPEN", true, Header(2, 0xFFFFFFFF),
         "malformed frame: CONTROL payload of 4294967295 bytes exceeds the limit of 67108864"},
        {"truncated payload", true,
         [] {
             // Promises 100 bytes and delivers 10. The half-close further down then ends the
             // stream in the middle of the payload.
             auto b = Header(2, 100);
             b.resize(b.size() + 10);
             return b;
         }(),
         "malformed frame: truncated frame: CONTROL payload of 10 of 100 bytes"},
        {"truncated header", true, {2, 0, 0}, "malformed frame: truncated frame: header of 3 of 8 bytes"},
        {"unknown kind", true, Header(9, 0), "malformed frame: unknown frame kind 9"},
        {"CONTROL first", false,
         [] {
             // A complete CONTROL frame with a valid length, so only its place before OPEN is
             // wrong.
             auto b = Header(2, 8);
             b.resize(b.size() + 8);
             return b;
         }(),
         "the first frame is CONTROL, expected OPEN"},
        {"second OPEN", true, OpenFrame(), "unexpected OPEN on an open handle"},
        {"short CONTROL", true,
         [] {
             // A CONTROL payload starts with two u32 fields, so 4 bytes cannot hold even its fixed
             // part.
             auto b = Header(2, 4);
             b.resize(b.size() + 4);
             return b;
         }(),
         "CONTROL payload of 4 bytes, expected at least 8"},
        {"huge READ length", true,
         [] {
             auto b = Header(3, 12);
             // The frame itself is small and well-formed; it is the length asked for, 0xFFFFFFF0
             // or 4294967280, that exceeds the limit.
             const auto r = EncodeRead({0, 0xFFFFFFF0});
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }(),
         "READ length of 4294967280 bytes exceeds the limit"},
        {"OPEN with a bad path length", false,
         [] {
             auto b = Header(1, 12);
             // The third field claims 1000 bytes of path although the payload ends right after the
             // fields.
             const uint32_t fields[3] = {0, 0, 1000};
             b.resize(b.size() + 12);
             std::memcpy(&b[8], fields, 12);
             return b;
         }(),
         "OPEN path of 1000 bytes in a payload of 12 bytes"},
    };
    auto good = OpenFake();
    ASSERT_TRUE(good);
    for (const auto& c : cases) {
        UniqueFd raw = RawConnect();
        // Cases about an open handle need a valid OPEN first. The server answers it before it
        // reads the broken frame.
        if (c.open_first) {
            SendBytes(raw.Get(), OpenFrame());
        }
        SendBytes(raw.Get(), c.bytes);
        ::shutdown(raw.Get(), SHUT_WR);
        // Waiting for the end also orders the log check below: the server logs the reason before
        // it shuts the connection down.
        const auto received = DrainUntilClosed(raw.Get());
        // After an OPEN exactly its reply arrives, 8 + 16 = 24 bytes without data. A broken frame
        // itself gets no reply, so the other cases receive nothing.
        EXPECT_EQ(received.size(), c.open_first ? kFrameHeaderBytes + kReplyHeaderBytes : 0u)
            << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what << "\n" << LogText();
        // The other connection is untouched.
        uint8_t output[1];
        const uint8_t input[1] = {42};
        const auto result = good->Control(kEcho, input, output);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(output[0], 42) << c.what;
    }
}

TEST_F(DevioTest, PeerClosingMidRequestEndsOnlyItsHandle) {
    auto good = OpenFake();
    ASSERT_TRUE(good);
    {
        UniqueFd raw = RawConnect();
        SendBytes(raw.Get(), OpenFrame());
        auto read = Header(3, 12);
        // Asks for 1 MiB, so that the server has a large reply to send to a peer that has gone.
        const auto r = EncodeRead({0, 1 << 20});
        read.insert(read.end(), r.begin(), r.end());
        SendBytes(raw.Get(), read);
    }  // closed without reading the reply
    // Whether the server fails while sending or at its next read, Serve returns and the file is
    // destroyed. The one close must be the raw connection's, since good is still in use.
    EXPECT_TRUE(devices_.WaitClosed(1));
    EXPECT_EQ(devices_.Opened(), 2);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(good->Read(0, buffer).status, STATUS_SUCCESS);
}

TEST_F(DevioTest, ServerClosingMidSessionBreaksTheHandle) {
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    // Returns only after the connection threads are joined, so the device's file is gone by then.
    server_->Stop();
    EXPECT_TRUE(devices_.WaitClosed(1));
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(handle->Read(0, buffer).status, STATUS_DEVICE_NOT_CONNECTED);
    // The second read checks that a broken handle stays broken and keeps giving the same status.
    EXPECT_EQ(handle->Read(0, buffer).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(DeviceStatusToWin32(STATUS_DEVICE_NOT_CONNECTED), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DevioTest, RefusedPeersGetAccessDenied) {
    // Replaces the server from SetUp by one that admits nobody, whatever the test's user is.
    ASSERT_EQ(StartServer([](const PeerCredentials&) { return false; }), STATUS_SUCCESS);
    std::unique_ptr<DeviceHandle> handle;
    EXPECT_EQ(DeviceHandle::Open(socket_, kFakePath, 0, 0, handle), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(handle);
    // The peer is judged before the device is asked, so a refused one never reaches Open.
    EXPECT_EQ(devices_.Opened(), 0);
    // No wait is needed: the server logs the refusal before it sends the reply that the client has
    // just received.
    EXPECT_TRUE(Logged("closing: access denied to uid"));
    EXPECT_EQ(HResultFromWin32(DeviceStatusToWin32(STATUS_ACCESS_DENIED)), E_ACCESSDENIED);
}

// The client must not trust the lengths in a reply. Each case sends one bad reply, after which the
// handle has to stay unusable.
TEST(DevioClient, RepliesBeyondTheRequestEndTheHandle) {
    // A server that answers an 8-byte request with more than was asked, or with a broken reply.
    const struct {
        const char* what;
        uint32_t kind;
        uint32_t length;
        size_t data;
    } cases[] = {
        {"too much data", static_cast<uint32_t>(FrameKind::Reply), 16 + 100, 100},
        {"4 GiB length", static_cast<uint32_t>(FrameKind::Reply), 0xFFFFFFFF, 0},
        {"reply head cut short", static_cast<uint32_t>(FrameKind::Reply), 8, 0},
        {"not a reply", static_cast<uint32_t>(FrameKind::Control), 16, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = (dir.Path() / "s.sock").string();
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.Get(), 1), 0);
        std::thread server([&] {
            UniqueFd peer(::accept(listener.Get(), nullptr, nullptr));
            Frame frame;
            std::string detail;
            // Plays the server's normal part: takes the OPEN, answers it with success and takes
            // the first CONTROL. The bad reply goes out only after that.
            if (ReadFrame(peer.Get(), kMaxFramePayload, frame, detail) != FrameReadResult::Ok ||
                !WriteFrame(peer.Get(), FrameKind::Reply, EncodeReplyHead({}), {}) ||
                ReadFrame(peer.Get(), kMaxFramePayload, frame, detail) != FrameReadResult::Ok) {
                return;
            }
            // The header is built by hand so that its kind and length can contradict what follows.
            // In the cut-short case it claims 8 bytes, fewer than the 16 of a reply head.
            std::vector<uint8_t> bytes(8);
            std::memcpy(&bytes[0], &c.kind, 4);
            std::memcpy(&bytes[4], &c.length, 4);
            const auto head = EncodeReplyHead({STATUS_SUCCESS, 100});
            bytes.insert(bytes.end(), head.begin(), head.end());
            bytes.resize(bytes.size() + c.data, 0xAB);
            (void)!::send(peer.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(peer.Get(), SHUT_WR);
            uint8_t drain[64];
            // Keeps the socket open until the client closes its end, so that the client reacts to
            // the reply itself and not to a reset connection.
            while (::recv(peer.Get(), drain, sizeof drain, 0) > 0) {
            }
        });
        std::unique_ptr<DeviceHandle> handle;
        ASSERT_EQ(DeviceHandle::Open(path, kFakePath, 0, 0, handle), STATUS_SUCCESS) << c.what;
        std::vector<uint8_t> buffer(16, 0xEE);
        // Only the first 8 of 16 bytes are offered as output. The byte after them must still be
        // 0xEE, even when the server sends 100.
        const auto result = handle->Control(kEcho, {}, std::span<uint8_t>(buffer).first(8));
        EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED) << c.what;
        EXPECT_EQ(buffer[8], 0xEE) << c.what;
        EXPECT_EQ(handle->Control(kEcho, {}, {}).status, STATUS_DEVICE_NOT_CONNECTED) << c.what;
        // Must come before the join: the server thread stays in its drain loop until the client's
        // end is closed.
        handle.reset();
        server.join();
    }
}

// The own user is 1000 in each case. User 1001 gets in only with gid 50 while group 50 is allowed;
// gid 51, or no configured group, keeps that user out.
TEST(DevioAdmission, RootOwnUserOrAllowedGroup) {
    const struct {
        uid_t uid;
        gid_t gid;
        std::optional<gid_t> group;
        bool allowed;
    } cases[] = {
        {0, 0, std::nullopt, true},     {1000, 1000, std::nullopt, true},
        {1001, 1001, std::nullopt, false}, {1001, 50, gid_t{50}, true},
        {1001, 51, gid_t{50}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPeerAllowed({1, c.uid, c.gid}, 1000, c.group), c.allowed) << c.uid << " " << c.gid;
    }
}

TEST_F(DevioTest, SocketModeAndStaleOrBusySockets) {
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions that Start set.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // A second server on a live socket refuses to start; the first keeps serving.
    FakeDevices other;
    DeviceServer::Options options;
    options.socket_path = socket_;
    // An empty sink is allowed; the server then skips its log lines.
    options.log = nullptr;
    DeviceServer second(options, other);
    EXPECT_EQ(second.Start(), STATUS_OBJECT_NAME_COLLISION);
    // This server never bound the path, so stopping it must leave the first one's socket file in
    // place. The open that follows depends on that.
    second.Stop();
    auto handle = OpenFake();
    ASSERT_TRUE(handle);
    handle.reset();

    // A socket left behind by a server that died is replaced.
    server_.reset();
    {
        // Bound but never listening, then closed at the end of the block. Closing does not remove
        // the file, so a socket remains on which nobody answers.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Start's probe cannot connect to the leftover, so the file is removed and the path bound
    // again.
    ASSERT_EQ(StartServer({}), STATUS_SUCCESS);
    handle = OpenFake();
    EXPECT_TRUE(handle);
}

}  // namespace
}  // namespace vyr::platform
