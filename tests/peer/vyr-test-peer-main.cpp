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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/test-peer.h"

namespace {

int Usage() {
    std::cerr << "usage: vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions a,b]"
                 " [--component n] [--module text] [--cert file --key file]"
                 " [--start-sending n]\n";
    return 2;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vyr::peer;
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
                versions.clear();
                std::stringstream list(value);
                for (std::string item; std::getline(list, item, ',');) {
                    versions.push_back(static_cast<std::uint16_t>(std::stoul(item, nullptr, 0)));
                }
            } else if (option == "--component") {
                component = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
            } else if (option == "--module") {
                module = value;
            } else if (option == "--cert") {
                certPath = value;
            } else if (option == "--key") {
                keyPath = value;
            } else if (option == "--start-sending") {
                startSending = std::stoull(value, nullptr, 0);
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
    if (!certPath.empty()) {
        const auto cert = ReadFile(certPath);
        const auto key = ReadFile(keyPath);
        if (!cert || !key) {
            std::cerr << "vyr-test-peer: cannot read " << (cert ? keyPath : certPath) << "\n";
            return EXIT_FAILURE;
        }
        tls = TlsIdentity{*cert, *key};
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
