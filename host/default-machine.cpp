/*
 * Builds a default machine on first use, a partitioned disk image and the JSON that describes it,
 * and afterwards just returns the path of that JSON. The description's existence alone marks a
 * finished build, so it has to be put in place last. If a step before that fails, the next call
 * goes through them all again with new GUIDs.
 */
#include "host/default-machine.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/gpt-image.h"
#include "host/guid.h"

namespace vyr::host {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDiskSize = 64 * kMiB;
constexpr uint64_t kSectorsPerMiB = kMiB / 512;

}  // namespace

std::string EnsureDefaultMachine(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(root) / "machine";
    const fs::path description = dir / "machine.json";
    if (fs::exists(description)) {
        return description.string();
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw std::runtime_error("Failed to create " + dir.string() + ": " + error.message());
    }
    const Guid systemGuid = Guid::Random();
    const Guid dataGuid = Guid::Random();
    // Both bounds are sectors and the last is inclusive. At 2048 sectors per MiB, System takes
    // 2048 to 18431 (8 MiB) and Data 18432 to 129023 (54 MiB); the final MiB stays free, as GPT
    // keeps its backup table at the end of the disk.
    const std::vector<GptPartitionSpec> partitions = {
        {1 * kSectorsPerMiB, 9 * kSectorsPerMiB - 1, BasicDataPartitionType(), Guid::Random(),
         "System"},
        {9 * kSectorsPerMiB, 63 * kSectorsPerMiB - 1, BasicDataPartitionType(), Guid::Random(),
         "Data"},
    };
    CreateGptImage((dir / "disk0.img").string(), kDiskSize, Guid::Random(), partitions);

    // The partition numbers below follow the order of the list above, so the two must change
    // together.
    nlohmann::json machine = {
        {"operatingSystem",
         {{"majorVersion", 10}, {"minorVersion", 0}, {"buildNumber", 20348}, {"productType", 3}}},
        {"disks", {{{"number", 0}, {"path", "disk0.img"}}}},
        {"volumes",
         {{{"guid", systemGuid.ToString()},
           {"deviceNumber", 1},
           {"disk", 0},
           {"partition", 1},
           {"label", "System"},
           {"fileSystem", "NTFS"},
           {"mountPoints", {"C:\\"}},
           {"boot", true},
           {"system", true}},
          {{"guid", dataGuid.ToString()},
           {"deviceNumber", 2},
           {"disk", 0},
           {"partition", 2},
           {"label", "Data"},
           {"fileSystem", "NTFS"},
           {"mountPoints", {"D:\\"}}}}},
        {"storeVolume", systemGuid.ToString()},
    };
    // Written aside and renamed so that a crash never leaves a half-written description behind.
    const fs::path temporary = dir / "machine.json.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << machine.dump(2) << "\n";
        // Flushing first makes a failed write of buffered text show in the stream state tested
        // next.
        out.flush();
        if (!out) {
            throw std::runtime_error("Failed to write " + temporary.string());
        }
    }
    fs::rename(temporary, description, error);
    if (error) {
        throw std::runtime_error("Failed to create " + description.string() + ": " +
                                 error.message());
    }
    return description.string();
}

}  // namespace vyr::host
