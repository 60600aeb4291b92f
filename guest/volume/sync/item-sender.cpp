#include "guest/volume/sync/item-sender.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "async/time-slice.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

namespace sm = sync_metric;

namespace {

// A synchroniser has 16 items, so a batch never holds more.
constexpr std::size_t kSenderListSize = 16;

std::string SkippedText(std::uint64_t answered, std::uint64_t count) {
    return "Some items were skipped during processing (" + std::to_string(answered) + " out of " +
           std::to_string(count) + " processed)";
}

std::string RetrieveFailureText(std::uint64_t id) {
    return "Failed to retrieve data for the item with ID: " + std::to_string(id);
}

}  // namespace

VolumeSyncItemSender::VolumeSyncItemSender(VolumeInfo volume,
                                           std::shared_ptr<VolumeSyncQueue> poolQueue,
                                           std::shared_ptr<IVolumeSyncSource> source,
                                           std::shared_ptr<VolumeSyncQueue> inputQueue,
                                           VolumeSyncCounters counters)
    : mVolume(std::move(volume)),
      mOutputQueue(std::move(poolQueue)),
      mSource(std::move(source)),
      mInputQueue(std::move(inputQueue)),
      mCounters(std::move(counters)) {
}

AsyncTask<Unit> VolumeSyncItemSender::Run() {
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeSynchronizer] Send items: Started.",
                                  mVolume.GetName());
    // The collector, when the items returned here complete its round: it goes on at once on this
    // thread.
    VolumeSyncQueue::HandOver next;
    for (;;) {
        co_await YieldTimeSliceHandingOn(next);
        VolumeSyncItemBatch batch = co_await mInputQueue->Pop(std::move(next));
        VolumeSyncItemBatch clean;
        VolumeSyncItemBatch send;
        while (!batch.IsEmpty()) {
            std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
            (item->cleanOnly != 0 ? clean : send).PushBack(std::move(item));
        }
        CleanItems(clean);
        VolumeSyncItemBatch back = co_await RequestItems(std::move(send));
        back.Splice(std::move(clean));
        next = co_await mOutputQueue->ReturnItemsHandingOver(std::move(back));
    }
}

void VolumeSyncItemSender::CleanItems(VolumeSyncItemBatch& items) {
    if (items.IsEmpty()) {
        return;
    }
    std::array<std::uint64_t, kSenderListSize> ids{};
    std::size_t count = 0;
    items.ForEach([&](VolumeSyncItem& item) {
        if (count < ids.size()) {
            ids[count++] = item.id;
        }
    });
    const std::string& name = mVolume.GetName();
    try {
        const std::uint64_t answered = mSource->CleanSyncRegions(std::span(ids.data(), count));
        if (answered != count) {
            VYR_THROW(SkippedText(answered, count) + ".");
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), 1, std::current_exception(),
                     "[" + name + "] [VolumeSynchronizer] Send items: Failed to clean " +
                         std::to_string(count) + " items");
        ids.fill(0);
    }
    std::size_t i = 0;
    items.ForEach([&](VolumeSyncItem& item) {
        if (i < count && ids[i++] != 0) {
            GetLoggerFrontend().LogFormat(4,
                                          "[%1%] [VolumeSynchronizer] Send items: Cleaned item (%2%)",
                                          name, item);
            mCounters.Count(sm::kSenderCleaned, item.size);
        } else {
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Send items: Didn't clean item (%2%)", name, item);
            mCounters.Count(sm::kSenderInvalidated, item.size);
        }
    });
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncItemSender::RequestItems(VolumeSyncItemBatch items) {
    VolumeSyncItemBatch result;
    if (items.IsEmpty()) {
        co_return result;
    }
    std::array<std::uint64_t, kSenderListSize> ids{};
    std::array<std::uint64_t, kSenderListSize> sizes{};
    std::size_t count = 0;
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        while (!items.IsEmpty() && count < ids.size()) {
            std::unique_ptr<VolumeSyncItem> item = items.PopFront();
            const std::uint64_t id = item->id;
            auto at = std::lower_bound(mRequestedItems.begin(), mRequestedItems.end(), id,
                                       [](const auto& entry, std::uint64_t key) {
                                           return entry.first < key;
                                       });
            if (at != mRequestedItems.end() && at->first == id) {
                VYR_THROW("Failed to add the conflicting item with ID: " + std::to_string(id));
            }
            ids[count] = id;
            sizes[count] = item->size;
            ++count;
            // In the table before the request, so that a tag the ring delivers before the request
            // returns finds its item.
            mRequestedItems.emplace(at, id, std::move(item));
        }
    }
    // A batch never holds more than the 16 items of a synchroniser; anything beyond the list
    // goes back to the pool untouched.
    result.Splice(std::move(items));
    const std::string& name = mVolume.GetName();
    const std::array<std::uint64_t, kSenderListSize> requested = ids;
    // The driver answers the slots in order and rewrites each with the id when it queued a tag, 0
    // when not. A short answer keeps the answers it holds: a tag the driver did queue must find
    // its item, or the tag would arrive for an item that went back to the pool.
    std::uint64_t answered = 0;
    try {
        answered = std::min<std::uint64_t>(
            mSource->SendSyncItemTags(std::span(ids.data(), count)), count);
        if (answered != count) {
            VYR_THROW(SkippedText(answered, count));
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), 1, std::current_exception(),
                     "[" + name + "] [VolumeSynchronizer] Send items: Failed to request " +
                         std::to_string(count) + " items");
        std::fill(ids.begin() + static_cast<std::ptrdiff_t>(answered), ids.end(), 0);
    }
    std::size_t taggedCount = 0;
    while (taggedCount < count && ids[taggedCount] != 0 &&
           ids[taggedCount] == requested[taggedCount]) {
        ++taggedCount;
    }
    AsyncMutex::ScopedLock lock;
    if (taggedCount != count) {
        // Only items left without a tag leave the table again; when every item got its tag the
        // table is not locked a second time, so the tags' GetItemData never wait for it.
        lock = co_await mMutex.Lock();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t id = requested[i];
        if (ids[i] != 0 && ids[i] == id) {
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Send items: Requested item (%2%)", name, id);
            continue;
        }
        GetLoggerFrontend().LogFormat(
            4, "[%1%] [VolumeSynchronizer] Send items: Didn't request item (%2%)", name, id);
        mCounters.Count(sm::kSenderInvalidated, sizes[i]);
        auto at = std::lower_bound(
            mRequestedItems.begin(), mRequestedItems.end(), id,
            [](const auto& entry, std::uint64_t key) { return entry.first < key; });
        if (at != mRequestedItems.end() && at->first == id) {
            result.PushBack(std::move(at->second));
            mRequestedItems.erase(at);
        }
    }
    co_return result;
}

AsyncTask<VolumeSyncItemSender::ItemData> VolumeSyncItemSender::GetItemData(std::uint64_t id) {
    std::optional<ItemData> result = co_await TryGetItemData(id);
    if (!result) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::NoSuchFileOrDirectory),
                         RetrieveFailureText(id));
    }
    co_return std::move(*result);
}

AsyncTask<std::optional<VolumeSyncItemSender::ItemData>> VolumeSyncItemSender::TryGetItemData(
    std::uint64_t id) {
    std::unique_ptr<VolumeSyncItem> item;
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        auto at = std::lower_bound(
            mRequestedItems.begin(), mRequestedItems.end(), id,
            [](const auto& entry, std::uint64_t key) { return entry.first < key; });
        if (at == mRequestedItems.end() || at->first != id) {
            co_return std::nullopt;
        }
        item = std::move(at->second);
        mRequestedItems.erase(at);
    }
    if (!item->data) {
        // The item still belongs to the pool: losing it would leave the synchroniser with fewer
        // items for the rest of its life.
        co_await mOutputQueue->ReturnItem(std::move(item));
        VYR_THROW(RetrieveFailureText(id));
    }
    std::optional<ItemData> result(
        ItemData{std::move(*item->data), std::move(item->quota), item->offset});
    co_await mOutputQueue->ReturnItem(std::move(item));
    co_return result;
}

AsyncTask<std::vector<std::uint64_t>> VolumeSyncItemSender::RequestedIds() {
    std::vector<std::uint64_t> ids;
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    ids.reserve(mRequestedItems.size());
    for (const auto& [id, item] : mRequestedItems) {
        ids.push_back(id);
    }
    co_return ids;
}

std::size_t VolumeSyncItemSender::RequestedCountBlocking() {
    AsyncMutex::ScopedLock lock = mMutex.LockBlocking();
    return mRequestedItems.size();
}

}  // namespace vyr::guest
