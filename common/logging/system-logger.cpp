/*
 * Guards the slot with one mutex; the getter copies the shared pointer under it, so a caller's
 * logger outlives a replacement.
 */
#include "common/logging/system-logger.h"

#include <mutex>

namespace vyr {
namespace {

std::mutex gSlotMutex;
std::shared_ptr<FormatLogger> gSystemLogger;

}  // namespace

std::shared_ptr<FormatLogger> GetSystemLogger() {
    std::lock_guard lock(gSlotMutex);
    return gSystemLogger;
}

void SetSystemLogger(std::shared_ptr<FormatLogger> frontEnd) {
    std::lock_guard lock(gSlotMutex);
    gSystemLogger = std::move(frontEnd);
}

}  // namespace vyr
