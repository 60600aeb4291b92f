/*
 * Writes time-stamped lines to standard error; the line is printed under a process-wide lock, so
 * lines from several threads do not mix.
 */
#include "host/host-log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vyr::host {

void HostLog(const std::string& line) {
    static std::mutex mutex;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, now.tv_nsec / 1000000);
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "[%s] [host] %s\n", stamp, line.c_str());
}

}  // namespace vyr::host
