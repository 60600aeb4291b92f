/*
 * Checks that the handle wrapper closes each device handle exactly once, whether by Close, by move
 * assignment or by its destructor. A device server runs on a socket in a temporary directory, and
 * each open gives a file whose destructor raises a shared count. The tests wait for that count
 * with a bound, since closes are seen on the server's side, then stop the server and compare the
 * exact total.
 */
#include "common/windows/win-handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/devio-server.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using namespace platform;

// A device whose handles count their closes.
class CountingDevices : public IDeviceNamespace {
public:
    // Ignores the name and access arguments, so every open succeeds with a new file.
    NtStatus Open(std::u16string_view, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        out = std::make_unique<File>(*this);
        return STATUS_SUCCESS;
    }

    // Waits (bounded) until count handles were closed; false when that does not happen.
    bool WaitClosed(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Accepts more closes than asked for, so a surplus does not stall the wait; the exact
        // check is left to Closed.
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mClosed >= count; });
    }
    int Closed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClosed;
    }

private:
    class File : public IDeviceFile {
    public:
        explicit File(CountingDevices& owner) : mOwner(owner) {}
        ~File() override {
            // The count changes under the same mutex the waiter holds while testing it, so a
            // wake-up cannot slip in between its test and its sleep.
            std::lock_guard<std::mutex> lock(mOwner.mMutex);
            ++mOwner.mClosed;
            mOwner.mChanged.notify_all();
        }
        // The tests send no requests, so an empty reply is enough.
        DeviceReply Control(uint32_t, std::span<const uint8_t>, uint32_t,
                            std::vector<UniqueFd>) override {
            return {};
        }
        DeviceReply Read(uint64_t, uint32_t) override { return {}; }

    private:
        CountingDevices& mOwner;
    };

    std::mutex mMutex;
    std::condition_variable mChanged;
    int mClosed = 0;
};

class WinHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceServer::Options options;
        options.socket_path = mSocket;
        options.log = [](LogSeverity, std::string_view) {};
        mServer = std::make_unique<DeviceServer>(std::move(options), mDevices);
        ASSERT_EQ(mServer->Start(), STATUS_SUCCESS);
    }

    WinHandle OpenDevice() {
        std::unique_ptr<DeviceHandle> handle;
        EXPECT_EQ(DeviceHandle::Open(mSocket, u"\\\\.\\Counting", 0, 0, handle), STATUS_SUCCESS);
        return WinHandle(std::move(handle));
    }

    TempDir mDir;
    // Built from mDir, which must therefore be declared before it. mServer comes last so that it
    // is destroyed before the devices it uses.
    std::filesystem::path mSocket = mDir.Path() / "devio.sock";
    CountingDevices mDevices;
    std::unique_ptr<DeviceServer> mServer;
};

TEST_F(WinHandleTest, CloseTwiceClosesOnce) {
    WinHandle handle = OpenDevice();
    ASSERT_TRUE(handle.IsValid());
    handle.Close();
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(handle.Get(), nullptr);
    ASSERT_TRUE(mDevices.WaitClosed(1)) << "the device never saw the close";
    // The wrapper is already empty, so this must not reach the device.
    handle.Close();
    // A second handle's close is the next one the device sees: nothing was closed in between.
    OpenDevice().Close();
    ASSERT_TRUE(mDevices.WaitClosed(2));
    mServer->Stop();
    // A surplus close by the second Close call would make this 3.
    EXPECT_EQ(mDevices.Closed(), 2);
}

TEST_F(WinHandleTest, EmptyWrapperClosesNothingAndAssignmentClosesTheOldHandle) {
    WinHandle empty;
    EXPECT_FALSE(empty.IsValid());
    empty.Close();
    WinHandle first = OpenDevice();
    // The first device handle is closed by the assignment, while the new one stays open.
    first = OpenDevice();
    ASSERT_TRUE(mDevices.WaitClosed(1)) << "the replaced handle was not closed";
    EXPECT_TRUE(first.IsValid());
    {
        // The move empties first, so only moved closes the handle at the end of the block, and the
        // total stays at 2.
        WinHandle moved = std::move(first);
        EXPECT_FALSE(first.IsValid());
    }
    ASSERT_TRUE(mDevices.WaitClosed(2)) << "the destructor did not close";
    mServer->Stop();
    EXPECT_EQ(mDevices.Closed(), 2);
}

}  // namespace
}  // namespace vyr
