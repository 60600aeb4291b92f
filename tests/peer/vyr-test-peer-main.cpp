// vyr-test-peer: plays the next node of a replication connection on the loopback, for trying a
// connecting node by hand. It prints the address it listens on and serves until standard input
// closes.
//
//   vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions 3328,3072]
//                 [--component <n>] [--module <text>]
//                 [--cert <pem file> --key <pem file>] [--start-sending <last packet number>]
//
// With a gate mode other than none it first reads the gate request and answers it; it then sends
// an INTRODUCTION with the given protocol versions (decimal or 0x-prefixed). With a certificate and
// key it then runs the server side of a TLS handshake with them. It reads the hello (one message,
// two when the versions leave out 13.0) and, with --start-sending, answers with
// FILTER_START_SENDING carrying that last packet number (with the route [{13.0, 8, 1}] in version
// 13). At the end it prints, per connection, the server name and client certificate fingerprint it
// saw under TLS.
//
//   vyr-test-peer --replica <image file> --state <state file> [--size <bytes>[K|M|G]]
//                 [--port <n>] [--gate pass|none] [--versions a,b] [--cert <pem> --key <pem>]
//                 [--scenario normal|drop|stale|v12|nodie|wipe|oversize|beyond] [--after <n>]
//                 [--stale-packet <n>] [--beyond <n>]
//
// plays a next node that keeps a replica (tests/peer/replica-node.h): it writes what it receives
// into the image at its byte offsets, keeps its last packet number in the state file, confirms,
// answers BYE, and answers hash calculations with the image's allocation and block digests.
// Scenarios: drop closes the connection once after --after messages; stale does that and then
// announces --stale-packet (default 1) on the next connection; v12 offers version 12 only; nodie
// leaves BYE unanswered; wipe answers --after messages with "Replication is reset"; oversize sends
// a header with a 2 GiB body after --after messages; beyond confirms --beyond (default 1000)
// packets past the first confirmation once. It serves until standard input closes or it is
// killed, then prints what it saw.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/peer/arguments.h"
#include "tests/peer/replica-node.h"
#include "tests/peer/test-peer.h"

namespace {

int Usage() {
    std::cerr << "usage: vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions a,b]"
                 " [--component n] [--module text] [--cert file --key file]"
                 " [--start-sending n]\n"
                 "       vyr-test-peer --replica <image> --state <file> ... (see --help)\n";
    return 2;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The TLS identity of the two PEM files, none without them; false (after a message) when a file
// cannot be read.
bool LoadIdentity(const std::string& certPath, const std::string& keyPath,
                  std::optional<vyr::peer::TlsIdentity>& identity) {
    if (certPath.empty()) {
        return true;
    }
    const auto cert = ReadFile(certPath);
    const auto key = ReadFile(keyPath);
    if (!cert || !key) {
        std::cerr << "vyr-test-peer: cannot read " << (cert ? keyPath : certPath) << "\n";
        return false;
    }
    identity = vyr::peer::TlsIdentity{*cert, *key};
    return true;
}

// A number from the command line; throws std::invalid_argument (which ends in the usage text)
// when it does not read whole or lies beyond `most`.
std::uint64_t Number(const std::string& text, std::uint64_t most = UINT64_MAX) {
    const std::optional<std::uint64_t> value = vyr::peer::ParseNumber(text, most);
    if (!value) {
        throw std::invalid_argument(text);
    }
    return *value;
}

std::vector<std::uint16_t> Versions(const std::string& list) {
    std::vector<std::uint16_t> versions;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        versions.push_back(static_cast<std::uint16_t>(Number(item, UINT16_MAX)));
    }
    return versions;
}

int ReplicaUsage() {
    std::cerr << "usage: vyr-test-peer --replica <image> --state <file> [--size n[K|M|G]]"
                 " [--port n] [--gate pass|none] [--versions a,b] [--cert file --key file]"
                 " [--scenario normal|drop|stale|v12|nodie|wipe|oversize|beyond] [--after n]"
                 " [--stale-packet n] [--beyond n]"
                 " [--interval-copies folder --interval-copy-ranges offset:length,...]\n";
    return 2;
}

int RunReplica(int argc, char** argv) {
    using namespace vyr::peer;
    ReplicaOptions options;
    std::string scenario = "normal";
    std::uint64_t after = 0;
    std::uint64_t stalePacket = 1;
    std::uint64_t beyond = 1000;
    std::string certPath;
    std::string keyPath;
    std::string copyRanges;
    if (argc % 2 == 0) {
        return ReplicaUsage();
    }
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            const std::string value = argv[i + 1];
            if (option == "--replica") {
                options.imagePath = value;
            } else if (option == "--state") {
                options.statePath = value;
            } else if (option == "--size") {
                const auto size = ParseSize(value, INT64_MAX);
                if (!size) {
                    return ReplicaUsage();
                }
                options.imageSize = *size;
            } else if (option == "--port") {
                options.port = static_cast<std::uint16_t>(Number(value, UINT16_MAX));
            } else if (option == "--gate" && (value == "pass" || value == "none")) {
                options.gate = value == "pass";
            } else if (option == "--versions") {
                options.versions = Versions(value);
            } else if (option == "--cert") {
                certPath = value;
            } else if (option == "--key") {
                keyPath = value;
            } else if (option == "--scenario") {
                scenario = value;
            } else if (option == "--after") {
                after = Number(value);
            } else if (option == "--stale-packet") {
                stalePacket = Number(value);
            } else if (option == "--beyond") {
                beyond = Number(value);
            } else if (option == "--interval-copies") {
                options.intervalCopies = value;
            } else if (option == "--interval-copy-ranges") {
                copyRanges = value;
            } else {
                return ReplicaUsage();
            }
        }
    } catch (const std::exception&) {
        return ReplicaUsage();
    }
    if (options.imagePath.empty() || options.statePath.empty() ||
        certPath.empty() != keyPath.empty() ||
        options.intervalCopies.empty() != copyRanges.empty()) {
        return ReplicaUsage();
    }
    if (!copyRanges.empty()) {
        auto ranges = ParseRanges(copyRanges, options.imageSize);
        if (!ranges) {
            return ReplicaUsage();
        }
        options.intervalCopyRanges = std::move(*ranges);
    }
    if (scenario == "drop") {
        options.dropAfter = after;
        options.smallReceiveBuffer = true;
    } else if (scenario == "stale") {
        options.dropAfter = after;
        options.staleLastPacket = stalePacket;
    } else if (scenario == "v12") {
        options.versions = {kVersion12};
    } else if (scenario == "nodie") {
        options.answerBye = false;
    } else if (scenario == "wipe") {
        options.wipeAfter = after;
    } else if (scenario == "oversize") {
        options.oversizeAfter = after;
    } else if (scenario == "beyond") {
        options.confirmBeyond = beyond;
    } else if (scenario != "normal") {
        return ReplicaUsage();
    }
    if (!LoadIdentity(certPath, keyPath, options.tls)) {
        return EXIT_FAILURE;
    }
    std::unique_ptr<ReplicaNode> node;
    try {
        node = std::make_unique<ReplicaNode>(options);
    } catch (const std::exception& e) {
        std::cerr << "vyr-test-peer: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    std::cout << "listening " << node->Address4() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    const ReplicaStats stats = node->Stats();
    std::cout << "connections: " << stats.connections << ", last packet: " << stats.lastPacket
              << ", last confirmed: " << stats.lastConfirmed
              << ", microsnapshots: " << stats.microsnapshots
              << ", transactions: " << stats.transactions << ", dies: " << stats.dies << std::endl;
    std::cout << "digests: " << stats.digests << ", undigested: " << stats.undigested
              << ", allocation maps: " << stats.allocationMaps << std::endl;
    if (!options.intervalCopies.empty()) {
        std::cout << "interval copies: " << stats.intervalCopies << std::endl;
    }
    for (const ControlRecord& r : stats.records) {
        if (r.type == kTargetSetMarker) {
            std::cout << "marker: packet " << r.packetNumber << ", traffic " << r.traffic
                      << ", rpo " << r.rpo << ", time " << r.time << std::endl;
        } else if (r.type == kTargetEndShortTermInterval) {
            std::cout << "interval end: packet " << r.packetNumber << ", traffic " << r.traffic
                      << ", rpo " << r.rpo << ", from " << r.time << " to " << r.end << std::endl;
        } else {
            std::cout << "restore point: packet " << r.packetNumber << ", type " << r.pointType
                      << ", id '" << r.pointId << "', time " << r.time << std::endl;
        }
    }
    for (const std::string& error : stats.errors) {
        std::cout << "refused: " << error << std::endl;
    }
    return EXIT_SUCCESS;
}

// The whole command line, for --help: both modes, every option and every scenario.
int Help() {
    std::cout
        << "vyr-test-peer: a next node of the replication protocol on the loopback.\n"
           "\n"
           "Scripted peer (plays one connection; prints \"listening ADDRESS:PORT\", serves until\n"
           "its standard input closes, then prints what the connection received):\n"
           "  vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions a,b]\n"
           "                [--component n] [--module text] [--cert file --key file]\n"
           "                [--start-sending n]\n"
           "  --gate           answer the pass-through gate: pass, refuse, refuse with <text>, or\n"
           "                   expect no gate (none, the default)\n"
           "  --versions       protocol versions of the introduction (default 0x0C00,0x0D00)\n"
           "  --component      node type of the introduction (8 a proxy, default 4)\n"
           "  --module         module version text of the introduction (default 13.0.1105)\n"
           "  --cert, --key    PEM files: run TLS with this identity after the introduction\n"
           "  --start-sending  answer the hello with FILTER_START_SENDING of this last packet\n"
           "\n"
           "Replica node (keeps a replica image; prints \"listening ADDRESS:PORT\", serves until\n"
           "its standard input closes, then prints its counters, the markers, interval ends and\n"
           "restore points it received, and what it refused):\n"
           "  vyr-test-peer --replica <image> --state <file> [--size n[K|M|G]] [--port n]\n"
           "                [--gate pass|none] [--versions a,b] [--cert file --key file]\n"
           "                [--scenario name] [--after n] [--stale-packet n] [--beyond n]\n"
           "                [--interval-copies folder --interval-copy-ranges list]\n"
           "  --replica        the replica image, made sparse at --size (default 64M)\n"
           "  --state          the file that keeps the last durable packet number\n"
           "  --port           the port to listen on (default 0: any free port)\n"
           "  --gate           pass a gate request first (pass) or expect none (none, the "
           "default)\n"
           "  --versions       protocol versions of the introduction (default 0x0C00,0x0D00)\n"
           "  --cert, --key    PEM files: TLS with this identity\n"
           "  --interval-copies, --interval-copy-ranges\n"
           "                   for tests only (off by default): at every short-term interval\n"
           "                   end, once everything numbered before it is in the image, copy\n"
           "                   the ranges (offset:length[,offset:length...], sizes with an\n"
           "                   optional K, M or G) into folder/<sequence>-<packet>/<offset>.img\n"
           "                   (sequence: six digits from 000001), with the interval's fields in\n"
           "                   its file \"interval\": packet P traffic T rpo R from A to B\n"
           "  --scenario       misbehave once (messages counted after FILTER_START_SENDING):\n"
           "     normal        behave (the default)\n"
           "     drop          close the connection abruptly after --after messages, with a small\n"
           "                   receive buffer\n"
           "     stale         drop after --after messages, then announce --stale-packet (default\n"
           "                   1) as the last packet held on the next connection\n"
           "     v12           speak protocol version 12 only\n"
           "     nodie         answer TARGET_BYE with no FILTER_DIE\n"
           "     wipe          after --after messages, send ERROR_CODE \"Replication is reset\"\n"
           "                   and close\n"
           "     oversize      after --after messages, send a header announcing a body too large\n"
           "                   to accept, then fall silent\n"
           "     beyond        with the first confirmation, confirm --beyond (default 1000)\n"
           "                   packets past the last one received\n"
           "\n"
           "Numbers are decimal or 0x hexadecimal. Exit code 2: a command line that does not "
           "read.\n";
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vyr::peer;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            return Help();
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--replica") {
            return RunReplica(argc, argv);
        }
    }
    std::string gate = "none";
    std::vector<std::uint16_t> versions = {kVersion12, kVersion13};
    std::uint32_t component = 4;
    std::string module = "13.0.1105";
    std::string certPath;
    std::string keyPath;
    std::optional<std::uint64_t> startSending;
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            const std::string value = argv[i + 1];
            if (option == "--gate") {
                gate = value;
            } else if (option == "--versions") {
                versions = Versions(value);
            } else if (option == "--component") {
                component = static_cast<std::uint32_t>(Number(value, UINT32_MAX));
            } else if (option == "--module") {
                module = value;
            } else if (option == "--cert") {
                certPath = value;
            } else if (option == "--key") {
                keyPath = value;
            } else if (option == "--start-sending") {
                startSending = Number(value);
            } else {
                return Usage();
            }
        }
    } catch (const std::exception&) {
        return Usage();  // a number that does not read as one
    }
    if (argc % 2 == 0) {
        return Usage();
    }
    Script script;
    if (gate != "none") {
        script.push_back(ReceiveGateRequest());
        if (gate == "pass") {
            script.push_back(Send(GatePass()));
        } else if (gate == "refuse") {
            script.push_back(
                Send(GateReject("Connection target is not recognized. No rule exists.")));
            script.push_back(Close());
        } else if (gate.rfind("text:", 0) == 0) {
            script.push_back(Send(GateReject(gate.substr(5))));
            script.push_back(Close());
        } else {
            return Usage();
        }
    }
    script.push_back(Send(Introduction(component, versions, module)));
    std::optional<TlsIdentity> tls;
    if (certPath.empty() != keyPath.empty()) {
        return Usage();
    }
    if (!LoadIdentity(certPath, keyPath, tls)) {
        return EXIT_FAILURE;
    }
    if (tls) {
        script.push_back(StartTls());
    }
    // Without version 13 the connecting node speaks 12: TARGET_HELLO and a start-transfer message,
    // answered by a FILTER_START_SENDING without route.
    const bool v12 = std::find(versions.begin(), versions.end(), kVersion13) == versions.end();
    script.push_back(ReceiveMessage());
    if (v12) {
        script.push_back(ReceiveMessage());
    }
    if (startSending) {
        script.push_back(Send(FilterStartSending(*startSending, 0, {{kVersion13, 8, 1}},
                                                 v12 ? kVersion12 : kVersion13)));
    }
    std::unique_ptr<TestPeer> made;
    try {
        made = std::make_unique<TestPeer>(std::vector<Script>{script}, tls);
    } catch (const std::exception& e) {
        std::cerr << "vyr-test-peer: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    TestPeer& peer = *made;
    std::cout << "listening " << peer.Address4() << std::endl;
    if (auto six = peer.Address6()) {
        std::cout << "listening " << *six << std::endl;
    }
    for (std::string line; std::getline(std::cin, line);) {
    }
    for (const ConnectionRecord& r : peer.Transcript()) {
        std::cout << "connection: " << r.received.size() << " message(s) received"
                  << (r.error.empty() ? "" : ", stopped: " + r.error) << std::endl;
        if (r.tls) {
            std::cout << "  tls: server name '" << r.serverName << "', client certificate sha256 "
                      << (r.clientFingerprint.empty() ? "(none)" : r.clientFingerprint)
                      << std::endl;
        }
    }
    return EXIT_SUCCESS;
}
