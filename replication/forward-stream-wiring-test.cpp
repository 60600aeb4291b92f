/*
 * Checks the wiring adapters in three steps: the configuration alone, then a ForwardStream over it
 * with fake microsnapshots and validator, then one with the real builder and validator. The stream
 * posts its work to a strand, so a test has to run the service before it looks at the queue or the
 * log. Restart() comes before each further Run() on the same service.
 */
#include "replication/forward-stream-wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/errc-categories.h"
#include "replication/forward-stream-test-support.h"
#include "replication/forward-stream.h"
#include "replication/metrics-test-recorder.h"
#include "replication/microsnapshot-builder.h"
#include "replication/replicator-test-log.h"

namespace vyr {
namespace {

constexpr const char* kId = "0123456789abcdef0123456789abcdef-fedcba9876543210fedcba9876543210";

class ForwardStreamConfigTest : public ::testing::Test {
public:
    testing::ReplicatorTestLog log{kId};
    // Takes its logger from `log` and is handed on to `config`, so the three members have to stay
    // in this order.
    std::shared_ptr<ReplicatorConfig> replicator = std::make_shared<ReplicatorConfig>(
        kId, log.Logger(), [] { return std::set<std::string>{"10.0.0.5"}; });
    std::shared_ptr<ForwardStreamConfig> config = std::make_shared<ForwardStreamConfig>(replicator);

    bool Logged(const std::string& part) const {
        const auto texts = log.Texts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
};

TEST_F(ForwardStreamConfigTest, PassesThroughToTheReplicatorConfiguration) {
    config->SetMicrosnapshotFeatures(5);
    EXPECT_EQ(replicator->MicrosnapshotFeatures(), 5u);
    EXPECT_EQ(config->MicrosnapshotFeatures(), 5u);
    config->SetMetaCompressionFlags(1);
    EXPECT_EQ(replicator->MetaCompression(), 1u);
    EXPECT_EQ(config->RoleFlags(), replicator->Role());
    // Code 3 is the one the stream uses for its reconnect message.
    EXPECT_EQ(static_cast<std::error_code>(config->PredefinedMessage(3)),
              errc::make_error_code(errc::ReplicatorErrc::ReconnectInProgress));
    replicator->SetNodeMessage(
        2, Message::FromErrorCode(std::make_error_code(std::errc::protocol_error), 0));
    EXPECT_EQ(static_cast<std::error_code>(config->NodeMessage(2)), std::errc::protocol_error);
    config->TransactionPassed(IForwardStreamConfig::kIncoming, 77);
    testing::MetricsRecorder recorder;
    for (const auto& entry : replicator->ReplicatorState()->MetricsView()->MetricsEntries()) {
        entry.node->accept(entry.name, recorder);
    }
    // The expected name contains the direction, so this also checks that kIncoming still means the
    // incoming side after its cast to StateSide.
    EXPECT_EQ(std::count(recorder.lines.begin(), recorder.lines.end(),
                         "passed_packets/target/transactions/in/packet=77"),
              1);
}

// The stream over the real configuration: its lines carry the replication's tag, and a reconnect
// command compared with the configuration's own message queues a BYE.
TEST_F(ForwardStreamConfigTest, StreamRunsOverTheConfiguration) {
    auto service = std::make_shared<AsioService>();
    auto traits = std::make_shared<DaemonForwardStreamTraits>(
        config, [](const std::shared_ptr<ITrafficQueue>&) {
            return std::make_shared<testing::FakeSequenceValidator>();
        });
    auto stream = std::make_shared<ForwardStream>(
        service, config, std::make_shared<testing::FakeMicrosnapshots>(), traits);
    // SendCommand tells stop from reconnect by comparing error codes with the configuration's
    // messages 2 and 3. The BYE itself is queued by a posted step, hence the Run() that follows.
    stream->SendCommand(config->PredefinedMessage(3));
    service->Run();
    EXPECT_TRUE(Logged("[ForwardStream::SendCommand] Queueing BYE request to reconnect stream"));
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find(kId), std::string::npos) << lines.back().text;
    // No reader is waiting, so the BYE stays in the queue.
    EXPECT_EQ(traits->Queue()->Size(), 1u);
    // The stream goes first, then the service runs once more to carry out anything still posted.
    stream.reset();
    service->Restart();
    service->Run();
}

// The stream over the real builder and validator: transactions are merged into a microsnapshot
// that an explicit end queues as one checked entry, and a second first part of the same packets is
// recognised as a retransmission.
TEST_F(ForwardStreamConfigTest, MicrosnapshotsFromTheRealBuilderAndValidator) {
    testing::ClearLog();  // the validator writes to the process-wide logger
    auto service = std::make_shared<AsioService>();
    // Without this feature the stream would queue each transaction as an entry of its own instead
    // of giving it to the builder.
    replicator->SetMicrosnapshotFeatures(MicrosnapshotFeature::BuildFromTransactions);
    auto builder = std::make_shared<DaemonMicrosnapshotBuilder>(replicator, GetDefaultBuffers());
    // No factory is passed, so the traits make the real daemon validator over their own queue.
    auto traits = std::make_shared<DaemonForwardStreamTraits>(config);
    auto stream = std::make_shared<ForwardStream>(
        service, config, std::make_shared<ForwardMicrosnapshots>(builder), traits);
    std::vector<std::error_code> answers;
    // Writes one message and runs the service until its work is done, so the queue and `answers`
    // are settled when this returns.
    const auto write = [&](Message m) {
        stream->Write(std::move(m), IMessageStream::WriteHandler(
                                        [&answers](std::error_code e) { answers.push_back(e); }));
        service->Restart();
        service->Run();
    };
    write(testing::TransactionOf({1, 2}));
    write(testing::TransactionOf({3}));
    // The builder absorbed both writes and returned no messages. They were answered with success
    // although nothing is queued yet; packets 1, 2 and 3 exist only in the range under
    // construction.
    EXPECT_EQ(traits->Queue()->Size(), 0u);
    EXPECT_EQ(builder->CurrentPacketRange().first, 1u);
    EXPECT_EQ(builder->CurrentPacketRange().last, 3u);
    // The end message makes the stream flush the builder and queue what it returns. It is not
    // queued itself, which is why there is one entry and not two.
    write(testing::MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}));
    ASSERT_EQ(traits->Queue()->Size(), 1u);
    EXPECT_EQ(traits->Queue()->LastIncomingPacketNumber(), 3u);
    const auto current = traits->Queue()->Current();
    ASSERT_TRUE(current.has_value());
    const auto body = ReadBody<ProtocolTargetTakeMicrosnapshot>(*current);
    EXPECT_EQ(body.firstPacket, 1u);
    EXPECT_EQ(body.lastPacket, 3u);
    // The same microsnapshot written again is dropped as a retransmission.
    replicator->SetMicrosnapshotFeatures(0);
    // With the features off, the stream no longer offers the microsnapshot to the builder for
    // merging but takes it straight to the validator. The stream turns a verdict of file_exists
    // into success without queueing the part.
    write(*current);
    EXPECT_EQ(traits->Queue()->Size(), 1u);
    EXPECT_EQ(testing::LogLines(kLogInfo, "Microsnapshot retransmission detected").size(), 1u);
    // The retransmission is answered with success too: its packets are already queued, so the
    // writer has nothing to repeat.
    for (const auto& e : answers) {
        EXPECT_FALSE(e) << e.message();
    }
    stream.reset();
    service->Restart();
    service->Run();
}

}  // namespace
}  // namespace vyr
