#pragma once
// HttpEventSender: owns the coordinator client and judges its replies. A reply is an acceptance
// only when its status is 2xx and its body is a JSON object without an "error" member; anything
// else (another status, an error member, an array or string, unparsable text) makes the client send
// the same event again.
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "buffers/buffer.h"
#include "transport/coordinator/http-client.h"

namespace VYR::CoordinatorContracts {

// The result of a coordinator reply that carries no data.
struct VoidResponse {};

}  // namespace VYR::CoordinatorContracts

namespace vyr {

namespace json_proto {

template <class T>
T UnpackResponse(const nlohmann::json& value);

// An object with an "error" member is an error reply: its "category" (string) and "code" (number)
// are required, "msg" (array of strings) optional. It is logged at ERROR as "Error in response.
// Code: <code>, details: <msg joined with ", ">" and thrown as a RuntimeException of those details;
// a malformed member throws the JSON library's error. Anything else is an empty result.
template <>
VYR::CoordinatorContracts::VoidResponse UnpackResponse(const nlohmann::json& value);

}  // namespace json_proto

class HttpEventSender : public std::enable_shared_from_this<HttpEventSender> {
public:
    // True when the reply accepts the event; logs the reply either way. Never throws.
    bool checkResponse(IBuffer::Type head, IBuffer::Type body);

    const std::shared_ptr<IHttpClient>& Client() const { return mClient; }

private:
    friend std::shared_ptr<HttpEventSender> MakeHttpEventSender(IHttpClientFactory& factory);

    std::shared_ptr<IHttpClient> mClient;
};

// A sender holding a client made by `factory` with the sender's check; the caller starts the
// client (Client()->Start()).
std::shared_ptr<HttpEventSender> MakeHttpEventSender(IHttpClientFactory& factory);

}  // namespace vyr
