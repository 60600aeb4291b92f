/*
 * Checks ProxyReplicatorState through its public calls: the flags word, the stream states, the
 * marker, the metrics view and the exact log lines. The main test is a table of scenarios, each a
 * list of steps run in order on one fresh state, so the flags expected after one step are the
 * starting point of the next. Call and Ask build the steps, and the small lambdas and functions
 * above the table wrap the calls that recur. The remaining tests drive a state directly, and Walk
 * turns a metrics view into a map so that values can be compared by path.
 */
#include "replication/replicator-state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/logging/logger-frontend.h"
#include "metrics/registry.h"
#include "replication/metrics-test-recorder.h"
#include "replication/replicator-test-log.h"
#include "transport/message-bodies.h"

namespace vyr {
namespace {

using Flags = std::uint64_t;
// The flags word holds one progress bit for each stream. The traffic stream uses the low four
// bits: 0x1 OFFLINE, 0x2 NEW_CONNECTION, 0x4 TARGET_START_TRANSFER_PASSED, 0x8
// FILTER_START_SENDING_PASSED.
constexpr auto kTraffic = ClientStreamKind::Traffic;
// The command stream uses the same four steps shifted left by four bits, 0x10 to 0x80, plus 0x100
// DISABLED until it first connects. A fresh state is therefore 0x101, and 0x42 means command at
// TARGET_START_TRANSFER_PASSED with traffic at NEW_CONNECTION.
constexpr auto kCommand = ClientStreamKind::Command;

// One call and what it must give: the result (for decisions), the flags word
// afterwards and the lines it writes.
struct Step {
    // Used only in the failure message, after the scenario's name, to tell which step went wrong.
    std::string call;
    std::function<int(ProxyReplicatorState&)> run;
    int result;  // -1: the call has no result
    // The whole word is compared, so a step also proves that the other stream's bits did not move.
    Flags flags;
    std::vector<std::string> lines;
};

// Builds a step for a call that returns nothing. The wrapper returns -1 and the step expects -1,
// so the runner can compare results without a special case. Leaving out `lines` means that the
// call must log nothing.
Step Call(std::string call, std::function<void(ProxyReplicatorState&)> run, Flags flags,
          std::vector<std::string> lines = {}) {
    // `run` is captured by copy because the step is executed long after this function's parameter
    // is gone.
    return {std::move(call),
            [run](ProxyReplicatorState& s) {
                run(s);
                return -1;
            },
            -1, flags, std::move(lines)};
}

// Builds a step for a decision, whose result is compared as an int: 0 or 1 for the yes/no
// questions, the enum's value for StartTransceiver.
Step Ask(std::string call, std::function<int(ProxyReplicatorState&)> run, int result, Flags flags,
         std::vector<std::string> lines = {}) {
    return {std::move(call), std::move(run), result, flags, std::move(lines)};
}

const auto kClientConnected = [](ProxyReplicatorState& s) { s.ClientConnected(); };
const auto kCommandConnected = [](ProxyReplicatorState& s) { s.CommandStreamConnected(); };
const auto kTransmitterOnline = [](ProxyReplicatorState& s) { s.TransmitterOnline(); };
// Carries no stream kind, so the state picks the stream itself: traffic while the command stream
// is DISABLED (0x101 -> 0x104), the command stream once it has ever connected (0x21 -> 0x41, and
// 0x18 -> 0x48 even after it has gone).
const auto kPassed = [](ProxyReplicatorState& s) { s.TargetStartTransferPassed(); };
// Not a pure question: a yes moves the stream on to FILTER_START_SENDING_PASSED, so asking again
// gives no. A refusal changes nothing and logs nothing.
int CanPass(ProxyReplicatorState& s, ClientStreamKind k) {
    return s.CanPassFilterStartSending(k) ? 1 : 0;
}
// The 7 is the transfer mode that the expected lines repeat. The result is 1 when the transmitter
// is online and 0 when the transfer has to wait. `k` selects the flag to advance, while `name`
// only shapes the log text: "Daemon" gives "[DaemonStream::DaemonStartTransfer]".
int Start(ProxyReplicatorState& s, ClientStreamKind k, const char* name) {
    return s.StartTransfer(7, k, name) ? 1 : 0;
}

// Every flag change is logged with this prefix, whichever call caused it; a client's connect or
// disconnect writes it too.
const std::string kFlagLine = "[ReplicatorState::CanPassFilterStartSending] ";

// Covers which stream's progress opens the filter, when a transfer starts at once, what
// StartTransceiver decides and when a DIE may pass. StartTransceiver's argument says whether the
// queue still holds something. An offline transmitter is needed for a result other than 0; then a
// client that is ONLINE gives 1 (reconnect), and a client in BYE gives 1 with a non-empty queue
// but 2 (disconnect the client) with an empty one. With both sides offline it stays 0, even if the
// queue is not empty.
TEST(ReplicatorStateTest, ScenarioTableOfFlagsDecisionsAndLines) {
    struct Scenario {
        std::string name;
        // The order matters: a step inserted or removed in the middle shifts the expected flags
        // and lines of the steps after it.
        std::vector<Step> steps;
    };
    // Once the command stream is connected, its pass opens traffic as well. From 0x22 a command
    // start gives 0x42, traffic is still refused, and the command's pass then moves both streams,
    // 0x40 -> 0x80 and 0x2 -> 0x8, ending at 0x88 with two lines. That carry happens only at the
    // moment of the pass: a client that reconnects afterwards is at 0x82 and needs its own start
    // transfer, 0x84, before it passes. Without a command stream both kinds are answered from the
    // traffic bits. A repeated start transfer logs its own line again but no flag line, as the bit
    // is already set.
    const std::vector<Scenario> scenarios = {
        {"fresh state refuses both streams",
         {Ask(
              "can pass traffic", [](auto& s) { return CanPass(s, kTraffic); }, 0, 0x101),
          Ask(
              "can pass command", [](auto& s) { return CanPass(s, kCommand); }, 0, 0x101)}},
        {"without a command stream the traffic stream alone decides, once",
         {Call("passed", kPassed, 0x104,
               {kFlagLine + "OFFLINE -> TARGET_START_TRANSFER_PASSED (0x1 -> 0x4)"}),
          Ask("can pass command", [](auto& s) { return CanPass(s, kCommand); }, 1, 0x108,
              {kFlagLine + "TARGET_START_TRANSFER_PASSED -> "
                           "FILTER_START_SENDING_PASSED (0x4 -> 0x8)"}),
          Ask(
              "again", [](auto& s) { return CanPass(s, kTraffic); }, 0, 0x108)}},
        {"traffic stream: connect, start transfer while the transmitter is "
         "offline, then pass",
         {Call("client connected", kClientConnected, 0x102,
               {"[ReplicatorClient::StateChanged] OFFLINE -> ONLINE",
                kFlagLine + "OFFLINE -> NEW_CONNECTION (0x1 -> 0x2)"}),
          Ask("start transfer", [](auto& s) { return Start(s, kTraffic, "Daemon"); }, 0, 0x104,
              {"[DaemonStream::DaemonStartTransfer] Transfer mode: 7, "
               "transmitter: OFFLINE, will start later",
               kFlagLine + "NEW_CONNECTION -> TARGET_START_TRANSFER_PASSED (0x2 "
                           "-> 0x4)"}),
          Ask("start transfer again", [](auto& s) { return Start(s, kTraffic, "Daemon"); }, 0,
              0x104,
              {"[DaemonStream::DaemonStartTransfer] Transfer mode: 7, "
               "transmitter: OFFLINE, will start later"}),
          Ask("can pass", [](auto& s) { return CanPass(s, kTraffic); }, 1, 0x108,
              {kFlagLine + "TARGET_START_TRANSFER_PASSED -> "
                           "FILTER_START_SENDING_PASSED (0x4 -> 0x8)"}),
          Call("client disconnected", [](auto& s) { s.ClientDisconnected(true); }, 0x101,
               {"[ReplicatorClient::StateChanged] ONLINE -> OFFLINE",
                kFlagLine + "FILTER_START_SENDING_PASSED -> OFFLINE (0x8 -> 0x1)"})}},
        {"start transfer with the transmitter online starts now; a stream kind "
         "that is not connected "
         "changes no flag",
         {Call("transmitter online", kTransmitterOnline, 0x101,
               {"[TransmitterStream::TransmitterStream] OFFLINE -> ONLINE"}),
          Ask("start traffic, not connected", [](auto& s) { return Start(s, kTraffic, "Traffic"); },
              1, 0x101,
              {"[TrafficStream::TrafficStartTransfer] Transfer mode: 7, "
               "transmitter: ONLINE, starting now"}),
          Ask("start with another kind",
              [](auto& s) {
                  // A kind that is neither traffic nor command has no progress bits, so the flags
                  // stay at 0x101. The answer is still 1, because it depends on the transmitter
                  // alone, which an earlier step put online.
                  return s.StartTransfer(7, static_cast<ClientStreamKind>(5), "X") ? 1 : 0;
              },
              1, 0x101,
              {"[XStream::XStartTransfer] Transfer mode: 7, transmitter: ONLINE, "
               "starting now"})}},
        {"command stream passes first and carries the traffic stream along",
         {Call("client connected", kClientConnected, 0x102,
               {"[ReplicatorClient::StateChanged] OFFLINE -> ONLINE",
                kFlagLine + "OFFLINE -> NEW_CONNECTION (0x1 -> 0x2)"}),
          Call("command connected", kCommandConnected, 0x22,
               {kFlagLine + "DISABLED -> NEW_CONNECTION (0x100 -> 0x20)"}),
          Ask(
              "traffic cannot pass yet", [](auto& s) { return CanPass(s, kTraffic); }, 0, 0x22),
          Ask("command start", [](auto& s) { return Start(s, kCommand, "Command"); }, 0, 0x42,
              {"[CommandStream::CommandStartTransfer] Transfer mode: 7, "
               "transmitter: OFFLINE, will start later",
               kFlagLine + "NEW_CONNECTION -> TARGET_START_TRANSFER_PASSED (0x20 "
                           "-> 0x40)"}),
          Ask(
              "traffic kind does not use the command's progress",
              [](auto& s) { return CanPass(s, kTraffic); }, 0, 0x42),
          Ask("command can pass", [](auto& s) { return CanPass(s, kCommand); }, 1, 0x88,
              {kFlagLine + "TARGET_START_TRANSFER_PASSED -> "
                           "FILTER_START_SENDING_PASSED (0x40 -> 0x80)",
               kFlagLine + "NEW_CONNECTION -> FILTER_START_SENDING_PASSED (0x2 -> 0x8)"}),
          Ask(
              "neither again", [](auto& s) { return CanPass(s, kCommand) + CanPass(s, kTraffic); },
              0, 0x88)}},
        {"after the command stream has passed, a new traffic stream passes on "
         "its own start transfer",
         {Call("command connected", kCommandConnected, 0x21,
               {kFlagLine + "DISABLED -> NEW_CONNECTION (0x100 -> 0x20)"}),
          Call("passed", kPassed, 0x41,
               {kFlagLine + "NEW_CONNECTION -> TARGET_START_TRANSFER_PASSED (0x20 -> 0x40)"}),
          Ask("command can pass", [](auto& s) { return CanPass(s, kCommand); }, 1, 0x88,
              {kFlagLine + "TARGET_START_TRANSFER_PASSED -> "
                           "FILTER_START_SENDING_PASSED (0x40 -> 0x80)",
               kFlagLine + "OFFLINE -> FILTER_START_SENDING_PASSED (0x1 -> 0x8)"}),
          Call("client reconnects",
               [](auto& s) { s.ClientDisconnected(true), s.ClientConnected(); }, 0x82,
               {kFlagLine + "FILTER_START_SENDING_PASSED -> OFFLINE (0x8 -> 0x1)",
                "[ReplicatorClient::StateChanged] OFFLINE -> ONLINE",
                kFlagLine + "OFFLINE -> NEW_CONNECTION (0x1 -> 0x2)"}),
          Ask(
              "traffic not yet", [](auto& s) { return CanPass(s, kTraffic); }, 0, 0x82),
          Ask("traffic start", [](auto& s) { return Start(s, kTraffic, "T"); }, 0, 0x84,
              {"[TStream::TStartTransfer] Transfer mode: 7, transmitter: "
               "OFFLINE, will start later",
               kFlagLine + "NEW_CONNECTION -> TARGET_START_TRANSFER_PASSED (0x2 "
                           "-> 0x4)"}),
          Ask("traffic passes", [](auto& s) { return CanPass(s, kTraffic); }, 1, 0x88,
              {kFlagLine + "TARGET_START_TRANSFER_PASSED -> "
                           "FILTER_START_SENDING_PASSED (0x4 -> 0x8)"}),
          Call("command gone: never DISABLED again", [](auto& s) { s.CommandStreamDisconnected(); },
               0x18, {kFlagLine + "FILTER_START_SENDING_PASSED -> OFFLINE (0x80 -> 0x10)"}),
          Call("passed goes to the command stream", kPassed, 0x48,
               {kFlagLine + "OFFLINE -> TARGET_START_TRANSFER_PASSED (0x10 -> 0x40)"})}},
        {"transceiver decisions",
         {Ask("both offline", [](auto& s) { return static_cast<int>(s.StartTransceiver(true)); }, 0,
              0x101,
              {"[Replicator::StartTransceiver] Receiver: OFFLINE, transmitter: "
               "OFFLINE, queue: not empty, skipping "
               "reconnect"}),
          Call("client connected", kClientConnected, 0x102,
               {"[ReplicatorClient::StateChanged] OFFLINE -> ONLINE",
                kFlagLine + "OFFLINE -> NEW_CONNECTION (0x1 -> 0x2)"}),
          Ask("client online", [](auto& s) { return static_cast<int>(s.StartTransceiver(false)); },
              1, 0x102,
              {"[Replicator::StartTransceiver] Receiver: ONLINE, transmitter: "
               "OFFLINE, queue: empty, reconnecting "
               "now"}),
          Call("client bye", [](auto& s) { s.TargetBye(StateSide::In, 1000); }, 0x102,
               {"[ReplicatorClient::TargetBye] ONLINE -> BYE"}),
          Ask("bye, empty queue",
              [](auto& s) { return static_cast<int>(s.StartTransceiver(false)); }, 2, 0x102,
              {"[Replicator::StartTransceiver] Receiver: BYE, transmitter: "
               "OFFLINE, queue: empty, disconnecting "
               "client"}),
          Ask("bye, queue not empty",
              [](auto& s) { return static_cast<int>(s.StartTransceiver(true)); }, 1, 0x102,
              {"[Replicator::StartTransceiver] Receiver: BYE, transmitter: "
               "OFFLINE, queue: not empty, reconnecting "
               "now"}),
          Call("transmitter connecting", [](auto& s) { s.TransmitterConnecting(); }, 0x102,
               {"[TransmitterStream::StateChanged] OFFLINE -> CONNECTING"}),
          Ask("transmitter not offline",
              [](auto& s) { return static_cast<int>(s.StartTransceiver(true)); }, 0, 0x102,
              {"[Replicator::StartTransceiver] Receiver: BYE, transmitter: "
               "CONNECTING, queue: not empty, skipping "
               "reconnect"})}},
        {"a DIE reaches the client only as the answer to this node's own BYE",
         {Ask("no BYE yet", [](auto& s) { return s.FilterDie(StateSide::Out) ? 1 : 0; }, 0, 0x101,
              {"[BackwardStream::FilterDie] Last incoming BYE from client has "
               "timestamp '<not set>', last outgoing "
               "bye from this node has timestamp '<not set>', DIE cannot pass"}),
          Call("both BYEs",
               [](auto& s) {
                   // The comma operator runs the incoming BYE first, which fixes the order of the
                   // two expected lines. In stores the client's stamp and Out this node's own;
                   // FilterDie(Out) says yes only if both are set and equal. Stamps count 100 ns
                   // ticks from 1970, so 10'000'000 prints as 00:00:01.000. The later 10'000'001
                   // prints the same, since the text stops at milliseconds, yet it must be
                   // refused: the comparison uses the raw numbers. That second own BYE logs
                   // nothing because the transmitter is already in BYE.
                   s.TargetBye(StateSide::In, 10'000'000), s.TargetBye(StateSide::Out, 10'000'000);
               },
               0x101,
               {"[ReplicatorClient::TargetBye] OFFLINE -> BYE",
                "[TransmitterStream::TargetBye] OFFLINE -> BYE"}),
          Ask("same stamp", [](auto& s) { return s.FilterDie(StateSide::Out) ? 1 : 0; }, 1, 0x101,
              {"[BackwardStream::FilterDie] Last incoming BYE from client has "
               "timestamp '1970-01-01T00:00:01.000Z', "
               "last outgoing bye from this node has timestamp "
               "'1970-01-01T00:00:01.000Z', DIE can pass",
               "[ReplicatorClient::FilterDie] BYE -> DIE"}),
          Call(
              "later own BYE", [](auto& s) { s.TargetBye(StateSide::Out, 10'000'001); }, 0x101),
          Ask("stamps that print alike still differ",
              [](auto& s) { return s.FilterDie(StateSide::Out) ? 1 : 0; }, 0, 0x101,
              {"[BackwardStream::FilterDie] Last incoming BYE from client has "
               "timestamp '1970-01-01T00:00:01.000Z', "
               "last outgoing bye from this node has timestamp "
               "'1970-01-01T00:00:01.000Z', DIE cannot pass"}),
          Call("transmitter offline forgets its BYE", [](auto& s) { s.TransmitterOffline(true); },
               0x101, {"[TransmitterStream::~TransmitterStream] BYE -> OFFLINE"}),
          Ask("after offline", [](auto& s) { return s.FilterDie(StateSide::Out) ? 1 : 0; }, 0,
              0x101,
              {"[BackwardStream::FilterDie] Last incoming BYE from client has "
               "timestamp '1970-01-01T00:00:01.000Z', "
               "last outgoing bye from this node has timestamp '<not set>', DIE "
               "cannot pass"}),
          Ask("a DIE at the transmitter",
              [](auto& s) { return s.FilterDie(StateSide::In) ? 1 : 0; }, 0, 0x101,
              {"[TransmitterStream::FilterDie] OFFLINE -> DIE"}),
          Call(
              "stop sending out is ignored", [](auto& s) { s.FilterStopSending(StateSide::Out); },
              0x101),
          Call("transmitter offline, stream kept", [](auto& s) { s.TransmitterOffline(false); },
               0x101, {"[TransmitterStream::StateChanged] DIE -> OFFLINE"}),
          Call("stop sending in", [](auto& s) { s.FilterStopSending(StateSide::In); }, 0x101,
               {"[TransmitterStream::FilterStopSending] OFFLINE -> DIE"})}},
    };
    // Each scenario gets its own log and state, so none depends on the one before it.
    for (const Scenario& scenario : scenarios) {
        testing::ReplicatorTestLog log;
        ProxyReplicatorState state(log.Logger());
        for (const Step& step : scenario.steps) {
            // Cleared before each step so that the lines compared below belong to this call alone.
            log.Clear();
            const int result = step.run(state);
            const std::string where = scenario.name + " / " + step.call;
            // EXPECT rather than ASSERT lets the remaining steps run after a mismatch, though one
            // wrong transition can make later steps of the same scenario fail as well.
            EXPECT_EQ(result, step.result) << where;
            EXPECT_EQ(state.Flags(), step.flags) << where;
            EXPECT_EQ(log.Texts(kLogInfo), step.lines) << where;
            // The line before compares only the INFO texts. Equal totals show that the call wrote
            // nothing at another level.
            EXPECT_EQ(log.Lines().size(), step.lines.size()) << where << ": every line at INFO";
        }
    }
}

// Checks the numeric states that the connection calls leave behind, and the fallback of the three
// text functions.
TEST(ReplicatorStateTest, StreamStatesFollowTheReports) {
    testing::ReplicatorTestLog log;
    ProxyReplicatorState state(log.Logger());
    EXPECT_EQ(state.StreamStates().client, 0);
    state.ClientConnected();
    state.TransmitterConnecting();
    EXPECT_EQ(state.StreamStates().client, static_cast<std::uint16_t>(StreamState::ONLINE));
    EXPECT_EQ(state.StreamStates().transmitter,
              static_cast<std::uint16_t>(StreamState::CONNECTING));
    log.Clear();
    // Reports are compared with the stored state, so a repeated one is not a change.
    state.TransmitterConnecting();
    EXPECT_TRUE(log.Texts().empty()) << "the same state again logs nothing";
    // Values outside the known ones must give a text rather than fail. 0x3 is two valid flag bits
    // at once, which is not a single step and so has no name either.
    EXPECT_EQ(StreamStateText(9), "UNKNOWN");
    EXPECT_EQ(TransferFlagText(0x3), "UNKNOWN");
    // StartTransceiver's decisions run from 0 to 2, so 3 is the first value without a name.
    EXPECT_EQ(ReconnectDecisionText(3), "UNKNOWN");
}

// A marker counts as changed when its traffic kind or its rpo differs; the other two fields of the
// message do not matter.
TEST(ReplicatorStateTest, MarkersLogOnlyChangesOfIncomingOnes) {
    testing::ReplicatorTestLog log;
    ProxyReplicatorState state(log.Logger());
    // A fresh state already has a marker, traffic 2 (UNINITED_TRAFFIC) with rpo 0, which is why
    // the first incoming marker logs a change from those values.
    EXPECT_EQ(state.LastMarker().traffic, 2u);
    EXPECT_EQ(state.LastMarker().rpo, 0u);

    state.TargetSetMarker(StateSide::In, ProtocolTargetSetMarker{1, 99, 30, 500});
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "[ReplicatorState::TargetSetMarker] UNINITED_TRAFFIC (rpo: 0) -> "
                               "DIRTY_TRAFFIC (rpo: 30)"});
    log.Clear();
    // Differs from the previous marker only in its second and fourth fields, 99 -> 100 and 500 ->
    // 501, so it is not a change.
    state.TargetSetMarker(StateSide::In, ProtocolTargetSetMarker{1, 100, 30, 501});
    // Has another traffic kind and another rpo, so it would log if it came in. Going out, it must
    // neither log nor replace the stored marker, which the checks below confirm with traffic 1 and
    // rpo 30.
    state.TargetSetMarker(StateSide::Out, ProtocolTargetSetMarker{0, 100, 5, 502});
    EXPECT_TRUE(log.Texts().empty()) << "same marker in, and outgoing markers, log nothing";
    const MarkerRecord marker = state.LastMarker();
    EXPECT_EQ(marker.traffic, 1u);
    EXPECT_EQ(marker.rpo, 30u);
    EXPECT_EQ(marker.reserved1 | marker.reserved2, 0u);
}

// What a reader of the view sees: metric path -> value ("t" for a time, texts without quotes).
std::map<std::string, std::string> Walk(const IVisibleInMetrics& view) {
    // The recorder turns the visited nodes into text lines of the form path=value, which the loop
    // below takes apart.
    testing::MetricsRecorder recorder;
    for (const auto& entry : view.MetricsEntries()) {
        entry.node->accept(entry.name, recorder);
    }
    std::map<std::string, std::string> values;
    for (const auto& line : recorder.lines) {
        // The first '=' ends the path, so a value may itself contain one. Lines without any '='
        // carry no value and are skipped.
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        // A leading '@' marks a time. It differs from run to run, so it is replaced by a fixed "t"
        // that tests can compare.
        if (!value.empty() && value.front() == '@') {
            value = "t";
        } else if (value.size() >= 2 && value.front() == '\'') {
            // Drops the first and last character, turning 'UNINITED_TRAFFIC' in quotes into the
            // bare text. The size test above keeps a lone quote out of this branch.
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

TEST(ReplicatorStateTest, MetricsViewShowsEveryCellAtItsPath) {
    testing::ReplicatorTestLog log;
    // Held by a unique_ptr so that the test can destroy the state while the view is still in use.
    auto state = std::make_unique<ProxyReplicatorState>(log.Logger());
    const auto view = state->MetricsView();
    // Called on the spot. The names go into a vector, not a set, so their order is checked as
    // well.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : view->MetricsEntries())
            out.emplace_back(e.name);
        return out;
    }();
    EXPECT_EQ(names,
              (std::vector<std::string>{"passed_packets", "connections", "disconnect", "marker"}));
    // Fresh: only the marker (stamped at construction) shows.
    EXPECT_EQ(Walk(*view),
              (std::map<std::string, std::string>{{"marker/updated", "t"},
                                                  {"marker/rpo", "144115188075855872"},
                                                  {"marker/traffic", "UNINITED_TRAFFIC"}}));

    // Each call gets its own number, 11 to 17, so a value that landed in the wrong cell would show
    // up by its number.
    state->FilterStartSendingPassed(StateSide::In, 11);
    state->DeliveryConfirmPassed(StateSide::Out, 12);
    // An outgoing marker fills its packet cell with 13 but leaves the marker cells alone, so the
    // expected values below still show UNINITED_TRAFFIC.
    state->TargetSetMarker(StateSide::Out, ProtocolTargetSetMarker{0, 0, 0, 13});
    state->IntervalEndPassed(StateSide::In, 14);
    state->MicrosnapshotPassed(StateSide::Out, 15);
    state->SyncPassed(static_cast<StateSide>(99),
                      16);                         // any other side counts as out
    // Reported for Out, yet expected below under transactions/in, because both sides share that
    // cell.
    state->TransactionPassed(StateSide::Out, 17);  // one cell only
    state->ClientConnected();
    // False means an unclean shutdown, and each such call is counted, even the second and third,
    // when the client is already offline.
    state->ClientDisconnected(false);
    state->ClientDisconnected(false);
    state->ClientDisconnected(false);
    state->TransmitterOnline();
    const auto lines = log.Texts();
    // The line with count 3 must appear exactly once, so a call that logs without counting would
    // be noticed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[ReplicatorClient::StateChanged] Unclean socket shutdown count: 3"),
              1);
    state.reset();  // the view keeps its cells
    const auto values = Walk(*view);
    const std::map<std::string, std::string> expected = {
        {"passed_packets/filter/start/in/packet", "11"},
        {"passed_packets/filter/confirmed_number/out/packet", "12"},
        {"passed_packets/target/marker/out/packet", "13"},
        {"passed_packets/target/end/in/packet", "14"},
        {"passed_packets/target/microsnapshot/out/packet", "15"},
        {"passed_packets/target/sync/out/packet", "16"},
        {"passed_packets/target/transactions/in/packet", "17"},
        {"connections/in/state", "0"},
        {"connections/out/state", "2"},
        {"disconnect/in/count", "3"},
        {"marker/rpo", "144115188075855872"},
        {"marker/traffic", "UNINITED_TRAFFIC"},
    };
    for (const auto& [path, value] : expected) {
        const auto found = values.find(path);
        // ASSERT ends the test here if the path is missing, because the next line would otherwise
        // dereference the end iterator.
        ASSERT_NE(found, values.end()) << path;
        EXPECT_EQ(found->second, value) << path;
        // The time sits beside the value under the same parent: "connections/in/state" gives
        // "connections/in/updated".
        const std::string updated = path.substr(0, path.rfind('/')) + "/updated";
        EXPECT_EQ(values.count(updated), 1u) << updated;
    }
    // Twelve values would bring twelve times, but marker/rpo and marker/traffic share one, so 12 *
    // 2 - 1 = 23 paths are expected and one more would fail.
    EXPECT_EQ(values.size(), expected.size() * 2 - 1)
        << "nothing else shows (the marker has one time for two values)";
}

// Taking the id also removes it from the state, so the second call finds nothing left.
TEST(ReplicatorStateTest, PreviousConnectionIdIsTakenOnce) {
    testing::ReplicatorTestLog log;
    ProxyReplicatorState state(log.Logger());
    state.SetPreviousConnectionId("conn-9");
    EXPECT_EQ(state.TakePreviousConnectionId(), "conn-9");
    EXPECT_EQ(state.TakePreviousConnectionId(), "");
}

}  // namespace
}  // namespace vyr
