#pragma once
// Texts from a request on their way into the log: control bytes escaped, so that no client can
// start a log line of its own, and cut to 512 bytes.
#include <string>
#include <string_view>

#include "transport/http/http-stream-protocol.h"

namespace vyr::win_guest {

inline std::string ShownInLog(std::string_view text) {
    return http::EscapeForLog(text, 512, true);
}

}  // namespace vyr::win_guest
