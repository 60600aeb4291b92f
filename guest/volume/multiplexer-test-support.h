/*
 * Turns queued multiplexer actions into plain strings and supplies small fixtures for tests. Drain
 * walks the queue, passes each action to ActionText, and then empties the queue, so the next call
 * shows what was queued since. ActionText picks the matching overload of a local visitor, which
 * writes the fields into a shared string stream. That stream keeps its number base between writes,
 * so an overload that switches to hexadecimal has to switch back before it writes a decimal
 * number.
 */
#pragma once
// For tests: one line of text per queued action, so that a case states the whole action list it
// expects. The calculation id of StartCalcHashes varies with the clock and is left out of its text.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "buffers/buffer.h"
#include "guest/volume/volume-multiplexer-actions.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest::trace {

inline std::string ActionText(const VolumeMultiplexerAction& any) {
    std::ostringstream out;
    // There is no catch-all overload, so std::visit stops compiling when the variant gains an
    // alternative that no overload accepts. A new action needs its text here first.
    struct Writer {
        std::ostringstream& out;
        void operator()(const action::Connect& a) const { out << "Connect(" << a.volume << ")"; }
        void operator()(const action::StartSending& a) const {
            out << "StartSending(" << a.volume << ", " << a.volumePacketNumber << ")";
        }
        void operator()(const action::ConfirmDelivery& a) const {
            out << "ConfirmDelivery(" << a.volume << ", " << a.volumePacketNumber << ")";
        }
        void operator()(const action::EndInterval& a) const {
            out << "EndInterval(" << a.volume << ", " << a.tag << ")";
        }
        void operator()(const action::PutDigests& a) const {
            out << "PutDigests(" << a.volume << ", " << a.hashingAlgorithm << ",";
            for (const auto& d : a.digests) {
                // Digests are told apart by their first byte alone. The conversion to unsigned
                // matters because a stream prints an 8-bit integer as a character. An entry at
                // offset 4096 whose first byte is 7 becomes 0x1000:7.
                out << " 0x" << std::hex << d.offset << std::dec << ":" << unsigned{d.digest[0]};
            }
            out << ")";
        }
        void operator()(const action::PutAllocatedBlocks& a) const {
            out << "PutAllocatedBlocks(" << a.volume << ", ";
            // With noneAllocated set the bits are not read, and the text differs from that of a
            // map whose bits are all 0. Otherwise the lowest block comes first: 4 blocks with bits
            // 0 and 2 set end in "1010, 4".
            if (a.map.noneAllocated) {
                out << "none";
            } else {
                for (std::uint64_t i = 0; i < a.map.blockCount; ++i) {
                    out << (a.map.Test(i) ? '1' : '0');
                }
            }
            out << ", " << a.map.blockCount << ")";
        }
        void operator()(const action::Disconnect& a) const { out << "Disconnect(" << a.volume << ")"; }
        void operator()(const action::EnterSyncTag& a) const {
            out << "EnterSyncTag(" << a.volume << ", " << a.tag << ")";
        }
        void operator()(const action::ExitSyncTag& a) const {
            out << "ExitSyncTag(" << a.volume << ", " << a.tag << ")";
        }
        void operator()(const action::ConfirmWindow& a) const {
            out << "ConfirmWindow(" << a.packetNumber << ")";
        }
        void operator()(const action::RollbackWindow& a) const {
            out << "RollbackWindow(" << a.packetNumber << ")";
        }
        void operator()(const action::StartCalcHashes&) const { out << "StartCalcHashes"; }
        void operator()(const action::CalcHashes& a) const {
            out << "CalcHashes(";
            for (std::size_t i = 0; i < a.offsets.size(); ++i) {
                // The comma goes in front of each offset but the first: 0 and 4096 give
                // CalcHashes(0x0, 0x1000), and an empty list gives CalcHashes().
                out << (i == 0 ? "0x" : ", 0x") << std::hex << a.offsets[i] << std::dec;
            }
            out << ")";
        }
        void operator()(const action::StopCalcHashes&) const { out << "StopCalcHashes"; }
        void operator()(const action::EndShortTermInterval& a) const {
            out << "EndShortTermInterval(" << a.packetNumber << ", " << a.traffic << ")";
        }
        void operator()(const action::CreateLongTermRestorePoint& a) const {
            out << "CreateLongTermRestorePoint(" << a.packetNumber << ", " << a.traffic << ", "
                << a.id << ", " << a.type << ")";
        }
        void operator()(const action::FailLongTermRestorePoint& a) const {
            out << "FailLongTermRestorePoint(" << a.id << ")";
        }
        void operator()(const action::RestorePointPrepared& a) const {
            out << "RestorePointPrepared(" << a.tag << ", " << a.point << ")";
        }
        void operator()(const action::RestorePointPrepareFailed& a) const {
            out << "RestorePointPrepareFailed(" << a.tag << ", " << a.point << ")";
        }
        void operator()(const action::RestorePointCreated& a) const {
            out << "RestorePointCreated(" << a.tag << ", " << a.point << ")";
        }
        void operator()(const action::RestorePointCreateFailed& a) const {
            out << "RestorePointCreateFailed(" << a.tag << ", " << a.point << ")";
        }
        void operator()(const action::SetMarker& a) const {
            out << "SetMarker(" << a.packetNumber << ", " << a.traffic << ")";
        }
        void operator()(const action::TakeTransaction& a) const {
            out << "TakeTransaction(" << a.packetNumber << ", " << a.traffic << ", 0x" << std::hex
                << a.diskOffset << std::dec << ", ";
            // A size is printed for either kind of data, so the word is what sets a ZeroWrite
            // apart. The quota part appears just when the release amount is nonzero: a zero write
            // of size 512 that holds 512 ends in "zero 512, quota 512".
            if (std::holds_alternative<ZeroWrite>(a.data)) {
                out << "zero ";
            }
            out << DataSize(a.data);
            if (a.release.Amount() != 0) {
                out << ", quota " << a.release.Amount();
            }
            out << ")";
        }
        void operator()(const action::SetTrafficType& a) const {
            out << "SetTrafficType(" << a.traffic << ")";
        }
        void operator()(const action::EndDigestSession& a) const {
            out << "EndDigestSession(" << a.volume << ")";
        }
    };
    std::visit(Writer{out}, any);
    return out.str();
}

// A heap buffer of `size` zero bytes.
inline std::shared_ptr<Buffer> MakeBuffer(std::uint64_t size) {
    Blob blob(MallocAllocator::Instance(), size);
    // The fill gives the bytes a known value whatever the allocator hands back.
    std::fill(blob.data(), blob.data() + size, std::uint8_t{0});
    return std::make_shared<Buffer>(std::move(blob));
}

// Takes every queued action out, oldest first, as text.
inline std::vector<std::string> Drain(VolumeMultiplexerActions& actions) {
    std::vector<std::string> texts;
    for (const auto& a : actions.Queue()) {
        texts.push_back(ActionText(a));
    }
    actions.Queue().clear();
    return texts;
}

// Counts what is given back to it.
class CountingReservationOwner final : public win_guest::IReservationOwner {
public:
    // The sum and the number of calls are kept apart so that a test can tell one release of 8192
    // from two of 4096. Both are plain integers without a lock, so calls from several threads
    // would need outside synchronisation.
    void Release(std::uint64_t amount) noexcept override {
        released += amount;
        ++calls;
    }
    std::uint64_t released = 0;
    std::uint64_t calls = 0;
};

}  // namespace vyr::guest::trace
