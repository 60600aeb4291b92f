/*
 * Decides whether a coordinator reply accepts the event that was sent. The client calls the check
 * with the head and body; the status is tested first, then the body is parsed and searched for an
 * error member. Every refusal along the way is an exception, which checkResponse turns into one
 * warning and a false result. The sender owns the client and the client's check refers back to the
 * sender only weakly, so neither keeps the other alive in a circle.
 */
#include "transport/coordinator/event-sender.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "transport/http/http-stream-protocol.h"

namespace vyr {

namespace {

// The result points into the buffer without copying, so it must not outlive the view. An empty
// view is answered before its data pointer is touched.
std::string_view Text(const IBuffer::Type& view) {
    if (view.Empty() || view.length == 0) {
        return {};
    }
    return {reinterpret_cast<const char*>(view.Data()), view.length};
}

// How much of a coordinator's reply text a log line carries; control bytes in it are escaped.
constexpr std::size_t kLoggedReplyLimit = 4096;

// The status of the head's start line "HTTP/1.x NNN ..."; 0 when there is none (the three digits
// must end the code: "HTTP/1.1 2000" has none).
unsigned StatusOf(std::string_view head) {
    // In "HTTP/1.1 204 No Content" index 8 is the space, 9 to 11 are the digits and 12 is the
    // space after them. A head that ends right after the digits also passes.
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ' ||
        (head.size() > 12 && head[12] != ' ' && head[12] != '\r')) {
        return 0;
    }
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') {
            return 0;
        }
        // For "204" the value grows 2, 20, 204.
        status = status * 10 + static_cast<unsigned>(head[i] - '0');
    }
    return status;
}

}  // namespace

namespace json_proto {

template <>
VYR::CoordinatorContracts::VoidResponse UnpackResponse(const nlohmann::json& value) {
    // The presence of the member decides, not its value: an "error" of null also gets here and
    // fails at the lookup of its category.
    if (value.is_object() && value.contains("error")) {
        const nlohmann::json& error = value.at("error");
        ExceptionInfo info;
        // The required members are read before anything is logged, so a malformed error throws
        // without leaving an ERROR line.
        info.category = error.at("category").get<std::string>();
        const nlohmann::json& code = error.at("code");
        // A fractional or huge number has no unsigned 32-bit value (converting it would be
        // undefined): malformed, like a code of the wrong kind.
        if (code.is_number_float() &&
            !(code.get<double>() >= 0.0 && code.get<double>() < 4294967296.0)) {
            throw std::out_of_range("Error code out of range: " + code.dump());
        }
        info.code = code.get<std::uint32_t>();
        // A missing or null "msg" leaves the list empty, which gives empty details and is still an
        // error reply.
        if (const auto msg = error.find("msg"); msg != error.end() && !msg->is_null()) {
            info.msg = msg->get<std::vector<std::string>>();
        }
        const std::string details = JoinCommaSeparated(info.msg);
        GetLoggerFrontend().LogFormat(kLogError, "Error in response. Code: %1%, details: %2%",
                                      info.code,
                                      http::EscapeForLog(details, kLoggedReplyLimit, true));
        // The exception carries the details unescaped; checkResponse escapes them when it writes
        // its warning.
        VYR_THROW(details);
    }
    return {};
}

}  // namespace json_proto

bool HttpEventSender::checkResponse(IBuffer::Type head, IBuffer::Type body) {
    const std::string_view text = Text(body);
    try {
        const std::string_view headText = Text(head);
        const unsigned status = StatusOf(headText);
        // A 2xx status is not enough by itself: a 204 reply still needs a JSON object as its body,
        // as an empty text does not parse.
        if (status < 200 || status > 299) {
            // Only the start line is quoted. Without a carriage return find gives npos, and the
            // whole head is taken.
            VYR_THROW("Unexpected status: " + std::string(headText.substr(0, headText.find('\r'))));
        }
        const nlohmann::json document = nlohmann::json::parse(text);
        if (!document.is_object()) {
            VYR_THROW("Response is not a JSON object");
        }
        // Called for its exception alone; the empty result is dropped.
        json_proto::UnpackResponse<VYR::CoordinatorContracts::VoidResponse>(document);
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[HttpEventSender::checkResponse] response has been received: %1%",
            http::EscapeForLog(text, kLoggedReplyLimit, true));
        return true;
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogWarning,
                                      "[HttpEventSender::checkResponse] %1%. response: %2%",
                                      http::EscapeForLog(e.what(), kLoggedReplyLimit, true),
                                      http::EscapeForLog(text, kLoggedReplyLimit, true));
        return false;
    }
}

// The sender is created before its client because the check needs a weak reference to an existing
// shared owner.
std::shared_ptr<HttpEventSender> MakeHttpEventSender(IHttpClientFactory& factory) {
    std::shared_ptr<HttpEventSender> sender(new HttpEventSender());
    sender->mClient = factory.Create(
        [weak = std::weak_ptr<HttpEventSender>(sender)](IBuffer::Type head, IBuffer::Type body) {
            // The lock keeps the sender alive until the check returns, even if its last outside
            // owner lets go meanwhile.
            const std::shared_ptr<HttpEventSender> self = weak.lock();
            return self && self->checkResponse(std::move(head), std::move(body));
        });
    return sender;
}

}  // namespace vyr
