#pragma once
// For tests: a device server on a socket of its own whose devices answer as the test scripts them,
// so the filter client runs its real transport against replies no driver would give. Every open and
// request is recorded. The client's socket path points at this server while it lives.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "filter-api/control-codes.h"
#include "platform/devio-server.h"
#include "platform/registry.h"
#include "platform/temp-dir-test-util.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::win_guest::testing {

struct RecordedRequest {
    std::u16string path;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t capacity = 0;
};

class FakeDevices final : public platform::IDeviceNamespace {
public:
    using Handler = std::function<platform::DeviceReply(const RecordedRequest&,
                                                        std::vector<platform::UniqueFd>&)>;
    using CloseHandler = std::function<void(const std::u16string&)>;
    using ReadHandler =
        std::function<platform::DeviceReply(const std::u16string&, std::uint64_t, std::uint32_t)>;

    // On a socket of its own, or at `socketPath` (the default device socket of a temporary
    // VYR_ROOT, for the calls that always use that one).
    explicit FakeDevices(std::filesystem::path socketPath = {}) {
        if (socketPath.empty()) {
            socketPath = mDir.Path() / "devio.sock";
        }
        platform::DeviceServer::Options options;
        options.socket_path = socketPath;
        options.log = [](platform::LogSeverity, std::string_view) {};
        mServer = std::make_unique<platform::DeviceServer>(std::move(options), *this);
        mServer->Start();
        SetDeviceSocketPathForTesting(socketPath);
    }
    ~FakeDevices() override {
        mServer->Stop();
        SetDeviceSocketPathForTesting({});
    }

    // Answers every request of every device (the test's own handler decides by path and code).
    void OnRequest(Handler handler) {
        std::lock_guard lock(mMutex);
        mHandler = std::move(handler);
    }
    // Answers every read of every device.
    void OnRead(ReadHandler handler) {
        std::lock_guard lock(mMutex);
        mRead = std::move(handler);
    }
    // Called when a handle is closed.
    void OnClose(CloseHandler handler) {
        std::lock_guard lock(mMutex);
        mClose = std::move(handler);
    }
    // Devices whose open is refused with the status.
    void RefuseOpen(const std::u16string& path, platform::NtStatus status) {
        std::lock_guard lock(mMutex);
        mRefused[path] = status;
    }

    std::vector<RecordedRequest> Requests() const {
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    std::vector<RecordedRequest> RequestsOf(std::uint32_t code) const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& r : Requests()) {
            if (r.code == code) {
                found.push_back(r);
            }
        }
        return found;
    }
    std::vector<std::pair<std::u16string, std::uint32_t>> Opens() const {
        std::lock_guard lock(mMutex);
        return mOpens;
    }

    platform::NtStatus Open(std::u16string_view path, uint32_t desired_access, uint32_t,
                            const platform::PeerCredentials&,
                            std::unique_ptr<platform::IDeviceFile>& out) override {
        std::lock_guard lock(mMutex);
        mOpens.emplace_back(std::u16string(path), desired_access);
        if (auto it = mRefused.find(std::u16string(path)); it != mRefused.end()) {
            return it->second;
        }
        out = std::make_unique<File>(*this, std::u16string(path));
        return platform::STATUS_SUCCESS;
    }

private:
    class File final : public platform::IDeviceFile {
    public:
        File(FakeDevices& owner, std::u16string path) : mOwner(owner), mPath(std::move(path)) {}
        ~File() override {
            CloseHandler close;
            {
                std::lock_guard lock(mOwner.mMutex);
                close = mOwner.mClose;
            }
            if (close) {
                close(mPath);
            }
        }
        platform::DeviceReply Control(uint32_t code, std::span<const uint8_t> input,
                                      uint32_t capacity,
                                      std::vector<platform::UniqueFd> fds) override {
            RecordedRequest request{mPath, code, {input.begin(), input.end()}, capacity};
            Handler handler;
            {
                std::lock_guard lock(mOwner.mMutex);
                mOwner.mRequests.push_back(request);
                handler = mOwner.mHandler;
            }
            if (!handler) {
                return {platform::STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
            }
            return handler(request, fds);
        }
        platform::DeviceReply Read(uint64_t offset, uint32_t length) override {
            ReadHandler handler;
            {
                std::lock_guard lock(mOwner.mMutex);
                handler = mOwner.mRead;
            }
            if (!handler) {
                return {platform::STATUS_NOT_SUPPORTED, 0, {}, {}};
            }
            return handler(mPath, offset, length);
        }

    private:
        FakeDevices& mOwner;
        std::u16string mPath;
    };

    platform::TempDir mDir;
    mutable std::mutex mMutex;
    Handler mHandler;
    CloseHandler mClose;
    ReadHandler mRead;
    std::map<std::u16string, platform::NtStatus> mRefused;
    std::vector<RecordedRequest> mRequests;
    std::vector<std::pair<std::u16string, std::uint32_t>> mOpens;
    std::unique_ptr<platform::DeviceServer> mServer;
};

// A reply carrying `bytes`.
inline platform::DeviceReply Reply(std::vector<std::uint8_t> bytes,
                                   platform::NtStatus status = platform::STATUS_SUCCESS) {
    platform::DeviceReply reply;
    reply.status = status;
    reply.information = bytes.size();
    reply.data = std::move(bytes);
    return reply;
}

inline platform::DeviceReply Failure(platform::NtStatus status) {
    return {status, 0, {}, {}};
}

// The filter driver's service as the service-state checks see it, on a temporary VYR_ROOT:
// installed when its service key exists, running while a host on the default device socket answers
// for the global control device. The scripted devices above are not that host: they live on their
// own socket.
class FilterServiceStandIn {
public:
    void Install() {
        platform::RegistryKey machine;
        platform::RegistryKey service;
        ASSERT_EQ(platform::RegistryKey::OpenMachine(machine), platform::STATUS_SUCCESS);
        ASSERT_EQ(
            machine.CreateSubkey(u"System\\CurrentControlSet\\Services\\KelvoVyrFilter", service),
            platform::STATUS_SUCCESS);
    }
    void Run() {
        platform::DeviceServer::Options options;
        options.log = [](platform::LogSeverity, std::string_view) {};
        mHost = std::make_unique<platform::DeviceServer>(std::move(options), mDevices);
        ASSERT_EQ(mHost->Start(), platform::STATUS_SUCCESS);
    }
    // Makes the service manager unreachable: the registry store cannot be opened.
    void BreakRegistry() {
        std::filesystem::remove_all(mRoot.Path() / "registry");
        std::ofstream(mRoot.Path() / "registry") << "not a directory";
    }

private:
    class Devices final : public platform::IDeviceNamespace {
    public:
        platform::NtStatus Open(std::u16string_view path, uint32_t, uint32_t,
                                const platform::PeerCredentials&,
                                std::unique_ptr<platform::IDeviceFile>&) override {
            // The service check needs no more than the open's answer.
            return path == filter_api::kGlobalControlDevicePath
                       ? platform::STATUS_ACCESS_DENIED
                       : platform::STATUS_OBJECT_NAME_NOT_FOUND;
        }
    };

    platform::TempVyrRoot mRoot;
    Devices mDevices;
    std::unique_ptr<platform::DeviceServer> mHost;
};

}  // namespace vyr::win_guest::testing
