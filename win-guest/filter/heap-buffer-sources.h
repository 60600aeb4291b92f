#pragma once
// The two buffer sources of a packet reader over plain heap buffers without a limit, for programs
// that read a ring without an allocator of their own (tools, tests, benchmarks).
#include <memory>

#include "buffers/buffer.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::win_guest {

// The process's unlimited heap buffers.
const std::shared_ptr<IBuffers>& HeapBuffers();

// A head source yielding a new heap buffer of each size asked for. Only inside a task.
guest::HeadBufferSource MakeHeapHeadSource();
// A data source yielding a new heap buffer of each size asked for, aligned as asked.
guest::DataBufferSource MakeHeapDataSource();

}  // namespace vyr::win_guest
