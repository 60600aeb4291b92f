/*
 * Tests derive from RegistryFixture, whose SetUp makes registry_ the backend of the shimmed
 * registry, builds the service key level by level and then takes the pool and handle baselines.
 * Code under test reaches the overrides of RecordingRegistry, which either return fail_status or
 * pass the call on to MemoryRegistry. TearDown removes the backend and compares the handle count,
 * while the pool is compared only where a test calls ExpectNoAllocations. The byte helpers build
 * little-endian value data.
 */
#pragma once
// For tests: an in-memory registry holding the driver's service key, installed for the test's lifetime, that
// records the values written and can fail chosen operations.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/log-capture.h"

class RecordingRegistry : public kshim::MemoryRegistry {
public:
    struct Write {
        std::u16string key;
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };

    // A write refused through fail_set_name is not recorded. One that passes is recorded before
    // the base class sees it, so it stays in the list even if MemoryRegistry then returns an
    // error.
    NTSTATUS SetValue(std::u16string_view path, const kshim::RegistryValue& value) override {
        {
            std::lock_guard lock(lock_);
            // Both names are folded, so "blocksize" also catches a write of "BlockSize". An empty
            // fail_set_name turns the injection off.
            if (!fail_set_name.empty() && kshim::RegistryFoldCase(value.name) == kshim::RegistryFoldCase(fail_set_name)) {
                return fail_status;
            }
            writes.push_back({std::u16string(path), value.name, value.type, value.data});
        }
        return MemoryRegistry::SetValue(path, value);
    }

    NTSTATUS OpenKey(std::u16string_view path, std::u16string* stored_path) override {
        // Unlike the value name above, the suffix is compared exactly, case included. The suffix
        // "Volume" fails that key itself but not a key below it.
        if (!fail_open_suffix.empty() && path.ends_with(fail_open_suffix)) {
            return fail_status;
        }
        return MemoryRegistry::OpenKey(path, stored_path);
    }

    // Returns a copy made under the lock, so a test can walk it while other threads still write.
    std::vector<Write> Writes() {
        std::lock_guard lock(lock_);
        return writes;
    }

    std::u16string fail_set_name;     // SetValue of this name fails with fail_status
    std::u16string fail_open_suffix;  // OpenKey of a path ending so fails with fail_status
    NTSTATUS fail_status = STATUS_ACCESS_DENIED;
    std::vector<Write> writes;

private:
    std::mutex lock_;
};

// Low byte first: u"A" gives 41 00, and with terminated set 41 00 00 00. Without the terminator
// the data is that of a string value that lacks its closing zero.
inline std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool terminated) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

// Low byte first: 16384 (0x4000) gives 00 40 00 00.
inline std::vector<uint8_t> DwordBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

inline std::vector<uint8_t> QwordBytes(uint64_t value) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

class RegistryFixture : public ::testing::Test {
protected:
    static constexpr std::u16string_view kServicePath = u"System\\CurrentControlSet\\Services\\KelvoVyrFilter";

    void SetUp() override {
        kshim::SetRegistryBackend(&registry_);
        const std::u16string_view paths[] = {u"System", u"System\\CurrentControlSet",
                                             u"System\\CurrentControlSet\\Services", kServicePath};
        for (std::u16string_view path : paths) {
            CreateKey(path);
        }
        // Taken last, so that whatever the key setup above holds belongs to the baseline and is
        // not counted as a leak.
        baseline_blocks_ = kshim::PoolOutstandingBlocks();
        baseline_handles_ = kshim::OpenHandleCount();
    }

    void TearDown() override {
        // The backend pointer is removed before registry_ is destroyed along with the fixture, so
        // it never dangles.
        kshim::SetRegistryBackend(nullptr);
        EXPECT_EQ(kshim::OpenHandleCount(), baseline_handles_) << "a key handle was left open";
    }

    // Checks that everything allocated since SetUp has been freed.
    void ExpectNoAllocations() { EXPECT_EQ(kshim::PoolOutstandingBlocks(), baseline_blocks_); }

    void CreateKey(std::u16string_view path) {
        bool created = false;
        std::u16string stored;
        // A failed ASSERT ends only this helper; the calling test goes on, marked as failed.
        ASSERT_EQ(registry_.CreateKey(path, &created, &stored), STATUS_SUCCESS);
    }

    void SetValue(std::u16string_view path, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
        kshim::RegistryValue value{std::u16string(name), type, std::move(data)};
        // The qualified call skips the override, so seeded values neither appear in writes nor
        // meet an injected failure.
        ASSERT_EQ(registry_.MemoryRegistry::SetValue(path, value), STATUS_SUCCESS);
    }

    std::u16string Under(std::u16string_view relative) {
        return std::u16string(kServicePath) + u"\\" + std::u16string(relative);
    }

    // Opens a key by its path below the machine key.
    HANDLE OpenKey(std::u16string_view path) {
        std::u16string full = u"\\Registry\\Machine\\" + std::u16string(path);
        // UNICODE_STRING lengths count bytes, hence the doubling. The name points into full, which
        // must live until ZwOpenKey has returned.
        UNICODE_STRING name{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2),
                            full.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        // The caller owns the returned handle and must close it before TearDown compares the
        // handle counts.
        EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        return key;
    }

    std::vector<std::u16string> Subkeys(std::u16string_view path) {
        std::vector<std::u16string> names;
        EXPECT_EQ(registry_.ListSubkeys(path, &names), STATUS_SUCCESS);
        return names;
    }

    LogCapture log_;
    RecordingRegistry registry_;
    int64_t baseline_blocks_ = 0;
    size_t baseline_handles_ = 0;
};
