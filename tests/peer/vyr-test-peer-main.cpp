// vyr-test-peer: plays the next node of a replication connection on the loopback, for trying a
// connecting node by hand. It prints the address it listens on and serves until standard input
// closes.
//
//   vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions 3328,3072]
//                 [--component <n>] [--module <text>]
//
// With a gate mode other than none it first reads the gate request and answers it; it then sends
// an INTRODUCTION with the given protocol versions (decimal or 0x-prefixed) and reads one message.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/test-peer.h"

namespace {

int Usage() {
    std::cerr << "usage: vyr-test-peer [--gate pass|refuse|text:<text>|none] [--versions a,b]"
                 " [--component n] [--module text]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vyr::peer;
    std::string gate = "none";
    std::vector<std::uint16_t> versions = {kVersion12, kVersion13};
    std::uint32_t component = 4;
    std::string module = "13.0.1105";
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
        } else {
            return Usage();
        }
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
    script.push_back(ReceiveMessage());
    TestPeer peer({script});
    std::cout << "listening " << peer.Address4() << std::endl;
    if (auto six = peer.Address6()) {
        std::cout << "listening " << *six << std::endl;
    }
    for (std::string line; std::getline(std::cin, line);) {
    }
    for (const ConnectionRecord& r : peer.Transcript()) {
        std::cout << "connection: " << r.received.size() << " message(s) received"
                  << (r.error.empty() ? "" : ", stopped: " + r.error) << std::endl;
    }
    return EXIT_SUCCESS;
}
