/*
 * Walks a parsed state document replication by replication and counts the volume states that
 * deserialize.
 */
#include "guest/disk/state-file-probe.h"

#include <optional>
#include <span>
#include <string>

#include "guest/disk/state-document.h"
#include "guest/volume/replication-persistent-state.h"

namespace vyr::guest {

std::size_t ProbeStateFile(const std::uint8_t* data, std::size_t size) noexcept {
    try {
        std::string why;
        const std::optional<nlohmann::json> document =
            ParseStateDocument(std::span<const std::uint8_t>(data, size), why);
        if (!document) {
            return 0;
        }
        std::size_t states = 0;
        for (const auto& replication : document->items()) {
            if (!replication.value().is_object()) {
                continue;
            }
            for (const auto& volume : replication.value().items()) {
                try {
                    (void)ReplicationPersistentState::Deserialize(volume.value());
                    // Reached only when Deserialize returned without throwing.
                    ++states;
                } catch (const std::exception&) {
                    // A state that does not read is skipped, as the storage skips it.
                }
            }
        }
        return states;
    } catch (const std::bad_alloc&) {
        // Covers parsing and the walk; an allocation failure inside Deserialize already ends in
        // the inner handler, because bad_alloc is a std::exception. Other exceptions from outside
        // that inner block would meet noexcept and end the process.
        return 0;
    }
}

}  // namespace vyr::guest
