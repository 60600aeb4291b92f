/*
 * Compares two event requests by walking their fields recursively, without copying or changing
 * them. CompareRequests settles requests of different kinds by variant index and passes two of the
 * same kind to Order. Order asks Key for a tuple of references to the fields that count, then
 * calls itself on each pair down to numbers, enums, strings and Uuids. A field left out of its Key
 * is invisible here: requests that differ only there are equivalent.
 */
#include "events/request-order.h"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;

// The fields that take part in the order, in record order. The times of error reports and
// restore-point notices are not among them.
auto Key(const cc::RequireDiskSourceConfigRequest& r) {
    return std::tie(r.sourceReplicationId, r.daemonId, r.reason);
}
auto Key(const cc::RequireDiskTargetConfigRequest& r) {
    return std::tie(r.diskPath, r.daemonId, r.reason);
}
auto Key(const cc::RequireDiskSourceProxyConfigRequest& r) {
    return std::tie(r.sourceReplicationId, r.proxyId, r.reason);
}
auto Key(const cc::RequireDiskTargetProxyConfigRequest& r) {
    return std::tie(r.sourceReplicationId, r.proxyId, r.reason);
}
auto Key(const cc::RequireTargetQuotaRequest& r) {
    // The size counts too: the same daemon and quota with sizes 10 and 20 are two distinct
    // requests, and neither replaces the other.
    return std::tie(r.daemonId, r.quotaId, r.quotaSize);
}
auto Key(const cc::SourceHostConfigureRequest& r) {
    return std::tie(r.sourceHostId, r.daemonId, r.sourceReplicationId);
}
auto Key(const cc::OnRestorePointCreatedRequest& r) {
    return std::tie(r.targetDiskUuid, r.pointId);
}
auto Key(const cc::OnSwitchSourceProxyCompleteRequest& r) {
    return std::tie(r.sourceReplicationId, r.exProxyId);
}
auto Key(const cc::OnFirstSyncCompletedRequest& r) {
    return std::tie(r.sourceReplicationId, r.state);
}
auto Key(const cc::OnVmConfigSaveCompleteRequest& r) {
    return std::tie(r.pointId, r.targetDiskUuid, r.error);
}
auto Key(const cc::OnErrorOccurredRequest& r) {
    // Both fields are compared through the Key overloads for nested records below.
    return std::tie(r.error, r.context);
}
auto Key(const cc::OnDeviceNotificationRequest& r) {
    return std::tie(r.notificationType);
}
auto Key(const ExceptionInfo& r) {
    return std::tie(r.category, r.code, r.msg);
}
auto Key(const cc::ErrorContext& r) {
    return std::tie(r.node, r.component, r.sourceReplicationId, r.targetDiskUuid);
}

// Key overloads must stand above this concept, since ordinary lookup in a template sees only
// earlier declarations.
template <class T>
concept Keyed = requires(const T& value) {
    Key(value);
};

template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> std::weak_ordering Order(T left, T right) {
    return left <=> right;
}
std::weak_ordering Order(const std::string& left, const std::string& right) {
    // Case-sensitive: "Disk" comes before "disk".
    return left.compare(right) <=> 0;
}
std::weak_ordering Order(const Uuid& left, const Uuid& right) {
    return left.bytes <=> right.bytes;
}
// Declared ahead of the definitions so that optionals, lists and records can nest in one another
// in any combination.
template <Keyed T>
std::weak_ordering Order(const T& left, const T& right);
template <class T>
std::weak_ordering Order(const std::optional<T>& left, const std::optional<T>& right);
template <class T>
std::weak_ordering Order(const std::vector<T>& left, const std::vector<T>& right);

// An absent value comes before any present one.
template <class T>
std::weak_ordering Order(const std::optional<T>& left, const std::optional<T>& right) {
    if (left.has_value() != right.has_value()) {
        return left.has_value() <=> right.has_value();
    }
    return left.has_value() ? Order(*left, *right) : std::weak_ordering::equivalent;
}

// Element by element, then the shorter list first.
template <class T>
std::weak_ordering Order(const std::vector<T>& left, const std::vector<T>& right) {
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        if (const auto order = Order(left[i], right[i]); order != 0) {
            return order;
        }
    }
    // Reached when the common part is equal: {1, 2} comes before {1, 2, 3}, while {2} against {1,
    // 9} is decided by the first element.
    return left.size() <=> right.size();
}

// Field by field; the first difference decides.
template <Keyed T>
std::weak_ordering Order(const T& left, const T& right) {
    const auto a = Key(left);
    const auto b = Key(right);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Once a field differs, the fold keeps that result and compares no later field: equal,
        // less, greater gives less.
        std::weak_ordering order = std::weak_ordering::equivalent;
        ((order = order != 0 ? order : Order(std::get<I>(a), std::get<I>(b))), ...);
        return order;
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

}  // namespace

std::weak_ordering CompareRequests(const cc::EventVariant& left, const cc::EventVariant& right) {
    if (left.index() != right.index()) {
        return left.index() <=> right.index();
    }
    return std::visit(
        [&right](const auto& record) -> std::weak_ordering {
            // The indexes are equal here, so std::get finds the same alternative in the right
            // request.
            return Order(record, std::get<std::decay_t<decltype(record)>>(right));
        },
        left);
}

}  // namespace vyr::events
