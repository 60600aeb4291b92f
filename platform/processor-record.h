#pragma once
// The processors' names where Windows keeps them: one key
// "HARDWARE\DESCRIPTION\System\CentralProcessor\<n>" per processor with its REG_SZ value
// "ProcessorNameString". The filter host publishes them from /proc/cpuinfo when it starts.
#include <string>
#include <vector>

#include "platform/registry.h"

namespace vyr::platform {

inline constexpr const char16_t* kCentralProcessorKey =
    u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor";

// The "model name" of each processor of a /proc/cpuinfo text, in processor order; a processor
// without one has an empty name.
std::vector<std::string> ParseProcessorNames(const std::string& cpuinfo);

// Writes one key per name. Returns the first failing status.
NtStatus PublishProcessorNames(const RegistryKey& machine, const std::vector<std::string>& names);

// ParseProcessorNames of this machine's /proc/cpuinfo.
std::vector<std::string> ReadProcessorNames();

}  // namespace vyr::platform
