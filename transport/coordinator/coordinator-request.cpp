/*
 * Builds the text of a coordinator request in two steps and offers a shortened form of its body
 * for the log. The body comes first, because the head states its length in bytes and signs exactly
 * those bytes, so a body changed afterwards would no longer match its head. The log form is lossy
 * and is not meant for sending.
 */
#include "transport/coordinator/coordinator-request.h"

#include <nlohmann/json.hpp>

#include "contracts/coordinator-events-json.h"
#include "crypto/tls/ssl-signature.h"

namespace vyr::coordinator {

std::string MakeRequestBody(const VYR::CoordinatorContracts::EventVariant& event) {
    // nlohmann's default object keeps its keys sorted, and dump() without an indent is compact
    // and writes non-ASCII text as UTF-8 (invalid UTF-8 throws).
    nlohmann::json body = nlohmann::json::object();
    body["args"] = event;
    body["method"] = std::string(VYR::CoordinatorContracts::GetEventTypeName(event));
    return body.dump();
}

std::string MakeRequestHead(std::string_view body, ISignature* signer) {
    std::string head =
        "POST /capi HTTP/1.1\r\nContent-Type: \"application/json\"\r\nHost: \r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
    if (signer != nullptr) {
        const auto [digest, thumbprint] =
            signer->Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        // Sign returns the digest first, while the thumbprint line is written first.
        head += "Cert-Thumbprint: " + thumbprint + "\r\nDigest: " + digest + "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string RequestLogForm(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        if (c == '\n') {
            c = ' ';
        }
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
        // Only a repeat of the same character is dropped, so a space followed by a tab keeps both.
        if (blank && !out.empty() && out.back() == c) {
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace vyr::coordinator
