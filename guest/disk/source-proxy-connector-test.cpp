// The source proxy connector and its connections against a recording transport replicator and a
// recording stream: one source-daemon configuration for two connects, the bytes of each hello,
// which configuration changes reach the replicator, refusals, and the waits that end on an
// interruption, on a dropped handler and on a start that throws.
#include "guest/disk/source-proxy-connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/interrupt.h"
#include "async/test-executors.h"
#include "common/generic-errc.h"
#include "common/windows/win-test-support.h"
#include "crypto/tls/tls-components.h"
#include "replication/replicator-config.h"
#include "transport/message-stream.h"
#include "guest/disk/source-proxy-test-support.h"
#include "transport/stream-message-header.h"

namespace vyr::guest {
namespace source_proxy_connector_test {
namespace {

using ::vyr::testing::ManualExecutor;
using testing::RecordingReplicator;
using testing::RecordingStream;

// An identity with nothing in it: only its being another object matters here.
std::shared_ptr<ITls> NewTls() {
    return std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Puts the number together byte by byte, so neither the host's byte order nor the alignment of `p`
// matters: 05 00 00 00 gives 5.
std::uint32_t LoadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The hello's header fields and body texts, read from its bytes.
struct Hello {
    std::uint16_t version = 0;
    std::uint16_t type = 0;
    std::uint64_t bodySize = 0;
    std::string replicationId;
    std::string connectionId;
};

// Reads fixed offsets of the header, then two texts in the body, each with a 4-byte little-endian
// length in front. It decodes the bytes by itself so that the test does not lean on the code that
// built them.
Hello ReadHello(const Message& message) {
    Hello hello;
    const std::uint8_t* header = message.Header();
    // The size is little-endian in bytes 8 to 15. Going from the highest byte down lets each shift
    // make room for the next lower one: 13 hex followed by seven zero bytes gives 19.
    for (int i = 7; i >= 0; --i) {
        hello.bodySize = hello.bodySize << 8 | header[8 + i];
    }
    hello.version = static_cast<std::uint16_t>(header[16] | header[17] << 8);
    hello.type = static_cast<std::uint16_t>(header[18] | header[19] << 8);
    const IBuffer::Type body = message.Body();
    const std::uint8_t* p = body.Data();
    const std::uint32_t first = LoadLe32(p);
    hello.replicationId.assign(reinterpret_cast<const char*>(p + 4), first);
    // The second length follows the first text directly: after the 5 characters of "rep-1" it is
    // at offset 9 and its text at offset 13.
    const std::uint32_t second = LoadLe32(p + 4 + first);
    hello.connectionId.assign(reinterpret_cast<const char*>(p + 8 + first), second);
    // The two lengths and their texts must fill the body exactly, so surplus bytes at its end fail
    // the test as well.
    EXPECT_EQ(body.length, 8u + first + second);
    return hello;
}

// Holds one connector, built for "conn-7" with two addresses, and the recording replicator behind
// it. Tests drive it through Run and Connect on a manual executor, so work moves on only when a
// test calls RunAll, and each intermediate state can be checked.
class SourceProxyConnectorTest : public ::testing::Test {
protected:
    SourceProxyConnectorTest()
        : connector(MakeGuestReplicatorConnection("conn-7", {"[fd00::1]:3260", "10.0.0.2:3260"}),
                    tls, replicator) {}

    // Runs `body` as a task on the manual executor until nothing is left to run; returns the text
    // of what it threw ("" when it returned, "Interrupt" for an interruption).
    template <class F>
    std::string Run(F body, const InterruptionContextRef& interruption = futures::detail::MakeInterruptionContext()) {
        // This text survives only if the task is still suspended when the executor has nothing
        // left to run, so a hanging wait shows up as a failed comparison and not as a test that
        // never ends.
        std::string outcome = "(did not end)";
        LaunchDetached(AsyncContext::CreateRoot(executor, "proxy-test", interruption),
                       [&]() -> AsyncTask<Unit> {
                           try {
                               co_await body();
                               outcome = "";
                           } catch (const Interrupt&) {
                               outcome = "Interrupt";
                           } catch (const std::system_error& e) {
                               // Caught ahead of std::exception, its base class, so that the tests
                               // can compare the number of the code and not a message text.
                               outcome = "system_error " + std::to_string(e.code().value());
                           } catch (const std::exception& e) {
                               outcome = e.what();
                           }
                       });
        executor->RunAll();
        return outcome;
    }

    // Gives back null when the connect threw, as the assignment in the task is then not reached;
    // `outcome` tells why.
    std::unique_ptr<ITargetConnection> Connect(std::string& outcome) {
        // Through the interface the disk replicator holds.
        ITargetConnector& target = connector;
        std::unique_ptr<ITargetConnection> connection;
        outcome = Run([&]() -> AsyncTask<Unit> { connection = co_await target.Connect(); });
        return connection;
    }

    // The order of these members matters: `connector` is initialised last because its constructor
    // arguments use `tls` and `replicator`.
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<ITls> tls = NewTls();
    std::shared_ptr<RecordingReplicator> replicator = std::make_shared<RecordingReplicator>();
    SourceProxyConnector connector;
};

TEST_F(SourceProxyConnectorTest, TwoConnectsConfigureTheReplicatorOnceAndSendOneHelloEach) {
    std::string outcome;
    auto first = Connect(outcome);
    EXPECT_EQ(outcome, "");
    auto second = Connect(outcome);
    EXPECT_EQ(outcome, "");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // The second connect builds an equal configuration, finds it in force and applies nothing.
    ASSERT_EQ(replicator->applied.size(), 1u);
    const SourceDaemonConfig& config = *replicator->applied[0];
    EXPECT_EQ(config.name, "rep-1");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.node.connectionId, "conn-7");
    EXPECT_EQ(config.node.addresses, (std::vector<std::string>{"[fd00::1]:3260", "10.0.0.2:3260"}));
    EXPECT_EQ(config.node.gateId, "");
    // The test sets no timeout: the value comes with the connection and must arrive in the node
    // settings unchanged.
    EXPECT_EQ(config.node.connectTimeoutMs, 15000u);
    EXPECT_EQ(config.node.nodeOption, 0u);
    EXPECT_EQ(config.rpo, 0u);
    EXPECT_EQ(config.throttling, 0u);
    EXPECT_EQ(config.vmotion, 0u);
    EXPECT_EQ(config.properties, "");
    // Compares the pointers, so it must be the very identity the connector was given.
    EXPECT_EQ(config.outgoingTls, tls);

    ASSERT_EQ(replicator->hellos.size(), 2u);
    for (const Message& message : replicator->hellos) {
        const Hello hello = ReadHello(message);
        EXPECT_EQ(hello.type, 2u);
        EXPECT_EQ(hello.version, 0x0D00u);
        // Two 4-byte lengths plus "rep-1" (5) and "conn-7" (6) make 19.
        EXPECT_EQ(hello.bodySize, 4u + 5u + 4u + 6u);
        EXPECT_EQ(hello.replicationId, "rep-1");
        EXPECT_EQ(hello.connectionId, "conn-7");
    }
    EXPECT_EQ(replicator->ids,
              (std::vector<ReplicatorRequestId>{{0, "rep-1"}, {0, "rep-1"}}));
    ASSERT_EQ(replicator->streams.size(), 2u);
    // The configuration is shared between connects, the stream is not: each connection gets its
    // own.
    EXPECT_NE(replicator->streams[0], replicator->streams[1]);
}

TEST_F(SourceProxyConnectorTest, EveryChangeOfTheNextNodeReachesTheReplicatorOnce) {
    std::string outcome;
    // Brings the first configuration into force, as the cases below read it from
    // `replicator->current`. The returned connection is dropped at once.
    Connect(outcome);
    ASSERT_EQ(replicator->applied.size(), 1u);

    // `change` edits a copy of the settings in force, and `applied` tells whether the replicator
    // must see a new configuration.
    struct Case {
        const char* name;
        std::function<void(GuestReplicatorConfig&)> change;
        bool applied;
    };
    std::shared_ptr<ITls> otherTls = NewTls();
    const Case cases[] = {
        {"the same settings in a new record", [](GuestReplicatorConfig&) {}, false},
        {"a new TLS identity alone", [&](GuestReplicatorConfig& c) { c.nodeTls = otherTls; }, true},
        {"a new gate id alone", [](GuestReplicatorConfig& c) { c.connection.gateId = "gate-2"; },
         true},
        {"a new retry interval", [](GuestReplicatorConfig& c) { c.connection.connectTimeoutMs = 5000; },
         true},
        {"a new address list",
         [](GuestReplicatorConfig& c) { c.connection.addresses = {"10.0.0.9:3260"}; }, true},
        {"a new connection id", [](GuestReplicatorConfig& c) { c.connection.connectionId = "conn-8"; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the settings in force.
        GuestReplicatorConfig config;
        // Since a case starts from what the one before left, changes add up, but each step differs
        // from the settings in force by one field at most. That shows that this field alone is
        // enough to trigger the update.
        config.connection = replicator->current->node;
        config.nodeTls = replicator->current->outgoingTls;
        c.change(config);
        const std::size_t before = replicator->applied.size();
        EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await connector.SetConfig(config, config.nodeTls); }),
                  "");
        // Exactly one more, or none: the first case adds nothing and the other five add one each,
        // so the count goes from 1 to 6.
        ASSERT_EQ(replicator->applied.size(), before + (c.applied ? 1 : 0));
        // Holds for the case without a change too, where the settings in force already equal the
        // requested ones.
        EXPECT_EQ(replicator->current->node, config.connection);
        EXPECT_EQ(replicator->current->outgoingTls, config.nodeTls);
    }
    // The next connection carries the last settings and changes nothing more.
    const std::size_t before = replicator->applied.size();
    Connect(outcome);
    EXPECT_EQ(replicator->applied.size(), before);
    // "conn-8" was set by the last case, so the hello is built from the connector's present
    // settings and not from those it was constructed with.
    EXPECT_EQ(ReadHello(replicator->hellos.back()).connectionId, "conn-8");
}

TEST_F(SourceProxyConnectorTest, RefusalsEndTheConnectWithTheirCode) {
    std::string outcome;
    // The replicator now answers the configuration with an error, which must come out of Connect
    // with its number, 22.
    replicator->refusal = make_error_code(GenericErrc::InvalidArgument);
    EXPECT_EQ(Connect(outcome), nullptr);
    EXPECT_EQ(outcome, "system_error 22");
    // Connect configures first and creates the stream afterwards, so a refused configuration must
    // leave no hello behind.
    EXPECT_TRUE(replicator->hellos.empty());

    // A cancellation is reported as an Interrupt and not as a system_error, so callers can handle
    // it like their own interruption.
    replicator->refusal = make_error_code(GenericErrc::OperationCanceled);
    EXPECT_EQ(Connect(outcome), nullptr);
    EXPECT_EQ(outcome, "Interrupt");

    // The mutex was released on every failure: a later connect goes through.
    replicator->refusal = {};
    // With the refusal taken back, the configuration goes through and the failure moves to the
    // next step, the creation of the stream.
    replicator->createError = make_error_code(GenericErrc::ConnectionRefused);
    EXPECT_EQ(Connect(outcome), nullptr);
    EXPECT_EQ(outcome, "system_error " + std::to_string(static_cast<int>(GenericErrc::ConnectionRefused)));
    replicator->createError = {};
    EXPECT_NE(Connect(outcome), nullptr);
    EXPECT_EQ(outcome, "");
}

TEST_F(SourceProxyConnectorTest, ReadsYieldMessagesUntilAnErrorCodeMessage) {
    std::string outcome;
    auto connection = Connect(outcome);
    ASSERT_NE(connection, nullptr);
    RecordingStream& stream = *replicator->streams.back();

    std::vector<std::uint16_t> types;
    // The task is launched by hand because Run returns only a final outcome, while this test has
    // to answer the stream between two rounds of the executor.
    const InterruptionContextRef interruption = futures::detail::MakeInterruptionContext();
    std::string result = "(running)";
    LaunchDetached(AsyncContext::CreateRoot(executor, "read", interruption), [&]() -> AsyncTask<Unit> {
        try {
            auto reader = connection->ReadMessage();
            // The loop has no exit of its own: it ends when the reader throws.
            for (;;) {
                std::optional<Message> message = co_await reader();
                types.push_back(MessageHeader::Type(*message));
            }
        } catch (const std::system_error& e) {
            result = "system_error " + std::to_string(e.code().value());
        }
    });
    executor->RunAll();
    // A single read is outstanding; the next one starts only after its message was taken and the
    // reader called again.
    ASSERT_EQ(stream.reads.size(), 1u);
    // A message of the error-code type with an empty code reports no error, so it is handed on
    // like any other message.
    stream.reads.back()(Message::FromErrorCode({}, 0));
    executor->RunAll();
    ASSERT_EQ(stream.reads.size(), 2u);
    // The same type with a real code ends the reader by an exception, and its message does not
    // reach `types`.
    stream.reads.back()(Message::FromErrorCode(make_error_code(GenericErrc::InvalidArgument), 0));
    executor->RunAll();
    EXPECT_EQ(types, (std::vector<std::uint16_t>{protocol::ERROR_CODE}));
    EXPECT_EQ(result, "system_error 22");
    // After the error no third read is started.
    EXPECT_EQ(stream.reads.size(), 2u);
}

TEST_F(SourceProxyConnectorTest, AnInterruptedReadEndsAtOnceAndALateAnswerChangesNothing) {
    std::string outcome;
    auto connection = Connect(outcome);
    RecordingStream& stream = *replicator->streams.back();
    const InterruptionContextRef interruption = futures::detail::MakeInterruptionContext();
    std::string result = "(running)";
    LaunchDetached(AsyncContext::CreateRoot(executor, "read", interruption), [&]() -> AsyncTask<Unit> {
        try {
            auto reader = connection->ReadMessage();
            co_await reader();
            result = "answered";
        } catch (const Interrupt&) {
            result = "Interrupt";
        }
    });
    // Leaves the reader suspended in its first read, with the handler kept by the stream.
    executor->RunAll();
    ASSERT_EQ(stream.reads.size(), 1u);
    EXPECT_EQ(result, "(running)");
    // The stream has not answered at this point, so what ends the wait can only be the
    // interruption.
    interruption->Interrupt();
    executor->RunAll();
    EXPECT_EQ(result, "Interrupt");
    // The stream answers after all.
    stream.reads.back()(Message::FromErrorCode({}, 0));
    // The handler outlives the wait it belonged to. Calling it must neither crash nor queue work,
    // hence the 0, and the result stays as it was.
    EXPECT_EQ(executor->RunAll(), 0);
    EXPECT_EQ(result, "Interrupt");
}

TEST_F(SourceProxyConnectorTest, WritesResumeTheGiverAndAFailedWriteEndsTheWriter) {
    std::string outcome;
    auto connection = Connect(outcome);
    RecordingStream& stream = *replicator->streams.back();
    // The stream now keeps the write handlers, and the test decides when and with which code each
    // write completes.
    stream.holdWrites = true;
    int written = 0;
    std::string result = "(running)";
    LaunchDetached(AsyncContext::CreateRoot(executor, "write", futures::detail::MakeInterruptionContext()),
                   [&]() -> AsyncTask<Unit> {
                       try {
                           auto writer = connection->WriteMessage();
                           for (int i = 0; i < 3; ++i) {
                               co_await writer(Message::FromErrorCode({}, 0));
                               ++written;
                           }
                           result = "all written";
                       } catch (const std::system_error& e) {
                           result = "system_error " + std::to_string(e.code().value());
                       }
                   });
    executor->RunAll();
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(written, 0);  // the giver waits for the stream
    // An empty code means success: the writer yields, the counter goes to 1 and the giver hands
    // over its second message.
    stream.writes[0]({});
    executor->RunAll();
    EXPECT_EQ(written, 1);
    ASSERT_EQ(stream.writes.size(), 2u);
    // The failure is thrown out of the second `co_await`, before the counter is raised, so
    // `written` stays at 1.
    stream.writes[1](make_error_code(GenericErrc::BrokenPipe));
    executor->RunAll();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(result, "system_error " + std::to_string(static_cast<int>(GenericErrc::BrokenPipe)));
    // Two messages reached the stream; the third was not handed over, as the exception left the
    // loop.
    EXPECT_EQ(stream.written.size(), 2u);
}

TEST_F(SourceProxyConnectorTest, DestroyingAConnectionTellsTheStreamOnceWithoutWaiting) {
    std::string outcome;
    auto connection = Connect(outcome);
    RecordingStream& stream = *replicator->streams.back();
    stream.holdWrites = true;  // the write never completes: the destructor must not wait for it
    // Runs the destructor outside any task and without the executor, so the message below has to
    // be written synchronously.
    connection.reset();
    ASSERT_EQ(stream.written.size(), 1u);
    // The farewell is an error-code message that carries a cancellation, so the other side can
    // tell a closed connection from ordinary data.
    EXPECT_EQ(MessageHeader::Type(stream.written[0]), protocol::ERROR_CODE);
    EXPECT_EQ(static_cast<std::error_code>(stream.written[0]),
              make_error_code(GenericErrc::OperationCanceled));
}

TEST_F(SourceProxyConnectorTest, AStartThatThrowsIsLoggedAndADroppedHandlerEndsTheWaitWithCode4) {
    std::string outcome;
    auto connection = Connect(outcome);
    RecordingStream& stream = *replicator->streams.back();
    test::ThreadLogCapture log;

    // The read throws while it is being started, so its handler is never called. The wait must
    // still end, here with code 4, and must not hang.
    stream.throwOnRead = true;
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> {
                  auto reader = connection->ReadMessage();
                  co_await reader();
              }),
              "system_error 4");
    std::vector<std::string> failures;
    for (const auto& line : log.backend->Lines()) {
        if (line.level == 1) {
            failures.push_back(line.text);
        }
    }
    ASSERT_FALSE(failures.empty());
    // `rfind` with position 0 looks only at the start of the line, so this is a prefix check; the
    // text after the bracket is left open.
    EXPECT_EQ(failures[0].rfind("[AdaptAsyncOperation] Failed to start proxy-test(", 0), 0u)
        << failures[0];

    stream.throwOnRead = false;
    // Here the start succeeds, but the stream lets go of the handler without calling it. The
    // waiting reader gets the same code as after a start that throws.
    stream.dropReads = true;
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> {
                  auto reader = connection->ReadMessage();
                  co_await reader();
              }),
              "system_error 4");
}

}  // namespace
}  // namespace source_proxy_connector_test
}  // namespace vyr::guest
