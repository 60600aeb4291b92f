/*
 * Serves a packet reader from two endless generators, which take their first request from the
 * generator arguments and later ones from the value handed back at `co_yield`, and turns a null
 * buffer into `std::bad_alloc`.
 */
#include "win-guest/filter/heap-buffer-sources.h"

#include <new>
#include <tuple>

#include "buffers/default-buffers.h"

namespace vyr::win_guest {
namespace {

std::shared_ptr<IBuffer> NewBuffer(std::uint64_t size) {
    std::shared_ptr<IBuffer> buffer = HeapBuffers()->Create(size);
    if (!buffer) {
        throw std::bad_alloc();
    }
    return buffer;
}

}  // namespace

const std::shared_ptr<IBuffers>& HeapBuffers() {
    static const std::shared_ptr<IBuffers> buffers =
        std::make_shared<DefaultBuffers>(nullptr, nullptr);
    return buffers;
}

guest::HeadBufferSource MakeHeapHeadSource() {
    auto [size] = co_await AsyncGenArgs{};
    for (;;) {
        IBuffer::Type view{NewBuffer(size), 0, size};
        std::tie(size) = co_yield std::move(view);
    }
}

guest::DataBufferSource MakeHeapDataSource() {
    auto [request] = co_await AsyncGenArgs{};
    for (;;) {
        const std::uint64_t alignment = request.alignment;
        const std::uint64_t extra = alignment > 1 ? alignment - 1 : 0;
        std::shared_ptr<IBuffer> buffer = NewBuffer(request.size + extra);
        std::uint64_t offset = 0;
        if (alignment > 1) {
            const auto address = reinterpret_cast<std::uintptr_t>(buffer->Data());
            // The buffer has `alignment - 1` spare bytes, so the shift fits: at alignment 16, an
            // address 3 past a boundary moves by 13 of the 15 spare. The outer modulo turns 16
            // into 0 for an aligned address.
            offset = (alignment - address % alignment) % alignment;
        }
        IBuffer::Type view{std::move(buffer), offset, request.size};
        std::tie(request) = co_yield std::move(view);
    }
}

}  // namespace vyr::win_guest
