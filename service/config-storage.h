#pragma once
// Where the configuration record is kept between runs. Neither operation reports a failure to its
// caller: an implementation logs its own errors, and the configuration carries on with what it has
// in memory.
#include "common/abstract.h"

namespace vyr::service::config {

template <class Record>
class IConfigStorage : public Abstract<IConfigStorage<Record>> {
public:
    // Overwrites in `record` every field the storage holds; the other fields stay as they are.
    virtual void Load(Record& record) = 0;
    // Writes every field that is set in `record`; unset fields are neither written nor removed.
    virtual void Save(const Record& record) = 0;
};

}  // namespace vyr::service::config
