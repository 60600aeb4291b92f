/*
 * Turns size and blob requests into heap buffers, charging them to a limit when there is one. Both
 * Create overloads meet in CreateCharged, which compares the size with the high mark, then
 * reserves, then obtains the storage, so a refused request allocates no storage. The reservation
 * moves into the Buffer, which ties the charge to the buffer's lifetime.
 */
#include "buffers/default-buffers.h"

#include <limits>

#include "common/exception.h"
#include "common/logging/log-singleton.h"

namespace vyr {

DefaultBuffers::DefaultBuffers(std::shared_ptr<IBufferLimit> limit,
                               std::shared_ptr<IBufferLimit::Counter> counter)
    : mLimit(std::move(limit)), mCounter(std::move(counter)) {
}

std::shared_ptr<DefaultBuffers> DefaultBuffers::CreateUnlimited(
    std::shared_ptr<IBufferLimit::Counter> counter) {
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    auto limit = std::make_shared<BufferLimit>(0, kAll, kAll, nullptr, "", false);
    return std::make_shared<DefaultBuffers>(std::move(limit), std::move(counter));
}

std::shared_ptr<IBuffer> DefaultBuffers::Create(const Blob& blob) {
    return CreateCharged(blob.size(), &blob);
}

std::shared_ptr<IBuffer> DefaultBuffers::Create(std::uint64_t size) {
    return CreateCharged(size, nullptr);
}

// With a blob, size must be the blob's length, as it is the amount charged; a null blob asks for
// fresh storage of size bytes.
std::shared_ptr<IBuffer> DefaultBuffers::CreateCharged(std::uint64_t size, const Blob* blob) {
    // On this path mCounter stays untouched too, since it is passed on only with a reservation.
    if (!mLimit) {
        return std::make_shared<Buffer>(blob != nullptr ? *blob
                                                        : Blob(MallocAllocator::Instance(), size));
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    mLimit->GetLimits(low, high);
    // A high mark of 0 skips this check. The comparison is strict: with high 100, a request for
    // 100 goes on to Allocate and one for 101 throws.
    if (high != 0 && high < size) {
        GetLoggerFrontend().LogFormat(kLogError,
                                      "[DefaultBuffers::Create] Requested allocation size %1% is "
                                      "greater than high limit size %2%",
                                      size, high);
        VYR_THROW_SYSTEM(std::make_error_code(std::errc::invalid_argument),
                         "Requested allocation size is greater than the high limit");
    }
    IBufferLimit::Reservation reservation = mLimit->Allocate(size, mCounter);
    // Lack of room is reported as null, not as an exception, which lets GuaranteedBuffers go on to
    // its second source.
    if (!reservation.Granted()) {
        return nullptr;
    }
    // A throwing blob allocation releases the reservation on the way out.
    Blob storage = blob != nullptr ? *blob : Blob(MallocAllocator::Instance(), size);
    return std::make_shared<Buffer>(std::move(reservation), std::move(storage));
}

void DefaultBuffers::Subscribe(std::weak_ptr<IBufferNotifications> listener) {
    if (mLimit) {
        mLimit->Subscribe(std::move(listener));
    }
}

}  // namespace vyr
