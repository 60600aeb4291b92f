#pragma once
// Couples two message streams, a source and a target: what one yields is written to the other, in
// both directions at once, one message in flight per direction (the next read starts only when the
// previous write has completed). An ERROR_CODE message read from one side, or a write that fails,
// ends both directions: exactly one error message goes to the other side (the peer of the first
// failure), both streams are dropped, and the transceiver polls every 50 milliseconds until both
// streams are gone before it lets itself be destroyed. Its owner learns of the end through the
// destructor (a derived class may act there).
//
// Must be owned by a shared pointer; every pending operation keeps it alive. Completions may run on
// any thread; the closing and waiting steps run on the transceiver's strand.
#include <cstdint>
#include <memory>
#include <string>

#include "replication/atomic-shared-ptr.h"
#include "threading/asio-service.h"
#include "threading/strand.h"
#include "transport/message-stream.h"
#include "transport/timer-factory.h"

namespace vyr {

class Transceiver : public std::enable_shared_from_this<Transceiver> {
public:
    // How often the end of the streams is looked for.
    static constexpr std::int64_t kPollMs = 50;

    // `service` must outlive the transceiver; `timers` makes the poll timers.
    Transceiver(IAsioService& service, std::shared_ptr<IMessageStream> source,
                std::shared_ptr<IMessageStream> target, std::string sourceName,
                std::string targetName,
                std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());
    virtual ~Transceiver();

    Transceiver(const Transceiver&) = delete;
    Transceiver& operator=(const Transceiver&) = delete;

    // Start the source-to-target and the target-to-source loops (each once).
    void ReadFromSource();
    void ReadFromTarget();
    void WriteToSource(Message message);
    void WriteToTarget(Message message);

protected:
    // Lets go of both streams now. A derived destructor calls it before telling its owner of the
    // end, so that streams the transceiver alone held are gone by then (after a normal end they
    // are gone already).
    void ReleaseStreams();

private:
    enum class Direction { SourceToTarget, TargetToSource };
    struct Ends {
        AtomicSharedPtr<IMessageStream>& from;
        AtomicSharedPtr<IMessageStream>& to;
        const std::string& fromName;
        const std::string& toName;
        const char* readTag;
        const char* writeTag;
    };
    Ends EndsOf(Direction direction);

    void ReadFrom(Direction direction);
    void WriteTo(Direction direction, Message message);
    void WriteEcAndCloseStreams(Message error, const std::string& peerName,
                                AtomicSharedPtr<IMessageStream>& peer,
                                AtomicSharedPtr<IMessageStream>& failed);
    void WaitForStreamsDestruction(std::weak_ptr<IMessageStream> first,
                                   std::weak_ptr<IMessageStream> second);

    IAsioService& mService;
    Strand mStrand;
    std::shared_ptr<ITimerFactory> mTimers;
    AtomicSharedPtr<IMessageStream> mSource;
    AtomicSharedPtr<IMessageStream> mTarget;
    const std::string mSourceName;
    const std::string mTargetName;
};

}  // namespace vyr
