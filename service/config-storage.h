#pragma once
// Where the configuration record is kept between runs. Neither operation throws: an implementation
// logs its own errors, and the configuration carries on with what it has in memory. Save tells
// whether everything reached the storage, so a change can be reported as not kept.
#include "common/abstract.h"

namespace vyr::service::config {

template <class Record>
class IConfigStorage : public Abstract<IConfigStorage<Record>> {
public:
    // Overwrites in `record` every field the storage holds; the other fields stay as they are.
    virtual void Load(Record& record) = 0;
    // Writes every field that is set in `record`; unset fields are neither written nor removed.
    // False when any field could not be written (the others still are).
    virtual bool Save(const Record& record) = 0;
};

}  // namespace vyr::service::config
