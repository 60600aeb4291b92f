/*
 * Reads the volume region of each queued item, compares its content with the digest from the
 * target, and either marks the item for cleaning or attaches its data. Run starts the workers, and
 * each loops in ReadRegions: pop an item, read the aligned range around it, test for zeros,
 * compare digests. Finished items gather in mFinished until LetGo finds that no worker holds an
 * item and pushes them on as one batch. mHolding, mWaitingBuffers and mFinished are shared under
 * mRoundMutex, and a pop's count in mHolding must be matched by LetGo. Items that could not be
 * read go back to the pool.
 */
#include "guest/volume/sync/region-reader.h"

#include <blake3.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "async/task-group.h"
#include "async/time-slice.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/md5.h"

namespace vyr::guest {

namespace sm = sync_metric;

// Goes byte by byte to a 16-byte boundary, then in wide steps, then byte by byte through the tail.
// For an address 3 past a boundary and 197 bytes that is 13 single bytes, eleven steps of 16 and a
// tail of 8 with SSE2. An empty range counts as zero-filled.
bool IsZeroFilled(const void* data, std::size_t length) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    // The aligned loads below fault on an unaligned address, so the head must be walked first; a
    // short range may end before the boundary is reached.
    while (i < length && (reinterpret_cast<std::uintptr_t>(bytes + i) & 15) != 0) {
        if (bytes[i++] != 0) {
            return false;
        }
    }
#if defined(__SSE2__) || defined(_M_X64)
    // Aligned 16-byte loads folded with OR, tested once per 256 bytes: the loop runs at the speed
    // of the memory, and a non-zero block is known within its first 256 bytes.
    const __m128i zero = _mm_setzero_si128();
    const auto allZero = [&](__m128i folded) {
        // Each zero byte compares to 0xFF and gives one mask bit, so 0xFFFF means that the 16
        // bytes are zero.
        return _mm_movemask_epi8(_mm_cmpeq_epi8(folded, zero)) == 0xFFFF;
    };
    const auto load = [&](std::size_t at) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + at));
    };
    for (; i + 256 <= length; i += 256) {
        // Four loads here and four in each of the three rounds below make 16 loads, or 256 bytes.
        // The two running values do not depend on each other, so the processor can fold them side
        // by side.
        __m128i a = _mm_or_si128(load(i), load(i + 16));
        __m128i b = _mm_or_si128(load(i + 32), load(i + 48));
        for (std::size_t at = i + 64; at < i + 256; at += 64) {
            a = _mm_or_si128(a, _mm_or_si128(load(at), load(at + 16)));
            b = _mm_or_si128(b, _mm_or_si128(load(at + 32), load(at + 48)));
        }
        if (!allZero(_mm_or_si128(a, b))) {
            return false;
        }
    }
    for (; i + 16 <= length; i += 16) {
        if (!allZero(load(i))) {
            return false;
        }
    }
#else
    for (; i + 64 <= length; i += 64) {
        std::uint64_t folded = 0;
        for (std::size_t at = i; at < i + 64; at += 8) {
            std::uint64_t word;
            // Copying the word avoids reading bytes through a pointer of another type; eight words
            // are folded for each test.
            std::memcpy(&word, bytes + at, sizeof word);
            folded |= word;
        }
        if (folded != 0) {
            return false;
        }
    }
#endif
    // What is left is shorter than the last step: at most 15 bytes with SSE2, at most 63 without.
    for (; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

std::array<std::uint8_t, 16> Md5Digest(const void* data, std::size_t length) noexcept {
    Md5 context;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Update takes 32-bit lengths.
    constexpr std::size_t kPortion = std::size_t{1} << 30;
    // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB, which gives the same digest as one pass.
    // Empty input skips the loop and yields the MD5 of the empty message.
    while (length > 0) {
        const std::size_t portion = std::min(length, kPortion);
        context.Update(bytes, static_cast<std::uint32_t>(portion));
        bytes += portion;
        length -= portion;
    }
    std::array<std::uint8_t, 16> digest{};
    context.Finish(digest.data());
    return digest;
}

BlockDigest Blake3Digest(const void* data, std::size_t length) noexcept {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, length);
    BlockDigest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

// One worker's state: its buffer generator and its digests of zero runs by length.
class VolumeSyncRegionReader::Worker {
public:
    // Created at the first read and dropped after a failed one, so the next read starts with a
    // fresh one.
    std::optional<IAsyncTrafficAllocator::AlignedFunction> buffers;
    // Kept sorted by length for the binary search. The two algorithms need separate lists because
    // the same length has a different digest in each.
    std::vector<std::pair<std::uint64_t, BlockDigest>> md5Zeros;
    std::vector<std::pair<std::uint64_t, BlockDigest>> blake3Zeros;
    // Grows to the largest size asked for so far; smaller sizes use its beginning.
    std::vector<std::uint8_t> zeros;

    // The digest of `size` zero bytes, computed once per size.
    BlockDigest ZeroDigest(std::uint32_t algorithm, std::uint64_t size) {
        auto& cache = algorithm == kHashingMd5 ? md5Zeros : blake3Zeros;
        // The position found serves twice: it is the entry when the size matches, and otherwise
        // the place where inserting keeps the list sorted.
        auto at = std::lower_bound(cache.begin(), cache.end(), size,
                                   [](const auto& entry, std::uint64_t key) { return entry.first < key; });
        if (at != cache.end() && at->first == size) {
            return at->second;
        }
        if (zeros.size() < size) {
            zeros.assign(size, 0);
        }
        const BlockDigest digest = Digest(algorithm, zeros.data(), size);
        cache.insert(at, {size, digest});
        return digest;
    }

    static BlockDigest Digest(std::uint32_t algorithm, const std::uint8_t* data, std::uint64_t size) {
        if (algorithm == kHashingMd5) {
            const std::array<std::uint8_t, 16> md5 = Md5Digest(data, size);
            // MD5 gives 16 bytes and the rest stays zero. The later comparison covers the whole
            // digest, so the target's must be padded with zeros too.
            BlockDigest padded{};
            std::memcpy(padded.data(), md5.data(), md5.size());
            return padded;
        }
        return Blake3Digest(data, size);
    }
};

// mDirectAllocator is a view of the allocator that mAllocator owns, and null when that allocator
// has no such interface. The two callbacks capture this and lock mRoundMutex, so the reader must
// outlive their use and must not hold that mutex while the queue calls them.
VolumeSyncRegionReader::VolumeSyncRegionReader(
    VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
    std::shared_ptr<IVolumeSyncBlockDeviceReader> deviceReader,
    std::shared_ptr<VolumeSyncQueue> inputQueue, std::shared_ptr<VolumeSyncQueue> outputQueue,
    std::shared_ptr<IAsyncTrafficAllocator> allocator, VolumeSyncCounters counters)
    : mVolume(std::move(volume)),
      mPoolQueue(std::move(poolQueue)),
      mDeviceReader(std::move(deviceReader)),
      mInputQueue(std::move(inputQueue)),
      mOutputQueue(std::move(outputQueue)),
      mAllocator(std::move(allocator)),
      mDirectAllocator(dynamic_cast<IMicrosnapshotAllocator*>(mAllocator.get())),
      mCounters(std::move(counters)),
      mTook([this] {
          std::lock_guard lock(mRoundMutex);
          ++mHolding;
      }),
      mNoneHeld([this] {
          std::lock_guard lock(mRoundMutex);
          return mHolding == 0;
      }) {
}

AsyncTask<Unit> VolumeSyncRegionReader::Run() {
    // Must be set before the workers start, since each copies it once at its beginning.
    mIoAlignment = mDeviceReader->GetAccessAlignment();
    GetLoggerFrontend().LogFormat(
        3, "[%1%] [VolumeSynchronizer] Read regions: Started, io alignment: %2%.",
        mVolume.GetName(), mIoAlignment);
    TaskGroup group;
    for (int i = 0; i < kWorkers; ++i) {
        group.Launch([this] { return ReadRegions(); }, "read-regions-worker");
    }
    // A worker's error comes out here and ends the stage; a failed read that was handled inside
    // the worker does not.
    co_await group.Wait();
}

namespace {

// An alignment of 0 means none. Powers of two use a mask, others the remainder: 0x1200 with 0x1000
// gives 0x1000.
std::uint64_t AlignDown(std::uint64_t value, std::uint64_t alignment) {
    if (alignment == 0) {
        return value;
    }
    if ((alignment & (alignment - 1)) == 0) {
        return value & ~(alignment - 1);
    }
    return value - value % alignment;
}

// An aligned value stays as it is, others go to the next multiple: 0x1A00 with 0x1000 gives
// 0x2000.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    if (alignment == 0) {
        return value;
    }
    const std::uint64_t down = AlignDown(value, alignment);
    return down == value ? value : down + alignment;
}

// A buffer of `length` bytes whose first byte is aligned, when the allocator has one at once;
// nothing when it would have to wait for memory.
std::optional<IBuffer::Type> TryAlignedBuffer(IMicrosnapshotAllocator& allocator,
                                              std::uint64_t length, std::uint64_t alignment) {
    // Enough extra bytes to slide the start to a boundary. If a buffer with alignment 0x1000
    // begins 0x210 past one, the view moves by 0xDF0, which the spare 0xFFF covers.
    const std::uint64_t spare = alignment == 0 ? 0 : alignment - 1;
    if (spare > std::numeric_limits<std::uint64_t>::max() - length) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "aligned read buffer size overflows");
    }
    IBuffer::Allocation allocation = allocator.AllocateBuffer(length + spare);
    // Only a lack of memory yields nothing, which sends the caller to the waiting path; other
    // errors are thrown and fail the read.
    if (allocation.error == std::errc::not_enough_memory) {
        return std::nullopt;
    }
    if (allocation.error) {
        throw std::system_error(allocation.error);
    }
    IBuffer::Type view = std::move(allocation.view);
    if (view.buffer) {
        const auto first = reinterpret_cast<std::uintptr_t>(view.Data());
        const std::uint64_t aligned = AlignUp(first, alignment);
        // Only the view moves; it still refers to the whole allocation, which stays alive through
        // its buffer.
        view.offset += aligned - first;
        view.length = length;
    }
    return view;
}

bool IsInvalidArgument(std::exception_ptr error) {
    std::optional<std::error_code> code;
    // Comparing with std::errc matches by condition, so a system code that maps to an invalid
    // argument is recognised as well.
    return FindSystemErrorCode(std::move(error), code) && code &&
           *code == std::errc::invalid_argument;
}

}  // namespace

AsyncTask<Unit> VolumeSyncRegionReader::ReadRegions() {
    Worker worker;
    const std::string& name = mVolume.GetName();
    const std::uint64_t alignment = mIoAlignment;
    // The sender, when this worker handed a round on and nothing is left to read: it goes on at
    // once on this thread.
    VolumeSyncQueue::HandOver next;
    for (;;) {
        co_await YieldTimeSliceHandingOn(next);
        // The pop counts this worker as a holder through mTook. A round that does not end the
        // worker must give that count back through LetGo, or no batch would leave again.
        std::unique_ptr<VolumeSyncItem> item = co_await mInputQueue->PopOne(mTook, std::move(next));
        mCounters.Add(sm::kReaderActive, 1);
        // For offset 0x1200, size 0x800 and alignment 0x1000 the read covers 0x1000 to 0x2000, and
        // head is 0x200. The end is cut to the capacity, so the volume's last read may have an
        // unaligned length.
        const std::uint64_t start = AlignDown(item->offset, alignment);
        const std::uint64_t end =
            std::min(AlignUp(item->offset + item->size, alignment), mVolume.GetCapacity());
        const std::uint64_t head = item->offset - start;

        IBuffer::Type view;
        // The error is carried out of the handler because co_await is not allowed inside one, and
        // returning the item has to be awaited.
        std::exception_ptr failure;
        try {
            // With a capacity of 0x100800, an item at 0x100000 of size 0x1000 has only 0x800 bytes
            // left and is refused. The first test also keeps the subtraction from wrapping when
            // the item starts beyond the end.
            if (end <= start || end - start < head + item->size) {
                VYR_THROW("The item lies beyond the end of the volume (" +
                          std::to_string(mVolume.GetCapacity()) + " bytes)");
            }
            const std::uint64_t readLength = end - start;
            if (!worker.buffers) {
                worker.buffers.emplace(mAllocator->AlignedAllocateFunction());
            }
            std::optional<IBuffer::Type> buffer;
            // Trying without waiting first lets the worker keep its place in the round while
            // memory is available.
            if (mDirectAllocator != nullptr) {
                buffer = TryAlignedBuffer(*mDirectAllocator, readLength, alignment);
            }
            if (!buffer) {
                // This read may wait for memory that only finished items can give back.
                co_await LetGo(nullptr, true);
                // GotBuffer has to run on success and on failure alike: the LetGo before the wait
                // took this worker out of mHolding, and the round's last LetGo subtracts it again.
                try {
                    buffer = co_await (*worker.buffers)(readLength, alignment);
                } catch (...) {
                    GotBuffer();
                    throw;
                }
                GotBuffer();
            }
            if (!buffer || buffer->Empty() || buffer->length < readLength) {
                VYR_THROW("No read buffer of " + std::to_string(readLength) + " bytes");
            }
            view = std::move(*buffer);
            std::uint8_t* destination = view.Data();
            std::uint64_t position = start;
            std::uint64_t remaining = readLength;
            while (remaining > 0) {
                const std::uint64_t n = co_await mDeviceReader->Read(destination, position, remaining);
                if (n == 0) {
                    // Nothing read and nothing failed: the device ended early. Trying again
                    // would ask the same of it for ever.
                    VYR_THROW("The device returned no data at offset " + std::to_string(position));
                }
                // A count above the request would make remaining wrap, so it is capped.
                const std::uint64_t moved = std::min(n, remaining);
                destination += moved;
                remaining -= moved;
                position += moved;
            }
            mCounters.Count(sm::kReaderRead, readLength);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // An interruption ends the worker without a log line, and the item is destroyed with
            // the coroutine instead of going back to the pool.
            if (IsInterruption(failure)) {
                mCounters.Subtract(sm::kReaderActive, 1);
                std::rethrow_exception(failure);
            }
            LogException(GetLoggerFrontend(), 1, failure,
                         "[" + name + "] [VolumeSynchronizer] Read regions: Failed to read item (" +
                             ItemText(*item) + ")");
            // This error is logged but not absorbed: it ends the stage, and the item is not
            // returned.
            if (IsInvalidArgument(failure)) {
                mCounters.Subtract(sm::kReaderActive, 1);
                std::rethrow_exception(failure);
            }
            // The buffer is given up before the awaits below, so a suspended worker does not keep
            // memory that others may be waiting for.
            view = {};
            worker.buffers.reset();
            mCounters.Count(sm::kReaderInvalidated, item->size);
            item->readFailed = 1;
            co_await mPoolQueue->ReturnItem(std::move(item));
            mCounters.Subtract(sm::kReaderActive, 1);
            // Even without an item of its own this worker may be the last holder, and then it has
            // to send what the others finished.
            next = co_await LetGo(nullptr, false);
            continue;
        }

        // Skips the bytes read only for alignment, so the zero test, the digest and the data sent
        // cover exactly the item.
        const std::uint8_t* data = view.Data() + head;
        const bool zero = IsZeroFilled(data, item->size);
        std::optional<BlockDigest> digest;
        if (item->digestAlgorithm == kHashingMd5 || item->digestAlgorithm == kHashingBlake3) {
            // The exchange lets only the first worker to get here log the notice, even when
            // several arrive together.
            if (item->digestAlgorithm == kHashingMd5 && !mMd5Noted.exchange(true)) {
                GetLoggerFrontend().LogFormat(2,
                                              "[%1%] [VolumeSynchronizer] Read regions: The target "
                                              "gives MD5 digests: a changed block whose MD5 equals "
                                              "the target's counts as already replicated",
                                              name);
            }
            // Zero runs take their digest from the worker's cache, so a repeated size is not
            // hashed again.
            digest = zero ? worker.ZeroDigest(item->digestAlgorithm, item->size)
                          : Worker::Digest(item->digestAlgorithm, data, item->size);
        }
        VolumeSyncItemData form;
        if (zero) {
            form = VolumeSyncZeroData{item->size};
        } else {
            form = VolumeSyncBufferData{view.buffer, data, item->size};
        }
        // Data now lives through the buffer reference in form. For a zero run form holds no
        // reference, so this gives up the read buffer.
        view = {};
        if (!digest) {
            GetLoggerFrontend().LogFormat(4,
                                          "[%1%] [VolumeSynchronizer] Read regions: Cannot clean "
                                          "item (%2%): no/unknown digest received",
                                          name, *item);
            mCounters.Count(sm::kReaderSent, item->size);
            // Without a digest there is nothing to compare, so the content is sent.
            item->data = std::move(form);
        } else if (*digest == item->targetDigest) {
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Read regions: Marking item (%2%) to be cleaned", name,
                *item);
            item->cleanOnly = 1;
            mCounters.Count(sm::kReaderCleaned, item->size);
        } else {
            GetLoggerFrontend().LogFormat(4,
                                          "[%1%] [VolumeSynchronizer] Read regions: Cannot clean "
                                          "item (%2%): digests don't match",
                                          name, *item);
            mCounters.Count(sm::kReaderSent, item->size);
            item->data = std::move(form);
        }
        mCounters.Subtract(sm::kReaderActive, 1);
        next = co_await LetGo(std::move(item), false);
    }
}

// Takes the worker out of the round and, if it was the last holder, sends the finished items on.
// With three holders the first two leave mHolding at 2 and 1 and return; the third brings it to 0
// and, once the input is idle, pushes the items as one batch. The result is empty unless the batch
// was pushed with a handover.
AsyncTask<VolumeSyncQueue::HandOver> VolumeSyncRegionReader::LetGo(
    std::unique_ptr<VolumeSyncItem> item, bool waiting) {
    bool blocked = false;
    {
        std::lock_guard lock(mRoundMutex);
        // The counts and the finished item change under one lock, so whoever sees mHolding at 0
        // also sees the items finished before.
        --mHolding;
        if (waiting) {
            ++mWaitingBuffers;
        }
        if (item) {
            mFinished.PushBack(std::move(item));
        }
        if (mHolding != 0 || mFinished.IsEmpty()) {
            // A worker that still holds an item lets go of it later and looks again.
            co_return VolumeSyncQueue::HandOver();
        }
        // A worker waiting for memory may depend on these very items being passed on, so the batch
        // then goes out without asking whether more input is queued.
        blocked = mWaitingBuffers != 0;
    }
    // With nothing waiting for memory, an item still queued (or just taken) is held by a worker
    // that looks again when it lets go of it.
    if (!blocked && !co_await mInputQueue->IsIdle(mNoneHeld)) {
        co_return VolumeSyncQueue::HandOver();
    }
    VolumeSyncItemBatch batch;
    {
        std::lock_guard lock(mRoundMutex);
        // The lock was released in between, so another worker may have taken the batch already,
        // which the check for an empty one catches, or added items that now go along.
        batch = std::move(mFinished);
    }
    if (batch.IsEmpty()) {
        co_return VolumeSyncQueue::HandOver();
    }
    if (waiting) {
        // This worker goes on waiting for its buffer, not for input.
        co_await mOutputQueue->Push(std::move(batch));
        co_return VolumeSyncQueue::HandOver();
    }
    // The caller passes this handover to its next pop, so the receiver of the batch can go on from
    // there.
    co_return co_await mOutputQueue->PushHandingOver(std::move(batch));
}

// Undoes the LetGo made before waiting. Both counts change under one lock, so the worker is never
// seen as neither waiting nor holding.
void VolumeSyncRegionReader::GotBuffer() {
    std::lock_guard lock(mRoundMutex);
    --mWaitingBuffers;
    ++mHolding;
}

}  // namespace vyr::guest
