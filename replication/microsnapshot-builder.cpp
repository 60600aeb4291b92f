/*
 * Folds incoming transactions and microsnapshot parts into one microsnapshot under construction
 * and hands back the messages to queue once a limit or a state change ends it. A message is first
 * parsed and checked without the mutex, so malformed input throws while the builder is unchanged.
 * Under the mutex its ranges are inserted, the byte totals and packet range are updated, and a
 * fullness test decides between returning nothing and flushing. Messages that cannot be merged go
 * out behind whatever was flushed, which keeps the stream in order. Helpers without a lock of
 * their own expect the caller to hold it.
 */
#include "replication/microsnapshot-builder.h"

#include <array>
#include <cstring>
#include <string>

#include "common/logging/logger-frontend.h"
#include "replication/replicator-state.h"
#include "replication/time-value.h"
#include "transport/message-bodies.h"
#include "transport/message-text.h"

namespace vyr {

namespace {

// Metadata entries count in these units, so a range that does not start and end on a multiple of
// 512 has no entry form.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint32_t kUninited = static_cast<std::uint32_t>(Traffic::UNINITED_TRAFFIC);
constexpr std::uint32_t kClean = static_cast<std::uint32_t>(Traffic::CLEAN_TRAFFIC);
constexpr std::uint32_t kDirty = static_cast<std::uint32_t>(Traffic::DIRTY_TRAFFIC);
constexpr std::uint8_t kFirstPart = 0x80;

// Both values must be multiples of 512: 1536 bytes at 1024 pass, while 1000 bytes at 1024 or 512
// bytes at 100 do not. A length of zero passes.
bool WholeSectors(std::uint64_t position, std::uint64_t length) {
    return position % kSector == 0 && length % kSector == 0;
}

// One parsed transaction, ready to insert. The slice refers to the message's own buffer instead of
// copying the data, and has a null buffer for a zero range.
struct Record {
    std::uint64_t packetNumber;
    std::uint64_t timestamp;
    std::uint32_t rpo;
    std::uint32_t traffic;
    BufferSlice slice;
    Transaction text;  // for the log line; its pointers are not kept past the call
};

// Every record of a transaction body, which must end exactly at the body's end.
std::vector<Record> ReadRecords(const IBuffer::Type& body, std::uint16_t type) {
    MessageValidationState state(body.Data(), body.length, Transaction::kName, type);
    std::vector<Record> records;
    while (state.Remaining() != 0) {
        // Taken before Read moves the state on, because the data's place in the buffer is computed
        // from the start of the record.
        const std::uint64_t at = state.Position();
        const Transaction t = Transaction::Read(state);
        // A zero record keeps its null buffer but still has its size and disk position, so it can
        // be counted and inserted like a data record.
        BufferSlice slice{nullptr, 0, t.data.size, t.offset};
        if (t.data.isZeroData == 0) {
            slice.buffer = body.buffer;
            // The state counts from the start of the body, so the view's own offset is added. A
            // record at 64 in a body at buffer offset 4096 has its data at 4096 + 64 + kFixedSize.
            slice.offset = body.offset + at + Transaction::kFixedSize;
        }
        records.push_back({t.packetNumber, t.timestamp, t.rpo, t.traffic, std::move(slice), t});
    }
    return records;
}

// Reads across the body views of a message (view 1 onwards) and never past the last of them.
class BodyCursor {
public:
    // Keeps a reference to the views, so the message must outlive the cursor. View 0 is the header
    // and is left out of the total.
    explicit BodyCursor(const Message::Views& views) : mViews(views) {
        for (std::size_t i = 1; i < views.size(); ++i) {
            mRemaining += views[i].length;
        }
    }
    std::uint64_t Remaining() const { return mRemaining; }

    // Copies `count` bytes; false, consuming nothing, when fewer remain.
    bool Read(std::uint8_t* out, std::uint64_t count) {
        if (count > mRemaining) {
            return false;
        }
        Take(count, [&](const IBuffer::Type& piece) {
            std::memcpy(out, piece.Data(), piece.length);
            out += piece.length;
        });
        return true;
    }

    // Hands the next `count` bytes over as view pieces, in order; the caller checked Remaining.
    template <class OnPiece>
    void Take(std::uint64_t count, OnPiece onPiece) {
        mRemaining -= count;
        while (count != 0) {
            const IBuffer::Type& view = mViews[mIndex];
            const std::uint64_t piece = std::min(count, view.length - mOffset);
            // An empty view gives no piece; the step below still moves on to the next view, so the
            // loop cannot stall on it.
            if (piece != 0) {
                onPiece(IBuffer::Type{view.buffer, view.offset + mOffset, piece});
            }
            mOffset += piece;
            count -= piece;
            // After the final byte the index stands one past the last view. That is harmless
            // because count is then 0 and the loop ends before using it.
            if (mOffset == view.length) {
                ++mIndex;
                mOffset = 0;
            }
        }
    }

private:
    const Message::Views& mViews;
    std::size_t mIndex = 1;
    std::uint64_t mOffset = 0;
    std::uint64_t mRemaining = 0;
};

[[noreturn]] void Refuse(const std::string& what) {
    throw BufferOverrun("Malformed TARGET_TAKE_MICROSNAPSHOT: " + what);
}

}  // namespace

MicrosnapshotBuilderImpl::MicrosnapshotBuilderImpl(std::shared_ptr<IReplicatorConfig> configuration,
                                                   std::shared_ptr<IBuffers> buffers)
    : mConfiguration(std::move(configuration)), mBuffers(std::move(buffers)) {
}

Microsnapshot::PacketRange MicrosnapshotBuilderImpl::CurrentPacketRange() {
    std::lock_guard lock(mMutex);
    return mCurrent ? mCurrent->Range() : Microsnapshot::PacketRange{};
}

void MicrosnapshotBuilderImpl::OnMessageQueued(const Message&) {
}

// Forgetting the open sequence too means that a later continuation part is merged like any other
// part and not passed on unchanged.
void MicrosnapshotBuilderImpl::Discard() {
    std::lock_guard lock(mMutex);
    mCurrent.reset();
    mOpenSequence.reset();
}

// The caller holds the mutex. Settings are read afresh here, so changed new-data thresholds take
// effect with the next microsnapshot; the packet limit is set separately by SetMaxPackets.
void MicrosnapshotBuilderImpl::Start() {
    const MicrosnapshotSettings settings = ReadMicrosnapshotSettings(*mConfiguration);
    mZeroBytes = mDataBytes = mNewData = 0;
    // In 64 bits: a setting of 4096 MiB or more must not wrap to 0 and switch the rule off.
    mNewDataThreshold = std::uint64_t{settings.newDataMiB} * kMiB;
    mNewDataPercentThreshold = settings.newDataPercent;
    mCurrent.emplace(mConfiguration, mBuffers);
    // A new microsnapshot now comes between the parts already sent and any later ones, so the old
    // sequence no longer counts as open.
    mOpenSequence.reset();
}

// The caller holds the mutex. Tested after a message has been merged, so a microsnapshot may go
// past a limit by the rest of that message.
bool MicrosnapshotBuilderImpl::IsMicrosnapshotFull() const {
    if (!mCurrent) {
        return false;
    }
    // While the memory limit is exceeded each merged message is flushed at once, so no data is
    // held back here.
    if ((mFlags & kExceeded) != 0) {
        return true;
    }
    const Microsnapshot::PacketRange range = mCurrent->Range();
    // The range is inclusive: packets 100 to 227 make 227 - 100 + 1 = 128 and reach a limit of
    // 128. A limit of 0 switches the test off.
    if (mMaxPackets != 0 && range.last - range.first + 1 >= mMaxPackets) {
        return true;
    }
    // The new-data rule needs clean traffic and both thresholds set; a zero in either one disables
    // it. The amount must be reached before the share is looked at.
    if (mTraffic != kClean || mNewDataThreshold == 0 || mNewDataPercentThreshold == 0 ||
        mNewData < mNewDataThreshold) {
        return false;
    }
    // newData never exceeds what was taken in; the share is computed without overflow.
    const std::uint64_t taken = mZeroBytes + mDataBytes;
    if (taken == 0) {
        return false;
    }
    const std::uint64_t share =
        mNewData <= ~0ull / 100 ? mNewData * 100 / taken : mNewData / (taken / 100);
    return share >= mNewDataPercentThreshold;
}

void MicrosnapshotBuilderImpl::Count(std::uint64_t zero, std::uint64_t data, std::int64_t added) {
    mZeroBytes += zero;
    mDataBytes += data;
    // The changes sum to the data total of the microsnapshot, which is never negative.
    mNewData += static_cast<std::uint64_t>(added);
}

// The caller holds the mutex. Leaves the builder idle, and returns an empty list if it was idle
// already.
std::vector<Message> MicrosnapshotBuilderImpl::FlushLocked() {
    if (!mCurrent) {
        return {};
    }
    // Metadata goes separately only if the feature bit is set and no packet limit applies, so the
    // limit in force at the flush also decides the message layout.
    const bool separateMeta =
        (mConfiguration->MicrosnapshotFeatures() & MicrosnapshotFeature::SeparateMeta) != 0 &&
        mMaxPackets == 0;
    std::vector<Message> messages = mCurrent->EndMicrosnapshot(separateMeta);
    // The header must be read before the reset below destroys the microsnapshot. A reversed index
    // above 0 means that parts of the incoming sequence are still to come, so its range is kept
    // for ContinuesOpenSequence.
    if (!messages.empty() && mCurrent->Header().correction.reversedIndex != 0) {
        mOpenSequence = mCurrent->Range();
    }
    mCurrent.reset();
    return messages;
}

bool MicrosnapshotBuilderImpl::ContinuesOpenSequence(std::uint8_t flags, std::uint32_t count,
                                                     Microsnapshot::PacketRange range) const {
    // With a microsnapshot under construction the answer is no, since a part sent on directly
    // would overtake the data held in it. A first part, a part without entries or one with another
    // range does not qualify either.
    return !mCurrent && mOpenSequence && (flags & kFirstPart) == 0 && count != 0 &&
           range.first == mOpenSequence->first && range.last == mOpenSequence->last;
}

std::vector<Message> MicrosnapshotBuilderImpl::Flush() {
    std::lock_guard lock(mMutex);
    return FlushLocked();
}

// The caller holds the mutex. Clean traffic gets no packet limit; other traffic gets the
// configured one, where 0 also means unlimited. The log line appears only when the limit changes,
// though this may run for each message.
void MicrosnapshotBuilderImpl::SetMaxPackets(std::string_view name, std::uint32_t traffic) {
    const std::uint64_t limit =
        traffic != kClean ? ReadMicrosnapshotSettings(*mConfiguration).maxPackets : 0;
    if (limit != mMaxPackets) {
        mConfiguration->Logger()->LogFormat(
            kLogInfo, "[Microsnapshot::%1%] Maximum packets per microsnapshot%2%: %3%", name, "",
            limit == 0 ? std::string("unlimited") : std::to_string(limit));
    }
    mMaxPackets = limit;
    // IsMicrosnapshotFull reads this to decide whether the new-data rule applies.
    mTraffic = traffic;
}

std::vector<Message> MicrosnapshotBuilderImpl::SetTrafficType(std::string_view operation,
                                                              std::uint32_t traffic) {
    // The old microsnapshot is ended first, so its layout follows the old packet limit. Flush
    // locks the mutex itself, and a std::mutex cannot be locked twice by one thread, so the lock
    // below has to come after it.
    std::vector<Message> messages = Flush();
    std::lock_guard lock(mMutex);
    SetMaxPackets(operation, traffic);
    return messages;
}

std::vector<Message> MicrosnapshotBuilderImpl::EndMicrosnapshot(IBufferNotifications::State state) {
    std::lock_guard lock(mMutex);
    auto& log = *mConfiguration->Logger();
    if (state == IBufferNotifications::State::Exceeded) {
        if ((mFlags & kExceeded) == 0) {
            mFlags |= kExceeded;
            log.LogFormat(kLogVerbose,
                          "[Microsnapshot::EndMicrosnapshot] EXCEEDED flag has been set");
        }
        // Flushes even if the flag was set before, so repeating this state is harmless.
        return FlushLocked();
    }
    if ((mFlags & kExceeded) != 0) {
        mFlags &= ~kExceeded;
        log.LogFormat(kLogVerbose,
                      "[Microsnapshot::EndMicrosnapshot] EXCEEDED flag has been reset");
    }
    if (state != IBufferNotifications::State::Available) {
        return FlushLocked();
    }
    return {};
}

// The caller holds the mutex. The flushed messages come first because they hold earlier writes,
// which must not land on top of this message's data.
std::vector<Message> MicrosnapshotBuilderImpl::PassThrough(const Message& message) {
    std::vector<Message> messages = FlushLocked();
    messages.push_back(message);
    return messages;
}

std::vector<Message> MicrosnapshotBuilderImpl::TargetTakeTransaction(const Message& message) {
    // The records are read from one body view: a body spread over further views, or a header view
    // of another size, would leave bytes unread or misread.
    const Message::Views& views = message.GetViews();
    if (views.empty() || views[0].length != StreamMessageHeader::kSize) {
        throw BufferOverrun("Malformed transaction message: header view of " +
                            std::to_string(views.empty() ? 0 : views[0].length) + " bytes");
    }
    // Three sizes must agree: the one in the header, the sum of the body views, and the single
    // view that the records are parsed from.
    const std::uint64_t declared = StreamMessageHeader::Read(views[0].Data()).bodySize;
    std::uint64_t held = 0;
    for (std::size_t i = 1; i < views.size(); ++i) {
        held += views[i].length;
    }
    if (held != message.Body().length || declared != held) {
        throw BufferOverrun("Malformed transaction message: body of " + std::to_string(declared) +
                            " bytes declared, " + std::to_string(held) + " held in " +
                            std::to_string(views.size() - 1) + " views");
    }
    const std::uint16_t type = MessageHeader::Type(message);
    // Parsing comes before the lock because it may throw; a bad record late in the body then
    // leaves nothing half merged.
    const std::vector<Record> records = ReadRecords(message.Body(), type);
    auto& log = *mConfiguration->Logger();
    // Stays null when verbose logging is off, which the record loop uses as its test.
    const char* format = nullptr;
    if (log.IsEnabled(kLogVerbose)) {
        format = type == protocol::TARGET_DISK_BLOCK ? "[Microsnapshot::TargetDiskBlock] %1%"
                                                     : "[Microsnapshot::TargetTakeTransaction] %1%";
    }
    std::lock_guard lock(mMutex);
    const std::shared_ptr<IReplicatorState> state = mConfiguration->ReplicatorState();
    // A separate pass ahead of any insertion: one unaligned record sends the whole message on
    // unmerged, so its records are not split between two paths.
    for (const Record& r : records) {
        if (!WholeSectors(r.slice.position, r.slice.length)) {
            return PassThrough(message);
        }
    }
    const std::uint32_t markerTraffic = state->LastMarker().traffic;
    // Works on a copy that AddBlock stores later. With 10 to 14 under construction, packets 15 and
    // 16 make it 10 to 16; when idle, the same message gives 15 to 16.
    Microsnapshot::PacketRange range = mCurrent ? mCurrent->Range() : Microsnapshot::PacketRange{};
    std::uint64_t zero = 0;
    std::uint64_t data = 0;
    std::int64_t added = 0;
    for (const Record& r : records) {
        if (format != nullptr) {
            log.LogFormat(kLogVerbose, string::ConstCharArrayView(std::string_view(format)),
                          r.text);
        }
        // Starting inside the loop means that a message without records does not create an empty
        // microsnapshot.
        if (!mCurrent) {
            Start();
            range.first = r.packetNumber;
        }
        (r.slice.CarriesData() ? data : zero) += r.slice.length;
        added += mCurrent->InsertBlock(r.slice);
        range.last = r.packetNumber;
        state->TransactionPassed(StateSide::In, r.packetNumber);
    }
    // Has to follow the loop, because Start zeroes the totals.
    Count(zero, data, added);
    if (mCurrent) {
        const Record* last = records.empty() ? nullptr : &records.back();
        // Called once per message, with the time, traffic and rpo of its last record standing for
        // the whole message.
        mCurrent->AddBlock(range,
                           last ? Microsnapshot::MessageData{last->timestamp, last->traffic,
                                                             static_cast<std::uint16_t>(last->rpo)}
                                : Microsnapshot::MessageData{},
                           {});
    }
    // With no traffic type in the marker, the last record's traffic picks the limit. This precedes
    // the fullness test so that the new limit already applies to this microsnapshot.
    if (markerTraffic == kUninited) {
        SetMaxPackets("TargetTakeTransaction",
                      records.empty() ? kUninited : records.back().traffic);
    }
    return IsMicrosnapshotFull() ? FlushLocked() : std::vector<Message>{};
}

std::vector<Message> MicrosnapshotBuilderImpl::TargetTakeMicrosnapshot(const Message& message) {
    // Everything is checked before the builder changes: prefix, entries, and that the views after
    // the entries hold exactly the data the entries describe.
    const Message::Views& views = message.GetViews();
    if (views.empty() || views[0].length != StreamMessageHeader::kSize) {
        Refuse("header view of " + std::to_string(views.empty() ? 0 : views[0].length) + " bytes");
    }
    BodyCursor cursor(views);
    // Kept before the cursor moves, for the later comparison with the body size in the header.
    const std::uint64_t bodyBytes = cursor.Remaining();
    std::array<std::uint8_t, ProtocolTargetTakeMicrosnapshot::kPrefixSize> prefixBytes{};
    if (!cursor.Read(prefixBytes.data(), prefixBytes.size())) {
        Refuse("body of " + std::to_string(bodyBytes) + " bytes is shorter than its prefix");
    }
    const auto prefix =
        ReadBody<ProtocolTargetTakeMicrosnapshot>(prefixBytes.data(), prefixBytes.size());
    const std::uint32_t count = prefix.meta.count;
    // Checked before the vector is sized by count, so a corrupt count cannot cause a huge
    // allocation. The product is formed in 64 bits because it could wrap in 32.
    if (std::uint64_t{count} * MicrosnapshotMetadataEntry::kSize > cursor.Remaining()) {
        Refuse(std::to_string(count) + " entries do not fit in " +
               std::to_string(cursor.Remaining()) + " bytes");
    }
    std::vector<MicrosnapshotMetadataEntry> entries(count);
    std::uint64_t described = 0;
    bool aligned = true;
    for (MicrosnapshotMetadataEntry& e : entries) {
        std::array<std::uint8_t, MicrosnapshotMetadataEntry::kSize> raw{};
        // The result needs no test: the check above proved that all the entries fit.
        cursor.Read(raw.data(), raw.size());
        e = MicrosnapshotMetadataEntry::Load(raw.data());
        const std::uint64_t bytes = std::uint64_t{e.sectors} * kSector;
        // The end of the range must fit in 64 bits. One sector at 2^64 - 512 would end at 2^64 and
        // wrap to 0, so it is refused.
        if (e.sectors == 0 || e.offset > ~0ull - bytes) {
            Refuse("entry at " + std::to_string(e.offset) + " of " + std::to_string(e.sectors) +
                   " sectors");
        }
        // Misalignment is only noted here, so that the remaining entries are still checked before
        // the part is passed on.
        aligned = aligned && e.offset % kSector == 0;
        if (e.dataOffset != MicrosnapshotMetadataEntry::kNoData) {
            described += bytes;  // each term < 2^41 and at most 2^32 of them: no wrap
        }
    }
    // Equality in both directions matters: too few bytes would run the cursor past the views
    // during merging, and extra bytes would be dropped unnoticed.
    if (described != cursor.Remaining()) {
        Refuse("entries describe " + std::to_string(described) + " data bytes, the views hold " +
               std::to_string(cursor.Remaining()));
    }
    const std::uint64_t declaredBody = StreamMessageHeader::Read(views[0].Data()).bodySize;
    // A part made only of zero ranges reads no data: the sizes it declares are not used.
    if (described != 0 && (prefix.dataSize != described || declaredBody != bodyBytes)) {
        Refuse("declared data " + std::to_string(prefix.dataSize) + " and body " +
               std::to_string(declaredBody) + ", found " + std::to_string(described) + " and " +
               std::to_string(bodyBytes));
    }

    // From here on the builder may change, so the checks that throw for a malformed part are all
    // above.
    std::lock_guard lock(mMutex);
    const std::shared_ptr<IReplicatorState> state = mConfiguration->ReplicatorState();
    if (!aligned) {
        return PassThrough(message);
    }
    auto& log = *mConfiguration->Logger();
    if (log.IsEnabled(kLogVerbose)) {
        log.LogFormat(kLogVerbose, "[Microsnapshot::TargetTakeMicrosnapshot] %1%", prefix);
    }
    if (ContinuesOpenSequence(prefix.flags, count, {prefix.firstPacket, prefix.lastPacket})) {
        // Idle: nothing is held back, so the part goes on unchanged behind the parts sent before.
        if (prefix.reversedIndex == 0) {
            mOpenSequence.reset();
        }
        state->MicrosnapshotPassed(StateSide::In, prefix.lastPacket);
        return {message};
    }
    const std::uint32_t markerTraffic = state->LastMarker().traffic;
    Microsnapshot::PacketRange range = mCurrent ? mCurrent->Range() : Microsnapshot::PacketRange{};
    MicrosnapshotCorrection correction;
    bool extend = true;
    // Three cases. A last part with entries needs no correction and extends the range: 10 to 14
    // plus 15 to 20 becomes 10 to 20. An unfinished part with another range is merged as dirty,
    // and the range stays 10 to 14. Otherwise the part's total size and reversed index are carried
    // over, so the outgoing messages keep its countdown.
    if (count != 0 && prefix.reversedIndex == 0) {
        correction = {};
    } else if (range.first != 0 && range.last != 0 &&
               (range.first != prefix.firstPacket || range.last != prefix.lastPacket)) {
        correction = {0, 0, kDirty, 0x40};
        extend = false;
    } else {
        correction = {prefix.dataTotalSize, prefix.reversedIndex,
                      MicrosnapshotCorrection::kNoTrafficOverride, 0};
    }
    std::uint64_t zero = 0;
    std::uint64_t data = 0;
    std::int64_t added = 0;
    for (const MicrosnapshotMetadataEntry& e : entries) {
        if (!mCurrent) {
            Start();
            range.first = prefix.firstPacket;
        }
        const std::uint64_t bytes = std::uint64_t{e.sectors} * kSector;
        // A zero range takes nothing from the cursor. Only entries with data do, in entry order,
        // so the entries must be handled in the order they were read.
        if (e.dataOffset == MicrosnapshotMetadataEntry::kNoData) {
            zero += bytes;
            added += mCurrent->InsertBlock({nullptr, 0, bytes, e.offset});
        } else {
            data += bytes;
            std::uint64_t position = e.offset;
            // An entry's data may cross views, and each piece becomes its own slice. For 4096
            // bytes at 65536 with 1536 left in the view, the slices are 1536 bytes at 65536 and
            // 2560 at 67072.
            cursor.Take(bytes, [&](const IBuffer::Type& piece) {
                added +=
                    mCurrent->InsertBlock({piece.buffer, piece.offset, piece.length, position});
                position += piece.length;
            });
        }
        // Without extension the state is not told that these packets passed, matching the range,
        // which does not cover them yet.
        if (extend) {
            range.last = prefix.lastPacket;
            state->MicrosnapshotPassed(StateSide::In, prefix.lastPacket);
        }
    }
    Count(zero, data, added);
    if (mCurrent) {
        mCurrent->AddBlock(range, {prefix.meta.timestamp, prefix.meta.traffic, prefix.meta.rpo},
                           correction);
    }
    // Same rule as for transactions: the part's own traffic picks the limit while the marker has
    // none, and a part without entries counts as uninitialised.
    if (markerTraffic == kUninited) {
        SetMaxPackets("TargetTakeTransaction", count != 0 ? prefix.meta.traffic : kUninited);
    }
    return IsMicrosnapshotFull() ? FlushLocked() : std::vector<Message>{};
}

}  // namespace vyr
