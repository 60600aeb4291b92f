/*
 * Run feeds each text event to Apply, which parses it and calls the multiplexer, and then has
 * Process drain the queue the multiplexer filled. Process turns each action into text and books
 * its quota in the window. The queue is therefore empty again before the next event, while the
 * window, the list of sent transactions and the multiplexer itself carry over between events and
 * between calls of Run.
 */
#pragma once
// For tests and benchmarks: a volume multiplexer over a real action queue, driven by one-line
// events and read back as one line per action. Window actions are carried out against a congestion
// window tracker as the disk's action processor would, so quota can be followed end to end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter-api/packet.h"
#include "guest/volume/congestion-window-tracker.h"
#include "guest/volume/multiplexer-test-support.h"
#include "guest/volume/volume-multiplexer.h"

namespace vyr::guest::trace {

constexpr std::uint64_t kMiB = 1048576;

// Offset and capacity are bytes on the disk. A generated volume gets an empty volume path, the
// others one built from their name.
struct VolumeSetup {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t capacity = 0;
    std::uint64_t lastPacket = 0;  // the saved newest pair
    std::uint64_t lastValue = 0;
    std::string session = "S";
    bool generated = false;
};

// A, B and C at 1, 8 and 20 MiB, of 4, 8 and 2 MiB.
inline std::vector<VolumeSetup> ThreeVolumes() {
    // The volumes cover 1 to 5, 8 to 16 and 20 to 22 MiB, which leaves gaps between them that
    // belong to no volume.
    return {{"A", 1 * kMiB, 4 * kMiB}, {"B", 8 * kMiB, 8 * kMiB}, {"C", 20 * kMiB, 2 * kMiB}};
}

// A ring packet as the reader hands it on: the head in one buffer (of `headBufferSize` bytes when
// larger than the head), a transaction's data in another.
inline std::unique_ptr<win_guest::FilterLocalMessage> MakePacket(filter_api::PacketType type,
                                                                 std::uint64_t packet, bool dirty,
                                                                 std::uint64_t idOrOffset,
                                                                 std::uint64_t length,
                                                                 std::uint64_t headBufferSize = 0) {
    // The type alone decides the head's size. A larger headBufferSize only enlarges the buffer;
    // the message is still given headSize.
    const std::uint32_t headSize = filter_api::PacketFixedSize(static_cast<std::uint32_t>(type));
    const bool withData = type == filter_api::PacketType::Transaction;
    auto head = MakeBuffer(std::max<std::uint64_t>(headSize, headBufferSize));
    std::uint8_t* h = head->Data();
    const std::uint64_t magic = filter_api::kFilterMessageMagic;
    // The size field counts the data that follows: a 48-byte head with 4096 bytes of data gives
    // 4144. A zero transaction has no data, so its length appears only in the head's own length
    // field.
    const auto size = static_cast<std::uint32_t>(headSize + (withData ? length : 0));
    const auto typeValue = static_cast<std::uint32_t>(type);
    std::memcpy(h, &magic, 8);
    std::memcpy(h + 8, &size, 4);
    std::memcpy(h + 12, &typeValue, 4);
    std::memcpy(h + 16, &packet, 8);
    h[24] = static_cast<std::uint8_t>(dirty ? filter_api::TrafficClass::Dirty
                                            : filter_api::TrafficClass::Clean);
    // Shorter kinds have no word at 32 or 40. These checks keep the writes inside a head buffer
    // that may be exactly headSize long.
    if (headSize >= 40) {
        std::memcpy(h + 32, &idOrOffset, 8);
    }
    if (headSize >= 48) {
        std::memcpy(h + 40, &length, 8);
    }
    std::shared_ptr<Buffer> data = withData ? MakeBuffer(length) : nullptr;
    return std::make_unique<win_guest::FilterLocalMessage>(
        head, head->Data(), headSize, data, data ? data->Data() : nullptr, withData ? length : 0);
}

class Harness {
public:
    // The window has a fixed 64 entries, so more than 64 unreleased quota-carrying transactions
    // make it merge neighbours, and a later confirmation returns bytes at that coarser
    // granularity.
    explicit Harness(const std::vector<VolumeSetup>& volumes, std::string disk = "disk")
        : quota(std::make_shared<CountingReservationOwner>()), window(64) {
        std::vector<VolumeMultiplexer::EntrySpec> entries;
        for (const auto& v : volumes) {
            VolumeMultiplexer::EntrySpec entry;
            entry.volume = VolumeInfo(v.generated ? u"" : u"\\\\?\\Volume{" + Wide(v.name) + u"}",
                                     v.name, v.offset, v.capacity, 12);
            entry.session = v.session;
            // Seeds the volume's packet map with its saved pair, as if an earlier session had got
            // that far.
            entry.packetNumbers.map.last = {v.lastPacket, v.lastValue};
            entries.push_back(std::move(entry));
        }
        mux = std::make_unique<VolumeMultiplexer>(actions, actions, std::move(disk), std::move(entries));
    }

    // Runs the events; those before a "--" line are set-up whose actions are not reported. Returns
    // one line per action queued, and "throws: <text>" after the actions of an event that threw.
    std::vector<std::string> Run(const std::vector<std::string>& events) {
        std::vector<std::string> trace;
        // Without a "--" line every event counts as set-up, and the returned trace is empty.
        bool setUp = true;
        for (const auto& event : events) {
            if (event == "--") {
                setUp = false;
                continue;
            }
            std::string error;
            try {
                Apply(event);
            } catch (const std::exception& e) {
                // The text is kept instead of leaving at once, so the actions queued before the
                // exception are still drained and reported ahead of the "throws:" line.
                error = e.what();
            }
            // Runs for set-up events too: their actions are not reported, but their quota must
            // still reach the window.
            auto lines = Process();
            if (!error.empty()) {
                lines.push_back("throws: " + error);
                // A failing set-up ends the run, since the events after it would start from the
                // wrong state.
                if (setUp) {
                    throw std::runtime_error("set-up event '" + event + "' threw: " + error);
                }
            }
            if (!setUp) {
                trace.insert(trace.end(), lines.begin(), lines.end());
            }
        }
        return trace;
    }

    // Takes every queued action out as text, carrying out the window actions and the transactions'
    // quota as the action processor does.
    std::vector<std::string> Process() {
        std::vector<std::string> lines;
        for (auto& any : actions.Queue()) {
            // Made before the quota is detached below, so the line shows the action as it was
            // queued.
            std::string line = ActionText(any);
            if (auto* t = std::get_if<action::TakeTransaction>(&any)) {
                // Offset 16 of the head is where MakePacket put the volume's own packet number;
                // t->packetNumber is the disk's.
                sent.push_back({t->packetNumber, t->diskOffset,
                                filter_api::LoadU64(t->header.Data() + 16)});
                // A transaction without quota leaves no entry in the window, so confirming it adds
                // no " -> " part to the line.
                if (const std::uint64_t bytes = t->release.Detach(); bytes != 0) {
                    window.Add(t->packetNumber, bytes);
                }
            } else if (const auto* c = std::get_if<action::ConfirmWindow>(&any)) {
                line += Returned(window.Confirm(c->packetNumber));
            } else if (const auto* r = std::get_if<action::RollbackWindow>(&any)) {
                line += Returned(window.Rollback(r->packetNumber));
            }
            lines.push_back(std::move(line));
        }
        actions.Queue().clear();
        return lines;
    }

    // An event is a verb followed by words separated by spaces. A missing or malformed number
    // makes Number throw, which Run reports like an exception from the multiplexer.
    void Apply(const std::string& event) {
        std::istringstream in(event);
        std::string verb;
        in >> verb;
        if (verb == "connect") {
            const auto v = Number(in);
            std::string session = "S";
            std::string word;
            bool mapping = false;
            // The words after the volume may come in either order: "map" sets the flag, any other
            // word names the session. Without one the session is "S", the default of VolumeSetup
            // too.
            while (in >> word) {
                if (word == "map") {
                    mapping = true;
                } else {
                    session = word;
                }
            }
            mux->OnSourceConnected(static_cast<std::uint32_t>(v), std::move(session), mapping);
        } else if (verb == "disconnect") {
            mux->OnSourceDisconnected(static_cast<std::uint32_t>(Number(in)));
        } else if (verb == "start") {
            mux->OnTargetStartSending(Number(in));
        } else if (verb == "confirm") {
            mux->OnTargetDeliveryConfirm(Number(in));
        } else if (verb == "tx" || verb == "zero") {
            // tx V PACKET clean|dirty OFFSET SIZE [QUOTA]
            const auto v = Number(in);
            const auto packet = Number(in);
            const bool dirty = Dirty(in);
            const auto offset = Number(in);
            const auto size = Number(in);
            // Optional: at the end of the line the extraction fails and 0 remains, which means no
            // reservation. Unlike the other numbers it is read in decimal only.
            std::uint64_t quotaBytes = 0;
            in >> quotaBytes;
            auto message = MakePacket(verb == "tx" ? filter_api::PacketType::Transaction
                                                   : filter_api::PacketType::ZeroTransaction,
                                      packet, dirty, offset, size);
            if (quotaBytes != 0) {
                message->SetReservation(quota, quotaBytes);
            }
            mux->OnSourceMessage(static_cast<std::uint32_t>(v), *message);
        } else if (verb == "marker" || verb == "item") {
            const auto v = Number(in);
            const auto packet = Number(in);
            const bool dirty = Dirty(in);
            // A sync item tag gets the fixed id 1, since the event line has no field for it.
            auto message = MakePacket(verb == "marker" ? filter_api::PacketType::TrafficMarker
                                                       : filter_api::PacketType::SyncItemTag,
                                      packet, dirty, verb == "item" ? 1 : 0, 0);
            mux->OnSourceMessage(static_cast<std::uint32_t>(v), *message);
        } else if (verb == "interval" || verb == "sync") {
            const auto v = Number(in);
            const auto packet = Number(in);
            const bool dirty = Dirty(in);
            const auto id = Number(in);
            auto message = MakePacket(verb == "sync" ? filter_api::PacketType::SyncTag
                                                     : filter_api::PacketType::IntervalMarker,
                                      packet, dirty, id, 0);
            mux->OnSourceMessage(static_cast<std::uint32_t>(v), *message);
        } else if (verb == "clean") {
            // Read into a variable first: two reads among the arguments of one call would have no
            // fixed order, so volume and flag could be swapped.
            const auto v = Number(in);
            mux->SetCleanState(static_cast<std::uint32_t>(v), Number(in) != 0);
        } else if (verb == "calc") {
            // calc V OFFSET,OFFSET [restart]
            const auto v = Number(in);
            std::string list;
            std::string restart;
            in >> list >> restart;
            // Without the last word restart is empty and the flag false.
            mux->OnSourceCalcHashes(static_cast<std::uint32_t>(v), Numbers(list), restart == "restart");
        } else if (verb == "calcoff") {
            mux->SetCalculatingHashes(static_cast<std::uint32_t>(Number(in)), false);
        } else if (verb == "hashes") {
            // hashes ALGORITHM OFFSET:TAG,OFFSET:TAG (TAG becomes the digest's first byte)
            const auto algorithm = Number(in);
            std::string list;
            in >> list;
            std::vector<DigestEntry> digests;
            std::istringstream items(list);
            std::string item;
            while (std::getline(items, item, ',')) {
                const auto colon = item.find(':');
                DigestEntry d;
                // The offset may be hexadecimal, the tag is decimal: "0x100000:7" gives offset
                // 1048576 and a first digest byte of 7.
                d.offset = std::stoull(item.substr(0, colon), nullptr, 0);
                d.digest[0] = static_cast<std::uint8_t>(std::stoul(item.substr(colon + 1)));
                digests.push_back(d);
            }
            mux->PutHashes(static_cast<std::uint32_t>(algorithm), std::move(digests));
        } else if (verb == "blocks") {
            // blocks BITS HEXBYTES|none
            const auto bits = Number(in);
            std::string hex;
            in >> hex;
            // "none" passes no bitmap at all, which differs from an empty one.
            if (hex == "none") {
                mux->PutAllocatedBlocks(std::nullopt, bits);
            } else {
                std::vector<std::uint8_t> bytes;
                // Two digits make one byte, so "ff01" gives 0xff and 0x01; an odd digit at the end
                // is dropped.
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
                }
                mux->PutAllocatedBlocks(std::span<const std::uint8_t>(bytes), bits);
            }
        } else if (verb == "prepare") {
            // prepare TAG short | prepare TAG long ID TYPE
            const auto tag = Number(in);
            std::string kind;
            in >> kind;
            // Short-term unless the word is "long"; only then are an id and a type read.
            RestorePoint point = ShortTermRestorePoint{};
            if (kind == "long") {
                std::string id;
                std::string type;
                in >> id >> type;
                point = LongTermRestorePoint{id, ParseRestorePointType(type)};
            }
            mux->PrepareRestorePoint(tag, std::move(point));
        } else if (verb == "cancel") {
            mux->CancelRestorePoint(Number(in));
        } else {
            throw std::invalid_argument("unknown event: " + event);
        }
    }

    // Declared ahead of mux and so destroyed after it: the queue outlives the multiplexer that was
    // given it.
    VolumeMultiplexerActions actions;
    std::unique_ptr<VolumeMultiplexer> mux;
    std::shared_ptr<CountingReservationOwner> quota;
    CongestionWindowTracker window;
    // What each transaction carried: its disk packet, disk offset and volume packet.
    struct Sent {
        std::uint64_t packet;
        std::uint64_t diskOffset;
        std::uint64_t volumePacket;
    };
    // Grows over all events, set-up included, and is not cleared between calls of Run.
    std::vector<Sent> sent;

private:
    // Widens character by character, which is right for ASCII names only.
    static std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }
    static std::string Returned(std::uint64_t bytes) {
        return bytes == 0 ? std::string() : " -> " + std::to_string(bytes);
    }
    static std::uint64_t Number(std::istream& in) {
        std::string word;
        in >> word;
        // Base 0 takes the base from the prefix: 0x10 is 16, and a leading zero means octal, so
        // 010 is 8.
        return std::stoull(word, nullptr, 0);
    }
    static bool Dirty(std::istream& in) {
        std::string word;
        in >> word;
        // Any word other than "dirty" counts as clean, a misspelt one included.
        return word == "dirty";
    }
    static std::vector<std::uint64_t> Numbers(const std::string& list) {
        std::vector<std::uint64_t> numbers;
        std::istringstream items(list);
        std::string item;
        // An empty list yields no numbers, so a calc event without offsets passes an empty vector.
        while (std::getline(items, item, ',')) {
            numbers.push_back(std::stoull(item, nullptr, 0));
        }
        return numbers;
    }
};

}  // namespace vyr::guest::trace
