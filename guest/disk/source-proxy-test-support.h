/*
 * Plays the transport side of a connector in one thread: a handler runs inside the call that
 * passes it, unless the stream's switches make it keep or discard the handler. RecordingReplicator
 * creates a RecordingStream for each successful CreateStream and keeps a share of it, so a test
 * can still read `written` after the connection has gone. The switches and error fields are read
 * at each call, so a test may change the answer between two calls.
 */
#pragma once
// For tests of the source proxy connector and of what is built on it: a transport replicator and a
// stream that record what they are asked and answer as the test sets them up.
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "guest/disk/source-proxy-connector.h"
#include "replication/replicator-config.h"
#include "transport/message-stream.h"

namespace vyr::guest::testing {

class RecordingStream final : public IMessageStream {
public:
    void Read(ReadHandler handler) override {
        if (throwOnRead) {
            throw std::runtime_error("stream closed");
        }
        // Returning destroys the handler without an answer.
        if (dropReads) {
            return;
        }
        reads.push_back(std::move(handler));
    }
    void Write(Message message, WriteHandler handler) override {
        written.push_back(message);
        if (holdWrites) {
            // The message is already in `written`; the write stays pending until the test calls
            // the stored handler.
            writes.push_back(std::move(handler));
        } else {
            handler(writeError);
        }
    }

    bool throwOnRead = false;
    bool dropReads = false;
    bool holdWrites = false;
    std::error_code writeError;
    std::vector<ReadHandler> reads;
    std::vector<Message> written;
    std::vector<WriteHandler> writes;
};

class RecordingReplicator final : public ISourceDaemonReplicator {
public:
    const std::string& Name() const override { return name; }
    std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const override {
        return current;
    }
    void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config,
                      ConfigHandler handler) override {
        applied.push_back(config);
        // A refused configuration shows in `applied` but never becomes `current`, so a caller that
        // compares configurations still sees a difference.
        if (!refusal) {
            current = config;
        }
        handler(refusal);
    }
    void CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler) override {
        hellos.push_back(first);
        ids.push_back(id);
        // A failed request leaves its hello and id but no entry in `streams`, so their indexes can
        // differ.
        if (createError) {
            handler(Message::FromErrorCode(createError, 0), nullptr);
            return;
        }
        auto stream = std::make_shared<RecordingStream>();
        streams.push_back(stream);
        handler(Message::FromErrorCode({}, 0), stream);
    }

    std::string name = "rep-1";
    std::shared_ptr<const SourceDaemonConfig> current;
    std::error_code refusal;
    std::error_code createError;
    std::vector<std::shared_ptr<const SourceDaemonConfig>> applied;
    std::vector<Message> hellos;
    std::vector<ReplicatorRequestId> ids;
    std::vector<std::shared_ptr<RecordingStream>> streams;
};

}  // namespace vyr::guest::testing
