#pragma once
// The disk replicator's side of its target, the next node of the replication. A connector makes one
// connection per run of the disk replicator; the connection carries messages both ways, one reader
// and one writer at a time, and both may be busy at once.
#include <memory>

#include "async/async-gen-function.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "transport/message.h"

namespace vyr::guest {

class ITargetConnection {
public:
    // Answers one received message per call and never ends by itself; a failure of the stream (an
    // ERROR_CODE message included) is thrown at the call.
    using MessageReader = AsyncGenFunction<Message()>;
    // Takes one message per call and answers once it has been written; a failure is thrown at the
    // call.
    using MessageWriter = AsyncGenFunction<Unit(Message)>;

    virtual ~ITargetConnection() = default;

    // Only inside a task.
    virtual MessageReader ReadMessage() = 0;
    virtual MessageWriter WriteMessage() = 0;
};

class ITargetConnector {
public:
    virtual ~ITargetConnector() = default;

    // A new connection; throws when none can be made.
    virtual AsyncTask<std::unique_ptr<ITargetConnection>> Connect() = 0;
};

}  // namespace vyr::guest
