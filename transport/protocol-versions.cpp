/*
 * Matches peers' version lists against supported versions and manages the version objects of
 * streams. An incoming object is created open, registered by request id, pinned when the peer's
 * version is known and remembered as the last one; UpdateIncoming without arguments then attaches
 * the check object, which the converters read, to it. The mutex of StreamProtocolVersion guards
 * the registry and the last incoming and outgoing pointers, while each version object locks
 * itself; where both are held, the outer mutex is taken first.
 */
#include "transport/protocol-versions.h"

#include <sstream>

#include "common/generic-errc.h"

namespace vyr {
namespace protocol {

std::shared_ptr<VersionSelector> VersionSelector::WithSupportedVersions() {
    return FromList({PROTOCOL_VERSION_V12, PROTOCOL_VERSION_CURRENT});
}

std::shared_ptr<VersionSelector> VersionSelector::FromVersion(std::shared_ptr<IVersion> version) {
    auto selector = std::make_shared<VersionSelector>();
    selector->mVersions.push_back(std::move(version));
    return selector;
}

std::shared_ptr<VersionSelector> VersionSelector::FromList(
    const std::vector<std::uint16_t>& versions) {
    auto selector = std::make_shared<VersionSelector>();
    for (std::uint16_t version : versions) {
        selector->mVersions.push_back(std::make_shared<ExactVersion>(version));
    }
    return selector;
}

std::shared_ptr<IVersion> VersionSelector::SelectVersion(std::vector<std::uint16_t> peerVersions) {
    std::shared_ptr<IVersion> selected;
    // The loop runs to the end so that a later match replaces an earlier one: a peer list of
    // 0x0D00, 0x0C00 gives 0x0C00, and an unsupported last entry leaves the previous match in
    // place.
    for (std::uint16_t version : peerVersions) {
        if (std::shared_ptr<IVersion> found = FindVersion(version)) {
            selected = std::move(found);
        }
    }
    return selected;
}

std::shared_ptr<IVersion> VersionSelector::FindVersion(std::uint16_t version) {
    for (const std::shared_ptr<IVersion>& candidate : mVersions) {
        if (candidate && candidate->Accepts(version)) {
            return candidate;
        }
    }
    return nullptr;
}

}  // namespace protocol

namespace {

std::string Text(const ReplicatorRequestId& id) {
    std::ostringstream text;
    text << id;
    return std::move(text).str();
}

std::string VersionText(const std::shared_ptr<protocol::IVersion>& version) {
    std::ostringstream text;
    text << version;
    return std::move(text).str();
}

std::shared_ptr<protocol::IVersion> Exact(std::uint16_t version) {
    return std::make_shared<protocol::ExactVersion>(version);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ReplicatorRequestId& request) {
    return stream << "Connection type: " << request.connectionType << ", id: " << request.id;
}

bool IStreamProtocolVersion::ProtocolVersion::Accepts(std::uint16_t version) const {
    std::lock_guard lock(mMutex);
    // The lock is held across the inner call, which may lock a further version object, so a chain
    // of constraints must not lead back to this object.
    return mInner->Accepts(version);
}

std::uint16_t IStreamProtocolVersion::ProtocolVersion::Value() const {
    std::lock_guard lock(mMutex);
    return mInner->Value();
}

// The constraint must not be null, as both readers dereference it unchecked.
void IStreamProtocolVersion::ProtocolVersion::Set(std::shared_ptr<protocol::IVersion> inner) {
    std::lock_guard lock(mMutex);
    mInner = std::move(inner);
}

// The logger is read from mConfig, which is declared, and so initialised, before it. The last
// incoming object starts open: enabling the check before a stream was pinned makes it accept any
// version.
StreamProtocolVersion::StreamProtocolVersion(std::shared_ptr<IStreamVersionConfig> config)
    : mConfig(std::move(config)),
      mLogger(mConfig->GetLogger()),
      mLastIncoming(std::make_shared<ProtocolVersion>()),
      mOutgoing(std::make_shared<ProtocolVersion>()),
      mCheck(std::make_shared<ProtocolVersion>()) {
    mCheck->Set(Exact(PROTOCOL_VERSION_CURRENT));
}

std::shared_ptr<IStreamProtocolVersion::ProtocolVersion> StreamProtocolVersion::CreateIncoming(
    const ReplicatorRequestId& id) {
    std::size_t removed = 0;
    {
        std::lock_guard lock(mMutex);
        // Entries whose stream has dropped its object are swept on each creation; otherwise just
        // an update for the same id would remove them.
        for (auto it = mRequests.begin(); it != mRequests.end();) {
            if (it->second.expired()) {
                it = mRequests.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed != 0) {
        mLogger->LogFormat(kLogInfo,
                           "[StreamProtocolVersion::CreateIncoming] %1% expired request(s) removed",
                           removed);
    }
    auto version = std::make_shared<ProtocolVersion>();
    mLogger->LogFormat(
        kLogInfo, "[StreamProtocolVersion::CreateIncoming] Disabling protocol version check. %1%",
        Text(id));
    {
        std::lock_guard lock(mMutex);
        // An id that is still registered keeps its first object; the caller then gets a new one
        // that no update by id will pin.
        mRequests.try_emplace(id, version);
    }
    return version;
}

std::error_code StreamProtocolVersion::UpdateIncoming(std::uint16_t version,
                                                      const ReplicatorRequestId& id) {
    bool found = false;
    std::shared_ptr<ProtocolVersion> object;
    {
        std::lock_guard lock(mMutex);
        auto it = mRequests.find(id);
        if (it != mRequests.end()) {
            found = true;
            // Taking a strong reference under the lock keeps the object alive for the pinning
            // below, and erasing the entry makes the registration single-use.
            object = it->second.lock();
            mRequests.erase(it);
        }
    }
    if (!found) {
        mLogger->LogFormat(
            kLogInfo, "[StreamProtocolVersion::UpdateIncoming] Cannot find version object. %1%",
            Text(id));
        return make_error_code(GenericErrc::InvalidArgument);
    }
    if (!object) {
        mLogger->LogFormat(kLogInfo,
                           "[StreamProtocolVersion::UpdateIncoming] Version object is expired. %1%",
                           Text(id));
        return {};
    }
    // The source daemon always speaks the current version, whatever its peer sent.
    if (mConfig->GetWorkingMode() == 4) {
        version = PROTOCOL_VERSION_CURRENT;
    }
    const std::shared_ptr<protocol::IVersion> pinned = Exact(version);
    object->Set(pinned);
    mLogger->LogFormat(kLogInfo, "[StreamProtocolVersion::UpdateIncoming] Updating to %1%. %2%",
                       VersionText(pinned), Text(id));
    std::lock_guard lock(mMutex);
    // Published after the pin, so a check attached to it does not see the open state. This strong
    // reference also keeps the version available after the stream ends.
    mLastIncoming = object;
    return {};
}

void StreamProtocolVersion::UpdateIncoming() {
    std::shared_ptr<protocol::IVersion> last;
    {
        std::lock_guard lock(mMutex);
        last = mLastIncoming;
        // The check gets the object, not a copy of its number. Holding the lock keeps a concurrent
        // pin from replacing the last object between reading and attaching.
        mCheck->Set(last);
    }
    mLogger->LogFormat(
        kLogInfo, "[StreamProtocolVersion::UpdateIncoming] Enabling protocol version check, %1%",
        VersionText(last));
}

std::shared_ptr<IStreamProtocolVersion::ProtocolVersion> StreamProtocolVersion::CreateOutgoing(
    const ReplicatorRequestId&) {
    auto version = std::make_shared<ProtocolVersion>();
    mLogger->LogFormat(kLogInfo,
                       "[StreamProtocolVersion::CreateOutgoing] Disabling protocol version check.");
    std::lock_guard lock(mMutex);
    // The previous outgoing object stays with its stream but gets no more updates; an
    // UpdateOutgoing made before this call has no effect on the new object.
    mOutgoing = version;
    return version;
}

void StreamProtocolVersion::UpdateOutgoing(std::uint16_t version) {
    const std::shared_ptr<protocol::IVersion> pinned = Exact(version);
    mLogger->LogFormat(kLogInfo, "[StreamProtocolVersion::UpdateOutgoing] Updating to %1%",
                       VersionText(pinned));
    std::lock_guard lock(mMutex);
    mOutgoing->Set(pinned);
}

std::shared_ptr<IMessageConverter> StreamProtocolVersion::CreateConverter(
    const V12Identifier& identifier) {
    std::lock_guard lock(mMutex);
    return std::make_shared<MessageConverter>(mCheck, identifier);
}

void StreamProtocolVersion::ResetVersionCheck() {
    // Needs no mMutex: the pointer is not reassigned after construction and Set locks the object.
    // Replacing the constraint also detaches the check from an incoming object.
    mCheck->Set(Exact(mCurrentVersion));
}

std::error_code GuestStreamProtocolVersion::UpdateIncoming(std::uint16_t version,
                                                           const ReplicatorRequestId& id) {
    // Holds the object across the call below; the registry keeps just a weak reference, so without
    // this the update would find it expired and pin nothing.
    const std::shared_ptr<ProtocolVersion> kept = mInner->CreateIncoming(id);
    return mInner->UpdateIncoming(version, id);
}

}  // namespace vyr
