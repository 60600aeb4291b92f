/*
 * Checks version selection and the life of stream version objects: created open, registered by
 * request, pinned once and then followed by the converters. A fake configuration supplies the
 * working mode, and captured log lines show what return values leave out, such as the number of
 * expired requests removed. The last test pins and re-attaches objects while another thread reads.
 */
#include "transport/protocol-versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "threading/test-log-capture.h"
#include "transport/test-bytes.h"

namespace vyr {
namespace {

using protocol::VersionSelector;

class FakeConfig final : public IStreamVersionConfig {
public:
    explicit FakeConfig(std::uint8_t mode) : mode(mode) {}
    std::uint8_t GetWorkingMode() override { return mode; }
    std::shared_ptr<LoggerFrontendBase> GetLogger() override { return GetGlobalLoggerFrontend(); }
    std::uint8_t mode;
};

// Null becomes 0, a value no test expects, so a failed selection shows as a mismatch instead of a
// null dereference.
std::uint16_t Selected(const std::shared_ptr<protocol::IVersion>& v) {
    return v ? v->Value() : 0;
}

TEST(VersionSelectorTest, SelectPicksTheLastAcceptedEntry) {
    auto local = VersionSelector::WithSupportedVersions();
    EXPECT_EQ(Selected(local->SelectVersion({0x0C00, 0x0D00})), 0x0D00);
    EXPECT_EQ(Selected(local->SelectVersion({0x0D00, 0x0C00})), 0x0C00);
    EXPECT_EQ(local->SelectVersion({0x0B00}), nullptr);
    EXPECT_EQ(local->SelectVersion({}), nullptr);
    EXPECT_EQ(Selected(local->FirstVersion()), 0x0C00);
    EXPECT_EQ(Selected(local->LastVersion()), 0x0D00);
    auto list = VersionSelector::FromList({0x0D00, 0x0D00});
    EXPECT_EQ(list->FindVersion(0x0D00), list->FirstVersion()) << "the first object that accepts";

    auto open = std::make_shared<IStreamProtocolVersion::ProtocolVersion>();
    auto selector = VersionSelector::FromVersion(open);
    for (std::uint16_t v : {0x0C00, 0x0D00, 0x0101}) {
        EXPECT_EQ(selector->FindVersion(v), open);
    }
    // The selector holds this very object, so replacing its constraint changes later lookups
    // without touching the selector.
    open->Set(std::make_shared<protocol::ExactVersion>(0x0C00));
    EXPECT_EQ(selector->FindVersion(0x0C00), open);
    EXPECT_EQ(selector->FindVersion(0x0D00), nullptr);
}

TEST(StreamProtocolVersionTest, IncomingObjectsArePinnedOnceAndExpire) {
    auto versions = std::make_shared<StreamProtocolVersion>(std::make_shared<FakeConfig>(1));
    const ReplicatorRequestId a{1, "a"};
    auto first = versions->CreateIncoming(a);
    // A repeated id does not replace the registration, so the update below reaches the first
    // object and the second stays at 0xFFFF, which stands for any version.
    auto second = versions->CreateIncoming(a);
    EXPECT_NE(first, second);
    EXPECT_FALSE(versions->UpdateIncoming(0x0C00, a));
    EXPECT_EQ(first->Value(), 0x0C00) << "the first object stays registered";
    EXPECT_EQ(second->Value(), 0xFFFF);
    testing::ClearLog();
    EXPECT_EQ(versions->UpdateIncoming(0x0C00, a), std::errc::invalid_argument)
        << "an entry is used once";
    EXPECT_EQ(
        testing::LogLines(kLogInfo,
                          "[StreamProtocolVersion::UpdateIncoming] Cannot find version object. "
                          "Connection type: 1, id: a")
            .size(),
        1u);

    // The registry holds weak references, so dropping the only owner leaves a stale entry;
    // creating the next request sweeps it and logs the count. The first request's entry was
    // already used up, which makes the count exactly 1.
    auto released = versions->CreateIncoming({2, "gone"});
    released.reset();
    testing::ClearLog();
    auto b = versions->CreateIncoming({1, "b"});
    EXPECT_EQ(testing::LogLines(
                  kLogInfo, "[StreamProtocolVersion::CreateIncoming] 1 expired request(s) removed")
                  .size(),
              1u);
    auto expiring = versions->CreateIncoming({3, "x"});
    expiring.reset();
    // A stream that ended before its version arrived is no error: the entry is found, its object
    // is gone and the update still succeeds.
    EXPECT_FALSE(versions->UpdateIncoming(0x0D00, {3, "x"}));
}

TEST(StreamProtocolVersionTest, ConvertersFollowTheCheckObject) {
    auto versions = std::make_shared<StreamProtocolVersion>(std::make_shared<FakeConfig>(1));
    auto converter = versions->CreateConverter({});
    auto marker = [] {
        testing::Bytes body(24, 1);
        auto buffer = GetDefaultBuffers()->Create(36 + 24);
        StreamMessageHeader h;
        h.type = protocol::TARGET_SET_MARKER;
        h.bodySize = 24;
        h.Write(buffer->Data());
        std::memcpy(buffer->Data() + 36, body.data(), 24);
        return Message::FromBuffer(buffer);
    };
    auto versionOf = [&](const Message& m) {
        return StreamMessageHeader::Read(m.Header()).version;
    };
    // Must stay alive through the update: an expired object would not become the last incoming
    // one, and the check would have nothing pinned to follow.
    auto incoming = versions->CreateIncoming({1, "a"});
    ASSERT_FALSE(versions->UpdateIncoming(0x0C00, {1, "a"}));
    EXPECT_EQ(versionOf(converter->Convert(marker())), 0x0D00)
        << "check starts pinned to the current version";
    // The converter made at the start is used throughout, so these results show that attaching and
    // resetting the check reaches existing converters.
    versions->UpdateIncoming();
    EXPECT_EQ(versionOf(converter->Convert(marker())), 0x0C00);
    versions->ResetVersionCheck();
    EXPECT_EQ(versionOf(converter->Convert(marker())), 0x0D00);

    auto outgoing = versions->CreateOutgoing({9, "o"});
    EXPECT_TRUE(outgoing->Accepts(0x0C00));
    versions->UpdateOutgoing(0x0C00);
    EXPECT_FALSE(outgoing->Accepts(0x0D00));
}

TEST(StreamProtocolVersionTest, SourceDaemonAndGuestVariant) {
    auto daemon = std::make_shared<StreamProtocolVersion>(std::make_shared<FakeConfig>(4));
    auto object = daemon->CreateIncoming({1, "a"});
    ASSERT_FALSE(daemon->UpdateIncoming(0x0C00, {1, "a"}));
    EXPECT_EQ(object->Value(), 0x0D00) << "the source daemon speaks the current version";

    GuestStreamProtocolVersion guest(std::make_shared<FakeConfig>(1));
    EXPECT_EQ(guest.CreateIncoming({1, "a"}), nullptr);
    EXPECT_FALSE(guest.UpdateIncoming(0x0C00, {1, "a"}))
        << "the guest registers the request itself";
}

TEST(StreamProtocolVersionTest, PinningWhileStreamsReadIsSafe) {
    auto versions = std::make_shared<StreamProtocolVersion>(std::make_shared<FakeConfig>(1));
    auto converter = versions->CreateConverter({});
    auto incoming = versions->CreateIncoming({1, "a"});
    std::atomic<bool> stop{false};
    // Started before the pin, so the reader may see either value: any version at first, 0x0C00
    // after.
    std::thread reader([&] {
        while (!stop.load()) {
            const std::uint16_t v = incoming->Value();
            EXPECT_TRUE(v == 0xFFFF || v == 0x0C00);
        }
    });
    ASSERT_FALSE(versions->UpdateIncoming(0x0C00, {1, "a"}));
    for (int i = 0; i < 1000; ++i) {
        // Each round attaches the check to the incoming object and reads its value for the log
        // line, competing with the reader for that object's mutex; then the check is detached
        // again.
        versions->UpdateIncoming();
        versions->ResetVersionCheck();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(incoming->Value(), 0x0C00);
}

}  // namespace
}  // namespace vyr
