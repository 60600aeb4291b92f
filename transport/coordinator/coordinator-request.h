#pragma once
// The bytes of one coordinator request: a POST to "/capi" whose body is the compact JSON object
// {"args": the event's record, "method": the event's type name}, with keys in ascending order, and
// whose head carries a quoted Content-Type, an empty Host and, when the agent can sign, the
// signature lines over the exact body bytes.
#include <memory>
#include <string>
#include <string_view>

#include "contracts/coordinator-events.h"

namespace vyr {

class ISignature;

namespace coordinator {

// Throws when the record cannot be written (a text that is not UTF-8, an empty variant).
std::string MakeRequestBody(const VYR::CoordinatorContracts::EventVariant& event);

// The head lines, ending with the empty line; the Cert-Thumbprint and Digest lines only when
// `signer` is set (its Sign throws on failure).
std::string MakeRequestHead(std::string_view body, ISignature* signer);

// The body as the log shows it: line feeds as spaces, then every run of one repeated whitespace
// character cut to one.
std::string RequestLogForm(std::string_view body);

}  // namespace coordinator
}  // namespace vyr
