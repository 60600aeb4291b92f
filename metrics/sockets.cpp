/*
 * Publishes open sockets in a metrics registry and turns their live state records into values when
 * the tree is visited. Registration checks in a SocketGroup that holds the live states; a visit
 * makes it copy both directions and offer the copies to the visitor as temporary groups, whose
 * metrics read the copied fields. Sockets also keeps buffer sums that rise at registration and
 * fall at unregistration, so both calls need the same sizes. A map from socket key to replicator
 * name, guarded by a mutex, tells the unregistration which branch holds the node.
 */
#include "metrics/sockets.h"

#include <limits>
#include <type_traits>
#include <utility>

namespace vyr::metrics {
namespace {

// Any value other than kSocketIn counts as "out", the same rule SocketKey follows, so path and key
// agree.
const char* DirectionName(std::uint8_t direction) {
    return direction == kSocketIn ? "in" : "out";
}

std::uint64_t NonNegative(std::int64_t value) {
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// The records are written by the socket layer; sums and differences of their fields stop at the
// limits of their type instead of overflowing, so a bad field never wraps into a plausible number.
std::int64_t AddSaturated(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int64_t SubtractSaturated(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    // Subtracting a negative b can only pass the top and subtracting a positive b only the bottom,
    // so the test is the reverse of the one for addition.
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// Compares before adding, because an unsigned sum wraps silently; max - a itself cannot wrap.
std::uint64_t AddSaturated(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

struct DirectionCopy {
    std::shared_ptr<SocketState> current = std::make_shared<SocketState>();
    std::shared_ptr<SocketState> previous = std::make_shared<SocketState>();
    std::shared_ptr<SocketTotal> total = std::make_shared<SocketTotal>();
};

// The records of one direction as one moment. The published totals are the record's totals with the
// window that has not been added to them yet, so they count every finished operation without
// changing the record.
DirectionCopy CopyDirection(IAsyncSocketState* state) {
    // Allocates the three records before the lock is taken, which leaves only plain copies to do
    // under the spin lock. With no state or no record they are returned as constructed, so the
    // socket still shows its full set of groups.
    DirectionCopy copy;
    if (state == nullptr) {
        return copy;
    }
    const auto records = state->Records();
    if (records.empty() || !records.front()) {
        return copy;
    }
    SocketStates& record = *records.front();
    SocketTotal totals;
    SocketTotal window;
    {
        // Totals and window must be read under one lock: if the window were added to the totals
        // between two separate reads, its operations would be counted twice or not at all.
        std::lock_guard lock(record.lock);
        *copy.current = record.current;
        *copy.previous = record.previous;
        totals = record.totals;
        window = record.window;
    }
    const Datetime now = Datetime::Now();
    SocketTotal& total = *copy.total;
    total.since = totals.since;
    total.size = AddSaturated(totals.size, window.size);
    total.interval = AddSaturated(totals.interval, window.interval);
    total.duration = AddSaturated(totals.duration, window.duration);
    total.wait = AddSaturated(totals.wait, window.wait);
    // Overhead is the time outside operations, so the open window adds its age less its duration.
    // A window opened 1,000,000 ticks ago is 100,000 microseconds old; with a duration of 60,000
    // it adds 40,000.
    const std::int64_t open = SubtractSaturated(now.ticks, window.since.ticks) / 10;
    total.overhead = SubtractSaturated(AddSaturated(totals.overhead, open), window.duration);
    return copy;
}

}  // namespace

std::string SocketKey(std::uint8_t direction, std::string_view local, std::string_view remote) {
    std::string key;
    key.reserve(local.size() + remote.size() + 1);
    key += direction == kSocketIn ? remote : local;
    key += '|';
    key += direction == kSocketIn ? local : remote;
    return key;
}

// Reads the field at the time of the report, so the pointed-to object must still exist then. Time
// stamps keep their own type, atomics are loaded, signed fields are cut off at 0 and other
// integers are widened to 64 bits.
template <class T>
void SocketMetric<T>::report(ReportHandler handler) {
    if constexpr (std::is_same_v<T, Datetime>) {
        handler.Deliver(Value(*mField));
    } else if constexpr (std::is_same_v<T, std::atomic<std::uint64_t>>) {
        handler.Deliver(Value(mField->load()));
    } else if constexpr (std::is_signed_v<T>) {
        handler.Deliver(Value(NonNegative(*mField)));
    } else {
        handler.Deliver(Value(static_cast<std::uint64_t>(*mField)));
    }
}

// The body of report is visible only in this source file, so a field of another type needs its own
// instantiation here.
template class SocketMetric<std::uint32_t>;
template class SocketMetric<std::uint64_t>;
template class SocketMetric<std::int64_t>;
template class SocketMetric<std::atomic<std::uint64_t>>;
template class SocketMetric<Datetime>;

void Duration::report(ReportHandler handler) {
    if (mBegin->ticks == 0) {
        handler.Deliver(Value(std::uint64_t{0}));
        return;
    }
    // The clock is read at the report and not when the record was copied, so a running operation
    // includes the time in between.
    const std::int64_t end = mEnd->ticks != 0 ? mEnd->ticks : Datetime::Now().ticks;
    handler.Deliver(Value(NonNegative(SubtractSaturated(end, mBegin->ticks) / 10)));
}

// The two metrics point at this object's own atomics. The atomics also make the class
// non-copyable, so those pointers cannot end up referring to another instance.
SocketBuffersGroup::SocketBuffersGroup(std::uint64_t sendSize, std::uint64_t receiveSize)
    : send(sendSize), receive(receiveSize), mSend(&send), mReceive(&receive) {
}

// A false from the visitor ends the walk, and && passes it on without visiting the rest.
bool SocketBuffersGroup::forEachChild(Visitor& visitor) {
    return visitor.visit("send", mSend) && visitor.visit("receive", mReceive);
}

// The metrics point into *mState, so `state` may not be null and mState must stay the first
// member: members are initialised in order of declaration, and the others already use it.
SocketRWCPGroup::SocketRWCPGroup(std::shared_ptr<const SocketState> state)
    : mState(std::move(state)),
      mBegin(&mState->begin),
      mEnd(&mState->end),
      mDuration(&mState->begin, &mState->end),
      mCallback(&mState->callback),
      mInterval(&mState->interval),
      mSize(&mState->size),
      mReady(&mState->ready) {
}

bool SocketRWCPGroup::forEachChild(Visitor& visitor) {
    if (!visitor.visit("duration", mDuration) || !visitor.visit("callback", mCallback) ||
        !visitor.visit("interval", mInterval) || !visitor.visit("size", mSize)) {
        return false;
    }
    if (mState->begin.ticks != 0 && !visitor.visit("begin", mBegin)) {
        return false;
    }
    if (mState->end.ticks != 0 && !visitor.visit("end", mEnd)) {
        return false;
    }
    // Skipping a zero field still returns true; false is reserved for a visitor that wants to
    // stop.
    return mState->ready == 0 || visitor.visit("ready", mReady);
}

SocketTotalGroup::SocketTotalGroup(std::shared_ptr<const SocketTotal> total)
    : mTotal(std::move(total)),
      mSize(&mTotal->size),
      mDuration(&mTotal->duration),
      mInterval(&mTotal->interval),
      mWait(&mTotal->wait),
      mOverhead(&mTotal->overhead) {
}

bool SocketTotalGroup::forEachChild(Visitor& visitor) {
    return visitor.visit("size", mSize) && visitor.visit("duration", mDuration) &&
           visitor.visit("interval", mInterval) && visitor.visit("wait", mWait) &&
           visitor.visit("overhead", mOverhead);
}

SocketGroup::SocketGroup(std::shared_ptr<IAsyncSocketState> read,
                         std::shared_ptr<IAsyncSocketState> write, std::uint64_t sendSize,
                         std::uint64_t receiveSize)
    : mBuffers(sendSize, receiveSize), mRead(std::move(read)), mWrite(std::move(write)) {
}

// Both directions are copied before the first visit, and the visitor runs without a record lock.
// Each direction has its own lock, so read and write may be moments slightly apart.
bool SocketGroup::forEachChild(Visitor& visitor) {
    const DirectionCopy read = CopyDirection(mRead.get());
    const DirectionCopy write = CopyDirection(mWrite.get());
    if (!visitor.visit("buffers", mBuffers)) {
        return false;
    }
    static constexpr SocketDirectionGroup::Names kNames = {"current", "previous", "total"};
    SocketDirectionGroup readGroup(kNames, read.current, read.previous, read.total);
    if (!visitor.visit("read", readGroup)) {
        return false;
    }
    SocketDirectionGroup writeGroup(kNames, write.current, write.previous, write.total);
    return visitor.visit("write", writeGroup);
}

Sockets::Sockets(Registry& registry)
    : mRegistry(registry), mTotals(std::make_shared<SocketBuffersGroup>(0, 0)) {
    // The registry shares mTotals with this object, so later changes of the sums show up without
    // another check-in.
    mRegistry.checkIn({"sockets"}, "buffers", mTotals);
}

Sockets& Sockets::Instance() {
    static Sockets instance;
    return instance;
}

void Sockets::registerSocket(const SocketInfo& info) {
    mTotals->send.fetch_add(info.sendSize);
    mTotals->receive.fetch_add(info.receiveSize);
    mRegistry.checkIn(
        {"sockets", DirectionName(info.direction)},
        SocketKey(info.direction, info.local, info.remote),
        std::make_shared<SocketGroup>(info.read, info.write, info.sendSize, info.receiveSize));
}

void Sockets::unregisterSocket(const SocketInfo& info) {
    // Built from the same three fields as at registration; a different address or direction would
    // miss both the map entry and the node.
    std::string key = SocketKey(info.direction, info.local, info.remote);
    std::string replicator;
    {
        // Guards only the map and is released before the registry is called. The entry is erased,
        // so a later socket with the same key starts without a replicator.
        std::lock_guard lock(mMutex);
        const auto found = mReplicators.find(key);
        if (found != mReplicators.end()) {
            replicator = std::move(found->second);
            mReplicators.erase(found);
        }
    }
    mTotals->send.fetch_sub(info.sendSize);
    mTotals->receive.fetch_sub(info.receiveSize);
    if (!replicator.empty()) {
        mRegistry.checkOut({"replicators", replicator, "sockets", DirectionName(info.direction)},
                           std::move(key));
    } else {
        mRegistry.checkOut({"sockets", DirectionName(info.direction)}, std::move(key));
    }
}

void Sockets::assignSocket(std::uint8_t direction, const std::string& local,
                           const std::string& remote, const std::string& name) {
    std::string key = SocketKey(direction, local, remote);
    mRegistry.moveNode({"sockets", DirectionName(direction)},
                       {"replicators", name, "sockets", DirectionName(direction)}, key);
    std::lock_guard lock(mMutex);
    // The key is moved only here, after moveNode has used it. The entry stays until
    // unregisterSocket takes it out.
    mReplicators[std::move(key)] = name;
}

}  // namespace vyr::metrics
