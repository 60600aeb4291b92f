#pragma once
// The node an outgoing connection goes to: what the connectors dial and what the replicator
// configuration hands out as its next node.
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

struct Node {
    std::vector<std::string> addresses;  // "host:port", tried in order
    std::string gateId;                  // empty: no gate to pass
    std::uint32_t timeoutMs = 0;         // per connect attempt and per stage; 0 for none
    std::uint32_t reserved = 0;          // owner's flag bits; connectors set 0
};

}  // namespace vyr
