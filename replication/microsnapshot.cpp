#include "replication/microsnapshot.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"
#include "replication/replicator-state.h"
#include "replication/time-value.h"
#include "transport/message-bodies.h"
#include "transport/microsnapshot-limits.h"

namespace vyr {

namespace {

constexpr std::uint64_t kSnapshotSector = 512;
constexpr std::uint64_t kSnapshotMiB = 1ull << 20;
constexpr std::uint64_t kDefaultMessageData = kSnapshotMiB;
constexpr std::uint64_t kPrefix = ProtocolTargetTakeMicrosnapshot::kPrefixSize;
constexpr std::uint64_t kMetaPrefix = ProtocolTargetTakeMicrosnapshotMeta::kPrefixSize;
constexpr std::uint8_t kSnapshotFirstPart = 0x80;

std::shared_ptr<IBuffer> Allocate(IBuffers& buffers, std::uint64_t size) {
    std::shared_ptr<IBuffer> buffer = buffers.Create(size);
    if (!buffer) {
        throw std::bad_alloc();
    }
    return buffer;
}

// A data message or an entry-only message as it is laid out.
struct Part {
    std::uint64_t dataSize = 0;                       // bytes of data
    std::uint64_t chunks = 0;                         // pieces of data
    std::vector<MicrosnapshotMetadataEntry> entries;  // data entries, then own zero entries
    std::uint64_t zeroRoom = 0;                       // zero entries this message makes room for
    bool entryOnly = false;
};

// Cuts the set into the pieces of data that fill messages of `limit` bytes and into meta entries
// of at most `sectors` sectors, walking runs of contiguous slices that all carry data or all carry
// none. Data entries share one sector budget with the data pieces, so that in built-in-meta mode
// an entry never describes bytes of two messages. A piece is given as its slice, the bytes of the
// slice before it and its length.
template <class OnChunk, class OnEntry>
void Cut(const SliceSet& set, std::uint64_t limit, std::uint64_t sectors, OnChunk onChunk,
         OnEntry onEntry) {
    std::uint64_t chunkRoom = 0;
    std::uint64_t sectorBudget = 0;
    for (auto it = set.begin(); it != set.end();) {
        const bool data = it->CarriesData();
        const std::uint64_t start = it->position;
        std::uint64_t length = 0;
        auto end = it;
        for (; end != set.end() && end->CarriesData() == data && end->position == start + length;
             ++end) {
            if (data) {
                for (std::uint64_t taken = 0; taken < end->length;) {
                    if (chunkRoom == 0) {
                        chunkRoom = limit;
                    }
                    const std::uint64_t chunk = std::min(chunkRoom, end->length - taken);
                    onChunk(*end, taken, chunk);
                    chunkRoom -= chunk;
                    taken += chunk;
                }
            }
            length += end->length;
        }
        // A run shorter than a sector is carried as data but described by no entry; merged runs
        // are whole sectors because only whole-sector writes are merged.
        const std::uint64_t runSectors = length / kSnapshotSector;
        for (std::uint64_t covered = 0; covered < runSectors;) {
            std::uint64_t count = 0;
            if (data) {
                if (sectorBudget == 0) {
                    sectorBudget = sectors;
                }
                count = std::min(sectorBudget, runSectors - covered);
                sectorBudget -= count;
            } else {
                count = std::min(sectors, runSectors - covered);
            }
            onEntry(MicrosnapshotMetadataEntry{start + covered * kSnapshotSector,
                                               data ? 0 : MicrosnapshotMetadataEntry::kNoData,
                                               static_cast<std::uint32_t>(count)});
            covered += count;
        }
        it = end;
    }
}

void StoreEntry(std::uint8_t* at, const MicrosnapshotMetadataEntry& entry) {
    platform::StoreLe64(at, entry.offset);
    platform::StoreLe64(at + 8, entry.dataOffset);
    platform::StoreLe32(at + 16, entry.sectors);
}

void StoreHeader(std::uint8_t* at, std::uint16_t type, std::uint64_t bodySize) {
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = bodySize;
    header.Write(at);
}

}  // namespace

std::uint64_t MessageDataLimit(std::uint32_t messageDataMiB) {
    // Receivers refuse messages with more data than this (a whole number of sectors).
    constexpr std::uint64_t kMost = kMicrosnapshotMostDataSize;
    static_assert(kMost % kSnapshotSector == 0 && kMost <= 0xFFFFFFFFull);
    return std::min<std::uint64_t>(std::uint64_t{messageDataMiB} * kSnapshotMiB, kMost);
}

std::uint64_t EntrySectorLimit(std::uint32_t metaEntryMiB) {
    return std::min<std::uint64_t>(std::uint64_t{metaEntryMiB} * (kSnapshotMiB / kSnapshotSector),
                                   0xFFFFFFFFull);
}

MicrosnapshotSettings ReadMicrosnapshotSettings(const IReplicatorConfig& c) {
    return {c.MicrosnapshotSetting0(), c.MicrosnapshotSetting1(), c.MicrosnapshotSetting2(),
            c.MicrosnapshotSetting3(), c.MicrosnapshotSetting4(), c.MicrosnapshotSetting5()};
}

void WriteMicrosnapshotSettings(const MicrosnapshotSettings& s, IReplicatorConfig& c) {
    c.SetMicrosnapshotSetting0(s.messageDataMiB);
    c.SetMicrosnapshotSetting1(s.metaEntryMiB);
    c.SetMicrosnapshotSetting2(s.maxPackets);
    c.SetMicrosnapshotSetting3(s.spareLimit);
    c.SetMicrosnapshotSetting4(s.newDataPercent);
    c.SetMicrosnapshotSetting5(s.newDataMiB);
}

MicrosnapshotSettings MicrosnapshotSettings::GetDefault(std::uint32_t roleId) {
    struct Row {
        std::uint32_t roleId;
        MicrosnapshotSettings settings;
    };
    // Ordered by role id.
    static constexpr std::array<Row, 4> kDefaults{{
        {0, {1, 0, 128, 50, 0, 0}},
        {1, {1, 0, 128, 50, 90, 256}},
        {2, {1, 0, 128, 50, 90, 256}},
        {3, {1, 0, 128, 50, 0, 0}},
    }};
    const auto row = std::lower_bound(kDefaults.begin(), kDefaults.end(), roleId,
                                      [](const Row& r, std::uint32_t id) { return r.roleId < id; });
    if (row == kDefaults.end() || row->roleId != roleId) {
        VYR_THROW("Role not found");
    }
    return row->settings;
}

Microsnapshot::Microsnapshot(std::shared_ptr<IReplicatorConfig> configuration,
                             std::shared_ptr<IBuffers> buffers) {
    const MicrosnapshotSettings settings = ReadMicrosnapshotSettings(*configuration);
    const MarkerRecord marker = configuration->ReplicatorState()->LastMarker();
    mContext.configuration = std::move(configuration);
    mContext.buffers = std::move(buffers);
    mContext.messageDataLimit = MessageDataLimit(settings.messageDataMiB);
    mContext.entrySectorLimit = EntrySectorLimit(settings.metaEntryMiB);
    mHeader.traffic = marker.traffic;
    mHeader.rpo = static_cast<std::uint16_t>(marker.rpo);
}

std::int64_t Microsnapshot::InsertBlock(BufferSlice slice) {
    return vyr::InsertBlock(mSlices, mHeader.dataTotal, std::move(slice));
}

void Microsnapshot::AddBlock(PacketRange range, MessageData data,
                             const MicrosnapshotCorrection& correction) {
    mHeader.firstPacket = range.first;
    mHeader.lastPacket = range.last;
    mHeader.timestamp = data.timestamp;
    auto& log = *mContext.configuration->Logger();
    if (mHeader.traffic == static_cast<std::uint32_t>(Traffic::UNINITED_TRAFFIC)) {
        log.LogFormat(kLogVerbose,
                      "[Microsnapshot::AddBlock] UNINITED_TRAFFIC detected for packet number %1%, "
                      "changing to %2%",
                      range.last, TrafficText(data.traffic));
        mHeader.traffic = data.traffic;
    }
    if (mHeader.rpo == 0) {
        log.LogFormat(kLogVerbose,
                      "[Microsnapshot::AddBlock] Zero RPO detected for packet number %1%, changing "
                      "to %2%",
                      range.last, data.rpo);
        mHeader.rpo = data.rpo;
    }
    mHeader.correction = correction;
}

std::uint8_t* Microsnapshot::PutMessage(IBuffer::Type& view, std::uint64_t bodyLength) {
    const std::uint64_t size = view.buffer ? view.buffer->Size() : 0;
    if (view.offset > size || StreamMessageHeader::kSize + bodyLength > size - view.offset) {
        GetLoggerFrontend().LogFormat(kLogError, "[Microsnapshot::PutMessage] Buffer overrun");
        throw std::out_of_range("Microsnapshot::PutMessage");
    }
    std::uint8_t* at = view.buffer->Data() + view.offset;
    StoreHeader(at, protocol::TARGET_TAKE_MICROSNAPSHOT, bodyLength);
    view.offset += StreamMessageHeader::kSize + bodyLength;
    return at + StreamMessageHeader::kSize;
}

std::vector<Message> Microsnapshot::EndMicrosnapshot(bool separateMeta) {
    if (mSlices.empty()) {
        return {};
    }
    const std::uint64_t D =
        mContext.messageDataLimit != 0 ? mContext.messageDataLimit : kDefaultMessageData;
    mHeader.messageDataLimit = D;
    const std::uint64_t S =
        separateMeta ? (mContext.entrySectorLimit != 0 ? mContext.entrySectorLimit : 0xFFFFFFFFull)
                     : D / kSnapshotSector;
    const std::uint64_t E = D / kMicrosnapshotEntrySize + D / kSnapshotSector;

    // Plan: data pieces fill messages of D bytes; each message makes room for zero entries in what
    // its data leaves of its budget; zero entries without room wait for the next message or for
    // the entry-only messages at the end. Entries are kept with the message that will carry them,
    // so that every message's entries lie together in the meta buffer.
    std::vector<Part> parts(1);
    std::deque<MicrosnapshotMetadataEntry> pending;
    std::vector<MicrosnapshotMetadataEntry> all;  // every entry in walk order (separate meta)
    std::uint64_t room = E;
    std::uint64_t bytes = 0;
    std::uint64_t entryCount = 0;
    const auto account = [&](const BufferSlice&, std::uint64_t, std::uint64_t length) {
        if (bytes == D) {
            parts.emplace_back();
            Part& opened = parts.back();
            while (opened.entries.size() < E && !pending.empty()) {
                opened.entries.push_back(pending.front());
                pending.pop_front();
            }
            opened.zeroRoom = opened.entries.size();
            bytes = 0;
        }
        Part& last = parts.back();
        ++last.chunks;
        bytes += length;
        last.dataSize += length;
        const std::uint64_t budget = (D - bytes) / kMicrosnapshotEntrySize + D / kSnapshotSector;
        room = budget > last.chunks ? budget - last.chunks : 0;
        while (last.zeroRoom > room) {
            // Zero entries are the only entries a message holds before its data entries.
            pending.push_front(last.entries.back());
            last.entries.pop_back();
            --last.zeroRoom;
        }
    };
    // Data entries are collected apart and put in front of their message's zero entries. They
    // follow the data pieces: an entry moves on to the next message when the entries before it
    // described a whole message of data.
    std::vector<std::vector<MicrosnapshotMetadataEntry>> dataEntries(1);
    std::uint64_t entryData = 0;
    const auto entry = [&](const MicrosnapshotMetadataEntry& e) {
        ++entryCount;
        if (separateMeta) {
            all.push_back(e);
        }
        if (e.dataOffset == 0) {
            if (separateMeta) {
                return;
            }
            const std::uint64_t length = std::uint64_t{e.sectors} * kSnapshotSector;
            if (entryData == D) {
                dataEntries.emplace_back();
                entryData = 0;
            }
            entryData += length;
            if (dataEntries.size() > parts.size() || entryData > D) {
                throw std::logic_error("Microsnapshot::EndMicrosnapshot: entry outside its data");
            }
            dataEntries.back().push_back(e);
            return;
        }
        Part& last = parts.back();
        if (last.zeroRoom < room) {
            last.entries.push_back(e);
            ++last.zeroRoom;
        } else {
            pending.push_back(e);
        }
    };
    Cut(mSlices, D, S, account, entry);
    dataEntries.resize(parts.size());
    mHeader.plan.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Part& p = parts[i];
        mHeader.plan.push_back(MessagePlan{static_cast<std::uint32_t>(p.chunks),
                                           static_cast<std::uint32_t>(p.zeroRoom)});
        p.entries.insert(p.entries.begin(), dataEntries[i].begin(), dataEntries[i].end());
    }
    mHeader.entryCount = entryCount;
    mHeader.pendingZeroEntries = pending.size();
    const std::uint64_t dataParts = parts.size();
    if (!separateMeta) {
        while (!pending.empty()) {
            Part& only = parts.emplace_back();
            only.entryOnly = true;
            while (only.entries.size() < E && !pending.empty()) {
                only.entries.push_back(pending.front());
                pending.pop_front();
            }
        }
    }

    // The meta buffer: a complete type-27 message whose entry area also serves the built-in
    // entries of the type-26 messages, message after message.
    const std::uint64_t metaSize =
        StreamMessageHeader::kSize + kMetaPrefix + kMicrosnapshotEntrySize * entryCount;
    const std::shared_ptr<IBuffer> meta = Allocate(*mContext.buffers, metaSize);
    const std::uint64_t entriesAt = StreamMessageHeader::kSize + kMetaPrefix;
    const std::uint64_t count = parts.size();
    const std::shared_ptr<IBuffer> headers =
        Allocate(*mContext.buffers, count * kMicrosnapshotHeaderBlock);
    const std::uint64_t total = std::max(mHeader.dataTotal, mHeader.correction.dataTotalSize);
    const std::uint32_t traffic =
        mHeader.correction.trafficOverride != MicrosnapshotCorrection::kNoTrafficOverride
            ? mHeader.correction.trafficOverride
            : mHeader.traffic;

    std::vector<Message::Views> views(count);
    std::uint64_t metaCursor = entriesAt;
    IBuffer::Type block{headers, 0, 0};
    for (std::uint64_t i = 0; i < count; ++i) {
        const Part& p = parts[i];
        const std::uint64_t entryBytes =
            separateMeta ? 0 : kMicrosnapshotEntrySize * p.entries.size();
        const std::uint64_t blockAt = block.offset;
        std::uint8_t* body = PutMessage(block, kPrefix);
        // The header's body size counts the entries and data that follow in further views.
        StoreHeader(body - StreamMessageHeader::kSize, protocol::TARGET_TAKE_MICROSNAPSHOT,
                    kPrefix + entryBytes + p.dataSize);
        TargetTakeMicrosnapshotRecord record;
        ProtocolTargetTakeMicrosnapshot& prefix = record.prefix;
        if (!separateMeta && !p.entryOnly && i + 1 < dataParts) {
            prefix.hint = static_cast<std::uint32_t>(
                kMicrosnapshotHeaderBlock + kMicrosnapshotEntrySize * parts[i + 1].entries.size());
        }
        prefix.dataSize = static_cast<std::uint32_t>(p.dataSize);
        prefix.dataTotalSize = total;
        prefix.reversedIndex = mHeader.correction.reversedIndex + (count - 1 - i);
        prefix.firstPacket = mHeader.firstPacket;
        prefix.lastPacket = mHeader.lastPacket;
        prefix.flags = mHeader.correction.flags | (i == 0 ? kSnapshotFirstPart : 0);
        record.meta.header.timestamp = mHeader.timestamp;
        if (!separateMeta) {
            record.meta.header.count = static_cast<std::uint32_t>(p.entries.size());
            record.meta.header.traffic = static_cast<std::uint8_t>(traffic);
            record.meta.header.rpo = mHeader.rpo;
        }
        WriteTargetTakeMicrosnapshotBody(body, record);

        Message::Views& v = views[i];
        v.reserve(3 + p.chunks);
        v.push_back({headers, blockAt, StreamMessageHeader::kSize});
        v.push_back({headers, blockAt + StreamMessageHeader::kSize, kPrefix});
        if (!separateMeta) {
            v.push_back({meta, metaCursor, entryBytes});
            for (const MicrosnapshotMetadataEntry& e : p.entries) {
                StoreEntry(meta->Data() + metaCursor, e);
                metaCursor += kMicrosnapshotEntrySize;
            }
        }
    }
    // Fill: the same walk again, each piece of data appended to the message that the plan gave
    // it, in place of keeping every piece from the first walk.
    std::uint64_t filling = 0;
    std::uint64_t filled = 0;
    const auto fill = [&](const BufferSlice& slice, std::uint64_t skip, std::uint64_t length) {
        while (filling < dataParts && filled == parts[filling].dataSize) {
            ++filling;
            filled = 0;
        }
        if (filling == dataParts || filled + length > parts[filling].dataSize) {
            throw std::logic_error("Microsnapshot::EndMicrosnapshot: data outside its plan");
        }
        views[filling].push_back({slice.buffer, slice.offset + skip, length});
        filled += length;
    };
    Cut(mSlices, D, S, fill, [](const MicrosnapshotMetadataEntry&) {});

    std::vector<Message> messages;
    messages.reserve(count + (separateMeta ? 1 : 0));
    for (Message::Views& v : views) {
        messages.push_back(Message::FromBufferViews(std::move(v)));
    }

    if (separateMeta) {
        std::uint8_t* at = meta->Data();
        StoreHeader(at, protocol::TARGET_TAKE_MICROSNAPSHOT_META,
                    metaSize - StreamMessageHeader::kSize);
        at += StreamMessageHeader::kSize;
        platform::StoreLe64(at, mHeader.firstPacket);
        platform::StoreLe64(at + 8, mHeader.lastPacket);
        at[16] = 0;
        MicrosnapshotMetaRecord record;
        record.header.count = static_cast<std::uint32_t>(entryCount);
        record.header.timestamp = mHeader.timestamp;
        record.header.traffic = static_cast<std::uint8_t>(mHeader.traffic);
        record.header.rpo = mHeader.rpo;
        record.entries = &all;
        at += ProtocolTargetTakeMicrosnapshotMeta::kMetadataOffset;
        WriteMicrosnapshotMetaRecord(at, record);
        messages.push_back(Message::FromBuffer(meta));
    } else if (metaCursor != metaSize) {
        throw std::logic_error("Microsnapshot::EndMicrosnapshot: meta entries do not add up");
    }

    auto& log = *mContext.configuration->Logger();
    if (mHeader.correction.dataTotalSize != 0) {
        log.LogFormat(kLogVerbose,
                      "[Microsnapshot::EndMicrosnapshot] Applying correction to incompleted "
                      "microsnapshot, data total size: %1%. Messages affected: %2%",
                      mHeader.correction.dataTotalSize, messages.size());
    }
    if (mHeader.correction.trafficOverride != MicrosnapshotCorrection::kNoTrafficOverride) {
        log.LogFormat(kLogVerbose,
                      "[Microsnapshot::EndMicrosnapshot] Applying correction to partially merged "
                      "microsnapshot, traffic type: DIRTY_TRAFFIC. Messages affected: %1%",
                      messages.size());
    }
    return messages;
}

}  // namespace vyr
