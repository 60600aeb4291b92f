/*
 * Applies source-daemon, source-proxy and target-proxy records to a ReplicatorConfig and checks
 * the role, replication state, TLS, next node, pending reconnect and exact log texts that result.
 * The change tests apply a first record, clear the log, apply a second one and look at the
 * difference. Order matters there: SwitchRequired and StateChangeRequired give up their flag when
 * read, and NextNode fills a cache that later setters may drop. The start-transfer tests compare
 * whole messages as hex text, and the last test runs reader threads against a thread that keeps
 * wiping and restoring the addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errc-categories.h"
#include "common/logging/logger-frontend.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-verifier.h"
#include "replication/replicator-config.h"
#include "replication/replicator-test-log.h"

namespace vyr {
namespace {

// Two GUID texts of 36 characters joined by an underscore, 73 characters in all. The hello bodies
// depend on that length (73 = 0x49, written 49000000), and kGuid repeats the second half, so a new
// id means changing those too.
const std::string kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";
const std::string kDaemonTag = "[ReplicatorConfig::SourceDaemon] ";

// Each call makes a new record, so two records with equal content are still different objects and
// pointer comparisons tell them apart. The default "conn-1" is the id that the reconnect cases
// expect back as the previous connection.
std::shared_ptr<SourceDaemonConfig> Daemon(std::vector<std::string> addresses, bool enabled = true,
                                           std::string gate = "",
                                           std::string connection = "conn-1") {
    auto record = std::make_shared<SourceDaemonConfig>();
    record->name = "daemon";
    record->enabled = enabled;
    // Filled by position: connection id, addresses, gate id, timeoutMs, reserved.
    // NextNodeIsCachedUntilAChange reads 15000 and 7 back from the node.
    record->node = {std::move(connection), std::move(addresses), std::move(gate), 15000, 7};
    return record;
}

std::shared_ptr<SourceProxyConfig> Proxy(std::vector<std::string> addresses,
                                         std::string name = "proxy",
                                         std::string replicationId = "r/1") {
    auto record = std::make_shared<SourceProxyConfig>();
    record->name = std::move(name);
    record->replicationId = std::move(replicationId);
    record->enabled = true;
    record->node = {"c-7", std::move(addresses), "gate-9", 2500, 3};
    // Three different values, so that an accessor returning the wrong one of the three fails the
    // local-mode test.
    record->option = 5;
    record->limitA = 10;
    record->limitB = 20;
    return record;
}

// Member order counts: `config` is built from `log` and is destroyed before it. The callback
// captures `this` and copies `host` when it is called, so a test could change the set before it
// applies a record.
struct NodesFixture : ::testing::Test {
    testing::ReplicatorTestLog log{kId};
    std::set<std::string> host{"10.0.0.5", "fe80::1%2"};
    ReplicatorConfig config{kId, log.Logger(), [this] { return host; }};
};

// A first record and a second one: what the second does to the replication.
TEST_F(NodesFixture, SourceDaemonChangeScenarios) {
    // What the second record must cause. `cacheKept` means NextNode still returns the same object,
    // `reconnect` and `stateChange` are the two flags that can be read once, and `lines` must
    // match completely and in order.
    struct Case {
        const char* name;
        std::shared_ptr<SourceDaemonConfig> first;
        std::shared_ptr<SourceDaemonConfig> second;
        std::vector<std::string> lines;  // of the second call, after the role line
        bool cacheKept;
        bool reconnect;
        bool stateChange;
        ReplicationState state;
    };
    // A reconnect needs a changed address list or gate id, an enabled record and an old list that
    // was not empty. So {a,b} to {a,c} reconnects, the same change while disabling only drops the
    // cached node, and {} to {a} drops it with neither flag set. Lists compare by length and then
    // by membership: {a,a,b} equals {a,b,b} since both have three entries and the same members,
    // while {a,b} and {a,b,b} differ in length.
    const Case cases[] = {
        {"same addresses in another order",
         Daemon({"a:1", "b:1"}),
         Daemon({"b:1", "a:1"}),
         {},
         true,
         false,
         false,
         ReplicationState::ENABLED},
        {"one address replaced",
         Daemon({"a:1", "b:1"}),
         Daemon({"a:1", "c:1"}, true, "", "conn-2"),
         {kDaemonTag + "IP list has been changed: { a:1,b:1 } -> { a:1,c:1 }",
          kDaemonTag + "Scheduling reconnect"},
         false,
         true,
         false,
         ReplicationState::ENABLED},
        {"one address replaced while disabling",
         Daemon({"a:1", "b:1"}),
         Daemon({"a:1", "c:1"}, false),
         {kDaemonTag + "Enabled: 1 -> 0",
          "[ReplicatorConfig::ReplicationState] ENABLED -> DISABLING",
          "[ReplicatorConfig::ReplicationState] Disabling replication",
          kDaemonTag + "IP list has been changed: { a:1,b:1 } -> { a:1,c:1 }"},
         false,
         false,
         true,
         ReplicationState::DISABLING},
        {"from an empty list",
         Daemon({}),
         Daemon({"a:1"}),
         {kDaemonTag + "IP list has been changed: {  } -> { a:1 }"},
         false,
         false,
         false,
         ReplicationState::ENABLED},
        {"a duplicate hides a missing address only at the same length",
         Daemon({"a:1", "a:1", "b:1"}),
         Daemon({"a:1", "b:1", "b:1"}),
         {},
         true,
         false,
         false,
         ReplicationState::ENABLED},
        {"a longer list with the same entries",
         Daemon({"a:1", "b:1"}),
         Daemon({"a:1", "b:1", "b:1"}),
         {kDaemonTag + "IP list has been changed: { a:1,b:1 } -> { a:1,b:1,b:1 }",
          kDaemonTag + "Scheduling reconnect"},
         false,
         true,
         false,
         ReplicationState::ENABLED},
        {"gate id changed",
         Daemon({"a:1"}),
         Daemon({"a:1"}, true, "g1"),
         {kDaemonTag + "Gate ID has been changed: {  } -> { g1 }",
          kDaemonTag + "Scheduling reconnect"},
         false,
         true,
         false,
         ReplicationState::ENABLED},
        {"disabled record enabled again without other change",
         Daemon({"a:1"}, false),
         Daemon({"a:1"}, true),
         {kDaemonTag + "Enabled: 0 -> 1",
          "[ReplicatorConfig::ReplicationState] DISABLED -> ENABLING",
          "[ReplicatorConfig::ReplicationState] Enabling replication"},
         true,
         false,
         true,
         ReplicationState::ENABLING},
    };
    for (const Case& c : cases) {
        // A log and a config for each case, so that no state, cached node or unread flag carries
        // over from the case before.
        testing::ReplicatorTestLog caseLog(kId);
        ReplicatorConfig subject(kId, caseLog.Logger(), [] { return std::set<std::string>(); });
        subject.SourceDaemon(c.first);
        // Fills the cache before the second record arrives; without a cached node there would be
        // nothing to show whether the change kept or dropped it.
        const auto node = subject.NextNode();
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_EQ(subject.NextNode(), node) << c.name << ": cached";
        // The result is dropped on purpose: reading clears whatever flag the first record may have
        // left, so the value checked at the end comes from the second record alone.
        subject.StateChangeRequired();
        caseLog.Clear();

        subject.SourceDaemon(c.second);

        // The role line comes with each setter call, even when the new record changes nothing, as
        // the cases with an empty `lines` show.
        std::vector<std::string> expected{kDaemonTag +
                                          "Current replicator now works as SOURCE daemon"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(caseLog.Texts(kLogInfo), expected) << c.name;
        // The comparison before this one sees info lines only. An equal count over all levels
        // shows that no warning, error or verbose line was added.
        EXPECT_EQ(caseLog.Lines().size(), expected.size()) << c.name;
        EXPECT_EQ(subject.SourceDaemonConfiguration(), c.second) << c.name;
        // `node` still owns the first node, so its memory cannot be reused for a rebuilt one and
        // the pointer comparison is reliable.
        EXPECT_EQ(subject.NextNode() == node, c.cacheKept) << c.name;
        EXPECT_EQ(subject.SwitchRequired(), c.reconnect) << c.name;
        EXPECT_FALSE(subject.SwitchRequired()) << c.name << ": taken once";
        EXPECT_EQ(subject.StateChangeRequired(), c.stateChange) << c.name;
        EXPECT_FALSE(subject.StateChangeRequired()) << c.name << ": taken once";
        EXPECT_EQ(subject.ReplicationState(), c.state) << c.name;
        // The old connection id is handed over only when a reconnect is scheduled. With "one
        // address replaced" the new record says conn-2 and the value taken is conn-1; without a
        // reconnect it is empty.
        EXPECT_EQ(subject.ReplicatorState()->TakePreviousConnectionId(),
                  c.reconnect ? c.first->node.connectionId : std::string())
            << c.name;
    }
}

// A first record that is disabled goes through DISABLING to DISABLED within the one call and
// leaves no state change to carry out. The scenario "one address replaced while disabling"
// differs: there an enabled record came first, so the state stops at DISABLING and the flag is
// set.
TEST_F(NodesFixture, FirstSourceDaemonDisabledOrEnabled) {
    config.SourceDaemon(Daemon({"a:1"}, false));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               kDaemonTag + "Current replicator now works as SOURCE daemon",
                               "[ReplicatorConfig::ReplicationState] ENABLED -> DISABLING",
                               "[ReplicatorConfig::ReplicationState] DISABLING -> DISABLED"}));
    EXPECT_EQ(config.ReplicationState(), ReplicationState::DISABLED);
    EXPECT_FALSE(config.StateChangeRequired());
    EXPECT_EQ(config.Role(), ReplicatorRole::SourceDaemon);
    EXPECT_EQ(config.MicrosnapshotFeatures(), 0x3);

    testing::ReplicatorTestLog otherLog(kId);
    ReplicatorConfig other(kId, otherLog.Logger(), [] { return std::set<std::string>(); });
    // Components without content are enough here, because the test only checks that the same
    // object comes back from OutgoingTls and that IncomingTls stays null.
    const auto tls = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto record = Daemon({"a:1"});
    record->outgoingTls = tls;
    other.SourceDaemon(record);
    EXPECT_EQ(otherLog.Texts(), std::vector<std::string>{
                                    kDaemonTag + "Current replicator now works as SOURCE daemon"});
    EXPECT_EQ(other.ReplicationState(), ReplicationState::ENABLED);
    EXPECT_EQ(other.OutgoingTls(), tls);
    EXPECT_EQ(other.IncomingTls(), nullptr);
    // TLS in a first record is not a change and schedules nothing; the next test changes TLS
    // between two records, where it does.
    EXPECT_FALSE(other.SwitchRequired());
}

// An empty `trusted` gives components without a verifier and a null `own` gives components without
// a certificate. All objects are new on each call, so two calls with the same certificates agree
// in content but not in pointers, which the case "same material in new objects" relies on.
std::shared_ptr<ITls> Tls(const std::vector<const testing::PkiCert*>& trusted,
                          const testing::PkiCert* own) {
    std::shared_ptr<ITlsVerifier> verifier;
    if (!trusted.empty()) {
        std::vector<std::shared_ptr<Certificate>> certificates;
        for (const auto* cert : trusted) {
            certificates.push_back(std::make_shared<Certificate>(cert->Pem()));
        }
        verifier = std::make_shared<TlsVerifier>(certificates);
    }
    auto certificate = own ? std::make_shared<Certificate>(own->Pem()) : nullptr;
    return std::make_shared<TlsComponents>(verifier, nullptr, nullptr, certificate, nullptr);
}

// Compares TLS settings by the certificates they hold. A difference schedules a reconnect, yet the
// cached node stays, unlike after an address or gate change; a caller therefore cannot tell from
// an unchanged node that no switch is due.
TEST_F(NodesFixture, TlsChangesScheduleAReconnectAndKeepTheNode) {
    const auto& chain = testing::Chain();
    const std::string leaf = Certificate(chain.leaf.Pem()).Thumbprint();
    // The log names trusted certificates by SHA-256 fingerprint in hex and the own certificate by
    // Thumbprint(), so the expected lines need both forms. They are computed from the test chain
    // rather than written out.
    const std::string rootSha256 = [&] {
        const Blob digest = Certificate(chain.root.Pem()).Fingerprint(Certificate::Sha256);
        return JoinBlobsHex(BlobSet{digest});
    }();
    const std::string intermediateSha256 = [&] {
        const Blob digest = Certificate(chain.intermediate.Pem()).Fingerprint(Certificate::Sha256);
        return JoinBlobsHex(BlobSet{digest});
    }();
    struct Case {
        const char* name;
        std::shared_ptr<ITls> before;
        std::shared_ptr<ITls> after;
        std::vector<std::string> lines;
        bool reconnect;
    };
    const std::string tag = "[ReplicatorConfig::TlsSettingsChanged] ";
    // The verifier is reported before the certificate, and a part that did not change gets no
    // line. When the whole TLS object goes away, both parts are reported as <not set>, followed by
    // the same two closing lines as for a single change.
    const Case cases[] = {
        {"same material in new objects",
         Tls({&chain.root}, &chain.leaf),
         Tls({&chain.root}, &chain.leaf),
         {},
         false},
        {"verifier changed",
         Tls({&chain.root}, &chain.leaf),
         Tls({&chain.intermediate}, &chain.leaf),
         {tag + "Old verifier thumbprint(s): " + rootSha256 +
              "; new verifier thumbprint(s): " + intermediateSha256,
          kDaemonTag + "TLS settings has been changed", kDaemonTag + "Scheduling reconnect"},
         true},
        {"certificate removed",
         Tls({&chain.root}, &chain.leaf),
         Tls({&chain.root}, nullptr),
         {tag + "Old certificate thumbprint: " + leaf + ", new certificate thumbprint: <not set>",
          kDaemonTag + "TLS settings has been changed", kDaemonTag + "Scheduling reconnect"},
         true},
        {"TLS turned off",
         Tls({&chain.root}, &chain.leaf),
         nullptr,
         {tag + "Old verifier thumbprint(s): " + rootSha256 +
              "; new verifier thumbprint(s): <not set>",
          tag + "Old certificate thumbprint: " + leaf + ", new certificate thumbprint: <not set>",
          kDaemonTag + "TLS settings has been changed", kDaemonTag + "Scheduling reconnect"},
         true},
    };
    for (const Case& c : cases) {
        testing::ReplicatorTestLog caseLog(kId);
        ReplicatorConfig subject(kId, caseLog.Logger(), [] { return std::set<std::string>(); });
        auto first = Daemon({"a:1"});
        first->outgoingTls = c.before;
        subject.SourceDaemon(first);
        const auto node = subject.NextNode();
        caseLog.Clear();
        auto second = Daemon({"a:1"});
        second->outgoingTls = c.after;
        subject.SourceDaemon(second);
        std::vector<std::string> expected{kDaemonTag +
                                          "Current replicator now works as SOURCE daemon"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(caseLog.Texts(kLogInfo), expected) << c.name;
        EXPECT_EQ(subject.SwitchRequired(), c.reconnect) << c.name;
        EXPECT_EQ(subject.NextNode(), node) << c.name << ": TLS alone keeps the node";
        EXPECT_EQ(subject.OutgoingTls(), c.after) << c.name;
    }
}

TEST_F(NodesFixture, SourceProxyOnThisMachineIsLocalModeUntilTheTargetArrives) {
    const std::string tag = "[ReplicatorConfig::SourceProxy] ";
    auto record = Proxy({"10.0.0.5:3260", "10.9.9.9:3260"});
    record->incomingTls =
        std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
    record->outgoingTls =
        std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
    config.SourceProxy(record);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               tag + "New config IP list: { 10.0.0.5,10.9.9.9 }",
                               tag + "Host IP list: { 10.0.0.5,fe80::1%2 }",
                               tag + "IP lists have 1 intersections: { 10.0.0.5 }",
                               tag + "Current replicator now works as SOURCE + TARGET proxy"}));
    EXPECT_EQ(config.Role(), ReplicatorRole::Local);
    EXPECT_EQ(config.MicrosnapshotFeatures(), 0x3);
    EXPECT_EQ(config.IncomingTls(), record->incomingTls);
    EXPECT_EQ(config.OutgoingTls(), nullptr)
        << "the target proxy brings the outgoing TLS in local mode";
    EXPECT_EQ(config.ProxyName(), "proxy");
    EXPECT_EQ(config.SourceProxyOption(), 5u);
    EXPECT_EQ(config.SourceProxyLimitA(), 10u);
    EXPECT_EQ(config.SourceProxyLimitB(), 20u);

    log.Clear();
    // In local mode the next node is the target daemon, whose addresses come with the target
    // proxy's record. Until that record is set there is a warning and a null node, so callers must
    // check the result.
    EXPECT_EQ(config.NextNode(), nullptr);
    EXPECT_EQ(log.Texts(kLogInfo),
              std::vector<std::string>{"[ReplicatorConfig::NextNode] Next node is target daemon"});
    EXPECT_EQ(log.Texts(kLogWarning),
              std::vector<std::string>{
                  "[ReplicatorConfig::NextNode] Target proxy config for local mode is not set"});
    EXPECT_TRUE(config.StartTransfer(PROTOCOL_VERSION_CURRENT).Empty());

    auto target = Proxy({"10.7.7.7:4000"}, "target", "replica/7");
    // The two records now share the work: the replication id and the next node come from the
    // target's record, the proxy name from the source's. The null result from before does not
    // stick.
    config.TargetProxy(target);
    EXPECT_EQ(config.Role(), ReplicatorRole::Local);
    EXPECT_EQ(config.ReplicationId(), "replica/7");
    EXPECT_EQ(config.ProxyName(), "proxy") << "the SOURCE bit names the source proxy";
    const auto node = config.NextNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->addresses, std::vector<std::string>{"10.7.7.7:4000"});
    EXPECT_EQ(node->gateId, "gate-9");
    EXPECT_EQ(node->timeoutMs, 2500u);
    EXPECT_EQ(node->reserved, 3u);
}

// The role is a set of bits: 0x1 source proxy, 0x2 target proxy, 0x4 source daemon. The target
// setter adds its bit, so daemon then target gives 0x4 | 0x2 = 0x6. The source setters replace the
// role, so target then source gives 0x1 and target then daemon 0x4; a local source sets 0x3 by
// itself.
TEST_F(NodesFixture, RoleFollowsTheLastSetter) {
    struct Case {
        const char* name;
        std::vector<char> calls;  // 'd' daemon, 'p' source proxy (not local), 'l' local, 't' target
        std::uint8_t role;
        const char* lastLine;
    };
    const Case cases[] = {
        {"target alone",
         {'t'},
         0x2,
         "[ReplicatorConfig::TargetProxy] Current replicator now works as TARGET proxy"},
        {"source then target",
         {'p', 't'},
         0x3,
         "[ReplicatorConfig::TargetProxy] Current replicator now works as SOURCE + TARGET proxy"},
        {"target then source",
         {'t', 'p'},
         0x1,
         "[ReplicatorConfig::SourceProxy] Current replicator now works as SOURCE proxy"},
        {"target then local source",
         {'t', 'l'},
         0x3,
         "[ReplicatorConfig::SourceProxy] Current replicator now works as SOURCE + TARGET proxy"},
        {"daemon then target",
         {'d', 't'},
         0x6,
         "[ReplicatorConfig::TargetProxy] Current replicator now works as TARGET proxy"},
        {"target then daemon",
         {'t', 'd'},
         0x4,
         "[ReplicatorConfig::SourceDaemon] Current replicator now works as SOURCE daemon"},
    };
    for (const Case& c : cases) {
        testing::ReplicatorTestLog caseLog(kId);
        ReplicatorConfig subject(kId, caseLog.Logger(),
                                 [] { return std::set<std::string>{"10.0.0.5"}; });
        for (char call : c.calls) {
            switch (call) {
                case 'd':
                    subject.SourceDaemon(Daemon({"a:1"}));
                    break;
                case 'p':
                    subject.SourceProxy(Proxy({"10.1.1.1:1"}));
                    break;
                case 'l':
                    subject.SourceProxy(Proxy({"10.0.0.5:1"}));
                    break;
                case 't':
                    subject.TargetProxy(Proxy({"10.2.2.2:1"}, "target"));
                    break;
            }
        }
        EXPECT_EQ(subject.Role(), c.role) << c.name;
        const auto lines = caseLog.Texts(kLogInfo);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.lastLine), lines.end()) << c.name;
    }
}

// The exception of the host callback leaves SourceProxy before anything is stored: the role stays
// 0, no record is kept and the features keep the value of a config without a role.
TEST_F(NodesFixture, HostResolutionFailureChangesNothing) {
    // The lambda needs its return type spelled out: its body only throws, so the deduced type
    // would be void and would not fit a callback that returns a set.
    ReplicatorConfig subject(
        kId, log.Logger(), []() -> std::set<std::string> { throw std::runtime_error("resolve"); });
    EXPECT_THROW(subject.SourceProxy(Proxy({"10.1.1.1:1"})), std::runtime_error);
    EXPECT_EQ(subject.Role(), 0);
    EXPECT_EQ(subject.SourceProxyConfiguration(), nullptr);
    EXPECT_EQ(subject.MicrosnapshotFeatures(), 0x1);
}

TEST(ReplicatorConfigHostTest, HostAddressesAreTexts) {
    // The machine's own name resolves here; every entry parses back as an address.
    std::set<std::string> addresses;
    // This test asks the real machine, so a host name that does not resolve skips it instead of
    // failing it.
    try {
        addresses = ReplicatorConfig::GetHostAddresses();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "host name does not resolve here: " << e.what();
    }
    EXPECT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        // Only the shape is checked: no blank, and at least one dot or colon, which IPv4 and IPv6
        // texts both satisfy.
        EXPECT_EQ(address.find(' '), std::string::npos) << address;
        EXPECT_NE(address.find_first_of(".:"), std::string::npos) << address;
    }
}

// Golden bytes of the start-transfer messages, written out by hand from the header layout:
// magic "FR_OVLEK", u64 body size, u16 version, u16 type, 16 bytes (zero, or the GUID in version
// 12), then the body; texts as u32 length and bytes.
std::string Hex(const Message& message) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    // Views are joined in order, so a message spread over several buffers reads as the one run of
    // bytes it stands for, whatever its division.
    for (const auto& view : message.GetViews()) {
        for (std::uint64_t i = 0; i < view.length; ++i) {
            const std::uint8_t byte = view.Data()[i];
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

std::string AsciiHex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned because a plain char may be signed, and a byte above 0x7f
    // would then give a negative index. "c-7" becomes 632d37.
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

const std::string kMagic = "46525f4f564c454b";
// The bytes keep the order of the id's text with the dashes left out, with no swap of the first
// three fields as in a GUID structure in little-endian memory.
const std::string kGuid = "112233445566778899aabbccddeeff00";  // the id's second half
const std::string kZero16 = "00000000000000000000000000000000";

TEST_F(NodesFixture, StartTransferGoldenBytesInTheDaemonRole) {
    config.SourceDaemon(Daemon({"a:1"}, true, "", "c-7"));
    log.Clear();
    // TARGET_HELLO body: u32 73 + the id, u32 3 + "c-7" = 84 = 0x54 bytes.
    const std::string helloBody = "49000000" + AsciiHex(kId) + "03000000" + AsciiHex("c-7");
    // Numbers are little-endian, so version 0x0C00 reads 000c and type 0x1c reads 1c00. Version 12
    // carries the GUID in both headers and adds a second message with an 8-byte body; the current
    // version has zeros there and sends the hello alone.
    const std::string v12 = kMagic + "5400000000000000" + "000c" + "0200" + kGuid + helloBody +  //
                            kMagic + "0800000000000000" + "000c" + "1c00" + kGuid + "01000000" +
                            "02000000";
    EXPECT_EQ(Hex(config.StartTransfer(0x0C00)), v12);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "[ReplicatorConfig::StartTransfer] TargetHello: " + kId + ", c-7",
                               "[ReplicatorConfig::StartTransfer] SourceProxyStartTransfer"}));
    log.Clear();
    const std::string current = kMagic + "5400000000000000" + "000d" + "0200" + kZero16 + helloBody;
    EXPECT_EQ(Hex(config.StartTransfer(0x0D00)), current);
    // Any version other than 12 is the current one.
    EXPECT_EQ(Hex(config.StartTransfer(0x0B00)), current);
    // Two hello lines and no start-transfer line confirm that the second message is tied to
    // version 12. Asking for 0x0B00 also puts 000d in the header: the version sent is not the one
    // asked for.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "[ReplicatorConfig::StartTransfer] TargetHello: " + kId + ", c-7",
                               "[ReplicatorConfig::StartTransfer] TargetHello: " + kId + ", c-7"}));
}

TEST_F(NodesFixture, StartTransferGoldenBytesInTheProxyRoles) {
    // Source proxy (not local): TARGET_PROXY_START_TRANSFER with an empty body in version 12.
    config.SourceProxy(Proxy({"10.1.1.1:1"}));
    // A source proxy introduces itself with kId, although its record has the replication id r/1;
    // only the connection id c-7 is taken from the record.
    const std::string helloBody = "49000000" + AsciiHex(kId) + "03000000" + AsciiHex("c-7");
    EXPECT_EQ(Hex(config.StartTransfer(0x0C00)), kMagic + "5400000000000000" + "000c" + "0200" +
                                                     kGuid + helloBody + kMagic +
                                                     "0000000000000000" + "000c" + "1d00" + kGuid);
    EXPECT_EQ(Hex(config.StartTransfer(0x0D00)),
              kMagic + "5400000000000000" + "000d" + "0200" + kZero16 + helloBody);

    // Target proxy: the replication id of the record is hello id and replica path.
    config.TargetProxy(Proxy({"10.2.2.2:1"}, "target", "r/1"));
    log.Clear();
    // TARGET_HELLO body: u32 3 + "r/1", u32 3 + "c-7" = 14 bytes; start body: u32 3 + "r/1" = 7.
    const std::string targetHello = "03000000" + AsciiHex("r/1") + "03000000" + AsciiHex("c-7");
    const std::string daemonStart = "03000000" + AsciiHex("r/1");
    // The source record is still set, but once a target record is there its side decides the
    // messages: the hello carries r/1 in place of kId. The start message follows in both versions,
    // while the source roles send one only in version 12.
    EXPECT_EQ(Hex(config.StartTransfer(0x0D00)),
              kMagic + "0e00000000000000" + "000d" + "0200" + kZero16 + targetHello + kMagic +
                  "0700000000000000" + "000d" + "1e00" + kZero16 + daemonStart);
    EXPECT_EQ(Hex(config.StartTransfer(0x0C00)),
              kMagic + "0e00000000000000" + "000c" + "0200" + kGuid + targetHello + kMagic +
                  "0700000000000000" + "000c" + "1e00" + kGuid + daemonStart);
    // The lines of one call. They are appended once more because both versions log the same texts.
    const std::vector<std::string> twice{
        "[ReplicatorConfig::StartTransfer] TargetHello: r/1, c-7",
        "[ReplicatorConfig::StartTransfer] TargetDaemonStartTransfer: replicaPath: r/1"};
    std::vector<std::string> expected = twice;
    expected.insert(expected.end(), twice.begin(), twice.end());
    EXPECT_EQ(log.Texts(), expected);
}

TEST_F(NodesFixture, NextNodeIsCachedUntilAChange) {
    config.SourceDaemon(Daemon({"a:1", "b:2"}, true, "g"));
    log.Clear();
    const auto first = config.NextNode();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->addresses, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(first->gateId, "g");
    EXPECT_EQ(first->timeoutMs, 15000u);
    EXPECT_EQ(first->reserved, 7u);
    EXPECT_EQ(config.NextNode(), first);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"[ReplicatorConfig::NextNode] Next node is source proxy"})
        << "built once";
    // This error message empties the record's addresses and drops the cached node. The rebuilt
    // node has no addresses but keeps gate "g", so a node that is not null may still offer nowhere
    // to connect.
    config.SetNodeMessage(2, Message::FromErrorCode(errc::ReplicatorErrc::ReplicationReset, 0));
    const auto second = config.NextNode();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->addresses.empty());
    EXPECT_EQ(second->gateId, "g");
}

// Readers that compare address lists while the next node keeps wiping them: every record a reader
// holds stays whole (ThreadSanitizer sees no race on a record).
TEST(ReplicatorConfigStressTest, AddressReadersDuringWipes) {
    testing::ReplicatorTestLog log(kId);
    ReplicatorConfig config(kId, log.Logger(), [] { return std::set<std::string>(); });
    const std::vector<std::string> full{"10.1.1.1:3260", "10.1.1.2:3260", "10.1.1.3:3260"};
    config.SourceDaemon(Daemon(full));
    // Built once and passed again in each round; the restored addresses give the next round
    // something to wipe.
    const Message wipe = Message::FromErrorCode(errc::ReplicatorErrc::ConnectionIdChanged, 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!done.load()) {
                // The record was set before the threads start, so it is used without a null check;
                // the node is checked. A reader may meet an empty list or the full one, and
                // anything between counts as a failure. That holds only while the config replaces
                // records instead of editing one that a reader may hold.
                const auto record = config.SourceDaemonConfiguration();
                const auto addresses = record->node.addresses;  // a copy, taken without the mutex
                if (!addresses.empty() && !ReplicatorConfig::AddressListsEqual(addresses, full)) {
                    failures.fetch_add(1);
                }
                const auto node = config.NextNode();
                if (node && !node->addresses.empty() && node->addresses != full) {
                    failures.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }
    // Has to run on each way out of the test once the threads exist, the early FAIL included:
    // destroying a std::thread that was not joined ends the process.
    const auto stopReaders = [&] {
        done.store(true);
        for (auto& reader : readers) {
            reader.join();
        }
    };
    // The wipes must overlap the readers: wait (bounded) until all three run, then keep wiping
    // until they have read while the wipes went on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (started.load() < 3) {
        stopReaders();
        FAIL() << "the readers did not start within 20 s";
    }
    // Reads made before the first wipe must not count towards the overlap, so they are subtracted.
    const std::uint64_t readsBefore = reads.load();
    constexpr int kRounds = 2000;
    int rounds = 0;
    // Runs at least 2000 rounds, then goes on while fewer than 100 reads have happened, up to the
    // deadline. With 40 reads after round 2000 it continues; with 100 or more it stops there. The
    // deadline is shared with the wait for the start and does not shorten the first 2000 rounds.
    while (rounds < kRounds ||
           (reads.load() - readsBefore < 100 && std::chrono::steady_clock::now() < deadline)) {
        config.NextNode();  // a cached node makes the wipe happen
        config.SetNodeMessage(2, wipe);
        config.SourceDaemon(Daemon(full));
        ++rounds;
    }
    // Taken before the readers are stopped, so that reads made after the last wipe, while the
    // threads are joined, do not help to reach 100.
    const std::uint64_t readsDuring = reads.load() - readsBefore;
    stopReaders();
    EXPECT_GE(readsDuring, 100u) << "the readers did not run while the addresses were wiped";
    EXPECT_EQ(failures.load(), 0);
    // One warning for each round, counted over the real number of rounds since the loop may run
    // past kRounds. A round whose wipe was skipped or reported twice would upset the count.
    EXPECT_EQ(log.Texts(kLogWarning).size(), static_cast<std::size_t>(rounds));
}

}  // namespace
}  // namespace vyr
