/*
 * Each Write here puts one piece of a line's head into the given stream and returns that stream.
 * The level matters only to the severity tag; the other pieces come from the clock, the calling
 * thread or text fixed at construction. What is shared lies outside the attribute objects: an id
 * cached per thread, and one process-wide function pointer for coroutine ids, which is atomic so
 * that it can be installed while other threads log.
 */
#include "common/logging/log-attributes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iomanip>

#include "common/datetime.h"
#include "common/timezone.h"

namespace vyr {
namespace {

constexpr std::array<std::string_view, 6> kSeverityTags = {"(!)", "(E)", "(W)", "(I)", "(V)", "(D)"};

constexpr char kCoroutineDigits[] = "0123456789bcdefghjkmnpqrstuvwxyz";

std::atomic<CoroutineIdSource> gCoroutineIdSource{nullptr};

// -1 means that this thread has not asked for its id yet.
thread_local std::int32_t tThreadId = -1;

// The lowest five bits come off first, so the digits are filled from the last one back: 42 is 1 *
// 32 + 10 and gives "0001b".
void WriteBase32Half(std::ostream& stream, std::uint64_t half) {
    char digits[5];
    for (int i = 4; i >= 0; --i) {
        digits[i] = kCoroutineDigits[half & 31U];
        half >>= 5;
    }
    stream.write(digits, 5);
}

}  // namespace

std::string_view SeverityTag(std::int32_t level) noexcept {
    if (level < 0 || level >= static_cast<std::int32_t>(kSeverityTags.size())) {
        return {};
    }
    return kSeverityTags[static_cast<std::size_t>(level)];
}

std::ostream& LogDatetimeAttribute::Write(std::int32_t, std::ostream& stream) const {
    return WriteTimestamp(Datetime::Now(), stream, true);
}

std::ostream& LogThreadIdAttribute::Write(std::int32_t, std::ostream& stream) const {
    if (tThreadId == -1) {
        tThreadId = static_cast<std::int32_t>(::syscall(SYS_gettid));
    }
    // Fill and flags stick to a stream, so both are put back for the next writer; the width lapses
    // by itself after one number.
    const auto flags = stream.flags();
    const auto fill = stream.fill('0');
    stream << '[' << std::dec << std::setw(10) << tThreadId << ']';
    stream.fill(fill);
    stream.flags(flags);
    return stream;
}

std::ostream& LogSeverityAttribute::Write(std::int32_t level, std::ostream& stream) const {
    return stream << SeverityTag(level);
}

std::ostream& WriteCoroutineId(std::ostream& stream, std::uint64_t id) {
    // 25 bits make five digits of five bits. An id of 2^25 + 10 gives "<00001.0000b>"; bits above
    // 49 are dropped.
    constexpr std::uint64_t kHalfMask = (1ULL << 25) - 1;
    stream << '<';
    WriteBase32Half(stream, (id >> 25) & kHalfMask);
    stream << '.';
    WriteBase32Half(stream, id & kHalfMask);
    return stream << '>';
}

std::ostream& LogCoroutineIdRecordAttribute::Write(std::int32_t, std::ostream& stream) const {
    // Pairs with the release store in SetCoroutineIdSource, so what the installing thread wrote
    // before is visible to the source called here.
    const CoroutineIdSource source = gCoroutineIdSource.load(std::memory_order_acquire);
    return WriteCoroutineId(stream, source != nullptr ? source() : 0);
}

std::ostream& LogTagAttribute::Write(std::int32_t, std::ostream& stream) const {
    return stream << mText;
}

void SetCoroutineIdSource(CoroutineIdSource source) noexcept {
    gCoroutineIdSource.store(source, std::memory_order_release);
}

}  // namespace vyr
