/*
 * Checks storage event batches at two levels: the byte format by itself, and a subscription that
 * waits for batches through a real device server. The format tests encode events, compare or
 * damage the bytes, and decode them again. For the waiting tests, a scripted device stands behind
 * a server on a socket in a temporary directory. The test queues answers first and then calls
 * Wait. The request travels over the socket to the scripted file, which takes the next answer and
 * records the requested time-out, so the test can check both the result and the requests that led
 * to it.
 */
#include "platform/storage-events.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/devio-server.h"
#include "platform/host-control.h"
#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::platform {
namespace {

// The bytes within each multi-byte field differ, so a swapped byte order shows up in the layout
// test: 0x12345678 must be stored as 78 56 34 12, while the last eight bytes keep their order.
constexpr EventGuid kSomeEvent = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Leaving out custom gives a zeroed GUID, which add and remove events must have. A change event
// needs a GUID passed in, or the decoder refuses it.
StorageEvent Event(StorageEventType type, StorageDeviceKind kind, std::u16string path,
                   EventGuid custom = {}) {
    return {type, kind, custom, std::move(path)};
}

const StorageEvent kVolumeAdd = Event(StorageEventType::Add, StorageDeviceKind::Volume,
                                      u"\\\\?\\Volume{0a0a0a0a-1111-2222-3333-444444444444}");
const StorageEvent kDiskRemove =
    Event(StorageEventType::Remove, StorageDeviceKind::Disk, u"\\\\.\\PhysicalDrive3");
const StorageEvent kVolumeChange = Event(StorageEventType::Change, StorageDeviceKind::Volume,
                                         u"\\\\.\\HarddiskVolume7", kSomeEvent);

TEST(StorageEventFormat, BatchesSurviveTheRoundTrip) {
    // A path of unpaired surrogates is not valid UTF-16, so it survives only if the units are
    // copied as they are, without conversion or validation. It also has the greatest length
    // allowed, 32767 units or 65534 bytes.
    const StorageEvent longest = Event(StorageEventType::Add, StorageDeviceKind::Disk,
                                       std::u16string(kMaxStorageEventPathUnits, u'\xD800'));
    const struct {
        const char* name;
        std::vector<StorageEvent> events;
        uint32_t lost;
    } cases[] = {
        {"empty", {}, 0},
        {"lost only", {}, 0xFFFFFFFF},
        {"one of each type", {kVolumeAdd, kDiskRemove, kVolumeChange}, 0},
        {"longest path after losses", {longest, kVolumeChange}, 17},
    };
    for (const auto& c : cases) {
        const auto bytes = EncodeStorageEventBatch(c.events, c.lost);
        // The size is built from the header and the per-event sizes, so StorageEventBytes must
        // agree with what the encoder really writes. Other tests rely on that when they cut a
        // batch at a record boundary.
        size_t expected = kStorageBatchHeaderBytes;
        for (const auto& event : c.events) {
            expected += StorageEventBytes(event);
        }
        EXPECT_EQ(bytes.size(), expected) << c.name;
        StorageEventBatch decoded;
        std::string detail;
        // Fatal, unlike the other checks in the loop: after a failed decode there is nothing
        // meaningful to compare.
        ASSERT_TRUE(DecodeStorageEventBatch(bytes, decoded, detail)) << c.name << ": " << detail;
        EXPECT_EQ(decoded.events, c.events) << c.name;
        EXPECT_EQ(decoded.lost, c.lost) << c.name;
    }
}

TEST(StorageEventFormat, RecordLayoutIsLittleEndianWithTheGuidInWindowsOrder) {
    // The path holds two units, so its length field must say 4 bytes, and U+263A must appear as 3A
    // 26. With the 8-byte batch header and the 28-byte record header the batch takes 40 bytes.
    const auto bytes = EncodeStorageEventBatch(std::vector{Event(
                                                   StorageEventType::Change, StorageDeviceKind::Disk,
                                                   u"A\x263A", kSomeEvent)},
                                               5);
    const std::vector<uint8_t> expected = {
        1, 0, 0, 0, 5, 0, 0, 0,                                         // count, lost
        2, 0, 0, 0, 1, 0, 0, 0,                                         // type, kind
        0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8,  // GUID
        4, 0, 0, 0, 'A', 0, 0x3A, 0x26};                               // path bytes, path
    EXPECT_EQ(bytes, expected);
}

// A batch holding kVolumeAdd with the 32-bit field at `offset` replaced by `value`.
std::vector<uint8_t> Patched(size_t offset, uint32_t value) {
    // Offsets count from the start of the batch: 0 is the record count, 4 the lost count, 8 the
    // type, 12 the kind, 16 the GUID and 32 (written 8 + 24) the path length in bytes.
    auto bytes = EncodeStorageEventBatch(std::vector{kVolumeAdd}, 0);
    StoreLe32(bytes.data() + offset, value);
    return bytes;
}

TEST(StorageEventFormat, MalformedBatchesAreRefusedAndChangeNothing) {
    const auto good = EncodeStorageEventBatch(std::vector{kVolumeAdd}, 0);
    // The path has 48 units, so this is 96 bytes and the good batch is 8 + 28 + 96 = 132 bytes
    // long.
    const size_t pathBytes = 2 * kVolumeAdd.path.size();
    auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
    auto withTail = good;
    withTail.push_back(0);
    // Two records announced; the second has only part of its header.
    auto secondTruncated = EncodeStorageEventBatch(std::vector{kVolumeAdd, kVolumeAdd}, 0);
    // Two records of 124 bytes make 256 with the header; this keeps 142, the whole first record
    // and 10 bytes of the second. Two bare 28-byte headers would fit in the remaining 134 bytes,
    // so the early count check passes and the error has to come from reading record 1.
    secondTruncated.resize(secondTruncated.size() - StorageEventBytes(kVolumeAdd) + 10);
    // Turns the add event into a change event while its GUID stays zeroed.
    auto changeWithoutGuid = Patched(8, 2);
    auto addWithGuid = good;
    // Byte 16 is the first byte of the GUID, and a single nonzero byte is enough to make the GUID
    // count as present.
    addWithGuid[16] = 1;
    auto emptyPath = cut(kStorageBatchHeaderBytes + kStorageEventHeaderBytes);
    // The batch ends right after the record header, so a zero length matches the bytes left and
    // the refusal can come only from the rule that a path has at least one unit.
    StoreLe32(emptyPath.data() + 8 + 24, 0);

    // The lengths near 2^32 guard against wrapping sums: the path starts at byte 36, and 36 +
    // 0xFFFFFFFE is 34 in 32 bits, which would seem to lie inside the 132-byte batch. 65536 is
    // even but stands for 32768 units, one more than allowed.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"nothing", {}, "a batch of 0 bytes is shorter than its 8-byte header"},
        {"half a header", cut(7), "a batch of 7 bytes is shorter"},
        {"count without records", cut(8), "1 records cannot fit in 0 bytes"},
        {"count near 2^32", Patched(0, 0xFFFFFFFF), "4294967295 records cannot fit"},
        {"record header cut", cut(8 + 27), "1 records cannot fit in 27 bytes"},
        {"second record cut", secondTruncated, "record 1: truncated: 10 bytes left, 28 needed"},
        {"path cut", cut(good.size() - 1), "record 0: truncated: a device path of"},
        {"path length near 2^32", Patched(8 + 24, 0xFFFFFFFE),
         "record 0: a device path of 4294967294 bytes"},
        {"odd path length near 2^32", Patched(8 + 24, 0xFFFFFFFF), "4294967295 bytes (an even"},
        {"odd path length", Patched(8 + 24, static_cast<uint32_t>(pathBytes - 1)), "an even count"},
        {"path longer than allowed", Patched(8 + 24, 65536), "a device path of 65536 bytes"},
        {"empty path", emptyPath, "record 0: a device path of 0 UTF-16 units"},
        {"unknown type", Patched(8, 3), "record 0: unknown event type 3"},
        {"unknown kind", Patched(12, 2), "record 0: unknown device kind 2"},
        {"change without GUID", changeWithoutGuid, "a change event without its event GUID"},
        {"add with GUID", addWithGuid, "an interface event carrying an event GUID"},
        {"trailing byte", withTail, "1 bytes after the last of 1 records"},
    };
    for (const auto& c : cases) {
        // The output starts with recognisable contents, so a decoder that stored part of a batch
        // before finding the error would be caught by the checks below.
        StorageEventBatch out;
        out.events.push_back(kDiskRemove);
        out.lost = 9;
        std::string detail;
        EXPECT_FALSE(DecodeStorageEventBatch(c.bytes, out, detail)) << c.name;
        EXPECT_NE(detail.find(c.message), std::string::npos) << c.name << ": " << detail;
        EXPECT_EQ(out.events, std::vector{kDiskRemove}) << c.name;
        EXPECT_EQ(out.lost, 9u) << c.name;
    }
}

TEST(StorageEventFormat, OnlyEventsTheFormatCanCarryAreValid) {
    std::string detail;
    EXPECT_TRUE(IsValidStorageEvent(kVolumeChange, detail));
    // One unit over the limit, to pin the boundary: 32767 passes in the round-trip test and 32768
    // is refused here.
    EXPECT_FALSE(IsValidStorageEvent(
        Event(StorageEventType::Add, StorageDeviceKind::Volume,
              std::u16string(kMaxStorageEventPathUnits + 1, u'x')),
        detail));
    EXPECT_EQ(detail, "a device path of 32768 UTF-16 units (1 to 32767 allowed)");
    // An event can be invalid through its combination of fields as well: a remove event may not
    // carry a GUID.
    EXPECT_FALSE(IsValidStorageEvent(
        Event(StorageEventType::Remove, StorageDeviceKind::Disk, u"x", kSomeEvent), detail));
}

TEST(StorageEventFormat, TheDevicePathIsMatchedWithoutCase) {
    EXPECT_TRUE(IsStorageEventsDevicePath(u"\\\\.\\VyrStorageEvents"));
    EXPECT_TRUE(IsStorageEventsDevicePath(u"\\\\.\\vyrstorageEVENTS"));
    EXPECT_FALSE(IsStorageEventsDevicePath(u"\\\\.\\VyrStorageEvent"));
    EXPECT_FALSE(IsStorageEventsDevicePath(u"\\\\?\\VyrStorageEvents"));
    EXPECT_FALSE(IsStorageEventsDevicePath(u"\\\\.\\VyrStorageEvents\\"));
}

// Both device names ignore the case of ASCII letters only: '\' and '|' (and '.' and '\x0E') differ
// by the same bit as 'A' and 'a' but are different characters, and non-ASCII letters are not folded
// nor cut to 8 bits (U+016C is not 'l').
TEST(StorageEventFormat, DevicePathsFoldAsciiLettersOnly) {
    struct Case {
        std::u16string_view path;
        bool events;
        bool hostControl;
    };
    const Case cases[] = {
        {u"\\\\.\\VYRSTORAGEEVENTS", true, false},
        {u"\\\\.\\vyrhostcontrol", false, true},
        {u"\\\\.\\VYRHOSTCONTROL", false, true},
        {u"||.|VyrStorageEvents", false, false},
        {u"||.|VyrHostControl", false, false},
        {u"\\\\\x0e\\VyrHostControl", false, false},
        {u"\\\\.\\VyrHostContro\u016C", false, false},
        {u"\\\\.\\VyrHostContro", false, false},
        {u"\\\\.\\VyrHostControlX", false, false},
    };
    for (const Case& c : cases) {
        // Used for failure messages only. Each unit is cut to 8 bits, so the path ending in U+016C
        // is displayed with a plain 'l' and looks like the real name.
        const std::string shown(c.path.begin(), c.path.end());
        EXPECT_EQ(IsStorageEventsDevicePath(c.path), c.events) << shown;
        EXPECT_EQ(IsHostControlDevicePath(c.path), c.hostControl) << shown;
    }
}

// A scripted events device: each wait request takes the next answer and records the time-out it
// carried.
struct ScriptedAnswer {
    NtStatus status;
    std::vector<uint8_t> data;
};

// Answers leave in the order they were pushed. The mutex is needed because the test calls Push and
// Timeouts while requests reach Answer through the server.
class ScriptedEvents {
public:
    void Push(NtStatus status, std::vector<uint8_t> data) {
        std::lock_guard lock(mutex_);
        answers_.push_back({status, std::move(data)});
    }
    std::vector<uint32_t> Timeouts() {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    DeviceReply Answer(uint32_t code, std::span<const uint8_t> input, uint32_t capacity) {
        std::lock_guard lock(mutex_);
        // A request of the wrong shape, or one more than was scripted, gets an error at once and
        // its time-out is not recorded. A subscription that asks too often therefore fails the
        // test instead of hanging it.
        if (code != kIoctlStorageEventsWait || input.size() != 4 ||
            capacity != kStorageEventsReplyCapacity || answers_.empty()) {
            return {STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
        }
        timeouts_.push_back(LoadLe32(input.data()));
        ScriptedAnswer answer = std::move(answers_.front());
        answers_.pop_front();
        // Braced initialisers are evaluated from left to right, so the size is read before the
        // data is moved away. Swapping the two would report 0 bytes.
        return {answer.status, answer.data.size(), std::move(answer.data), {}};
    }

private:
    std::mutex mutex_;
    std::deque<ScriptedAnswer> answers_;
    std::vector<uint32_t> timeouts_;
};

// Holds a reference to the script, not a copy, so all files opened through one namespace draw from
// the same queue. The script must outlive them.
class ScriptedFile : public IDeviceFile {
public:
    explicit ScriptedFile(ScriptedEvents& events) : events_(events) {}
    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<UniqueFd>) override {
        return events_.Answer(code, input, capacity);
    }
    DeviceReply Read(uint64_t, uint32_t) override { return {STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}}; }

private:
    ScriptedEvents& events_;
};

class ScriptedNamespace : public IDeviceNamespace {
public:
    explicit ScriptedNamespace(ScriptedEvents& events) : events_(events) {}
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        // Uses the same path comparison that the format tests check, and ignores the access
        // arguments and the peer's credentials.
        if (!IsStorageEventsDevicePath(path)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        out = std::make_unique<ScriptedFile>(events_);
        return STATUS_SUCCESS;
    }

private:
    ScriptedEvents& events_;
};

// Gives each test its own server, socket and script, with the subscription already open. A failed
// assertion in SetUp keeps the test body from running.
class StorageEventSubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceServer::Options options;
        options.socket_path = dir_.Path() / "devio.sock";
        options.log = nullptr;
        server_ = std::make_unique<DeviceServer>(options, namespace_);
        // The server must be listening before the subscription opens, since opening without one
        // fails with STATUS_OBJECT_NAME_NOT_FOUND.
        ASSERT_EQ(server_->Start(), STATUS_SUCCESS);
        ASSERT_EQ(StorageEventSubscription::Open(options.socket_path, subscription_), STATUS_SUCCESS);
    }

    // A time-out answer must still carry a well-formed batch, here just the 8-byte header; without
    // it Wait reports STATUS_IO_DEVICE_ERROR.
    std::vector<uint8_t> Empty() { return EncodeStorageEventBatch({}, 0); }

    // The order of these members matters because they are destroyed in reverse: the subscription
    // goes first, then the server, then the namespace and script it calls into, and last the
    // directory holding the socket.
    TempDir dir_;
    ScriptedEvents events_;
    ScriptedNamespace namespace_{events_};
    std::unique_ptr<DeviceServer> server_;
    std::unique_ptr<StorageEventSubscription> subscription_;
};

TEST_F(StorageEventSubscriptionTest, AWaitReturnsTheDevicesBatch) {
    events_.Push(STATUS_SUCCESS, EncodeStorageEventBatch(std::vector{kVolumeAdd, kVolumeChange}, 2));
    StorageEventBatch batch;
    std::string detail;
    // 1000 ms is shorter than a slice, so it reaches the device unchanged as a single request.
    EXPECT_EQ(subscription_->Wait(1000, batch, detail), STATUS_SUCCESS);
    EXPECT_EQ(batch.events, (std::vector{kVolumeAdd, kVolumeChange}));
    EXPECT_EQ(batch.lost, 2u);
    EXPECT_EQ(events_.Timeouts(), std::vector<uint32_t>{1000});
}

TEST_F(StorageEventSubscriptionTest, ALongWaitIsSpentInSlicesUntilEventsOrItsEnd) {
    // The scripted device answers without waiting, yet 12000 must still become 5000, 5000 and
    // 2000: the remaining time shrinks by the slice requested, not by the time measured. A
    // time-out of 0 still sends one request, and waiting forever repeats full slices without
    // counting down.
    const struct {
        const char* name;
        uint32_t timeout;
        int emptyAnswers;      // time-outs the device answers first
        bool eventsAfterwards;  // then a batch with losses only
        NtStatus expected;
        std::vector<uint32_t> slices;
    } cases[] = {
        {"poll", 0, 1, false, STATUS_TIMEOUT, {0}},
        {"two and a bit slices", 12000, 3, false, STATUS_TIMEOUT, {5000, 5000, 2000}},
        {"exactly one slice", 5000, 1, false, STATUS_TIMEOUT, {5000}},
        {"forever until losses", kStorageEventsWaitForever, 2, true, STATUS_SUCCESS,
         {5000, 5000, 5000}},
    };
    // The recorded time-outs pile up over the cases, so this marks where the current case begins.
    // After the first two cases it is 1 + 3 = 4, and the third case compares from index 4.
    uint32_t earlier = 0;
    for (const auto& c : cases) {
        for (int i = 0; i < c.emptyAnswers; ++i) {
            events_.Push(STATUS_TIMEOUT, Empty());
        }
        if (c.eventsAfterwards) {
            events_.Push(STATUS_SUCCESS, EncodeStorageEventBatch({}, 4));
        }
        StorageEventBatch batch;
        // A stale event that has to be gone afterwards: a time-out also replaces the caller's
        // batch, with an empty one.
        batch.events.push_back(kDiskRemove);
        std::string detail;
        EXPECT_EQ(subscription_->Wait(c.timeout, batch, detail), c.expected) << c.name;
        EXPECT_TRUE(batch.events.empty()) << c.name;
        // A batch with losses but no events still ends the wait with success, so a caller learns
        // of the gap.
        EXPECT_EQ(batch.lost, c.eventsAfterwards ? 4u : 0u) << c.name;
        const auto all = events_.Timeouts();
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + earlier, all.end()), c.slices) << c.name;
        earlier = static_cast<uint32_t>(all.size());
    }
}

TEST_F(StorageEventSubscriptionTest, MalformedOrRefusedAnswersAreErrors) {
    auto badCount = EncodeStorageEventBatch(std::vector{kVolumeAdd}, 0);
    StoreLe32(badCount.data(), 0x7FFFFFFF);
    // A malformed batch becomes STATUS_IO_DEVICE_ERROR whether the device reported success or a
    // time-out, with the decoder's message after a prefix. A refusal keeps the device's own
    // status, and its missing batch is not reported as malformed.
    const struct {
        const char* name;
        NtStatus status;
        std::vector<uint8_t> data;
        NtStatus expected;
        const char* message;
    } cases[] = {
        {"count near 2^31", STATUS_SUCCESS, badCount, STATUS_IO_DEVICE_ERROR,
         "Invalid storage event batch: 2147483647 records cannot fit"},
        {"no batch with a time-out", STATUS_TIMEOUT, {}, STATUS_IO_DEVICE_ERROR,
         "Invalid storage event batch: a batch of 0 bytes"},
        {"refused", STATUS_ACCESS_DENIED, {}, STATUS_ACCESS_DENIED, "refused the wait"},
    };
    for (const auto& c : cases) {
        events_.Push(c.status, c.data);
        StorageEventBatch batch;
        // On these errors the caller's batch must stay as it was, unlike on a time-out, which
        // overwrites it.
        batch.lost = 3;
        std::string detail;
        EXPECT_EQ(subscription_->Wait(100, batch, detail), c.expected) << c.name;
        EXPECT_NE(detail.find(c.message), std::string::npos) << c.name << ": " << detail;
        EXPECT_EQ(batch.lost, 3u) << c.name;
    }
}

TEST_F(StorageEventSubscriptionTest, OpeningNeedsTheServer) {
    std::unique_ptr<StorageEventSubscription> other;
    EXPECT_EQ(StorageEventSubscription::Open(dir_.Path() / "none.sock", other),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(other, nullptr);
    // Stopping the server under an open subscription gives a different status from opening without
    // one, so a caller can tell a lost connection from a device that was not there.
    server_->Stop();
    StorageEventBatch batch;
    std::string detail;
    EXPECT_EQ(subscription_->Wait(0, batch, detail), STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace vyr::platform
