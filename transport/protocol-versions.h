#pragma once
// Sets of acceptable protocol versions (selectors) and the per-stream version objects of a
// replicator: each stream's object starts by accepting every version and is pinned to the peer's
// version once it is known; the converters follow a "check" object that can be made to follow the
// last pinned incoming stream. Everything here may be used from any thread.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/logging/logger-frontend.h"
#include "transport/message-converter.h"
#include "transport/protocol-version.h"

namespace vyr {
namespace protocol {

class IVersionSelector : public Abstract<IVersionSelector> {
public:
    // The object found for the last of `peerVersions` that this selector accepts; none when it
    // accepts none.
    virtual std::shared_ptr<IVersion> SelectVersion(std::vector<std::uint16_t> peerVersions) = 0;
    // The first object, in list order, that accepts `version`; none when no object does.
    virtual std::shared_ptr<IVersion> FindVersion(std::uint16_t version) = 0;
    // The first and the last object; the list is never empty.
    virtual std::shared_ptr<IVersion> FirstVersion() = 0;
    virtual std::shared_ptr<IVersion> LastVersion() = 0;
};

class VersionSelector final : public IVersionSelector {
public:
    // ExactVersion(0x0C00), ExactVersion(0x0D00).
    static std::shared_ptr<VersionSelector> WithSupportedVersions();
    // Exactly that one object, shared.
    static std::shared_ptr<VersionSelector> FromVersion(std::shared_ptr<IVersion> version);
    // One ExactVersion per element, in order, duplicates kept.
    static std::shared_ptr<VersionSelector> FromList(const std::vector<std::uint16_t>& versions);

    std::shared_ptr<IVersion> SelectVersion(std::vector<std::uint16_t> peerVersions) override;
    std::shared_ptr<IVersion> FindVersion(std::uint16_t version) override;
    std::shared_ptr<IVersion> FirstVersion() override { return mVersions.front(); }
    std::shared_ptr<IVersion> LastVersion() override { return mVersions.back(); }

private:
    std::list<std::shared_ptr<IVersion>> mVersions;
};

}  // namespace protocol

// The key of a replicator's stream request: ordered by connection type, then by id.
struct ReplicatorRequestId {
    std::uint64_t connectionType = 0;
    std::string id;
    friend auto operator<=>(const ReplicatorRequestId&, const ReplicatorRequestId&) = default;
};
// "Connection type: <n>, id: <id>"
std::ostream& operator<<(std::ostream& stream, const ReplicatorRequestId& request);

// What the version objects read of their replicator's configuration.
class IStreamVersionConfig : public Abstract<IStreamVersionConfig> {
public:
    // 4 when this node works as the source daemon.
    virtual std::uint8_t GetWorkingMode() = 0;
    virtual std::shared_ptr<LoggerFrontendBase> GetLogger() = 0;
};

class StreamProtocolVersion;

class IStreamProtocolVersion : public Abstract<IStreamProtocolVersion> {
public:
    // A version object whose constraint can be replaced while streams use it; starts as AnyVersion.
    // Its inner constraint may be another ProtocolVersion, which it then follows (locks taken
    // outer, then inner).
    class ProtocolVersion final : public protocol::IVersion {
    public:
        ProtocolVersion() : mInner(std::make_shared<protocol::AnyVersion>()) {}
        bool Accepts(std::uint16_t version) const override;
        std::uint16_t Value() const override;
        void Set(std::shared_ptr<protocol::IVersion> inner);

    private:
        mutable std::mutex mMutex;
        std::shared_ptr<protocol::IVersion> mInner;
    };

    virtual std::shared_ptr<ProtocolVersion> CreateIncoming(const ReplicatorRequestId& id) = 0;
    // Makes the converters' check follow the last pinned incoming object.
    virtual void UpdateIncoming() = 0;
    // Pins the object registered under `id` (used once); invalid_argument when there is none.
    virtual std::error_code UpdateIncoming(std::uint16_t version,
                                           const ReplicatorRequestId& id) = 0;
    virtual std::shared_ptr<ProtocolVersion> CreateOutgoing(const ReplicatorRequestId& id) = 0;
    virtual void UpdateOutgoing(std::uint16_t version) = 0;
    // A converter to whatever the check object reports at each call, writing `identifier` into
    // version-12 headers.
    virtual std::shared_ptr<IMessageConverter> CreateConverter(const V12Identifier& identifier) = 0;
    // Pins the check object to the current version again.
    virtual void ResetVersionCheck() = 0;
};

class StreamProtocolVersion final : public IStreamProtocolVersion {
public:
    explicit StreamProtocolVersion(std::shared_ptr<IStreamVersionConfig> config);

    std::shared_ptr<ProtocolVersion> CreateIncoming(const ReplicatorRequestId& id) override;
    void UpdateIncoming() override;
    std::error_code UpdateIncoming(std::uint16_t version, const ReplicatorRequestId& id) override;
    std::shared_ptr<ProtocolVersion> CreateOutgoing(const ReplicatorRequestId& id) override;
    void UpdateOutgoing(std::uint16_t version) override;
    std::shared_ptr<IMessageConverter> CreateConverter(const V12Identifier& identifier) override;
    void ResetVersionCheck() override;

private:
    std::shared_ptr<IStreamVersionConfig> mConfig;
    std::shared_ptr<LoggerFrontendBase> mLogger;
    std::mutex mMutex;
    std::shared_ptr<ProtocolVersion> mLastIncoming;
    std::shared_ptr<ProtocolVersion> mOutgoing;
    std::shared_ptr<ProtocolVersion> mCheck;
    const std::uint16_t mCurrentVersion = PROTOCOL_VERSION_CURRENT;
    std::map<ReplicatorRequestId, std::weak_ptr<ProtocolVersion>> mRequests;
};

// The agent's variant: no incoming objects of its own; an incoming update registers the request
// first.
class GuestStreamProtocolVersion final : public IStreamProtocolVersion {
public:
    explicit GuestStreamProtocolVersion(std::shared_ptr<IStreamVersionConfig> config)
        : mInner(std::make_shared<StreamProtocolVersion>(std::move(config))) {}

    std::shared_ptr<ProtocolVersion> CreateIncoming(const ReplicatorRequestId&) override {
        return nullptr;
    }
    void UpdateIncoming() override { mInner->UpdateIncoming(); }
    std::error_code UpdateIncoming(std::uint16_t version, const ReplicatorRequestId& id) override;
    std::shared_ptr<ProtocolVersion> CreateOutgoing(const ReplicatorRequestId& id) override {
        return mInner->CreateOutgoing(id);
    }
    void UpdateOutgoing(std::uint16_t version) override { mInner->UpdateOutgoing(version); }
    std::shared_ptr<IMessageConverter> CreateConverter(const V12Identifier& identifier) override {
        return mInner->CreateConverter(identifier);
    }
    void ResetVersionCheck() override { mInner->ResetVersionCheck(); }

private:
    std::shared_ptr<StreamProtocolVersion> mInner;
};

}  // namespace vyr
