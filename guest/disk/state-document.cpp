#include "guest/disk/state-document.h"

#include "guest/disk/cbor-bounds.h"

namespace vyr::guest {
namespace {

// The document is four levels deep (replication, volume, state, packet numbers) with three more in
// the map and its pairs; anything much deeper was not written by us.
constexpr std::size_t kMaxDocumentDepth = 16;

}  // namespace

std::optional<nlohmann::json> ParseStateDocument(std::span<const std::uint8_t> bytes,
                                                 std::string& why) {
    if (!CheckCborBounds(bytes, kMaxDocumentDepth, why)) {
        return std::nullopt;
    }
    nlohmann::json document =
        nlohmann::json::from_cbor(bytes, /*strict=*/true, /*allow_exceptions=*/false,
                                  nlohmann::json::cbor_tag_handler_t::error);
    if (!document.is_object()) {
        why = document.is_discarded()
                  ? std::string("not a valid CBOR item")
                  : std::string("the document is ") + document.type_name() + ", not a map";
        return std::nullopt;
    }
    return document;
}

}  // namespace vyr::guest
