#pragma once
// Metric groups that show time-stamped cells. Each visit copies the cell once under its lock into
// the group's private cache, so the children of one visit always belong to the same store. A cell
// that was never stored (time 0) shows as a group without children. The caches are written only
// while the tree is walked, and walks of one group are serialised by the registry's locks.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "metrics/registry.h"
#include "replication/time-value.h"

namespace vyr::metrics {

namespace detail {
// Reports a value of a group's cache.
template <class V>
class CachedValueMetric final : public Metric {
public:
    explicit CachedValueMetric(const V& cached) : mCached(cached) {}
    void report(ReportHandler handler) override { handler.Deliver(Value(mCached)); }

private:
    const V& mCached;
};
}  // namespace detail

// A cell of an unsigned number (or of an enumeration over one): its time and its value, shown as
// an unsigned 64-bit number.
template <class T>
class TimeValueGroup final : public Group {
public:
    template <class V>
    using TMetric = detail::CachedValueMetric<V>;

    TimeValueGroup(std::shared_ptr<TimeValue<T>> cell, std::string_view timeName,
                   std::string_view valueName)
        : mCell(std::move(cell)), mTimeName(timeName), mValueName(valueName) {}
    TimeValueGroup(const TimeValueGroup&) = delete;
    TimeValueGroup& operator=(const TimeValueGroup&) = delete;

    bool forEachChild(Visitor& visitor) override {
        const auto snapshot = mCell->Load();
        if (snapshot.time.ticks == 0) {
            return true;
        }
        mTime = snapshot.time;
        mValue = static_cast<std::uint64_t>(snapshot.value);
        return visitor.visit(mTimeName, mTimeMetric) && visitor.visit(mValueName, mValueMetric);
    }

private:
    const std::shared_ptr<TimeValue<T>> mCell;
    const std::string_view mTimeName;
    const std::string_view mValueName;
    Datetime mTime{};
    std::uint64_t mValue = 0;
    TMetric<Datetime> mTimeMetric{mTime};
    TMetric<std::uint64_t> mValueMetric{mValue};
};

template <class T, auto... Parts>
class MultiTimeValueGroup;

// A cell holding a traffic marker word: its time, the whole word as "rpo" and the class's text as
// "traffic".
template <>
class MultiTimeValueGroup<std::uint64_t, &Marker::Rpo, &Marker::Traffic> final : public Group {
public:
    MultiTimeValueGroup(std::shared_ptr<TimeValue<std::uint64_t>> cell, std::string_view timeName)
        : mCell(std::move(cell)), mTimeName(timeName) {}
    MultiTimeValueGroup(const MultiTimeValueGroup&) = delete;
    MultiTimeValueGroup& operator=(const MultiTimeValueGroup&) = delete;

    bool forEachChild(Visitor& visitor) override {
        const auto snapshot = mCell->Load();
        if (snapshot.time.ticks == 0) {
            return true;
        }
        mTime = snapshot.time;
        mWord = snapshot.value;
        return visitor.visit(mTimeName, mTimeMetric) && visitor.visit("rpo", mRpoMetric) &&
               visitor.visit("traffic", mTrafficMetric);
    }

private:
    class TrafficMetric final : public Metric {
    public:
        explicit TrafficMetric(const std::uint64_t& word) : mWord(word) {}
        void report(ReportHandler handler) override {
            handler.Deliver(Value(TrafficText(Marker::Traffic(mWord))));
        }

    private:
        const std::uint64_t& mWord;
    };

    const std::shared_ptr<TimeValue<std::uint64_t>> mCell;
    const std::string_view mTimeName;
    Datetime mTime{};
    std::uint64_t mWord = 0;
    TimeValueGroup<std::uint64_t>::TMetric<Datetime> mTimeMetric{mTime};
    TimeValueGroup<std::uint64_t>::TMetric<std::uint64_t> mRpoMetric{mWord};
    TrafficMetric mTrafficMetric{mWord};
};

template <class Source, class Inner>
class OptionalGroup;

// A counter's group, shown under one name only while the counter is not 0.
template <>
class OptionalGroup<StateValueT<std::uint64_t>&, TimeValueGroup<std::uint64_t>> final
    : public Group {
public:
    OptionalGroup(StateValueT<std::uint64_t>& source, std::string_view childName,
                  std::string_view timeName, std::string_view valueName)
        : mSource(source), mChildName(childName), mInner(source.cell, timeName, valueName) {}

    bool forEachChild(Visitor& visitor) override {
        if (mSource.cell->Load().value == 0) {
            return true;
        }
        return visitor.visit(mChildName, mInner);
    }

private:
    StateValueT<std::uint64_t>& mSource;
    const std::string_view mChildName;
    TimeValueGroup<std::uint64_t> mInner;
};

// A buffer-state cell shown under one name while it exists and has been stored.
template <>
class OptionalGroup<std::shared_ptr<TimeValue<IBufferNotifications::State>>,
                    TimeValueGroup<IBufferNotifications::State>>
    final : public Group {
public:
    OptionalGroup(std::shared_ptr<TimeValue<IBufferNotifications::State>> cell,
                  std::string_view childName, std::string_view timeName, std::string_view valueName)
        : mCell(cell), mChildName(childName), mInner(std::move(cell), timeName, valueName) {}

    bool forEachChild(Visitor& visitor) override {
        if (!mCell || mCell->Load().time.ticks == 0) {
            return true;
        }
        return visitor.visit(mChildName, mInner);
    }

private:
    const std::shared_ptr<TimeValue<IBufferNotifications::State>> mCell;
    const std::string_view mChildName;
    TimeValueGroup<IBufferNotifications::State> mInner;
};

}  // namespace vyr::metrics
