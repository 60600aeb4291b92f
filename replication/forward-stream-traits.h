#pragma once
// The sender-side steps of a forward stream's queue, which differ by replicator role. The daemon
// traits own the traffic queue, take messages from it for the sender, make the sequence validator
// and build the resume message for the source side.
//
// Like the queue, the traits lock nothing: callers serialise their use.
#include <functional>
#include <memory>
#include <optional>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "replication/forward-stream-links.h"
#include "replication/traffic-queue.h"
#include "transport/message.h"

namespace vyr {

class IForwardStreamTraits : public Abstract<IForwardStreamTraits> {
public:
    // Takes the message under the cursor and hands it to `handler`; lets the entry go once every
    // message it expects has been taken. A message taken earlier from the same entry is emptied
    // first, so that its buffers are freed as the entry is sent. REQUIRES: the queue's HasNext().
    virtual void Send(const std::function<void(Message)>& handler) = 0;
    // Told after the stream queued the messages of a microsnapshot cut for a memory-state change.
    virtual void MicrosnapshotQueued(const IBufferNotifications::Notification& notification) = 0;
    virtual std::shared_ptr<ITrafficQueue> Queue() = 0;
    virtual std::shared_ptr<IForwardSequenceValidator> CreateSequenceValidator() = 0;
    // A FILTER_START_SENDING naming the queue's last incoming packet number, with no route.
    virtual Message CreateFilterStartSending() = 0;
    // The queue's Seek; the result carries the message under the cursor, if any.
    virtual ITrafficQueue::SeekResult Seek(std::uint64_t confirmed,
                                           std::uint32_t notTransferred) = 0;
    // Takes the message under the cursor without letting its entry go. REQUIRES: HasNext().
    virtual std::optional<Message> Next() = 0;
};

class DaemonForwardStreamTraits final : public IForwardStreamTraits {
public:
    // Makes the sequence validator of a queue; without one the daemon validator is made.
    using ValidatorFactory = std::function<std::shared_ptr<IForwardSequenceValidator>(
        const std::shared_ptr<ITrafficQueue>&)>;

    DaemonForwardStreamTraits(std::shared_ptr<IForwardStreamConfig> config,
                              ValidatorFactory validatorFactory = {});

    void Send(const std::function<void(Message)>& handler) override;
    void MicrosnapshotQueued(const IBufferNotifications::Notification&) override {}
    std::shared_ptr<ITrafficQueue> Queue() override { return mQueue; }
    std::shared_ptr<IForwardSequenceValidator> CreateSequenceValidator() override;
    Message CreateFilterStartSending() override;
    ITrafficQueue::SeekResult Seek(std::uint64_t confirmed, std::uint32_t notTransferred) override;
    std::optional<Message> Next() override;

private:
    std::shared_ptr<IForwardStreamConfig> mConfig;
    std::shared_ptr<DaemonTrafficQueue> mDaemonQueue;
    std::shared_ptr<ITrafficQueue> mQueue;
    ValidatorFactory mValidatorFactory;
};

}  // namespace vyr
