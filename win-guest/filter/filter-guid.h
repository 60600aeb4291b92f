#pragma once
// The program's Guid, the GUID field of the driver's records and the platform's event GUID have the
// same layout; these convert between them field by field.
#include <algorithm>

#include "common/guid.h"
#include "filter-api/guid.h"
#include "platform/storage-events.h"

namespace vyr::win_guest {

inline Guid ToGuid(const filter_api::Guid& id) {
    Guid guid;
    guid.Data1 = id.data1;
    guid.Data2 = id.data2;
    guid.Data3 = id.data3;
    std::copy(std::begin(id.data4), std::end(id.data4), guid.Data4.begin());
    return guid;
}

inline filter_api::Guid ToFilterGuid(const Guid& guid) {
    filter_api::Guid id{};
    id.data1 = guid.Data1;
    id.data2 = guid.Data2;
    id.data3 = guid.Data3;
    std::copy(guid.Data4.begin(), guid.Data4.end(), std::begin(id.data4));
    return id;
}

inline Guid ToGuid(const platform::EventGuid& id) {
    Guid guid;
    guid.Data1 = id.data1;
    guid.Data2 = id.data2;
    guid.Data3 = id.data3;
    std::copy(std::begin(id.data4), std::end(id.data4), guid.Data4.begin());
    return guid;
}

inline platform::EventGuid ToEventGuid(const Guid& guid) {
    platform::EventGuid id;
    id.data1 = guid.Data1;
    id.data2 = guid.Data2;
    id.data3 = guid.Data3;
    std::copy(guid.Data4.begin(), guid.Data4.end(), std::begin(id.data4));
    return id;
}

}  // namespace vyr::win_guest
