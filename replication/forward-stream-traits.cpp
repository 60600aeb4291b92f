/*
 * Carries out the stream's sending steps on a single daemon queue. The stream reads and fills that
 * same queue through Queue(), so the cursor moved here is the one it sees.
 */
#include "replication/forward-stream-traits.h"

#include <utility>

#include "replication/forward-stream-wiring.h"
#include "transport/message-builders.h"

namespace vyr {

// Both pointers name one queue: the daemon validator is built from the concrete type, the rest
// uses the interface. mDaemonQueue has to be initialised before mQueue, which copies it.
DaemonForwardStreamTraits::DaemonForwardStreamTraits(std::shared_ptr<IForwardStreamConfig> config,
                                                     ValidatorFactory validatorFactory)
    : mConfig(std::move(config)),
      mDaemonQueue(std::make_shared<DaemonTrafficQueue>()),
      mQueue(mDaemonQueue),
      mValidatorFactory(std::move(validatorFactory)) {
}

void DaemonForwardStreamTraits::Send(const std::function<void(Message)>& handler) {
    // Looked up before Take(), while the cursor still stands on the message about to be sent.
    if (Message* previous = mQueue->PreviousInEntry()) {
        *previous = Message();
    }
    handler(mQueue->Take());
    mQueue->ReleaseSent();
}

std::shared_ptr<IForwardSequenceValidator> DaemonForwardStreamTraits::CreateSequenceValidator() {
    if (mValidatorFactory) {
        return mValidatorFactory(mQueue);
    }
    return std::make_shared<ForwardSequenceValidator>(
        std::make_shared<DaemonSequenceValidator>(mDaemonQueue));
}

Message DaemonForwardStreamTraits::CreateFilterStartSending() {
    FilterStartSendingRecord record;
    record.lastPacketNumber = mQueue->LastIncomingPacketNumber();
    return BuildFilterStartSending(*GetDefaultBuffers(), record);
}

ITrafficQueue::SeekResult DaemonForwardStreamTraits::Seek(std::uint64_t confirmed,
                                                          std::uint32_t notTransferred) {
    ITrafficQueue::SeekResult result = mQueue->Seek(confirmed, notTransferred);
    // Read after the queue's Seek, which decides where the cursor stands.
    if (std::optional<Message> current = mQueue->Current()) {
        result.message = std::move(*current);
    }
    return result;
}

std::optional<Message> DaemonForwardStreamTraits::Next() {
    return mQueue->Take();
}

}  // namespace vyr
