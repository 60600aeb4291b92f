#pragma once
// The Virtual Disk Service's view of the volumes, walked as the service exposes it: the service,
// its software providers, their packs (disk groups) and the packs' volumes with their properties
// and GUID path names. Every operation is a query.
//
// The service stands on the machine's own facts: one software provider; one pack per disk that
// holds a volume, named "Disk <n>"; each volume in the pack of the disk of its first extent, named
// by its device ("\\?\GLOBALROOT\Device\HarddiskVolumeN"), of type simple when it lies on one disk
// and spanned when it lies on several, online, with its volume name as its only GUID path name.
// The service takes its snapshot when it is created.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"

namespace vyr::win_guest {

struct VdsPackProp {
    std::u16string name;
    Guid id;
    bool isOffline = false;
};

struct VdsVolumeProp {
    std::u16string name;
    Guid id;
    std::uint32_t type = 0;
    bool isOffline = false;
};

constexpr std::uint32_t kVdsVolumeTypeSimple = 10;
constexpr std::uint32_t kVdsVolumeTypeSpan = 11;

// "VDS_VT_SIMPLE" ...; another value as its decimal number.
std::string VdsVolumeTypeToString(std::uint32_t type);

struct VdsSnapshot;

class VdsVolumeMf3 {
public:
    explicit VdsVolumeMf3(std::shared_ptr<const VdsSnapshot> service, std::size_t volume);
    std::vector<std::u16string> QueryVolumeGuidPathnames() const;

private:
    std::shared_ptr<const VdsSnapshot> mService;
    std::size_t mVolume;
};

class VdsVolume {
public:
    VdsVolume(std::shared_ptr<const VdsSnapshot> service, std::size_t volume);
    VdsVolumeProp GetProps() const;
    VdsVolumeMf3 GetVolumeMf3() const;

private:
    std::shared_ptr<const VdsSnapshot> mService;
    std::size_t mVolume;
};

class VdsPack {
public:
    VdsPack(std::shared_ptr<const VdsSnapshot> service, std::size_t pack);
    std::vector<VdsVolume> QueryVolumes() const;
    VdsPackProp GetProps() const;

private:
    std::shared_ptr<const VdsSnapshot> mService;
    std::size_t mPack;
};

class VdsSoftwareProvider {
public:
    explicit VdsSoftwareProvider(std::shared_ptr<const VdsSnapshot> service);
    std::vector<VdsPack> QueryPacks() const;

private:
    std::shared_ptr<const VdsSnapshot> mService;
};

class VdsService {
public:
    // Throws RuntimeException "Failed to initialize VDS service." around the cause when the
    // machine's volumes cannot be listed.
    static std::shared_ptr<VdsService> Create();
    std::vector<VdsSoftwareProvider> QuerySoftwareProviders() const;

private:
    explicit VdsService(std::shared_ptr<const VdsSnapshot> snapshot);
    std::shared_ptr<const VdsSnapshot> mSnapshot;
};

}  // namespace vyr::win_guest
