#pragma once
// Streams of whole messages. Every call completes its handler exactly once; a read failure arrives
// as an ERROR_CODE message carrying the error. The owner keeps the stream alive while calls are
// pending.
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "threading/completion-handler.h"
#include "transport/message.h"

namespace vyr {

class IMessageStream : public Abstract<IMessageStream> {
public:
    using ReadHandler = CompletionHandler<Message>;
    using WriteHandler = CompletionHandler<std::error_code>;

    virtual void Read(ReadHandler handler) = 0;
    virtual void Write(Message message, WriteHandler handler) = 0;
};

// Two streams as one: reads come from the first; ERROR_CODE messages are written to the first and
// every other message (also one without a header) to the second. Either stream may be owned or only
// borrowed.
class MessageStreamPair final : public IMessageStream {
public:
    MessageStreamPair(std::shared_ptr<IMessageStream> first, std::shared_ptr<IMessageStream> second)
        : mOwnedFirst(std::move(first)),
          mOwnedSecond(std::move(second)),
          mFirst(mOwnedFirst.get()),
          mSecond(mOwnedSecond.get()) {}
    // Borrowed streams: the caller keeps them alive as long as the pair.
    MessageStreamPair(IMessageStream& first, IMessageStream& second)
        : mFirst(&first), mSecond(&second) {}

    void Read(ReadHandler handler) override { mFirst->Read(std::move(handler)); }
    void Write(Message message, WriteHandler handler) override {
        IMessageStream* target =
            MessageHeader::Type(message) == protocol::ERROR_CODE ? mFirst : mSecond;
        target->Write(std::move(message), std::move(handler));
    }

private:
    std::shared_ptr<IMessageStream> mOwnedFirst;
    std::shared_ptr<IMessageStream> mOwnedSecond;
    IMessageStream* mFirst;
    IMessageStream* mSecond;
};

}  // namespace vyr
