#pragma once
// Requests to the driver's global control device, and the activation and deactivation of one
// volume's filter. Stateless: every call opens the device it needs and closes it again; any thread
// may call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::guest {

class IFilterControl {
public:
    virtual ~IFilterControl() = default;
    // The active filters' volume paths, in the driver's order.
    virtual std::vector<std::u16string> GetActiveFilters() = 0;
    // Every active filter writes one sync-tag packet carrying `tag`.
    virtual void SendSyncTag(std::uint64_t tag) = 0;
};

}  // namespace vyr::guest

namespace vyr::win_guest {

class FilterControl final : public guest::IFilterControl {
public:
    std::vector<std::u16string> GetActiveFilters() override;
    void SendSyncTag(std::uint64_t tag) override;
};

// Activates the volume's filter with a new session id and `blockSize` unless it is active already.
void ActivateFilter(std::u16string_view volumePath, std::uint64_t blockSize);
// The same with the configured FilterBlockSize.
void ActivateFilter(std::u16string_view volumePath);
// Deactivates the volume's filter if it is active.
void DeactivateFilter(std::u16string_view volumePath);

}  // namespace vyr::win_guest
