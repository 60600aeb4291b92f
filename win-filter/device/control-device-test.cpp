/*
 * Drives a volume's control device the way a client would: opens it, sends control codes and
 * compares statuses, reply bytes and the saved volume record with the expected ones. The base
 * fixture provides two volumes that start inactive; the derived one opens the first for control
 * and activates it, so its tests begin where connecting and metrics are possible. Refusals are
 * followed by a status query or a repeated request in many tests, since a request that fails must
 * also leave the volume's state as it was.
 */
#include "win-filter/device/control-device.h"

#include <thread>

#include "win-filter/device/machine-fixture.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace {

namespace fa = vyr::filter_api;
using fixture::U64At;
using fixture::U64s;

// Has the same value as kStatusFilterAlreadyActive in commands.h. The number is written out here,
// so a change to the driver's constant alone makes the activation test fail.
constexpr NTSTATUS kAlreadyActive = MakeNtStatus(0xC0000510);
// Carries the filter's own device type, so it is subject to the controlling-file check, but has no
// case in the dispatcher and ends in its default branch.
constexpr uint32_t kUnassignedCode = fa::MakeControlCode(fa::kFilterDeviceType, 2052);

// Starts each test with two inactive volumes. The second one serves to show that control and
// activation belong to one volume and not to the whole driver.
class ControlDeviceTest : public fixture::MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        first_ = &AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
        second_ = &AddVolume(u"\\Device\\HarddiskVolume2", u"\\??\\Volume{00000000-0000-0000-0000-000000000002}", 2);
    }

    // Both point at objects that AddVolume returned by reference. The first is still used after
    // the second volume was added, so the fixture must keep its volumes at fixed addresses.
    Volume* first_ = nullptr;
    Volume* second_ = nullptr;
};

TEST_F(ControlDeviceTest, ActivationIsReportedByStatusAndRefusedTwice) {
    kshim::DeviceHandle* control = OpenControl(*first_);

    const fa::IoctlVyrGetStatusResponse before = Status(control);
    EXPECT_EQ(before.flags & (fa::kStatusActive | fa::kStatusPersistentStateReady), 0u);
    // An inactive volume already reports a block size of 16384. The activation below asks for the
    // same value, so it is the later attempt with 4096 that shows whether a request changed it.
    EXPECT_EQ(before.blockSize, 16384u);
    EXPECT_EQ(before.sessionId, fa::Guid{});

    ASSERT_EQ(Activate(control, 16384), STATUS_SUCCESS);
    const fa::IoctlVyrGetStatusResponse after = Status(control);
    // Compares the whole flag word instead of masking it, so an unexpected additional flag fails
    // the test as well.
    EXPECT_EQ(after.flags, uint64_t{fa::kStatusActive | fa::kStatusPersistentStateReady | fa::kStatusValid});
    EXPECT_EQ(after.blockSize, 16384u);
    EXPECT_EQ(after.sessionId, fixture::kSession);
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(1));

    // A second activation, even with another block size, changes nothing.
    EXPECT_EQ(Activate(control, 4096), kAlreadyActive);
    const fa::IoctlVyrGetStatusResponse again = Status(control);
    EXPECT_EQ(again.flags, after.flags);
    EXPECT_EQ(again.blockSize, 16384u);

    ASSERT_EQ(Control(control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_SUCCESS);
    const fa::IoctlVyrGetStatusResponse deactivated = Status(control);
    EXPECT_EQ(deactivated.flags & fa::kStatusActive, 0u);
    // Deactivation ends the session too: the id returns to all zeros, as it was before activation.
    EXPECT_EQ(deactivated.sessionId, fa::Guid{});
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(0));
}

// Deactivation may be repeated or sent without a preceding activation; a client that only wants
// the filter off needs no status query first.
TEST_F(ControlDeviceTest, DeactivatingAnInactiveVolumeSucceeds) {
    kshim::DeviceHandle* control = OpenControl(*second_);
    EXPECT_EQ(Control(control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_SUCCESS);
    EXPECT_EQ(Status(control).flags & fa::kStatusActive, 0u);
}

TEST_F(ControlDeviceTest, ActivationRequestsWithBadRecordsChangeNothing) {
    kshim::DeviceHandle* control = OpenControl(*first_);
    std::vector<uint8_t> withOption = fixture::ActivateRequest(fixture::kSession, 16384);
    withOption[24] = 1;  // one option, not present in the buffer
    std::vector<uint8_t> withOptionPresent = withOption;
    // The zero bytes up to 48 make room for the one counted option. The length check now passes,
    // and the refusal moves from STATUS_BUFFER_TOO_SMALL to STATUS_INVALID_PARAMETER for the
    // option itself.
    withOptionPresent.resize(48, 0);
    std::vector<uint8_t> hugeCount = withOption;
    // Sets all eight bytes of the count, giving 2^64 - 1. Multiplied by the size of an option this
    // wraps round, so it must be caught as an overflow before the product is compared with the
    // input length.
    std::memset(hugeCount.data() + 24, 0xFF, 8);
    const struct {
        const char* name;
        std::vector<uint8_t> input;
        NTSTATUS status;
    } cases[] = {
        {"shorter than its fixed part", std::vector<uint8_t>(31, 0), STATUS_BUFFER_TOO_SMALL},
        {"an option the buffer does not hold", withOption, STATUS_BUFFER_TOO_SMALL},
        {"an option", withOptionPresent, STATUS_INVALID_PARAMETER},
        {"an option count whose size overflows", hugeCount, STATUS_INTEGER_OVERFLOW},
        {"a block size that is not a power of two", fixture::ActivateRequest(fixture::kSession, 3000),
         STATUS_INVALID_PARAMETER},
        {"a block size below 512", fixture::ActivateRequest(fixture::kSession, 256), STATUS_INVALID_PARAMETER},
    };
    // The cases share one handle and one volume. Checking the state after each of them pins a
    // wrongful activation to its own case, instead of letting it turn the next reply into the
    // already-active status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Control(control, fa::IOCTL_VYR_ACTIVATE, c.input).status, c.status);
        const fa::IoctlVyrGetStatusResponse status = Status(control);
        EXPECT_EQ(status.flags & fa::kStatusActive, 0u);
        EXPECT_EQ(status.sessionId, fa::Guid{});
    }
}

TEST_F(ControlDeviceTest, FailedActivationLeavesTheSavedRecordInactive) {
    kshim::DeviceHandle* control = OpenControl(*first_);
    // Makes the volume answer its length query with an error. The activation record is well
    // formed, so the failure comes after the input checks, while the filter is being set up.
    first_->handler->failingCode = IOCTL_DISK_GET_LENGTH_INFO;
    first_->handler->failingStatus = STATUS_IO_DEVICE_ERROR;

    EXPECT_EQ(Activate(control, 4096), STATUS_IO_DEVICE_ERROR);
    const fa::IoctlVyrGetStatusResponse status = Status(control);
    EXPECT_EQ(status.flags & fa::kStatusActive, 0u);
    EXPECT_EQ(status.sessionId, fa::Guid{});
    EXPECT_EQ(status.blockSize, 16384u);
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(0));
    // The refused request asked for 4096. The record must hold the earlier 16384, or the rejected
    // block size would outlive the failure.
    EXPECT_EQ(VolumeRecordValue(0, u"BlockSize"), DwordBytes(16384));

    // Once the volume answers again, the same request activates it.
    first_->handler->failingCode = 0;
    EXPECT_EQ(Activate(control, 4096), STATUS_SUCCESS);
    EXPECT_EQ(Status(control).blockSize, 4096u);
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(1));
}

TEST_F(ControlDeviceTest, DeactivationThatCannotRewriteTheRecordLeavesTheFilterActive) {
    kshim::DeviceHandle* control = OpenControl(*first_);
    ASSERT_EQ(Activate(control), STATUS_SUCCESS);
    // Makes the registry refuse writes of the value Active, so the deactivation cannot save its
    // result.
    registry_.fail_set_name = u"Active";
    registry_.fail_status = STATUS_ACCESS_DENIED;
    EXPECT_EQ(Control(control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_ACCESS_DENIED);
    // Filter and record must agree after the failure. If the filter were gone while the record
    // still said 1, the saved state would claim tracking that no longer takes place.
    EXPECT_EQ(Status(control).flags & fa::kStatusActive, uint64_t{fa::kStatusActive});
    EXPECT_EQ(VolumeRecordValue(0, u"Active"), DwordBytes(1));

    registry_.fail_set_name.clear();
    EXPECT_EQ(Control(control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_SUCCESS);
    EXPECT_EQ(Status(control).flags & fa::kStatusActive, 0u);
}

// A held activation lock makes ACTIVATE and DEACTIVATE fail after 55 seconds with a failure status, never
// with the success-class time-out that a caller would take for done.
TEST_F(ControlDeviceTest, BusyActivationLockFailsTheRequestWithATimeout) {
    kshim::DeviceHandle* control = OpenControl(*first_);
    ASSERT_EQ(Activate(control), STATUS_SUCCESS);
    DeviceContext* device = GetDeviceContext(machine_->FilterDevice(first_->stack));
    // The test takes the lock itself and holds it through both requests; KeSetEvent below gives it
    // back.
    ASSERT_EQ(KeWaitForSingleObject(&device->activationLock, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    kshim::UseManualWaitClock(true);
    // The volume is active, so an ACTIVATE that got the lock would answer that it is already
    // active. The time-out shows that the lock is waited for before that check.
    for (const uint32_t code : {fa::IOCTL_VYR_DEACTIVATE, fa::IOCTL_VYR_ACTIVATE}) {
        SCOPED_TRACE(code);
        const std::vector<uint8_t> input =
            code == fa::IOCTL_VYR_ACTIVATE ? fixture::ActivateRequest(fixture::kSession, 16384) : std::vector<uint8_t>{};
        NTSTATUS status = STATUS_SUCCESS;
        // The count is taken before the thread starts, so one more waiter means that the request
        // has reached its timed wait. Advancing the clock earlier could leave the request waiting
        // for time that never passes, and join would hang.
        const size_t waiting = kshim::TimedWaiters();
        std::thread request([&] { status = Control(control, code, input).status; });
        kshim::WaitForTimedWaiters(waiting + 1);
        // The clock counts in units of 100 ns: 55 seconds are 55 * 10,000,000 = 550,000,000 units.
        kshim::AdvanceWaitClock(55LL * 10'000'000);
        request.join();
        EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    }
    kshim::UseManualWaitClock(false);
    KeSetEvent(&device->activationLock, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(Status(control).flags & fa::kStatusActive, uint64_t{fa::kStatusActive});
}

TEST_F(ControlDeviceTest, OnlyOneWriteAccessOpenControlsTheVolume) {
    kshim::DeviceHandle* controlling = OpenControl(*first_);
    kshim::DeviceHandle* refused = nullptr;
    // FILE_WRITE_DATA in the requested access is what claims control. The open below with
    // GENERIC_READ succeeds beside the controlling handle, because it makes no claim.
    EXPECT_EQ(Open(first_->controlPath, GENERIC_READ | FILE_WRITE_DATA, &refused, 200), STATUS_ACCESS_DENIED);
    kshim::DeviceHandle* reader = OpenControl(*first_, GENERIC_READ);
    EXPECT_EQ(Status(reader).blockSize, 16384u);
    // The other volume's device has a controller of its own.
    OpenControl(*second_);

    Close(controlling);
    kshim::DeviceHandle* next = nullptr;
    EXPECT_EQ(Open(first_->controlPath, GENERIC_READ | FILE_WRITE_DATA, &next, 200), STATUS_SUCCESS);
    // Activating through the new handle proves that control really passed on, not merely that the
    // open succeeded.
    EXPECT_EQ(Activate(next), STATUS_SUCCESS);
}

TEST_F(ControlDeviceTest, ReadOnlyHandleReadsTheVolumeAndAsksForStatusButCannotControl) {
    const std::vector<uint8_t> data(4096, 0x5C);
    ASSERT_EQ(machine_->Write(first_->stack, 8192, data.data(), 4096), STATUS_SUCCESS);
    // Keeps another file in control while the reader is tested, so the refusals below are those of
    // a volume that has its controller.
    OpenControl(*first_);
    kshim::DeviceHandle* reader = OpenControl(*first_, GENERIC_READ);

    // Reads back the range written through the volume's stack. Equal bytes show that the control
    // device passes the offset on unchanged and that a reader needs no control for it.
    const kshim::ControlReply read = machine_->ReadDevice(reader, 8192, 4096);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, data);
    EXPECT_EQ(Control(reader, fa::IOCTL_VYR_GET_STATUS, {}, 40).status, STATUS_SUCCESS);
    // Metrics are allowed too; the volume is not active.
    EXPECT_EQ(Control(reader, fa::IOCTL_VYR_GET_METRICS, U64s({7}), 120).status, STATUS_DEVICE_NOT_READY);
    fixture::Connection connection;
    // The volume is inactive as well, yet the reply is STATUS_ACCESS_DENIED: the dispatcher
    // refuses the file before a handler looks at the volume.
    EXPECT_EQ(Connect(reader, 4096, &connection), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Control(reader, fa::IOCTL_VYR_ACTIVATE, fixture::ActivateRequest(fixture::kSession, 16384)).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Status(reader).flags & fa::kStatusActive, 0u);

    // The volume's identity queries pass through to the volume for any handle.
    const kshim::ControlReply id = Control(reader, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 256);
    EXPECT_EQ(id.status, STATUS_SUCCESS);
    EXPECT_EQ(id.information, 18u);
}

TEST_F(ControlDeviceTest, UnknownCodesAreRefusedAfterTheControllingFileCheck) {
    kshim::DeviceHandle* controlling = OpenControl(*first_);
    kshim::DeviceHandle* reader = OpenControl(*first_, GENERIC_READ);
    EXPECT_EQ(Control(controlling, kUnassignedCode).status, STATUS_INVALID_DEVICE_REQUEST);
    // The same code gets another status here, because the check of the controlling file comes
    // before the code is looked up.
    EXPECT_EQ(Control(reader, kUnassignedCode).status, STATUS_ACCESS_DENIED);
    // A code of another device type is unknown on any handle.
    EXPECT_EQ(Control(reader, 0x00220004).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Control(controlling, 0x00220004).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ControlDeviceTest, RequestsOfAnInactiveVolume) {
    kshim::DeviceHandle* control = OpenControl(*first_);
    // A row gives name, code, input, output length and expected status. Four input bytes are too
    // few for a u64, yet END_INTERVAL reports the short buffer while START_SENDING reports the
    // inactive volume: the first reads its input before it looks for the filter, the second
    // afterwards. GET_STATUS works without an active filter and fails here because 39 bytes is one
    // less than its reply needs.
    ExpectReplies(control, {
        {"end interval reads its tag first", fa::IOCTL_VYR_END_INTERVAL, std::vector<uint8_t>(4, 0), 0,
         STATUS_BUFFER_TOO_SMALL},
        {"end interval", fa::IOCTL_VYR_END_INTERVAL, U64s({1}), 0, STATUS_DEVICE_NOT_READY},
        {"start sending", fa::IOCTL_START_SENDING, U64s({0}), 0, STATUS_DEVICE_NOT_READY},
        {"start sending with a short input", fa::IOCTL_START_SENDING, std::vector<uint8_t>(4, 0), 0,
         STATUS_DEVICE_NOT_READY},
        {"confirm delivery", fa::IOCTL_VYR_CONFIRM_DELIVERY, U64s({0}), 0, STATUS_DEVICE_NOT_READY},
        {"metrics", fa::IOCTL_VYR_GET_METRICS, U64s({7}), 120, STATUS_DEVICE_NOT_READY},
        {"dirty regions", fa::IOCTL_VYR_GET_DIRTY_REGIONS, U64s({0, 32, ~0ull}), 520, STATUS_DEVICE_NOT_READY},
        {"connect", fa::IOCTL_VYR_CONNECT, U64s({4, 4096}), 48, STATUS_DEVICE_NOT_READY},
        {"begin sync regions", fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, U64s({0, 0}), 16, STATUS_DEVICE_NOT_READY},
        {"clean sync regions", fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, U64s({0}), 8, STATUS_DEVICE_NOT_READY},
        {"status with a short output", fa::IOCTL_VYR_GET_STATUS, {}, 39, STATUS_BUFFER_TOO_SMALL},
    });
}

// Begins with an active filter and no ring. Blocks are 4096 bytes, not the 16384 of an untouched
// volume.
class ActiveVolumeTest : public ControlDeviceTest {
protected:
    void SetUp() override {
        ControlDeviceTest::SetUp();
        control_ = OpenControl(*first_);
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests below
        // can rely on an active volume.
        ASSERT_EQ(Activate(control_, 4096), STATUS_SUCCESS);
    }

    // The handle that controls the first volume. A test that closes it must go on with a newly
    // opened one.
    kshim::DeviceHandle* control_ = nullptr;
};

TEST_F(ActiveVolumeTest, StartSendingNeedsARing) {
    // The status tells a missing ring apart from an inactive filter, which would give
    // STATUS_DEVICE_NOT_READY.
    EXPECT_EQ(Control(control_, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_CONNECTION_DISCONNECTED);
    fixture::Connection connection;
    ASSERT_EQ(Connect(control_, 65536, &connection), STATUS_SUCCESS);
    EXPECT_EQ(Control(control_, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
}

TEST_F(ActiveVolumeTest, SecondConnectIsRefusedUntilTheControllingFileCloses) {
    fixture::Connection connection;
    ASSERT_EQ(Connect(control_, 65536, &connection), STATUS_SUCCESS);
    fixture::Connection again;
    EXPECT_EQ(Connect(control_, 65536, &again), MakeNtStatus(0xC000023B));

    // Closing the file removes the ring but leaves the filter active, so the next controller
    // connects without activating again.
    Close(control_);
    kshim::DeviceHandle* next = OpenControl(*first_);
    fixture::Connection fresh;
    EXPECT_EQ(Connect(next, 65536, &fresh), STATUS_SUCCESS);
}

TEST_F(ActiveVolumeTest, ConnectChecksItsRecordAndTheEventHandle) {
    // The input is two u64 values, event handle and ring size, so 15 bytes is one too few. The
    // second case names a descriptor although none is passed along with the request.
    ExpectReplies(control_, {
        {"short input", fa::IOCTL_VYR_CONNECT, std::vector<uint8_t>(15, 0), 48, STATUS_BUFFER_TOO_SMALL},
        {"a handle the process did not pass", fa::IOCTL_VYR_CONNECT,
         U64s({kshim::UserHandleOfDescriptor(3), 4096}), 48, STATUS_INVALID_HANDLE},
    });
    fixture::Connection connection;
    EXPECT_EQ(Connect(control_, 0xFFFFFFFF, &connection), STATUS_INVALID_BUFFER_SIZE);
    // Nothing was left attached by the refusals.
    EXPECT_EQ(Connect(control_, 4096, &connection), STATUS_SUCCESS);
}

TEST_F(ActiveVolumeTest, ConnectWithoutRoomForTheReplyLeavesNothingAttached) {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    // Event handle and ring size are acceptable here, and the output is one byte short of the
    // reply. The refusal can thus come from the output length alone, which must not leave a ring
    // behind.
    const kshim::ControlReply reply =
        machine_->Control(control_, fa::IOCTL_VYR_CONNECT, U64s({kshim::UserHandleOfDescriptor(0), 65536}),
                          sizeof(fa::IoctlVyrConnectResponse) - 1, {::dup(event)});
    ::close(event);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(reply.descriptors.empty()) << "no ring may be handed out";
    // The same handle connects at once: no ring stayed attached to the volume.
    fixture::Connection connection;
    EXPECT_EQ(Connect(control_, 65536, &connection), STATUS_SUCCESS);
}

TEST_F(ActiveVolumeTest, MetricsAndDirtyRegionsDescribeTheActivatedVolume) {
    fixture::Connection connection;
    ASSERT_EQ(Connect(control_, 65536, &connection), STATUS_SUCCESS);

    // The reply is a u64 count and 16 bytes for each metric: 8 + 7 * 16 = 120. The input allows
    // 100 metrics, and the count of 7 shows that the limit is only an upper bound.
    const kshim::ControlReply metrics = Control(control_, fa::IOCTL_VYR_GET_METRICS, U64s({100}), 120);
    ASSERT_EQ(metrics.status, STATUS_SUCCESS);
    ASSERT_EQ(metrics.information, 120u);
    uint64_t count = 0;
    ASSERT_EQ(fa::CheckMetricsResponse(metrics.output.data(), metrics.output.size(), 100, &count),
              fa::FilterMessageStatus::Success);
    EXPECT_EQ(count, 7u);
    // Activation by request invalidates the tracking state: the whole volume is dirty.
    EXPECT_EQ(fa::MetricAt(metrics.output.data(), 0).value, kVolumeSize);
    EXPECT_EQ(fa::MetricAt(metrics.output.data(), 3).value, kVolumeSize);

    // A limit of zero is valid and yields just the count, 8 bytes holding 0.
    const kshim::ControlReply none = Control(control_, fa::IOCTL_VYR_GET_METRICS, U64s({0}), 8);
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.information, 8u);
    EXPECT_EQ(U64At(none.output, 0), 0u);
    EXPECT_EQ(Control(control_, fa::IOCTL_VYR_GET_METRICS, U64s({7}), 119).status, STATUS_BUFFER_TOO_SMALL);

    // Asks from offset 4096 for at most 32 regions, with room for 8 + 32 * 16 = 520 bytes. The
    // whole volume is one dirty region, which is cut at the starting offset, so the reply holds
    // one entry of 8 + 16 = 24 bytes with length kVolumeSize - 4096.
    const kshim::ControlReply regions =
        Control(control_, fa::IOCTL_VYR_GET_DIRTY_REGIONS, U64s({4096, 32, ~0ull}), 520);
    ASSERT_EQ(regions.status, STATUS_SUCCESS);
    ASSERT_EQ(regions.information, 24u);
    EXPECT_EQ(U64At(regions.output, 0), 1u);
    EXPECT_EQ(U64At(regions.output, 8), 4096u);
    EXPECT_EQ(U64At(regions.output, 16), kVolumeSize - 4096);
    const kshim::ControlReply zero = Control(control_, fa::IOCTL_VYR_GET_DIRTY_REGIONS, U64s({0, 0, 0}), 8);
    EXPECT_EQ(zero.status, STATUS_SUCCESS);
    EXPECT_EQ(zero.information, 8u);
    // One region would fit easily, but the room is measured against the 32 regions asked for, and
    // 519 is one byte less than that.
    EXPECT_EQ(Control(control_, fa::IOCTL_VYR_GET_DIRTY_REGIONS, U64s({0, 32, 0}), 519).status,
              STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
