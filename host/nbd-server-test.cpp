/*
 * Drives an NBD server end to end over a Unix socket with a client that builds and parses the wire
 * bytes itself, then compares the replies with what reached the backing disk image. Most tests
 * share a fixture whose 4 MiB volume lies 1 MiB into the image and whose completion callback, run
 * on the server's side, records writes under a mutex and can be held to check ordering. The tests
 * about limits and parallel work put a volume with gathering reads behind the server instead. A
 * client connects, exchanges greeting and flags, negotiates an export and then sends requests, in
 * that order. Replies to requests in flight together may come in any order, so tests match them by
 * handle.
 */
#include "host/nbd-server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host/byte-order.h"
#include "host/nbd-protocol.h"
#include "host/test-support.h"

namespace vyr::host {
namespace {

using testing::TestDirectory;

// Shared by the fixture's volume and the gathering one. Tests lay out their offsets within it, so
// shrinking it would push some of them past the end: the largest run of writes takes 2,924,544 of
// these 4,194,304 bytes.
constexpr uint64_t kVolumeSize = 4 * 1024 * 1024;

// A raw NBD client: every byte on the wire is spelled out here, so malformed input can be sent too.
class Client {
public:
    // Throws when the connection is refused, since a fatal gtest assertion returns from its
    // function and cannot be used in a constructor.
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most one byte less than the field is copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("connect failed");
        }
        // Every wait for the server ends: a reply that never comes fails the test.
        timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~Client() { ::close(fd_); }

    // The socket is blocking, so one send takes the whole buffer even when it exceeds the socket's
    // capacity, provided the server keeps reading. MSG_NOSIGNAL turns a connection closed by the
    // server into a failed assertion instead of a SIGPIPE that would end the test program. The
    // assertion leaves this method but not the calling test.
    void Send(const std::vector<std::byte>& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    // Reads exactly `size` bytes; fewer when the server closes the connection.
    std::vector<std::byte> Receive(size_t size) {
        std::vector<std::byte> data(size);
        size_t done = 0;
        // A stream socket may hand over a reply in several parts, whatever sizes the server wrote,
        // so reading goes on until the full count is there.
        while (done < size) {
            const ssize_t n = ::recv(fd_, data.data() + done, size - done, 0);
            // The receive timeout set in the constructor shows up as one of these errors. It is
            // recorded as a failure here, so that a silent server is not mistaken for one that
            // closed the connection.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ADD_FAILURE() << "nothing from the server for 20 s";
            }
            // Zero is the end of the stream and a negative value an error such as a reset. Neither
            // fails the test here: callers judge by the size they get back.
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Cuts off the part that was not filled, so a short reply shows as a short vector and not
        // as trailing zeros.
        data.resize(done);
        return data;
    }
    // Waits for the end of the connection, up to the receive timeout. A single byte still unread
    // makes it false, so a true result also shows that the server sent nothing beyond what the
    // test has read.
    bool Closed() { return Receive(1).empty(); }
    // Ends the sending direction; replies can still be read.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }
    // Sends `data` in pieces of `piece` bytes, each one only after the server has read everything
    // before it, so that the server's reads end where the pieces do.
    void SendInPieces(const std::vector<std::byte>& data, size_t piece) {
        // The last piece takes what is left: 21,104 bytes in pieces of 5,000 go out as four full
        // pieces and one of 1,104.
        for (size_t done = 0; done < data.size(); done += piece) {
            const size_t size = std::min(piece, data.size() - done);
            ASSERT_EQ(::send(fd_, data.data() + done, size, MSG_NOSIGNAL),
                      static_cast<ssize_t>(size));
            ASSERT_TRUE(WaitUntilTaken()) << "the server stopped reading at byte " << done;
        }
    }
    // Waits (at most 10 s) until the server has read every byte sent.
    bool WaitUntilTaken() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int unread = 0;
            // On a Unix socket this count stays above zero while sent data waits for the peer to
            // read it, and drops to zero once the peer has taken everything.
            if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) {
                return false;
            }
            if (unread == 0) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Polls without sleeping, because a test that sends one byte at a time comes through
            // here thousands of times.
            std::this_thread::yield();
        }
    }
    // Looks once without waiting: false says that nothing has arrived so far.
    bool HasData() { return WaitForData(0); }
    // Waits at most `ms` milliseconds for something to read (or the end of the connection).
    bool WaitForData(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // Greeting and client flags.
    void Hello(uint32_t flags = nbd::kClientFixedNewstyle | nbd::kClientNoZeroes) {
        const auto greeting = Receive(18);
        ASSERT_EQ(greeting.size(), 18u);
        ASSERT_EQ(LoadBe<uint64_t>(greeting.data()), nbd::kInitMagic);
        ASSERT_EQ(LoadBe<uint64_t>(greeting.data() + 8), nbd::kOptMagic);
        ASSERT_EQ(LoadBe<uint16_t>(greeting.data() + 16),
                  nbd::kFlagFixedNewstyle | nbd::kFlagNoZeroes);
        std::vector<std::byte> f(4);
        StoreBe<uint32_t>(f.data(), flags);
        Send(f);
    }
    // Sends a 16-byte header (magic, option, data length) followed by the data. Reading the answer
    // is left to the caller, because an option may bring several replies, one, or just the end of
    // the connection.
    void Option(uint32_t option, const std::vector<std::byte>& data,
                uint64_t magic = nbd::kOptMagic) {
        std::vector<std::byte> h(16);
        StoreBe<uint64_t>(h.data(), magic);
        StoreBe<uint32_t>(h.data() + 8, option);
        StoreBe<uint32_t>(h.data() + 12, static_cast<uint32_t>(data.size()));
        h.insert(h.end(), data.begin(), data.end());
        Send(h);
    }
    struct OptionReply {
        uint32_t option = 0;
        uint32_t type = 0;
        std::vector<std::byte> data;
    };
    // Reads one reply: a 20-byte header with magic, the option being answered, the reply type and
    // the data length, then that many bytes. The data has to be taken whole, or the next reply
    // would be parsed from the middle of this one.
    OptionReply ReadOptionReply() {
        const auto h = Receive(20);
        EXPECT_EQ(h.size(), 20u);
        // The empty reply has type 0, which is none of the protocol's reply types, so the checks
        // and loops of the callers end instead of waiting for more.
        if (h.size() != 20) {
            return {};
        }
        EXPECT_EQ(LoadBe<uint64_t>(h.data()), nbd::kOptReplyMagic);
        OptionReply r{LoadBe<uint32_t>(h.data() + 8), LoadBe<uint32_t>(h.data() + 12), {}};
        r.data = Receive(LoadBe<uint32_t>(h.data() + 16));
        return r;
    }
    // Builds the data of INFO and GO: name length, name, the number of information requests (1)
    // and the one kind asked for, the block sizes. For "vol" that is 4 + 3 + 2 + 2 = 11 bytes,
    // with the count at byte 7 and the kind at byte 9. An empty name asks for the default export.
    static std::vector<std::byte> GoData(const std::string& name) {
        std::vector<std::byte> d(4 + name.size() + 4);
        StoreBe<uint32_t>(d.data(), static_cast<uint32_t>(name.size()));
        std::memcpy(d.data() + 4, name.data(), name.size());
        StoreBe<uint16_t>(d.data() + 4 + name.size(), 1);
        StoreBe<uint16_t>(d.data() + 6 + name.size(), nbd::kInfoBlockSize);
        return d;
    }
    // Takes a new connection to the point where requests are accepted, using the default export
    // name. The information replies before the acknowledgement must all be read, or the first
    // request's reply would be looked for among them. An error reply fails the assertion and ends
    // the loop.
    void Go() {
        Hello();
        Option(nbd::kOptGo, GoData(""));
        for (OptionReply r = ReadOptionReply(); r.type != nbd::kRepAck; r = ReadOptionReply()) {
            ASSERT_EQ(r.type, nbd::kRepInfo);
        }
    }

    // The length field is given apart from the payload, so a test can announce more bytes than it
    // sends, or use a wrong magic.
    void Request(uint16_t type, uint64_t handle, uint64_t offset, uint32_t length,
                 const std::vector<std::byte>& payload = {}, uint16_t flags = 0,
                 uint32_t magic = nbd::kRequestMagic) {
        std::vector<std::byte> r;
        AppendRequest(r, type, handle, offset, length, payload, flags, magic);
        Send(r);
    }
    // Appends a request's bytes to `stream`, for requests sent together.
    static void AppendRequest(std::vector<std::byte>& stream, uint16_t type, uint64_t handle,
                              uint64_t offset, uint32_t length,
                              const std::vector<std::byte>& payload = {}, uint16_t flags = 0,
                              uint32_t magic = nbd::kRequestMagic) {
        // The fixed 28-byte header, big-endian: magic at 0, flags at 4, type at 6, handle at 8,
        // offset at 16 and length at 24. The payload follows without padding, so requests can be
        // put end to end in one stream.
        std::byte r[28];
        StoreBe<uint32_t>(r, magic);
        StoreBe<uint16_t>(r + 4, flags);
        StoreBe<uint16_t>(r + 6, type);
        StoreBe<uint64_t>(r + 8, handle);
        StoreBe<uint64_t>(r + 16, offset);
        StoreBe<uint32_t>(r + 24, length);
        stream.insert(stream.end(), r, r + 28);
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    // Returns {error, handle}.
    std::pair<uint32_t, uint64_t> ReadReply() {
        // Takes just the 16-byte header. After a successful read request its data comes next on
        // the wire, and the caller must Receive it before reading another reply, or the magic
        // check would land in that data.
        const auto h = Receive(16);
        EXPECT_EQ(h.size(), 16u);
        if (h.size() != 16) {
            // An error value that no test expects, so a missing reply also fails the caller's
            // comparison.
            return {~0u, 0};
        }
        EXPECT_EQ(LoadBe<uint32_t>(h.data()), nbd::kSimpleReplyMagic);
        return {LoadBe<uint32_t>(h.data() + 4), LoadBe<uint64_t>(h.data() + 8)};
    }

private:
    int fd_ = -1;
};

std::vector<std::byte> Pattern(size_t size, uint8_t value) {
    return std::vector<std::byte>(size, std::byte{value});
}

// What one call of the volume's completion callback saw. The data is copied, because the callback
// is given a view of it, and the offset counts from the start of the volume, not of the disk.
struct Completion {
    uint64_t offset;
    std::vector<std::byte> data;
    int error;
    bool imageHadData;  // the image already held the data when the completion ran
};

// A fresh image, volume and started server for each test. The completion callback runs on another
// thread than the test, so mutex_ guards completions_ and holdCompletions_, and changed_ signals
// both that a completion was recorded and that a hold was lifted.
class NbdServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to exist before it can be resized. Growing it to 5 MiB leaves it reading as
        // zeros, which many tests rely on to show that an area was left untouched.
        std::ofstream(dir_ / "disk.img").close();
        std::filesystem::resize_file(dir_ / "disk.img", kVolumeSize + 1024 * 1024);
        disk_ = std::make_shared<DiskFile>(dir_ / "disk.img");
        // The volume starts 1 MiB into the disk, so offsets are checked as volume offsets.
        volume_ =
            std::make_unique<VolumeIo>(disk_, 1024 * 1024, kVolumeSize,
                                       [this](uint64_t offset, std::span<const std::byte> data,
                                              int error) { OnCompletion(offset, data, error); });
        NbdServerOptions options;
        // Tests check these strings by length as well as by content: 3 bytes for the name and 11
        // for the description.
        options.exportName = "vol";
        options.description = "test volume";
        server_ = std::make_unique<NbdServer>(dir_ / "v.sock", *volume_, std::move(options));
        server_->Start();
    }
    // Stops the server before any member is destroyed. The mutex and the completion list are
    // declared after the server and so are destroyed before it, and a callback still running then
    // would use them after their end. A test may already have stopped the server itself, so Stop
    // has to accept a second call.
    void TearDown() override { server_->Stop(); }

    void OnCompletion(uint64_t offset, std::span<const std::byte> data, int error) {
        std::vector<std::byte> image(data.size());
        // The image is read before anything is recorded and without holding the lock, so the
        // comparison below shows whether the write had reached the disk file when the callback was
        // called.
        disk_->ReadAt(1024 * 1024 + offset, image);
        std::unique_lock lock(mutex_);
        completions_.push_back({offset,
                                {data.begin(), data.end()},
                                error,
                                std::equal(image.begin(), image.end(), data.begin())});
        // Wakes a test that waits for a completion to appear. The callback then stays in the wait
        // below while holdCompletions_ is set, with the mutex released so that the test can look
        // at the list. A test that sets the hold has to clear it and notify, or the write will not
        // finish.
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdCompletions_; });
    }

    // Reads the disk file directly, past the server and the volume, so it shows what was really
    // stored. Volume offset 65536 is byte 1,114,112 of the image.
    std::vector<std::byte> Image(uint64_t offset, size_t size) {
        std::vector<std::byte> data(size);
        EXPECT_EQ(disk_->ReadAt(1024 * 1024 + offset, data), 0);
        return data;
    }

    std::string SocketPath() { return dir_ / "v.sock"; }

    TestDirectory dir_;
    std::shared_ptr<DiskFile> disk_;
    std::unique_ptr<VolumeIo> volume_;
    std::unique_ptr<NbdServer> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> completions_;
    bool holdCompletions_ = false;
};

// Walks through a negotiation that includes two refused options, which must leave the connection
// usable, and then checks the contents of the information replies.
TEST_F(NbdServerTest, NegotiatesExportAndBlockSizes) {
    Client c(SocketPath());
    c.Hello();
    c.Option(8, {});  // structured replies are not offered
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepErrUnsup);
    // Two bytes cannot even hold the 4-byte name length.
    c.Option(nbd::kOptInfo, {std::byte{0}, std::byte{0}});  // too short
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepErrInvalid);
    c.Option(nbd::kOptGo, Client::GoData("vol"));
    const auto exportInfo = c.ReadOptionReply();
    ASSERT_EQ(exportInfo.type, nbd::kRepInfo);
    // Two bytes of type, eight of size and two of transmission flags. This reply comes although
    // the request named the block sizes alone.
    ASSERT_EQ(exportInfo.data.size(), 12u);
    EXPECT_EQ(LoadBe<uint16_t>(exportInfo.data.data()), nbd::kInfoExport);
    EXPECT_EQ(LoadBe<uint64_t>(exportInfo.data.data() + 2), kVolumeSize);
    const uint16_t flags = LoadBe<uint16_t>(exportInfo.data.data() + 10);
    EXPECT_EQ(flags, nbd::kFlagHasFlags | nbd::kFlagSendFlush | nbd::kFlagSendWriteZeroes |
                         nbd::kFlagCanMultiConn);
    EXPECT_EQ(flags & (1 << 5), 0) << "TRIM must not be offered";
    const auto blockInfo = c.ReadOptionReply();
    // Two bytes of type and three 4-byte sizes: the minimum at 2, the preferred one at 6 and the
    // maximum at 10. The test fixes the minimum at 512 bytes and the maximum at 32 MiB.
    ASSERT_EQ(blockInfo.data.size(), 14u);
    EXPECT_EQ(LoadBe<uint16_t>(blockInfo.data.data()), nbd::kInfoBlockSize);
    EXPECT_EQ(LoadBe<uint32_t>(blockInfo.data.data() + 2), 512u);
    EXPECT_EQ(LoadBe<uint32_t>(blockInfo.data.data() + 10), 32u * 1024 * 1024);
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepAck);
    // A request straight after the acknowledgement shows that the connection has left negotiation.
    // The untouched volume reads as zeros.
    c.Request(nbd::kCmdRead, 1, 0, 512);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{1}));
    EXPECT_EQ(c.Receive(512), Pattern(512, 0));
}

TEST_F(NbdServerTest, ListsItsOneExportWithItsDescription) {
    Client c(SocketPath());
    c.Hello();
    c.Option(nbd::kOptList, {});
    const auto server = c.ReadOptionReply();
    ASSERT_EQ(server.type, nbd::kRepServer);
    EXPECT_EQ(server.option, nbd::kOptList);
    // A 4-byte name length, the 3-byte name and then the description, which has no length of its
    // own: it is whatever remains, here 11 of 18 bytes.
    ASSERT_EQ(server.data.size(), 4u + 3 + 11);
    EXPECT_EQ(LoadBe<uint32_t>(server.data.data()), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(server.data.data()) + 4, 14),
              "voltest volume");
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepAck);
    c.Option(nbd::kOptList, {std::byte{1}});  // LIST carries no data
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepErrInvalid);
    // The negotiation goes on: the listed name selects the export.
    c.Option(nbd::kOptGo, Client::GoData("vol"));
    EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepInfo);
}

// Tries every name through both ways of choosing an export, INFO and EXPORT_NAME. The match must
// be exact in case and length: "vo" would pass a comparison that stops at the end of the request's
// name, and "vol" with a newline one that stops at the end of the export's.
TEST_F(NbdServerTest, OnlyTheExportsNameOrTheDefaultNameSelectsIt) {
    struct Case {
        std::string name;
        bool known;
    };
    for (const Case& k : {Case{"vol", true}, Case{"", true}, Case{"VOL", false},
                          Case{"other", false}, Case{"vol\n", false}, Case{"vo", false}}) {
        SCOPED_TRACE("export name \"" + k.name + "\"");
        {
            Client c(SocketPath());
            c.Hello();
            c.Option(nbd::kOptInfo, Client::GoData(k.name));
            auto r = c.ReadOptionReply();
            if (!k.known) {
                EXPECT_EQ(r.type, nbd::kRepErrUnknown);
                // The negotiation goes on after the refusal.
                c.Option(nbd::kOptGo, Client::GoData("vol"));
                r = c.ReadOptionReply();
            }
            // For a known name this is the first reply to INFO, for an unknown one the first reply
            // to the GO that followed the refusal. The remaining replies are dropped with the
            // connection.
            EXPECT_EQ(r.type, nbd::kRepInfo);
        }
        {
            // EXPORT_NAME has no error reply: an unknown name ends the connection.
            Client c(SocketPath());
            c.Hello();
            std::vector<std::byte> name;
            for (char ch : k.name) {
                name.push_back(static_cast<std::byte>(ch));
            }
            c.Option(nbd::kOptExportName, name);
            // Eight bytes of size and two of flags, without a reply header. Hello agreed on
            // leaving out the zeros, so no padding follows.
            const auto reply = c.Receive(10);
            if (k.known) {
                ASSERT_EQ(reply.size(), 10u);
                EXPECT_EQ(LoadBe<uint64_t>(reply.data()), kVolumeSize);
            } else {
                EXPECT_TRUE(reply.empty());
            }
        }
    }
}

TEST_F(NbdServerTest, InfoGivesTheDescriptionWhenAskedFor) {
    Client c(SocketPath());
    c.Hello();
    // Built by hand because GoData asks for the block sizes. The fields lie as there: the count at
    // byte 7, after 4 + 3 bytes of length and name, and the requested kind at byte 9.
    std::vector<std::byte> data(4 + 3 + 2 + 2);
    StoreBe<uint32_t>(data.data(), 3);
    std::memcpy(data.data() + 4, "vol", 3);
    StoreBe<uint16_t>(data.data() + 7, 1);
    StoreBe<uint16_t>(data.data() + 9, nbd::kInfoDescription);
    c.Option(nbd::kOptInfo, data);
    const auto description = c.ReadOptionReply();
    ASSERT_EQ(description.type, nbd::kRepInfo);
    ASSERT_EQ(description.data.size(), 2u + 11);
    EXPECT_EQ(LoadBe<uint16_t>(description.data.data()), nbd::kInfoDescription);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(description.data.data()) + 2, 11),
              "test volume");
    EXPECT_EQ(c.ReadOptionReply().data.size(), 12u);  // the export information follows
}

TEST_F(NbdServerTest, ReusedPayloadBuffersCarryOnlyTheirOwnRequestsBytes) {
    Client c(SocketPath());
    c.Go();
    // Fills a 64 KiB payload buffer with a value that must not show up in any later, smaller
    // request.
    c.Request(nbd::kCmdWrite, 1, 0, 65536, Pattern(65536, 0xAA));
    EXPECT_EQ(c.ReadReply().first, 0u);
    // Smaller requests now take the 64 KiB buffer the first write left behind.
    c.Request(nbd::kCmdWrite, 2, 65536, 4096, Pattern(4096, 0xBB));
    EXPECT_EQ(c.ReadReply().first, 0u);
    EXPECT_EQ(Image(65536, 4096), Pattern(4096, 0xBB));
    // This area has not been written, so it must read as zeros: 0xAA or 0xBB here would be left
    // over from an earlier request.
    c.Request(nbd::kCmdRead, 3, 65536 + 4096, 512);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{3}));
    EXPECT_EQ(c.Receive(512), Pattern(512, 0));
    // Spans both writes: the last 4096 bytes of the first, which ends at 65536, and the whole of
    // the second.
    c.Request(nbd::kCmdRead, 4, 61440, 8192);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{4}));
    auto expected = Pattern(4096, 0xAA);
    const auto tail = Pattern(4096, 0xBB);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(c.Receive(8192), expected);
}

TEST_F(NbdServerTest, ExportNameWithoutNoZeroesGetsPaddedReply) {
    Client c(SocketPath());
    // Leaves out kClientNoZeroes, which obliges the server to pad its answer to EXPORT_NAME.
    c.Hello(nbd::kClientFixedNewstyle);
    c.Option(nbd::kOptExportName, {});
    // Eight bytes of size, two of flags and 124 of padding make 134.
    const auto reply = c.Receive(134);
    ASSERT_EQ(reply.size(), 134u);
    EXPECT_EQ(LoadBe<uint64_t>(reply.data()), kVolumeSize);
    EXPECT_FALSE(c.HasData());
    // EXPORT_NAME has no acknowledgement: the next bytes the client sends are already a request. A
    // padding of the wrong length would also spoil this reply.
    c.Request(nbd::kCmdFlush, 9, 0, 0);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{9}));
}

TEST_F(NbdServerTest, WriteReachesImageThenCompletionThenReply) {
    Client c(SocketPath());
    c.Go();
    {
        std::lock_guard lock(mutex_);
        // Set before the request is sent, as the completion could otherwise run through before the
        // test looks.
        holdCompletions_ = true;
    }
    c.Request(nbd::kCmdWrite, 7, 65536, 4096, Pattern(4096, 0xAB));
    {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, which lets the callback record its completion. The callback
        // then waits in turn, so the write is stopped between reaching the image and being
        // answered.
        changed_.wait(lock, [&] { return !completions_.empty(); });
        // The completion is running and has not returned: no reply may have been sent.
        EXPECT_FALSE(c.HasData());
        holdCompletions_ = false;
        changed_.notify_all();
    }
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{7}));
    // The write has been answered and no other is in flight, so the list is read without the lock.
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].offset, 65536u);
    EXPECT_EQ(completions_[0].data, Pattern(4096, 0xAB));
    EXPECT_EQ(completions_[0].error, 0);
    EXPECT_TRUE(completions_[0].imageHadData);
    c.Request(nbd::kCmdRead, 8, 65536, 4096);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{8}));
    EXPECT_EQ(c.Receive(4096), Pattern(4096, 0xAB));
}

TEST_F(NbdServerTest, WriteZeroesIsCapturedAsAZeroWrite) {
    Client c(SocketPath());
    c.Go();
    // Puts non-zero bytes there first, so that the zeros found at the end can come from nothing
    // but the write-zeroes request.
    c.Request(nbd::kCmdWrite, 1, 1024 * 1024, 65536, Pattern(65536, 0x5A));
    EXPECT_EQ(c.ReadReply().first, 0u);
    c.Request(nbd::kCmdWriteZeroes, 2, 1024 * 1024, 65536, {}, nbd::kCmdFlagNoHole);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{2}));
    ASSERT_EQ(completions_.size(), 2u);
    EXPECT_EQ(completions_[1].offset, 1024u * 1024);
    // The request carried no payload, yet the completion gets the full 65536 zero bytes, just as
    // for an ordinary write of zeros.
    EXPECT_EQ(completions_[1].data, Pattern(65536, 0));
    EXPECT_EQ(Image(1024 * 1024, 65536), Pattern(65536, 0));
}

// Sends refused requests one after another on a single connection. The handle in each reply and
// the successful read at the end show that the server stayed in step with the stream.
TEST_F(NbdServerTest, BadRequestsGetErrorsAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t flags;
        uint64_t offset;
        uint32_t length;
        bool payload;
        uint32_t error;
    };
    // Writes past the end get kEnospc, reads past it kEinval. The write at kVolumeSize - 512
    // starts inside the volume and ends 512 bytes beyond it. The huge offset is 2^64 - 512: adding
    // the length of 512 wraps to 0, so a check of offset plus length alone would let it through.
    const std::vector<Case> cases = {
        {"unaligned write", nbd::kCmdWrite, 0, 100, 512, true, nbd::kEinval},
        {"short write", nbd::kCmdWrite, 0, 0, 100, true, nbd::kEinval},
        {"write past the end", nbd::kCmdWrite, 0, kVolumeSize - 512, 1024, true, nbd::kEnospc},
        {"write at a huge offset", nbd::kCmdWrite, 0, ~uint64_t{511}, 512, true, nbd::kEnospc},
        {"write with FUA", nbd::kCmdWrite, 1, 0, 512, true, nbd::kEinval},
        {"read past the end", nbd::kCmdRead, 0, kVolumeSize, 512, false, nbd::kEinval},
        {"read of zero bytes", nbd::kCmdRead, 0, 0, 0, false, nbd::kEinval},
        {"oversized read", nbd::kCmdRead, 0, 0, 64u * 1024 * 1024, false, nbd::kEinval},
        {"zeroes past the end", nbd::kCmdWriteZeroes, 0, kVolumeSize, 512, false, nbd::kEnospc},
        {"fast zero", nbd::kCmdWriteZeroes, 1 << 4, 0, 512, false, nbd::kEinval},
        {"trim", 4, 0, 0, 512, false, nbd::kEinval},
        {"block status", 7, 0, 0, 512, false, nbd::kEinval},
        {"flush with a range", nbd::kCmdFlush, 0, 0, 512, false, nbd::kEinval},
    };
    Client c(SocketPath());
    c.Go();
    uint64_t handle = 100;
    for (const Case& k : cases) {
        // A write that will be refused still carries its whole payload. The server has to take
        // those bytes off the stream, or it would read them as the next request header.
        c.Request(k.type, ++handle, k.offset, k.length,
                  k.payload ? Pattern(k.length, 1) : std::vector<std::byte>{}, k.flags);
        EXPECT_EQ(c.ReadReply(), std::make_pair(k.error, handle)) << k.name;
    }
    EXPECT_TRUE(completions_.empty()) << "a refused write must not reach the completion path";
    EXPECT_EQ(Image(0, 1024), Pattern(1024, 0));
    c.Request(nbd::kCmdRead, 1, 0, 512);
    EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{1}));
}

// Gives each kind of input its own connection, while a second, already negotiated one must go on
// answering. Most cases break the protocol. The abort is an orderly end and is acknowledged first.
TEST_F(NbdServerTest, MalformedInputClosesOnlyThatConnection) {
    struct Case {
        const char* name;
        std::function<void(Client&)> send;
    };
    const std::vector<Case> cases = {
        {"unknown client flags", [](Client& c) { c.Hello(0x80); }},
        {"bad option magic",
         [](Client& c) {
             c.Hello();
             c.Option(nbd::kOptGo, Client::GoData(""), 0x1234);
         }},
        {"huge option length",
         [](Client& c) {
             c.Hello();
             // A header that announces almost 4 GiB of option data and sends none. The server has
             // to decide by the length alone: waiting for the data would keep the connection open.
             std::vector<std::byte> h(16);
             StoreBe<uint64_t>(h.data(), nbd::kOptMagic);
             StoreBe<uint32_t>(h.data() + 8, nbd::kOptGo);
             StoreBe<uint32_t>(h.data() + 12, 0xFFFFFFF0);
             c.Send(h);
         }},
        {"option before fixed newstyle",
         [](Client& c) {
             c.Hello(0);
             c.Option(nbd::kOptGo, Client::GoData(""));
         }},
        {"bad request magic",
         [](Client& c) {
             c.Go();
             c.Request(nbd::kCmdRead, 1, 0, 512, {}, 0, 0xDEADBEEF);
         }},
        {"write larger than the maximum block",
         [](Client& c) {
             c.Go();
             // 4 GiB less 512 bytes: a multiple of 512, so alignment is not what is wrong with it,
             // but far above the 32 MiB maximum. No payload follows, so the server must not wait
             // for one.
             c.Request(nbd::kCmdWrite, 1, 0, 0xFFFFFE00);
         }},
        {"abort",
         [](Client& c) {
             c.Hello();
             c.Option(nbd::kOptAbort, {});
             EXPECT_EQ(c.ReadOptionReply().type, nbd::kRepAck);
         }},
    };
    for (const Case& k : cases) {
        Client bystander(SocketPath());
        // Negotiated before the malformed input is sent, so that the read further down tests a
        // connection which lived through it.
        bystander.Go();
        {
            Client c(SocketPath());
            k.send(c);
            // True just when no byte came before the end, so apart from the acknowledged abort
            // these inputs get no error reply.
            EXPECT_TRUE(c.Closed()) << k.name;
        }
        bystander.Request(nbd::kCmdRead, 5, 0, 512);
        EXPECT_EQ(bystander.ReadReply(), std::make_pair(0u, uint64_t{5})) << k.name;
        EXPECT_EQ(bystander.Receive(512).size(), 512u);
    }
    EXPECT_TRUE(completions_.empty());
}

TEST_F(NbdServerTest, SeveralClientsWithRequestsInFlight) {
    constexpr int kClients = 4;
    constexpr int kWrites = 32;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            Client c(SocketPath());
            c.Go();
            // Every request is sent before any reply is read.
            for (int k = 0; k < kWrites; ++k) {
                // Gives each client its own run of 32 blocks: client 1 starts at 32 * 4096 =
                // 131072. The offset also serves as the handle, which makes handles unique across
                // clients.
                const uint64_t offset = (uint64_t(i) * kWrites + k) * 4096;
                c.Request(nbd::kCmdWrite, offset, offset, 4096,
                          Pattern(4096, static_cast<uint8_t>(i * kWrites + k)));
            }
            // Replies may come in any order, so the handles are collected in a set. A handle
            // answered twice would leave it with fewer than 32 entries.
            std::set<uint64_t> handles;
            for (int k = 0; k < kWrites; ++k) {
                const auto [error, handle] = c.ReadReply();
                EXPECT_EQ(error, 0u);
                handles.insert(handle);
            }
            EXPECT_EQ(handles.size(), size_t{kWrites});
            // DISC gets no reply: the server simply ends the connection.
            c.Request(nbd::kCmdDisc, 0, 0, 0);
            EXPECT_TRUE(c.Closed());
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(completions_.size(), size_t{kClients * kWrites});
    // Block n was written by client n / 32 as its write n % 32, with the byte value n. The values
    // run from 0 to 127, so no two blocks hold the same bytes and a misplaced one is noticed.
    for (int n = 0; n < kClients * kWrites; ++n) {
        EXPECT_EQ(Image(uint64_t(n) * 4096, 4096), Pattern(4096, static_cast<uint8_t>(n))) << n;
    }
}

// Writes of sizes on both sides of what the server passes through its receive buffer, sent with one
// socket write, then reads of them sent the same way: every request gets exactly one reply, with
// its own data.
TEST_F(NbdServerTest, RequestsSentTogetherEachGetOneReply) {
    struct Placed {
        uint64_t offset;
        uint32_t size;
        uint8_t value;
    };
    Client c(SocketPath());
    c.Go();
    std::vector<std::byte> writes;
    std::vector<Placed> placed;
    std::map<uint64_t, uint32_t> expected;  // handle -> error
    uint64_t offset = 0;
    uint64_t handle = 1;
    for (int round = 0; round < 8; ++round) {
        // 16896 is 16384 plus one sector of 512. A round takes 365,568 bytes, so eight rounds lie
        // end to end within the volume without overlapping.
        for (uint32_t size : {512u, 4096u, 16384u, 16896u, 65536u, 262144u}) {
            // Handles 1 to 48 are used here, so the value fits a byte, differs for each write and
            // is not the zero of an untouched image.
            const auto value = static_cast<uint8_t>(handle);
            Client::AppendRequest(writes, nbd::kCmdWrite, handle, offset, size,
                                  Pattern(size, value));
            placed.push_back({offset, size, value});
            expected[handle++] = 0;
            offset += size;
        }
    }
    // A misaligned write in the middle of the stream: it must be refused without disturbing the
    // flush behind it.
    Client::AppendRequest(writes, nbd::kCmdWrite, handle, 100, 512, Pattern(512, 1));
    expected[handle++] = nbd::kEinval;
    Client::AppendRequest(writes, nbd::kCmdFlush, handle, 0, 0);
    expected[handle++] = 0;
    // Nearly 3 MiB go out in one call, which can return only if the server keeps reading. The
    // replies left waiting meanwhile are 50 headers of 16 bytes.
    c.Send(writes);
    std::map<uint64_t, uint32_t> replies;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto [error, h] = c.ReadReply();
        EXPECT_TRUE(replies.emplace(h, error).second) << "a second reply for handle " << h;
    }
    EXPECT_EQ(replies, expected);
    for (const Placed& p : placed) {
        EXPECT_EQ(Image(p.offset, p.size), Pattern(p.size, p.value)) << p.offset;
    }

    std::vector<std::byte> reads;
    for (size_t i = 0; i < placed.size(); ++i) {
        // The handle is 1000 plus the index into placed, so a reply leads back to the bytes it
        // must carry.
        Client::AppendRequest(reads, nbd::kCmdRead, 1000 + i, placed[i].offset, placed[i].size);
    }
    c.Send(reads);
    std::set<uint64_t> seen;
    for (size_t i = 0; i < placed.size(); ++i) {
        const auto [error, h] = c.ReadReply();
        ASSERT_EQ(error, 0u);
        // Checked before the handle is turned into an index, which would otherwise reach outside
        // placed.
        ASSERT_TRUE(h >= 1000 && h < 1000 + placed.size()) << "unknown handle " << h;
        EXPECT_TRUE(seen.insert(h).second) << "a second reply for handle " << h;
        const Placed& p = placed[h - 1000];
        EXPECT_EQ(c.Receive(p.size), Pattern(p.size, p.value)) << h;
    }
    // Nothing more arrives: the next thing the client sees is the end of the connection.
    c.Request(nbd::kCmdDisc, 0, 0, 0);
    EXPECT_TRUE(c.Closed());
}

// The same requests cut into pieces of every kind of size, each piece read by the server before the
// next is sent: headers and payloads split across reads are put together again.
TEST_F(NbdServerTest, RequestsCutIntoPiecesAreReadWhole) {
    // 27, 28 and 29 lie around the 28-byte header. 4124 is exactly the first request, header and
    // payload. 5000 and 20000 both end inside the second request's payload.
    const std::vector<size_t> pieces = {1, 7, 27, 28, 29, 4124, 5000, 20000};
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE("pieces of " + std::to_string(pieces[i]) + " bytes");
        // A 64 KiB area for each round, so that no round finds the bytes of an earlier one.
        const uint64_t base = i * 65536;
        const auto value = static_cast<uint8_t>(0x40 + i);
        Client c(SocketPath());
        c.Go();
        // Stores what the read in the stream will ask for. It starts at 32768, beyond the 4096 +
        // 16896 = 20992 bytes the stream writes, so the result does not depend on which request is
        // carried out first.
        c.Request(nbd::kCmdWrite, 1, base + 32768, 4096, Pattern(4096, 0xEE));
        ASSERT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{1}));
        // A write through the receive buffer, a write read straight into place, a read and a
        // flush.
        std::vector<std::byte> stream;
        Client::AppendRequest(stream, nbd::kCmdWrite, 2, base, 4096, Pattern(4096, value));
        Client::AppendRequest(stream, nbd::kCmdWrite, 3, base + 4096, 16896, Pattern(16896, value));
        Client::AppendRequest(stream, nbd::kCmdRead, 4, base + 32768, 4096);
        Client::AppendRequest(stream, nbd::kCmdFlush, 5, 0, 0);
        c.SendInPieces(stream, pieces[i]);
        std::set<uint64_t> handles;
        for (int n = 0; n < 4; ++n) {
            const auto [error, handle] = c.ReadReply();
            EXPECT_EQ(error, 0u) << handle;
            handles.insert(handle);
            // The data of the read follows its header directly and has to be taken before the next
            // reply, wherever the read falls among the four.
            if (handle == 4) {
                EXPECT_EQ(c.Receive(4096), Pattern(4096, 0xEE));
            }
        }
        EXPECT_EQ(handles, (std::set<uint64_t>{2, 3, 4, 5}));
        EXPECT_EQ(Image(base, 4096 + 16896), Pattern(4096 + 16896, value));
    }
}

// A client that leaves inside a request: the requests before it are carried out and answered, the
// cut one is not carried out, and the connection ends.
TEST_F(NbdServerTest, AClientLeavingInsideARequestLeavesItUndone) {
    struct Case {
        const char* name;
        uint32_t length;
        size_t sent;  // bytes of the cut request sent
    };
    // The cut falls in the header, right behind it, and in payloads of two sizes, of which the
    // larger is above the 16 KiB step that other tests also straddle.
    for (const Case& k : {Case{"inside the header", 4096, 10}, Case{"after the header", 4096, 28},
                          Case{"inside a small payload", 4096, 28 + 1000},
                          Case{"inside a large payload", 65536, 28 + 30000}}) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard lock(mutex_);
            // The fixture and its server live through all four cases, so completions of the
            // previous case would spoil the count below.
            completions_.clear();
        }
        Client c(SocketPath());
        c.Go();
        std::vector<std::byte> stream;
        Client::AppendRequest(stream, nbd::kCmdWrite, 1, 0, 4096, Pattern(4096, 0x11));
        Client::AppendRequest(stream, nbd::kCmdWrite, 2, 1024 * 1024, k.length,
                              Pattern(k.length, 0x22));
        // Keeps the whole first request (28 + 4096 bytes) and the first k.sent bytes of the
        // second. In the first case that is 4134 bytes, ending 10 bytes into a header.
        stream.resize(28 + 4096 + k.sent);
        c.Send(stream);
        // Closes one direction, so the server sees the end of the input while the reply to the
        // first request can still be read.
        c.EndSending();
        EXPECT_EQ(c.ReadReply(), std::make_pair(0u, uint64_t{1}));
        EXPECT_TRUE(c.Closed());
        std::lock_guard lock(mutex_);
        ASSERT_EQ(completions_.size(), 1u);
        EXPECT_EQ(completions_[0].offset, 0u);
        // Not even the part of the payload that did arrive may be in the image. Nothing else
        // writes to this area, so it must be zero in each case.
        EXPECT_EQ(Image(1024 * 1024, k.length), Pattern(k.length, 0));
    }
}

// A volume whose reads each wait (at most `bound`) until `wanted` reads have run at once, so that a
// test sees how many the server lets run together.
class GatheringReadVolume final : public IVolumeIo {
public:
    // `wanted` is the number of reads that must overlap, `bound` how long a read waits for the
    // others. The bound keeps a server that runs reads one by one from hanging the test.
    GatheringReadVolume(int wanted, std::chrono::milliseconds bound)
        : wanted_(wanted), bound_(bound) {}
    uint64_t Size() const override { return kVolumeSize; }
    int Read(uint64_t, std::span<std::byte> data) override {
        std::unique_lock lock(mutex_);
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        changed_.notify_all();
        // Waits on the highest count reached, not the current one. That count does not fall, so
        // once enough reads have met, the ones already waiting and those that come later go on at
        // once. The mutex is released during the wait, which lets other reads enter.
        changed_.wait_for(lock, bound_, [&] { return maxRunning_ >= wanted_; });
        std::fill(data.begin(), data.end(), std::byte{0x5A});
        --running_;
        return 0;
    }
    // Accepts the data and keeps none of it: tests with this volume look at reads.
    int Write(uint64_t, std::span<const std::byte>) override { return 0; }
    int Flush() override { return 0; }

    // Takes the lock because a test may ask while the server's threads are still reading.
    int MaxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    const int wanted_;
    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int maxRunning_ = 0;
};

// A server named "vol" for `volume`, started, with its socket in a directory of its own.
class StartedServer {
public:
    explicit StartedServer(IVolumeIo& volume, NbdServerOptions options = {})
        : server_(dir_ / "v.sock", volume, Named(std::move(options))) {
        server_.Start();
    }
    std::string SocketPath() const { return dir_ / "v.sock"; }
    void Stop() { server_.Stop(); }

private:
    // Sets the name while the member initializer runs, because the server takes its options in its
    // constructor.
    static NbdServerOptions Named(NbdServerOptions options) {
        options.exportName = "vol";
        return options;
    }
    // Declared before the server, so the directory exists when the socket is created in it and is
    // removed after the server is gone.
    TestDirectory dir_;
    NbdServer server_;
};

TEST(NbdServerLimits, ReadBuffersCountAgainstTheQueuedBytesLimit) {
    TestDirectory dir;
    // Each read gives any other read that was let through 300 ms to start beside it.
    GatheringReadVolume volume(2, std::chrono::milliseconds(300));
    NbdServerOptions options;
    options.exportName = "vol";
    // As large as one of the reads below, so a single read uses up the whole allowance.
    options.maxQueuedBytes = 65536;
    NbdServer server(dir / "v.sock", volume, options);
    server.Start();
    {
        Client c(dir / "v.sock");
        c.Go();
        // Three reads that each fill the connection's whole allowance, sent before any reply.
        for (uint64_t handle = 1; handle <= 3; ++handle) {
            c.Request(nbd::kCmdRead, handle, (handle - 1) * 65536, 65536);
        }
        for (int n = 0; n < 3; ++n) {
            const auto [error, handle] = c.ReadReply();
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(c.Receive(65536), Pattern(65536, 0x5A)) << handle;
        }
    }
    // The volume waits for two reads at once, which must not happen here. Each of the three
    // therefore waits its full 300 ms, and the test takes about a second when it passes.
    EXPECT_EQ(volume.MaxRunning(), 1) << "a read's buffer must wait for the allowance like a write";
    server.Stop();
}

// Short requests that arrive together run side by side: the reader leaves the reading to the next
// worker while requests wait behind the one it took, and carries out only the last one itself.
TEST(NbdServerWorkers, ShortRequestsSentTogetherRunSideBySide) {
    constexpr int kReads = 4;
    GatheringReadVolume volume(kReads, std::chrono::seconds(2));
    StartedServer server(volume);
    {
        Client c(server.SocketPath());
        c.Go();
        std::vector<std::byte> stream;
        for (int i = 0; i < kReads; ++i) {
            Client::AppendRequest(stream, nbd::kCmdRead, 1 + i, uint64_t(i) * 4096, 4096);
        }
        // One send for all four, so that further requests are already waiting when the server
        // takes the first.
        c.Send(stream);
        std::set<uint64_t> handles;
        for (int i = 0; i < kReads; ++i) {
            const auto [error, handle] = c.ReadReply();
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(c.Receive(4096), Pattern(4096, 0x5A)) << handle;
            handles.insert(handle);
        }
        EXPECT_EQ(handles.size(), size_t{kReads});
    }
    // The volume holds the first reads for up to two seconds until the fourth joins them. A lower
    // count means the server waited for one to finish before starting another.
    EXPECT_EQ(volume.MaxRunning(), kReads) << "requests sent together were carried out one by one";
    server.Stop();
}

// A client that sends its requests before it reads any reply: the server goes on reading requests
// up to its allowance while the replies wait in the socket for the client, even when every request
// arrives alone.
TEST_F(NbdServerTest, RequestsAreReadWhileRepliesWaitForTheClient) {
    // The requests come to 5,600 bytes, their replies to 200 * (16 + 4096) = 822,400.
    constexpr int kReads = 200;  // below the allowance; their replies are far above a socket buffer
    Client c(SocketPath());
    c.Go();
    std::vector<std::byte> stream;
    for (int i = 0; i < kReads; ++i) {
        Client::AppendRequest(stream, nbd::kCmdRead, 1 + i, uint64_t(i) * 4096 % kVolumeSize, 4096);
    }
    // A piece is exactly one request, and the next is not sent until the server has read it. A
    // server that stopped reading because its replies are stuck would fail here.
    c.SendInPieces(stream, nbd::kRequestSize);
    // An assertion that fails inside the helper leaves just the helper. Without this check the
    // test would go on to wait for replies to requests it did not send.
    ASSERT_FALSE(HasFatalFailure());
    std::set<uint64_t> handles;
    for (int i = 0; i < kReads; ++i) {
        const auto [error, handle] = c.ReadReply();
        EXPECT_EQ(error, 0u);
        ASSERT_EQ(c.Receive(4096).size(), 4096u);
        handles.insert(handle);
    }
    EXPECT_EQ(handles.size(), size_t{kReads});
}

// A request that arrives while a lone one (long or short) is being carried out is read and carried
// out beside it: a slow volume does not make requests that reach the server at different moments
// wait for each other.
TEST(NbdServerWorkers, ARequestArrivingWhileALoneOneRunsIsCarriedOutBesideIt) {
    for (const uint32_t length : {65536u, 4096u}) {
        SCOPED_TRACE(length);
        GatheringReadVolume volume(2, std::chrono::seconds(1));
        StartedServer server(volume);
        {
            Client c(server.SocketPath());
            c.Go();
            c.Request(nbd::kCmdRead, 1, 0, length);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The second request may go out only once the first is running in the volume. Sent
            // earlier, both could be read together, which is a different case.
            while (volume.MaxRunning() < 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(volume.MaxRunning(), 1) << "the first read never started";
            // The first read waits up to a second for company. If the server takes up this request
            // only after the first is done, the count stays at 1.
            c.Request(nbd::kCmdRead, 2, length, length);
            std::set<uint64_t> handles;
            for (int i = 0; i < 2; ++i) {
                const auto [error, handle] = c.ReadReply();
                EXPECT_EQ(error, 0u);
                EXPECT_EQ(c.Receive(length), Pattern(length, 0x5A)) << handle;
                handles.insert(handle);
            }
            EXPECT_EQ(handles.size(), 2u);
        }
        EXPECT_EQ(volume.MaxRunning(), 2)
            << "the second read was not read until the first, still running, was done";
        server.Stop();
    }
}

// Small and large reads and writes, write-zeroes and flushes, each sent once the server has read
// what came before, by a client that reads no reply until it has sent them all: the replies (far
// more than a socket holds) come out whole, one per request, reads with their own bytes.
TEST_F(NbdServerTest, MixedRequestsAreAnsweredWholeToAClientThatReadsLate) {
    constexpr uint64_t kReadArea = 0;                 // read, never written, here
    constexpr uint64_t kWriteArea = 2 * 1024 * 1024;  // written here
    std::vector<std::byte> stored(2 * 1024 * 1024);
    for (size_t i = 0; i < stored.size(); ++i) {
        // Within a sector the bytes count upwards, and each sector starts 31 higher than the one
        // before, so data from a neighbouring sector does not match.
        stored[i] = static_cast<std::byte>((i >> 9) * 31 + i);
    }
    // Written straight to the disk file, past the server, so the data is there before the first
    // request.
    ASSERT_EQ(disk_->WriteAt(1024 * 1024 + kReadArea, stored), 0);
    struct Sent {
        uint16_t type;
        uint64_t offset;
        uint32_t length;
    };
    // For writes and write-zeroes the offset is filled in below. Each of the ten kinds is used six
    // times: about 6.5 MiB of data to read back and 568,320 bytes written, which fit the 2 MiB
    // write area.
    const Sent kinds[] = {{nbd::kCmdRead, 4096, 4096},     {nbd::kCmdWrite, 0, 4096},
                          {nbd::kCmdRead, 0, 1024 * 1024}, {nbd::kCmdRead, 512, 512},
                          {nbd::kCmdWrite, 0, 65536},      {nbd::kCmdWriteZeroes, 0, 8192},
                          {nbd::kCmdRead, 8192, 16384},    {nbd::kCmdFlush, 0, 0},
                          {nbd::kCmdRead, 12288, 65536},   {nbd::kCmdWrite, 0, 16896}};
    Client c(SocketPath());
    c.Go();
    std::map<uint64_t, Sent> sent;
    std::vector<std::pair<uint64_t, std::vector<std::byte>>> written;
    uint64_t writeAt = kWriteArea;
    for (uint64_t handle = 1; handle <= 60; ++handle) {
        Sent s = kinds[handle % std::size(kinds)];
        if (s.type == nbd::kCmdRead) {
            // Moves repeated reads to different places and keeps them inside the stored data.
            // Handle 10 takes the first kind: 4096 + 40960 gives offset 45056. The next step keeps
            // the offset on a 512-byte boundary, the minimum block size the server announces.
            s.offset = (s.offset + handle * 4096) % (stored.size() - s.length);
            s.offset -= s.offset % 512;
        } else if (s.type != nbd::kCmdFlush) {
            // Each write gets the area after the last one, so none overlap and the final image
            // does not depend on the order in which the server carries them out.
            s.offset = writeAt;
            writeAt += s.length;
        }
        std::vector<std::byte> stream;
        std::vector<std::byte> payload;
        if (s.type == nbd::kCmdWrite) {
            payload = Pattern(s.length, static_cast<uint8_t>(handle));
            written.emplace_back(s.offset, payload);
        } else if (s.type == nbd::kCmdWriteZeroes) {
            written.emplace_back(s.offset, Pattern(s.length, 0));
        }
        Client::AppendRequest(stream, s.type, handle, s.offset, s.length, payload);
        c.Send(stream);
        // No reply has been read yet, so this fails as soon as full sockets keep the server from
        // reading further requests.
        ASSERT_TRUE(c.WaitUntilTaken()) << "the server stopped reading at request " << handle;
        sent[handle] = s;
    }
    std::set<uint64_t> answered;
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto [error, handle] = c.ReadReply();
        ASSERT_EQ(error, 0u);
        // Checked before the lookup below, because indexing the map with an unknown handle would
        // add an empty entry.
        ASSERT_EQ(sent.count(handle), 1u) << handle;
        ASSERT_TRUE(answered.insert(handle).second) << "two replies for " << handle;
        const Sent& s = sent[handle];
        if (s.type == nbd::kCmdRead) {
            // Fatal, because after wrong or missing data the next reply header could not be found
            // in the stream.
            ASSERT_EQ(c.Receive(s.length),
                      std::vector<std::byte>(
                          stored.begin() + static_cast<ptrdiff_t>(s.offset),
                          stored.begin() + static_cast<ptrdiff_t>(s.offset + s.length)))
                << handle;
        }
    }
    // The last reply has been read in full, so a byte waiting here would belong to an extra one.
    EXPECT_FALSE(c.HasData());
    for (const auto& [offset, data] : written) {
        EXPECT_EQ(Image(offset, data.size()), data) << offset;
    }
}

TEST_F(NbdServerTest, StopEndsConnectionsAndRemovesTheSocket) {
    Client c(SocketPath());
    c.Go();
    c.Request(nbd::kCmdWrite, 1, 0, 512, Pattern(512, 3));
    EXPECT_EQ(c.ReadReply().first, 0u);
    // Called while the client is still connected: the server has to end that connection itself.
    // The fixture calls Stop again afterwards.
    server_->Stop();
    EXPECT_TRUE(c.Closed());
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    EXPECT_EQ(completions_.size(), 1u);
}

}  // namespace
}  // namespace vyr::host
