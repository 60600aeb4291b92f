/*
 * Renders the settings as one line of text, flags as 0 or 1 and the RPO as unsigned decimal
 * seconds.
 */
#include "guest/disk/disk-replicator-records.h"

namespace vyr::guest {

std::string ToString(const DiskReplicatorConfig& config) {
    std::string text = "RPO: ";
    text += std::to_string(config.rpo);
    text += "s, calcDigests: ";
    text += config.calcDigests ? '1' : '0';
    text += ", cleanUnallocated: ";
    text += config.cleanUnallocated ? '1' : '0';
    return text;
}

}  // namespace vyr::guest
