/*
 * Turns a request for bytes into a buffer view from a weakly held source, and turns each way the
 * source can fail into an error code. The handler form wraps the synchronous one, so both give the
 * same results and logs.
 */
#include "buffers/allocator.h"

#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"

namespace vyr {

void DefaultAllocator::Allocate(std::uint64_t size, Handler handler) {
    handler(AllocateBuffer(size));
}

IBuffer::Allocation DefaultAllocator::AllocateBuffer(std::uint64_t size) {
    // The locked pointer keeps the source alive until this call ends, even if its last outside
    // owner lets go meanwhile.
    std::shared_ptr<IBuffers> buffers = mBuffers.lock();
    if (!buffers) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[DefaultAllocator::AllocateBuffer] Underlying buffers are destroyed");
        return {make_error_code(GenericErrc::OwnerDead), {}};
    }
    try {
        // A null result means no room now and is not logged; a source that throws is handled
        // below.
        std::shared_ptr<IBuffer> buffer = buffers->Create(size);
        if (!buffer) {
            return {make_error_code(GenericErrc::NotEnoughMemory), {}};
        }
        return {{}, {std::move(buffer), 0, size}};
    } catch (const std::system_error& e) {
        const std::error_code code = ToWireErrorCode(e.code());
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[DefaultAllocator::Allocate] Allocation of %ld bytes failed: 0x%x %s",
            size, code.value(), code.message());
        return {code, {}};
    } catch (const std::exception& e) {
        // Comes after the system_error handler, which is the more derived type; what lands here,
        // such as std::bad_alloc, carries no code to pass on.
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[DefaultAllocator::AllocateBuffer] Allocation of %ld bytes failed: %s",
            size, e.what());
        return {make_error_code(GenericErrc::NotEnoughMemory), {}};
    }
}

}  // namespace vyr
