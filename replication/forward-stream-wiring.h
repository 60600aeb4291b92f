/*
 * Each adapter shares ownership of one component and passes calls to it, converting only where the
 * two interfaces differ in type. They add no locking, so a component used from both a writer's
 * thread and the strand has to protect itself.
 */
#pragma once
// The replicator's components behind the forward stream's narrow interfaces: the configuration
// (logger, features, messages, replication state), the microsnapshot builder and the sequence
// validator.
#include <memory>

#include "replication/forward-stream-links.h"
#include "replication/microsnapshot-builder.h"
#include "replication/microsnapshot-validator.h"
#include "replication/replicator-config.h"

namespace vyr {

class ForwardStreamConfig final : public IForwardStreamConfig {
public:
    // `config` has its logger and replication state.
    explicit ForwardStreamConfig(std::shared_ptr<IReplicatorConfig> config);

    LoggerFrontendBase& Logger() override { return *mLogger; }
    std::uint8_t MicrosnapshotFeatures() override { return mConfig->MicrosnapshotFeatures(); }
    // Writes through to the shared replicator configuration, so a change the stream makes after a
    // route check is seen by other users of that object as well.
    void SetMicrosnapshotFeatures(std::uint8_t features) override {
        mConfig->SetMicrosnapshotFeatures(features);
    }
    std::uint8_t MetaCompressionFlags() override { return mConfig->MetaCompression(); }
    void SetMetaCompressionFlags(std::uint8_t flags) override {
        mConfig->SetMetaCompression(flags);
    }
    std::uint8_t RoleFlags() override { return mConfig->Role(); }
    Message PredefinedMessage(std::uint32_t code) override;
    Message NodeMessage(std::uint32_t key) override;
    void TransactionPassed(std::uint32_t side, std::uint64_t packetNumber) override;

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
    // Held so that the reference Logger() gives stays valid as long as the stream.
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

class ForwardMicrosnapshots final : public IForwardMicrosnapshots {
public:
    explicit ForwardMicrosnapshots(std::shared_ptr<IMicrosnapshotBuilder> builder)
        : mBuilder(std::move(builder)) {}

    // The stream takes a `last` of 0 to mean that nothing is under construction. After
    // transactions 1, 2 and 3 the pair is {1, 3}.
    std::pair<std::uint64_t, std::uint64_t> CurrentPacketRange() override {
        const auto range = mBuilder->CurrentPacketRange();
        return {range.first, range.last};
    }
    void OnMessageQueued(const Message& message) override { mBuilder->OnMessageQueued(message); }
    // Called when the stream enters drop mode: the source sends the unconfirmed packets again, and
    // a half-built microsnapshot would carry them twice.
    void Discard() override { mBuilder->Discard(); }
    // An empty result means the builder absorbed the transaction, and the writer is answered with
    // success at once.
    Messages TargetTakeTransaction(const Message& message) override {
        return mBuilder->TargetTakeTransaction(message);
    }
    Messages TargetTakeMicrosnapshot(const Message& message) override {
        return mBuilder->TargetTakeMicrosnapshot(message);
    }
    // The returned messages were cut before the traffic change, so the stream queues them ahead of
    // the marker that caused it.
    Messages SetTrafficType(std::string_view operation, std::uint32_t traffic) override {
        return mBuilder->SetTrafficType(operation, traffic);
    }
    Messages EndMicrosnapshot(IBufferNotifications::State state) override {
        return mBuilder->EndMicrosnapshot(state);
    }
    Messages Flush() override { return mBuilder->Flush(); }

private:
    std::shared_ptr<IMicrosnapshotBuilder> mBuilder;
};

class ForwardSequenceValidator final : public IForwardSequenceValidator {
public:
    // `validator` must not be null: the stream tests only its pointer to this adapter, not the one
    // inside.
    explicit ForwardSequenceValidator(std::shared_ptr<ISequenceValidator> validator)
        : mValidator(std::move(validator)) {}

    std::error_code ValidateMicrosnapshotMeta(
        const ProtocolTargetTakeMicrosnapshotMeta& body) override {
        return mValidator->ValidateMicrosnapshotMeta(body);
    }
    // The code is passed on unchanged because the stream tells verdicts apart by value:
    // protocol_error and no_message refuse the part, while file_exists means it is already queued.
    std::error_code ValidateMicrosnapshot(const ProtocolTargetTakeMicrosnapshot& body) override {
        return mValidator->ValidateMicrosnapshot(body);
    }
    // Asked before a marker is queued; true sends the stream into drop mode instead.
    bool IsLastMicrosnapshotIncomplete(std::uint64_t packetNumber) override {
        return mValidator->IsLastMicrosnapshotIncomplete(packetNumber);
    }

private:
    std::shared_ptr<ISequenceValidator> mValidator;
};

}  // namespace vyr
