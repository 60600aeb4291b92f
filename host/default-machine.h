#pragma once
// The machine the host plays when it is given no description: one 64 MiB sparse disk image with a
// GPT holding a small system volume (C:, the store volume) and a data volume (D:). Built once under
// the root and reused, so volume GUIDs and unique ids stay the same across restarts.
#include <string>

namespace vyr::host {

// Returns the path of the default description under `root` ("machine/machine.json"), creating the
// directory, the image and the description when the description does not exist yet. Throws
// std::runtime_error when they cannot be created.
std::string EnsureDefaultMachine(const std::string& root);

}  // namespace vyr::host
