/*
 * Exercises the shared-memory ring from both ends: reserving, copying and committing on the sender
 * side, and reading packets back on the other. Most tests run on one thread and play the reader by
 * writing the unread count at the start of the mapping, which frees room without moving the write
 * cursor; this puts packets at exact offsets around the wrap. Others corrupt or break the ring and
 * check the status, the count and the number of wake-ups. The last test runs eight sender threads
 * against a real reader and checks order and content from the packet number alone.
 */
#include "win-filter/memory/ipc-ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "filter-api/packet.h"
#include "filter-api/ring-layout.h"
#include "filter-api/ring-reader.h"

namespace vyr::win_filter {
namespace {

using filter_api::FilterMessageHeader;
using filter_api::kRingBrokenCount;
using filter_api::MakePacketHeader;
using filter_api::PacketType;
using filter_api::RingMappingSize;
using filter_api::RingReader;
using filter_api::RingReadStatus;
using filter_api::TrafficClass;

// A zeroed, page-aligned mapping and the ring over it, with a counting signal.
class RingFixture {
public:
    // Init receives this object as the signal context, so a fixture must stay at its address for
    // as long as the ring may signal.
    explicit RingFixture(uint64_t capacity)
        : size_(RingMappingSize(capacity)),
          mapping_(static_cast<uint8_t*>(std::aligned_alloc(4096, size_))) {
        std::memset(mapping_, 0, size_);
        EXPECT_EQ(ring.Init(5, mapping_, size_, capacity, &RingFixture::Signal, this),
                  STATUS_SUCCESS);
    }
    ~RingFixture() { std::free(mapping_); }

    uint8_t* Data() { return mapping_ + filter_api::kRingDataOffset; }
    // The unread count is the first word of the mapping. Tests set it to 0 to act as a reader that
    // took everything, or to an impossible value to corrupt it; plain access is enough because
    // these tests use one thread.
    uint32_t& Count() { return *reinterpret_cast<uint32_t*>(mapping_); }
    void* Mapping() { return mapping_; }

    IpcRing ring{};
    int signals = 0;

private:
    static void Signal(void* context) { ++static_cast<RingFixture*>(context)->signals; }

    // Must stay declared before mapping_, whose initialiser uses it as the allocation size.
    uint64_t size_;
    uint8_t* mapping_;
};

TEST(IpcRing, InitChecksTheCapacityAndMapping) {
    alignas(4096) static uint8_t mapping[8192];
    IpcRing ring{};
    EXPECT_EQ(ring.Init(1, mapping, sizeof mapping, 0xFFFFFFFF, nullptr, nullptr),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ring.Init(1, mapping, 4096, 3969, nullptr, nullptr), STATUS_INVALID_BUFFER_SIZE)
        << "3969 data bytes need two pages";
    // The null signal is accepted: the ring checks the callback before each call.
    EXPECT_EQ(ring.Init(1, mapping, 4096, 3968, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(ring.IsConnected());
}

TEST(IpcRing, ReserveRefusalsTable) {
    RingFixture f(1000);
    IpcReservation r{};
    // The two kinds of refusal differ in what the caller can wait for. STATUS_BUFFER_TOO_SMALL
    // compares the open reservations plus the new size with the capacity, and STATUS_RETRY means
    // that sum fits but unread bytes are in the way.
    EXPECT_EQ(f.ring.Reserve(&r, 1001), STATUS_BUFFER_TOO_SMALL) << "never fits, even empty";
    EXPECT_EQ(f.ring.Reserve(&r, 0), STATUS_INVALID_PARAMETER);
    IpcReservation a{};
    ASSERT_EQ(f.ring.Reserve(&a, 600), STATUS_SUCCESS);
    IpcReservation b{};
    // 600 reserved plus 500 makes 1100, above the capacity of 1000, although nothing is unread
    // yet.
    EXPECT_EQ(f.ring.Reserve(&b, 500), STATUS_BUFFER_TOO_SMALL)
        << "cannot fit beside the open reservation";
    std::vector<uint8_t> bytes(600, 1);
    ASSERT_EQ(f.ring.CopyIn(&a, bytes.data(), 600), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.Commit(&a), STATUS_SUCCESS);
    // The commit turned the 600 reserved bytes into unread ones, so 1000 - 600 leaves 400 free:
    // 500 must wait for the reader, and 400 below fits exactly. A refused reservation is not
    // linked into the ring, so b can be used again.
    EXPECT_EQ(f.ring.Reserve(&b, 500), STATUS_RETRY) << "fits the capacity, not the free space";
    EXPECT_EQ(f.ring.Reserve(&b, 400), STATUS_SUCCESS);
}

TEST(IpcRing, YoungerCommitWaitsForTheOlder) {
    RingFixture f(1000);
    IpcReservation a{}, b{};
    ASSERT_EQ(f.ring.Reserve(&a, 100), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.Reserve(&b, 50), STATUS_SUCCESS);
    std::vector<uint8_t> bytes(100, 7);
    // Each reservation has its own cursor, a at 0 and b at 100, so they can be filled in either
    // order.
    ASSERT_EQ(f.ring.CopyIn(&b, bytes.data(), 50), STATUS_SUCCESS);
    // Because a is older and still open, committing b only adds its 50 bytes to a's size.
    // Publishing them now would let the reader run into a's unwritten bytes.
    ASSERT_EQ(f.ring.Commit(&b), STATUS_SUCCESS);
    EXPECT_EQ(f.Count(), 0u);
    EXPECT_EQ(f.signals, 0);
    ASSERT_EQ(f.ring.CopyIn(&a, bytes.data(), 100), STATUS_SUCCESS);
    // Publishes 150 bytes in one add, a's 100 and the 50 inherited from b. The count goes from 0
    // to 150, which gives a single wake-up for both packets.
    ASSERT_EQ(f.ring.Commit(&a), STATUS_SUCCESS);
    EXPECT_EQ(f.Count(), 150u);
    EXPECT_EQ(f.signals, 1);
    // The count was not zero: no new wake-up.
    IpcReservation c{};
    ASSERT_EQ(f.ring.Reserve(&c, 10), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.CopyIn(&c, bytes.data(), 10), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.Commit(&c), STATUS_SUCCESS);
    EXPECT_EQ(f.Count(), 160u);
    EXPECT_EQ(f.signals, 1);
}

TEST(IpcRing, HeaderSplitsAcrossTheEnd) {
    RingFixture f(1000);
    // Move the cursor to 980: 20 bytes before the end.
    IpcReservation pad{};
    std::vector<uint8_t> filler(980, 0xEE);
    ASSERT_EQ(f.ring.Reserve(&pad, 980), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.CopyIn(&pad, filler.data(), 980), STATUS_SUCCESS);
    ASSERT_EQ(f.ring.Commit(&pad), STATUS_SUCCESS);
    // Without this the 980 unread bytes would leave room for 20, and reserving 48 would return
    // STATUS_RETRY. The write cursor stays at 980.
    f.Count() = 0;  // the reader took the filler
    uint8_t header[48];
    for (int i = 0; i < 48; ++i) {
        header[i] = static_cast<uint8_t>(i + 1);
    }
    IpcReservation r{};
    ASSERT_EQ(f.ring.Reserve(&r, 48), STATUS_SUCCESS);
    EXPECT_EQ(r.cursor, 980u);
    ASSERT_EQ(f.ring.CopyIn(&r, header, 48), STATUS_SUCCESS);
    // 1000 - 980 leaves room for 20 bytes before the end; the other 28 go to the start of the
    // data, and the reservation's cursor ends at 28.
    EXPECT_EQ(std::memcmp(f.Data() + 980, header, 20), 0);
    EXPECT_EQ(std::memcmp(f.Data(), header + 20, 28), 0);
    EXPECT_EQ(r.cursor, 28u);
    EXPECT_EQ(f.ring.CopyIn(&r, header, 1), STATUS_BUFFER_OVERFLOW) << "past the reservation";
}

TEST(IpcRing, CopyEndingAtTheEndContinuesAtZero) {
    RingFixture f(100);
    IpcReservation r{};
    ASSERT_EQ(f.ring.Reserve(&r, 100), STATUS_SUCCESS);
    std::vector<uint8_t> first(100, 0x11);
    ASSERT_EQ(f.ring.CopyIn(&r, first.data(), 100), STATUS_SUCCESS);
    // A copy that exactly fills the space up to the end takes the unwrapped path, so this cursor
    // rests at 100. The ring's own write cursor was already folded to 0 by Reserve, so the next
    // reservation starts at the first byte.
    EXPECT_EQ(r.cursor, 100u);
    ASSERT_EQ(f.ring.Commit(&r), STATUS_SUCCESS);
    EXPECT_EQ(f.ring.writeCursor, 0u);
    f.Count() = 0;
    IpcReservation next{};
    ASSERT_EQ(f.ring.Reserve(&next, 1), STATUS_SUCCESS);
    const uint8_t byte = 0x22;
    ASSERT_EQ(f.ring.CopyIn(&next, &byte, 1), STATUS_SUCCESS);
    EXPECT_EQ(f.Data()[0], 0x22);
}

// Long pieces take another copy than short ones: every byte of a piece lands in its place, wrapped
// or not, whatever the alignment of the ring position and of the source, and no byte around it
// changes.
TEST(IpcRing, LongCopiesLandByteForByte) {
    constexpr uint64_t kCapacity = 3 * 65536 + 1000;
    const uint64_t piece = kRingStreamingCopyBytes;
    // The 64 spare bytes cover the largest read: a skew of 3, the 48-byte first piece and a
    // 70000-byte body end at 70051.
    std::vector<uint8_t> source(70000 + 64);
    for (size_t i = 0; i < source.size(); ++i) {
        // The value depends on the position, so displaced bytes show up. Without the i >> 7 term
        // the pattern would repeat every 256 bytes and hide a shift by that distance.
        source[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7) ^ 0x5C);
    }
    // The body starts 48 bytes after each start. From kCapacity - 1 the first piece itself wraps
    // after one byte; from kCapacity - 48 - 7 the body is cut after 7 bytes; from kCapacity -
    // piece - 5 the part before the end is piece - 43 bytes, just short of the streaming
    // threshold.
    for (const uint64_t start :
         {uint64_t{0}, uint64_t{1}, uint64_t{15}, uint64_t{16}, uint64_t{33}, kCapacity - 1,
          kCapacity - 48 - 7, kCapacity - piece - 5, kCapacity - 20000}) {
        // The sizes sit on both sides of the streaming threshold. The one with 64 + 13 extra adds
        // a full 64-byte block and an odd remainder for the plain copy that finishes a streamed
        // piece.
        for (const uint64_t size :
             {piece - 1, piece, piece + 1, piece + 64 + 13, uint64_t{70000}}) {
            for (const size_t skew : {size_t{0}, size_t{3}}) {
                SCOPED_TRACE("start " + std::to_string(start) + ", size " + std::to_string(size) +
                             ", source skew " + std::to_string(skew));
                RingFixture f(kCapacity);
                std::memset(f.Data(), 0xEE, kCapacity);
                if (start > 0) {
                    IpcReservation pad{};
                    ASSERT_EQ(f.ring.Reserve(&pad, start), STATUS_SUCCESS);
                    // Commit does not require the reservation to be filled, so the pad moves the
                    // cursor while its bytes keep the 0xEE background.
                    ASSERT_EQ(f.ring.Commit(&pad), STATUS_SUCCESS);
                    f.Count() = 0;  // the reader took the pad
                }
                // A header-sized piece, then the body: the body starts 48 bytes on.
                IpcReservation r{};
                ASSERT_EQ(f.ring.Reserve(&r, 48 + size), STATUS_SUCCESS);
                ASSERT_EQ(f.ring.CopyIn(&r, source.data() + skew, 48), STATUS_SUCCESS);
                ASSERT_EQ(f.ring.CopyIn(&r, source.data() + skew + 48, size), STATUS_SUCCESS);
                ASSERT_EQ(f.ring.Commit(&r), STATUS_SUCCESS);
                // A piece ending exactly at the end would leave the cursor at kCapacity rather
                // than 0, so this remainder holds only while no start and size pair lands there.
                EXPECT_EQ(r.cursor, (start + 48 + size) % kCapacity);
                // Starts from the background value, so a byte written outside the reservation is
                // reported as well as a wrong byte inside it.
                std::vector<uint8_t> expected(kCapacity, 0xEE);
                for (uint64_t i = 0; i < 48 + size; ++i) {
                    expected[(start + i) % kCapacity] = source[skew + i];
                }
                const std::vector<uint8_t> actual(f.Data(), f.Data() + kCapacity);
                const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
                EXPECT_EQ(mismatch.first, actual.end())
                    << "first wrong byte at data offset " << (mismatch.first - actual.begin());
            }
        }
    }
}

TEST(IpcRing, CorruptCountBreaksTheRing) {
    struct Case {
        const char* name;
        bool atCommit;
    };
    for (const Case c : {Case{"at reserve", false}, Case{"at commit", true}}) {
        RingFixture f(1000);
        IpcReservation r{};
        if (c.atCommit) {
            ASSERT_EQ(f.ring.Reserve(&r, 10), STATUS_SUCCESS);
            // One more than the capacity is the smallest count that no correct reader and sender
            // can produce. Commit sees it as the value before its own add, then replaces the sum
            // of 1011 with the broken marker.
            f.Count() = 1001;
            EXPECT_EQ(f.ring.Commit(&r), STATUS_CONNECTION_ABORTED) << c.name;
        } else {
            f.Count() = 1001;
            EXPECT_EQ(f.ring.Reserve(&r, 10), STATUS_CONNECTION_ABORTED) << c.name;
        }
        EXPECT_EQ(f.Count(), kRingBrokenCount) << c.name;
        // Breaking the ring wakes the reader once so that it can notice; the refused Reserve
        // further down changes neither the count nor the signals.
        EXPECT_EQ(f.signals, 1) << c.name;
        EXPECT_FALSE(f.ring.IsConnected()) << c.name;
        EXPECT_EQ(f.ring.Reserve(&r, 10), STATUS_CONNECTION_DISCONNECTED) << c.name;
    }
}

TEST(IpcRing, CommitAfterBreakPublishesNothing) {
    RingFixture f(1000);
    IpcReservation r{};
    ASSERT_EQ(f.ring.Reserve(&r, 10), STATUS_SUCCESS);
    f.ring.MarkBroken();
    EXPECT_EQ(f.signals, 1);
    EXPECT_EQ(f.ring.Commit(&r), STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(f.Count(), kRingBrokenCount);
    // Commit unlinks the reservation even on a broken ring, so the ring keeps no pointer to memory
    // the sender is about to give up.
    EXPECT_EQ(f.ring.oldest, nullptr);
    RingReader reader(f.Mapping(), 1000);
    uint8_t out[64];
    EXPECT_EQ(reader.Read(out, sizeof out).status, RingReadStatus::Broken);
}

// Sends one packet as a sequence of copies, each continuing where the last one stopped, so their
// order is the packet's layout. The caller must make header.size equal the header, the optional
// fields and bodySize together: a larger sum fails in CopyIn, while a smaller one is committed
// with unwritten bytes. The asserts leave only this helper, not the calling test.
void SendPacket(IpcRing& ring, const FilterMessageHeader& header, uint64_t f32, uint64_t f40,
                const uint8_t* body, uint64_t bodySize) {
    IpcReservation r{};
    ASSERT_EQ(ring.Reserve(&r, header.size), STATUS_SUCCESS);
    ASSERT_EQ(ring.CopyIn(&r, &header, sizeof header), STATUS_SUCCESS);
    if (header.size >= 40) {
        ASSERT_EQ(ring.CopyIn(&r, &f32, 8), STATUS_SUCCESS);
    }
    if (header.size >= 48) {
        ASSERT_EQ(ring.CopyIn(&r, &f40, 8), STATUS_SUCCESS);
    }
    if (bodySize > 0) {
        ASSERT_EQ(ring.CopyIn(&r, body, bodySize), STATUS_SUCCESS);
    }
    ASSERT_EQ(ring.Commit(&r), STATUS_SUCCESS);
}

TEST(RingReader, ReadsWrappedPacketsAndReportsEachState) {
    RingFixture f(200);
    RingReader reader(f.Mapping(), 200);
    uint8_t out[256];
    EXPECT_EQ(reader.Read(out, sizeof out).status, RingReadStatus::Empty);
    const uint8_t body[100] = {1, 2, 3, 4, 5};
    // Two 148-byte packets exceed the capacity of 200, so each send succeeds only if the previous
    // read really released its bytes. The starts run 0, 148, 96, 44, 192 and so on; the fifth
    // packet has just 8 bytes before the end, so its header is split too.
    for (uint64_t n = 1; n <= 10; ++n) {
        SendPacket(f.ring, MakePacketHeader(PacketType::Transaction, 148, n, TrafficClass::Dirty),
                   n * 4096, 100, body, 100);
        // A buffer that is too small must not consume the packet: the next read has to return the
        // same one.
        EXPECT_EQ(reader.Read(out, 10).status, RingReadStatus::BufferTooSmall);
        const auto result = reader.Read(out, sizeof out);
        ASSERT_EQ(result.status, RingReadStatus::Packet) << n;
        filter_api::PacketView view{};
        ASSERT_EQ(filter_api::CheckPacket(out, result.size, &view),
                  filter_api::FilterMessageStatus::Success);
        EXPECT_EQ(view.packetNumber, n);
        EXPECT_EQ(view.field32, n * 4096);
        EXPECT_EQ(std::memcmp(view.body, body, 100), 0);
        EXPECT_EQ(reader.Read(out, sizeof out).status, RingReadStatus::Empty);
    }
    EXPECT_EQ(reader.position(), 1480u % 200);
    // A corrupt packet stops the reader without consuming it.
    SendPacket(f.ring, MakePacketHeader(PacketType::TrafficMarker, 32, 11, TrafficClass::Clean), 0,
               0, nullptr, 0);
    // Flipping every bit of the packet's first byte guarantees a changed value; the unread count
    // must then stay at the packet's full 32 bytes.
    f.Data()[reader.position()] ^= 0xFF;
    const auto bad = reader.Read(out, sizeof out);
    EXPECT_EQ(bad.status, RingReadStatus::Invalid);
    EXPECT_EQ(bad.reason, filter_api::FilterMessageStatus::InvalidMessage);
    EXPECT_EQ(f.Count(), 32u);
}

// Eight senders (numbering under a shared lock, as the change tracker does) and one reader move a
// stream of mixed packets through a small ring; the reader must see every packet in number order
// and byte for byte. VYR_RING_STRESS_BYTES sets the volume (default 1 GiB).
class WakeEvent {
public:
    // Has the shape of the ring's signal callback, with the event as context. The flag is set
    // under the mutex so that a waiter between its test and its sleep cannot miss it, and several
    // sets before a wait count as one.
    static void Set(void* context) {
        auto* e = static_cast<WakeEvent*>(context);
        {
            std::lock_guard<std::mutex> lock(e->mutex_);
            e->set_ = true;
        }
        e->cv_.notify_one();
    }
    // Auto-reset wait; returns early when `stop` is set.
    void Wait(const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return set_ || stop.load(); });
        set_ = false;
    }
    void Wake() { Set(this); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

TEST(IpcRing, EightSendersOneReaderKeepOrderAndBytes) {
    const char* env = std::getenv("VYR_RING_STRESS_BYTES");
    // Base 0 lets the variable be given in decimal, in hexadecimal with 0x, or in octal with a
    // leading 0.
    const uint64_t total = env != nullptr ? std::strtoull(env, nullptr, 0) : uint64_t{1} << 30;
    const uint64_t capacity = (1 << 20) + 4093;  // odd, so packets wrap at every kind of offset
    const uint64_t mappingSize = RingMappingSize(capacity);
    auto* mapping = static_cast<uint8_t*>(std::aligned_alloc(4096, mappingSize));
    std::memset(mapping, 0, mappingSize);
    WakeEvent event;
    IpcRing ring{};
    ASSERT_EQ(ring.Init(9, mapping, mappingSize, capacity, &WakeEvent::Set, &event),
              STATUS_SUCCESS);

    const uint64_t maxBody = 256 * 1024;
    std::vector<uint8_t> pool(4 << 20);
    std::mt19937_64 poolRng(42);
    for (auto& b : pool) {
        b = static_cast<uint8_t>(poolRng());
    }
    // The body of packet n of length len is pool[BodyOffset(n) ...].
    auto bodyOffset = [&](uint64_t n) { return (n * 7919) % (pool.size() - maxBody); };

    std::mutex trackerLock;
    uint64_t lastNumber = 0;
    uint64_t bytesSent = 0;
    std::atomic<uint64_t> retries{0};
    // A failing sender breaks the ring so that the reader stops instead of waiting for it.
    auto fail = [&](const char* what) {
        ADD_FAILURE() << what;
        ring.MarkBroken();
    };
    auto sender = [&](int id) {
        std::mt19937_64 rng(1000 + id);
        for (;;) {
            const uint64_t kind = rng() % 100;
            PacketType type;
            uint64_t bodySize = 0;
            if (kind < 55) {
                type = PacketType::Transaction;
                bodySize = kind < 40 ? rng() % 8192 : rng() % maxBody;
            } else if (kind < 65) {
                type = PacketType::ZeroTransaction;
            } else if (kind < 80) {
                type = PacketType::TrafficMarker;
            } else if (kind < 90) {
                type = PacketType::IntervalMarker;
            } else {
                type = PacketType::SyncItemTag;
            }
            const uint32_t size =
                filter_api::PacketFixedSize(static_cast<uint32_t>(type)) + static_cast<uint32_t>(bodySize);
            IpcReservation r{};
            uint64_t number = 0;
            for (;;) {
                // Reserving and numbering form one step under this lock, so ring order equals
                // number order, and a refused attempt uses up no number. The lock ends with the
                // loop pass, so copies and commits of different senders overlap and may finish out
                // of order.
                std::unique_lock<std::mutex> lock(trackerLock);
                if (bytesSent >= total) {
                    return;
                }
                const NTSTATUS status = ring.Reserve(&r, size);
                if (status == STATUS_SUCCESS) {
                    number = ++lastNumber;
                    bytesSent += size;
                    break;
                }
                // Full now, or too large beside the reservations in flight: try again later.
                if (status != STATUS_RETRY && status != STATUS_BUFFER_TOO_SMALL) {
                    lock.unlock();
                    fail("reserve failed");
                    return;
                }
                lock.unlock();
                retries.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
            const FilterMessageHeader h = MakePacketHeader(
                type, size, number, number % 3 == 0 ? TrafficClass::Clean : TrafficClass::Dirty);
            // The header goes in two pieces, as a sender may copy it.
            const auto* headerBytes = reinterpret_cast<const uint8_t*>(&h);
            const uint64_t f32 = number * 512;
            const uint64_t f40 = type == PacketType::Transaction ? bodySize : 4096;
            const bool copied =
                ring.CopyIn(&r, headerBytes, 13) == STATUS_SUCCESS &&
                ring.CopyIn(&r, headerBytes + 13, sizeof h - 13) == STATUS_SUCCESS &&
                (size < 40 || ring.CopyIn(&r, &f32, 8) == STATUS_SUCCESS) &&
                (size < 48 || ring.CopyIn(&r, &f40, 8) == STATUS_SUCCESS) &&
                (bodySize == 0 ||
                 ring.CopyIn(&r, pool.data() + bodyOffset(number), bodySize) == STATUS_SUCCESS);
            if (!copied || ring.Commit(&r) != STATUS_SUCCESS) {
                fail("copy or commit failed");
                return;
            }
        }
    };

    std::atomic<bool> sendersDone{false};
    std::atomic<uint64_t> finalCount{0};
    uint64_t received = 0;
    uint64_t bytesReceived = 0;
    uint64_t wraps = 0;
    std::string failure;
    auto read = [&] {
        RingReader view(mapping, capacity);
        std::vector<uint8_t> out(48 + maxBody);
        for (;;) {
            const uint64_t before = view.position();
            const auto result = view.Read(out.data(), out.size());
            if (result.status == RingReadStatus::Empty) {
                // An empty read may have happened just before the last commit, so the end of the
                // senders is not enough: the number received must match as well. Otherwise the
                // wait returns at once and the ring is read again.
                if (sendersDone.load() && received == finalCount.load()) {
                    return;
                }
                event.Wait(sendersDone);
                continue;
            }
            if (result.status != RingReadStatus::Packet) {
                failure = "read status " + std::to_string(static_cast<int>(result.status));
                return;
            }
            filter_api::PacketView p{};
            if (filter_api::CheckPacket(out.data(), result.size, &p) !=
                filter_api::FilterMessageStatus::Success) {
                failure = "bad packet";
                return;
            }
            if (p.packetNumber != received + 1) {
                failure = "packet " + std::to_string(p.packetNumber) + " after " +
                          std::to_string(received);
                return;
            }
            if (p.size >= 40 && p.field32 != p.packetNumber * 512) {
                failure = "field of packet " + std::to_string(p.packetNumber);
                return;
            }
            if (p.type == PacketType::Transaction &&
                std::memcmp(p.body, pool.data() + bodyOffset(p.packetNumber), p.bodySize) != 0) {
                failure = "body of packet " + std::to_string(p.packetNumber);
                return;
            }
            // A packet is shorter than the ring, so it passes the end at most once, and the
            // position drops exactly when it does.
            wraps += view.position() < before ? 1 : 0;
            ++received;
            bytesReceived += result.size;
        }
    };
    // A reader that finds a fault stops the senders too, which would otherwise wait for room.
    std::thread reader([&] {
        read();
        if (!failure.empty()) {
            ring.MarkBroken();
        }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back(sender, i);
    }
    for (auto& t : senders) {
        t.join();
    }
    // All senders have joined, so lastNumber is final and needs no lock. It must be stored before
    // sendersDone, because a reader that sees the flag compares with this count straight away.
    finalCount = lastNumber;
    sendersDone = true;
    // Setting the flag does not wake a sleeping reader; its wait tests the flag again only after a
    // notification.
    event.Wake();
    reader.join();
    std::free(mapping);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(received, lastNumber);
    EXPECT_EQ(bytesReceived, bytesSent);
    EXPECT_GE(bytesReceived, total);
    // The default volume is 1020 whole laps, so more than 510 wraps are required. Even a tiny
    // volume needs at least one wrap, so VYR_RING_STRESS_BYTES should stay well above one lap.
    EXPECT_GT(wraps, total / capacity / 2) << "the stream wrapped around the ring";
}

}  // namespace
}  // namespace vyr::win_filter
