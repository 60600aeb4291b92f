/*
 * Drives a byte array through the loader and then, separately, through the entry parser.
 * MemorySource plays the stored file for SidecarDocument::Load, and CountingSink receives the
 * pairs of the direct parse. The direct parse runs whatever the loader returned, but only the
 * loader's status goes back to the caller.
 */
#include "win-filter/persist/sidecar-probe.h"

#include <cstring>

#include "win-filter/persist/sidecar-records.h"

namespace {

// Serves reads from a byte array; bytes beyond it read as zero, as from a short file.
class MemorySource final : public SidecarSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    NTSTATUS Read(uint64_t n, OwnedBuffer* out) override {
        if (n > SIZE_MAX) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = out->Allocate(static_cast<size_t>(n));
        if (!NT_SUCCESS(status) || n == 0) {
            return status;
        }
        // Zeroing first gives a short input its tail: with 60 bytes held and 100 asked for, bytes
        // 60 to 99 read as zero.
        memset(out->pointer, 0, static_cast<size_t>(n));
        memcpy(out->pointer, data_, n < size_ ? static_cast<size_t>(n) : size_);
        return STATUS_SUCCESS;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// Counts what the parser hands over and touches every byte it points at.
class CountingSink final : public SidecarSink {
public:
    bool OnUnsigned(const uint8_t* key, uint64_t key_length, uint64_t value) override {
        Touch(key, key_length);
        sum_ += value;
        return true;
    }
    bool OnBytes(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) override {
        Touch(key, key_length);
        Touch(data, length);
        return true;
    }
    bool OnText(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) override {
        return OnBytes(key, key_length, data, length);
    }

private:
    // Reads every byte of the given range, so a pointer or length outside the document becomes an
    // actual memory access.
    void Touch(const uint8_t* bytes, uint64_t length) {
        for (uint64_t i = 0; i < length; ++i) {
            sum_ += bytes[i];
        }
    }

    uint64_t sum_ = 0;
};

}  // namespace

NTSTATUS SidecarProbe(const uint8_t* data, size_t size) {
    MemorySource source(data, size);
    SidecarDocument document;
    NTSTATUS status = document.Load(0, &source);
    // The getters need a loaded document. Their statuses are ignored, since an entry may be
    // absent.
    if (NT_SUCCESS(status)) {
        uint64_t value = 0;
        const uint8_t* bytes = nullptr;
        uint8_t guid[16];
        document.GetLastPacketNumber(&value);
        document.GetSessionId(guid);
        document.GetControlValue(kControlValueSize, &bytes);
        document.GetDeliveryMapPacketNumber(1, &value);
    }
    // The strict comparison keeps the subtraction from wrapping and leaves the parser at least one
    // byte.
    if (size > kSidecarHeaderSize) {
        CountingSink sink;
        SidecarParse(data + kSidecarHeaderSize, size - kSidecarHeaderSize, &sink);
    }
    return status;
}
