#pragma once
// Test helpers: a device whose every byte tells which device and block it came from, and readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/fs/fs-impl.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "disklib/lba.h"

namespace vyr::disklib::testing {

// The log of this test program: every record of any level, kept in memory; and the real file
// system. Both are resolved once per process, so they are installed once, before the first test
// runs.
inline MemoryLoggerBackend& TestLog() {
    static const std::shared_ptr<MemoryLoggerBackend> backend = [] {
        auto memory = std::make_shared<MemoryLoggerBackend>();
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<LoggerFrontendStaticConfig>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogTrivia, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
        container->RegisterInstance<ILoggerBackend>(memory);
        container->RegisterInstance<fs::Fs>(std::make_shared<fs::FsImpl>());
        GetGlobalIocContainer() = container;
        return memory;
    }();
    return *backend;
}

inline const bool kTestLogInstalled = (TestLog(), true);

// Byte j of block b reads (tag + b) & 0xFF, so a misplaced block shows in the data.
class PatternDev : public ISyntheticLbaDevice {
public:
    PatternDev(std::uint8_t tag, Lba extent) : mTag(tag), mExtent(extent) {}

    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override {
        mExtent.CheckBlockSize(lba);
        ASSERT_LE(lba.value + count, mExtent.value) << "read beyond the device";
        for (std::uint64_t b = 0; b < count; ++b) {
            std::fill_n(buffer + b * lba.blockSize, lba.blockSize,
                        static_cast<std::uint8_t>(mTag + lba.value + b));
        }
    }
    Lba Extent() const override { return mExtent; }

private:
    std::uint8_t mTag;
    Lba mExtent;
};

// The whole device, read in its own block size from block 0.
inline std::vector<std::uint8_t> ReadAll(const ISyntheticLbaDevice& device) {
    const Lba extent = device.Extent();
    std::vector<std::uint8_t> bytes(extent.blockSize * extent.value, 0);
    device.Read({extent.blockSize, 0}, bytes.data(), extent.value);
    return bytes;
}

// The message of the exception `fn` throws ("" when it throws none), and of the one nested in it.
struct Thrown {
    std::string message;
    std::string nested;
};

inline Thrown Catch(const std::function<void()>& fn) {
    Thrown thrown;
    try {
        fn();
    } catch (const std::exception& error) {
        thrown.message = error.what();
        try {
            std::rethrow_if_nested(error);
        } catch (const std::exception& nested) {
            thrown.nested = nested.what();
        }
    }
    return thrown;
}

}  // namespace vyr::disklib::testing
