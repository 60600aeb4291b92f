/*
 * Keeps a short ordered list of packet and value pairs and converts it to and from JSON. Pairs
 * come in through Add, which compares them with the newest one, or through Deserialize, which
 * fills the slots itself. The live entries are the first mCount slots; trimming lowers that count
 * and leaves old data in the slots behind it. While running, a step back causes a warning and a
 * reset, but when loading it is an error that throws.
 */
#include "guest/volume/packet-number-map.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {
namespace {

void LogMonotonicityBroken(const PacketNumberPair& old, std::uint64_t packet,
                           std::uint64_t value) {
    GetLoggerFrontend().LogFormat(
        kLogWarning,
        "[PacketNumberMap] monotonicity is broken; resetting. Old: {%1%, %2%}, new: {%3%, %4%}",
        old.packet, old.value, packet, value);
}

// Both numbers are packets even when it was the value that fell: {10, 100} followed by {10, 99}
// reports 10 and 10.
[[noreturn]] void ThrowBrokenSequence(std::uint64_t previous, std::uint64_t current) {
    VYR_THROW("Invalid packet sequence. Previous packet number: " + std::to_string(previous) +
              ". Current packet number: " + std::to_string(current));
}

// The check looks at the stored type, so a json built in code from a signed int is refused even
// when positive. WritePair stores std::uint64_t values, so its output can be read back without
// going through text.
std::uint64_t ReadUnsigned(const nlohmann::json& json) {
    // A negative or fractional number would otherwise convert silently to some other value.
    if (!json.is_number_unsigned()) {
        VYR_THROW("Invalid packet number: expected an unsigned integer, found " +
                  std::string(json.type_name()));
    }
    return json.get<std::uint64_t>();
}

PacketNumberPair ReadPair(const nlohmann::json& json) {
    if (!json.is_array() || json.size() != 2) {
        VYR_THROW("Invalid packet number pair: expected an array of 2 numbers, found " +
                  std::string(json.type_name()) +
                  (json.is_array() ? " of " + std::to_string(json.size()) : std::string()));
    }
    return {ReadUnsigned(json[0]), ReadUnsigned(json[1])};
}

nlohmann::json WritePair(const PacketNumberPair& pair) {
    return nlohmann::json::array({pair.packet, pair.value});
}

}  // namespace

void PacketNumberMap::Add(std::uint64_t packet, std::uint64_t value) {
    if (mCount != 0) {
        const PacketNumberPair& newest = Newest();
        if (newest.packet == packet && newest.value == value) {
            return;
        }
        if (newest.packet > packet || newest.value > value) {
            // The warning has to come before the new pair is stored, because newest refers to a
            // slot that the store may overwrite.
            LogMonotonicityBroken(newest, packet, value);
            TruncateAbove(0);
        }
    }
    // Checked after the reset, because entries with packet 0 survive it and can still fill all the
    // slots. The copy shifts the rest down over the oldest entry.
    if (mCount == kCapacity) {
        std::copy(mEntries.begin() + 1, mEntries.end(), mEntries.begin());
        --mCount;
    }
    mEntries[mCount++] = {packet, value};
}

void PacketNumberMap::TruncateAbove(std::uint64_t packet) noexcept {
    // Packets do not fall from one entry to the next, so the first one above the limit marks the
    // end. With packets 10, 20, 30 and a limit of 20 the count becomes 2.
    const auto* first = std::find_if(begin(), end(), [packet](const PacketNumberPair& entry) {
        return entry.packet > packet;
    });
    mCount = static_cast<std::size_t>(first - begin());
}

void PacketNumberMap::DropBelow(std::uint64_t packet) noexcept {
    const auto* first = std::find_if(begin(), end(), [packet](const PacketNumberPair& entry) {
        return entry.packet >= packet;
    });
    // When every entry is below the packet, dropped equals mCount, nothing is copied and the map
    // ends up empty.
    const std::size_t dropped = static_cast<std::size_t>(first - begin());
    std::copy(mEntries.begin() + dropped, mEntries.begin() + mCount, mEntries.begin());
    mCount -= dropped;
}

bool operator==(const PacketNumberMap& a, const PacketNumberMap& b) noexcept {
    // Compares live entries only; comparing the whole array would also see what trimmed entries
    // left behind.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

PacketNumberMap PacketNumberMap::Deserialize(const nlohmann::json& json) {
    if (!json.is_array()) {
        VYR_THROW("Failed to deserialize packet sequence.");
    }
    // Has to come before the loop, which writes slots without looking at the capacity.
    if (json.size() > kCapacity) {
        VYR_THROW("Invalid packet sequence: the size " + std::to_string(json.size()) +
                  " exceeds the supported limit.");
    }
    PacketNumberMap map;
    for (const nlohmann::json& element : json) {
        const PacketNumberPair pair = ReadPair(element);
        if (map.mCount != 0) {
            const PacketNumberPair& previous = map.Newest();
            if (previous.packet > pair.packet || previous.value > pair.value) {
                ThrowBrokenSequence(previous.packet, pair.packet);
            }
        }
        // Stored directly, since Add would drop an equal neighbour that the saved form is allowed
        // to contain.
        map.mEntries[map.mCount++] = pair;
    }
    return map;
}

void PacketNumberMap::Serialize(nlohmann::json& json) const {
    json = nlohmann::json::array();
    for (const PacketNumberPair& entry : *this) {
        json.push_back(WritePair(entry));
    }
}

bool TrackingPacketNumberMap::Update(std::uint64_t packet, std::uint64_t value) {
    bool monotonic = true;
    // An ordinary step changes last alone; the history gets its pairs through its own Add. With
    // last at {20, 200}, the pair {25, 150} resets the history and still becomes last.
    if (last.packet > packet || last.value > value) {
        LogMonotonicityBroken(last, packet, value);
        history.TruncateAbove(0);
        monotonic = false;
    }
    last = {packet, value};
    return monotonic;
}

TrackingPacketNumberMap TrackingPacketNumberMap::Deserialize(const nlohmann::json& json) {
    TrackingPacketNumberMap map;
    map.history = PacketNumberMap::Deserialize(json.at("history"));
    map.last = ReadPair(json.at("last"));
    // An empty history counts as {0, 0}, so any last pair is accepted with it.
    const PacketNumberPair newest = map.history.Empty() ? PacketNumberPair{} : map.history.Newest();
    if (newest.packet > map.last.packet || newest.value > map.last.value) {
        ThrowBrokenSequence(newest.packet, map.last.packet);
    }
    return map;
}

void TrackingPacketNumberMap::Serialize(nlohmann::json& json) const {
    json = nlohmann::json::object();
    history.Serialize(json["history"]);
    json["last"] = WritePair(last);
}

}  // namespace vyr::guest
