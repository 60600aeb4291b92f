#pragma once
// For tests: device objects of the kernel substitute that answer requests as a test scripts them (a volume, a
// disk, the mount manager, a file system), and a framework filter device on top of one of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win-filter/device/device-context.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/io.h"
#include "win-filter/kshim/wdf-device.h"
#include "win-filter/kshim/wdf-driver.h"

namespace device_test {

// What a fake device answers to one control request. The data are copied up to the caller's capacity;
// `information` overrides the byte count reported (to script a device that lies about it).
struct Reply {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> data;
    std::optional<uintptr_t> information;
};

struct ControlCall {
    ULONG code;
    std::vector<uint8_t> input;
    ULONG capacity;
};

// A named device object with scripted answers. Create, cleanup and close succeed. Reads and writes report
// `transfer` bytes (the whole request when unset) and touch no data.
class FakeDevice {
public:
    using ControlHandler = std::function<Reply(const ControlCall& call)>;

    explicit FakeDevice(std::u16string name, DRIVER_OBJECT* driver = &DefaultDriver()) : name_(std::move(name)) {
        UNICODE_STRING text{static_cast<USHORT>(name_.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(name_.size() * sizeof(WCHAR)), name_.data()};
        NTSTATUS status = IoCreateDevice(driver, sizeof(FakeDevice*), name_.empty() ? nullptr : &text,
                                         FILE_DEVICE_DISK, 0, FALSE, &object_);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (object_ != nullptr) {
            *static_cast<FakeDevice**>(object_->DeviceExtension) = this;
            object_->Dispatch = &FakeDevice::Dispatch;
            object_->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    ~FakeDevice() {
        for (const std::u16string& link : links_) {
            UNICODE_STRING text{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(link.size() * sizeof(WCHAR)), const_cast<WCHAR*>(link.data())};
            IoDeleteSymbolicLink(&text);
        }
        if (object_ != nullptr) {
            IoDeleteDevice(object_);
        }
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    DEVICE_OBJECT* Object() const { return object_; }

    void AddLink(std::u16string link) {
        links_.push_back(std::move(link));
        const std::u16string& stored = links_.back();
        UNICODE_STRING from{static_cast<USHORT>(stored.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(stored.size() * sizeof(WCHAR)), const_cast<WCHAR*>(stored.data())};
        UNICODE_STRING to{static_cast<USHORT>(name_.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(name_.size() * sizeof(WCHAR)), name_.data()};
        EXPECT_EQ(IoCreateSymbolicLink(&from, &to), STATUS_SUCCESS);
    }

    // Answers every request with this control code; unscripted codes fail with STATUS_INVALID_DEVICE_REQUEST.
    void On(ULONG code, ControlHandler handler) {
        std::lock_guard lock(lock_);
        handlers_[code] = std::move(handler);
    }
    void On(ULONG code, Reply reply) {
        On(code, [reply](const ControlCall&) { return reply; });
    }

    void SetTransfer(std::optional<uintptr_t> bytes) { transfer_ = bytes; }

    std::vector<ControlCall> Calls() const {
        std::lock_guard lock(lock_);
        return calls_;
    }

private:
    static DRIVER_OBJECT& DefaultDriver() {
        static DRIVER_OBJECT driver{};
        return driver;
    }

    static void Dispatch(DEVICE_OBJECT* device, IRP* irp) {
        auto* self = *static_cast<FakeDevice**>(device->DeviceExtension);
        irp->IoStatus = self->Handle(irp);
        IoCompleteRequest(irp, 0);
    }

    IO_STATUS_BLOCK Handle(IRP* irp) {
        switch (irp->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            return {STATUS_SUCCESS, transfer_.value_or(irp->Length)};
        case IRP_MJ_DEVICE_CONTROL:
            return Control(irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            return {STATUS_SUCCESS, 0};
        default:
            return {STATUS_INVALID_DEVICE_REQUEST, 0};
        }
    }

    IO_STATUS_BLOCK Control(IRP* irp) {
        ControlCall call{irp->IoControlCode, {}, irp->OutputLength};
        if (irp->InputLength != 0) {
            const auto* input = static_cast<const uint8_t*>(irp->InputBuffer);
            call.input.assign(input, input + irp->InputLength);
        }
        ControlHandler handler;
        {
            std::lock_guard lock(lock_);
            calls_.push_back(call);
            auto found = handlers_.find(call.code);
            if (found != handlers_.end()) {
                handler = found->second;
            }
        }
        if (!handler) {
            return {STATUS_INVALID_DEVICE_REQUEST, 0};
        }
        Reply reply = handler(call);
        const size_t copied = std::min<size_t>(reply.data.size(), irp->OutputLength);
        if (copied != 0) {
            memcpy(irp->OutputBuffer, reply.data.data(), copied);
        }
        return {reply.status, reply.information.value_or(copied)};
    }

    std::u16string name_;
    std::vector<std::u16string> links_;
    DEVICE_OBJECT* object_ = nullptr;
    mutable std::mutex lock_;
    std::map<ULONG, ControlHandler> handlers_;
    std::vector<ControlCall> calls_;
    std::optional<uintptr_t> transfer_;
};

// A file system mounted on a volume device: a device of a driver with the given name, entered into the
// volume's parameter block for the object's lifetime.
class FakeFileSystem {
public:
    FakeFileSystem(std::u16string driver_name, DEVICE_OBJECT* volume) : name_(std::move(driver_name)), volume_(volume) {
        driver_.DriverName = UNICODE_STRING{static_cast<USHORT>(name_.size() * sizeof(WCHAR)),
                                            static_cast<USHORT>(name_.size() * sizeof(WCHAR)), name_.data()};
        EXPECT_EQ(IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device_), STATUS_SUCCESS);
        vpb_.DeviceObject = device_;
        vpb_.RealDevice = volume_;
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        previous_ = volume_->Vpb;
        volume_->Vpb = &vpb_;
        IoReleaseVpbSpinLock(irql);
    }
    ~FakeFileSystem() {
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        volume_->Vpb = previous_;
        IoReleaseVpbSpinLock(irql);
        if (device_ != nullptr) {
            IoDeleteDevice(device_);
        }
    }
    FakeFileSystem(const FakeFileSystem&) = delete;
    FakeFileSystem& operator=(const FakeFileSystem&) = delete;

private:
    std::u16string name_;
    DRIVER_OBJECT driver_{};
    DEVICE_OBJECT* volume_;
    DEVICE_OBJECT* device_ = nullptr;
    VPB vpb_{};
    VPB* previous_ = nullptr;
};

// A framework driver and one filter device of it on top of a fake device's stack; the filter's default
// target is the fake device. The driver carries a zeroed DriverContext and the device a zeroed DeviceContext,
// for tests to fill in.
class FilterOnFake {
public:
    explicit FilterOnFake(FakeDevice& lower) {
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VyrTest");
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        WDF_OBJECT_ATTRIBUTES driver_attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&driver_attributes, DriverContext);
        EXPECT_EQ(WdfDriverCreate(&driver_object_, &path, &driver_attributes, &config, &driver_), STATUS_SUCCESS);
        WDFDEVICE_INIT* const record = kshim::AllocateFdoInit(&driver_object_, lower.Object());
        WDFDEVICE_INIT* init = record;
        WdfFdoInitSetFilter(init);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
        EXPECT_EQ(WdfDeviceCreate(&init, &attributes, &device_), STATUS_SUCCESS);
        // A new stack's record stays with whoever made it (the plug-and-play manager, here this fixture).
        WdfDeviceInitFree(record);
    }
    ~FilterOnFake() {
        if (device_ != nullptr) {
            WdfObjectDelete(device_);
        }
        if (driver_ != nullptr) {
            WdfObjectDelete(driver_);
        }
    }
    FilterOnFake(const FilterOnFake&) = delete;
    FilterOnFake& operator=(const FilterOnFake&) = delete;

    WDFDEVICE Device() const { return device_; }
    WDFIOTARGET Target() const { return WdfDeviceGetIoTarget(device_); }
    WDFDRIVER Driver() const { return driver_; }

private:
    DRIVER_OBJECT driver_object_{};
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
};

// Little-endian record building for scripted replies.
class Bytes {
public:
    Bytes& U16(uint16_t value) { return Raw(&value, sizeof(value)); }
    Bytes& U32(uint32_t value) { return Raw(&value, sizeof(value)); }
    Bytes& U64(uint64_t value) { return Raw(&value, sizeof(value)); }
    Bytes& Text(const std::u16string& text) { return Raw(text.data(), text.size() * sizeof(char16_t)); }
    Bytes& Zeros(size_t count) {
        data_.resize(data_.size() + count);
        return *this;
    }
    Bytes& Raw(const void* bytes, size_t count) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        data_.insert(data_.end(), begin, begin + count);
        return *this;
    }
    size_t Size() const { return data_.size(); }
    std::vector<uint8_t> Take() { return std::move(data_); }

private:
    std::vector<uint8_t> data_;
};

}  // namespace device_test
