#pragma once
// A counted handle to one immutable record: copies share the record, the last handle to go
// deletes it. The count is atomic, so handles may be copied and dropped on any thread.
#include <atomic>
#include <cstdint>
#include <utility>

namespace vyr::guest {

template <class Fields>
class SharedRecord {
public:
    SharedRecord() noexcept = default;
    explicit SharedRecord(Fields fields) : mRecord(new Record{{1}, std::move(fields)}) {}
    SharedRecord(const SharedRecord& other) noexcept : mRecord(other.mRecord) {
        if (mRecord != nullptr) {
            mRecord->count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    SharedRecord(SharedRecord&& other) noexcept : mRecord(std::exchange(other.mRecord, nullptr)) {}
    SharedRecord& operator=(SharedRecord other) noexcept {
        std::swap(mRecord, other.mRecord);
        return *this;
    }
    ~SharedRecord() {
        // acq_rel: the deleting thread must see every write made before the other handles went.
        if (mRecord != nullptr && mRecord->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete mRecord;
        }
    }

    explicit operator bool() const noexcept { return mRecord != nullptr; }
    // Requires a record.
    const Fields* operator->() const noexcept { return &mRecord->fields; }

    // Handles sharing the record (0 for an empty handle).
    std::uint32_t UseCount() const noexcept {
        return mRecord != nullptr ? mRecord->count.load(std::memory_order_relaxed) : 0;
    }

    friend bool operator==(const SharedRecord& a, const SharedRecord& b) noexcept {
        return a.mRecord == b.mRecord;
    }

private:
    struct Record {
        std::atomic<std::uint32_t> count;
        const Fields fields;
    };

    Record* mRecord = nullptr;
};

}  // namespace vyr::guest
