/*
 * Runs a small filter driver, made of the callbacks below, on the simulated machine and checks
 * what reaches a volume held in memory. A write goes through OnWrite down to MemoryVolume and
 * comes back through OnWriteCompleted, while control requests go to the child device that
 * OnDeviceAdd creates beside the filter. The driver's callbacks report through the globals seen
 * and volume_under_test, so SetUp has to set these before it loads the driver. TearDown takes the
 * machine apart and compares the counts of live objects with those from before the driver was
 * loaded.
 */
#include "win-filter/kshim/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "win-filter/kshim/mdl.h"
#include "win-filter/kshim/pnp.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/thread.h"

namespace {

// A volume in memory that counts what reached it.
class MemoryVolume : public kshim::IVolumeHandler {
public:
    explicit MemoryVolume(size_t size) : bytes_(size, 0) {}
    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override {
        // The end may equal the size: in a volume of 1048576 bytes, 4096 bytes at 1044480 fit,
        // while 1 byte at 1048576 does not. A refused request leaves information untouched.
        if (offset + length > bytes_.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(buffer, bytes_.data() + offset, length);
        *information = length;
        return STATUS_SUCCESS;
    }
    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length, uintptr_t* information) override {
        if (offset + length > bytes_.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(bytes_.data() + offset, buffer, length);
        *information = length;
        // Counts successful writes only. The counter is atomic because writes arrive from several
        // threads, but bytes_ has no lock, so concurrent writers must keep to separate ranges.
        ++writes;
        return STATUS_SUCCESS;
    }
    NTSTATUS Control(uint32_t code, const void*, uint32_t, void* output, uint32_t output_length,
                     uintptr_t* information) override {
        last_control = code;
        // The one code that is answered: it returns the volume's size in 8 bytes, and a smaller
        // output buffer is refused like an unknown code.
        if (code == 0x0007405C && output_length >= 8) {
            const uint64_t length = bytes_.size();
            std::memcpy(output, &length, 8);
            *information = 8;
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::vector<uint8_t> bytes_;
    std::atomic<int> writes{0};
    std::atomic<uint32_t> last_control{0};
};

// What the test driver saw.
struct Seen {
    std::mutex lock;
    std::vector<std::string> events;
    // Starts at a value that is no valid level, so a completion that never ran cannot pass for one
    // at PASSIVE_LEVEL or DISPATCH_LEVEL.
    KIRQL completion_irql = 0xFF;
    uint8_t first_byte_at_completion = 0;
    uint64_t cleanup_process = 0;
    void Add(std::string event) {
        // Parallel writes add events at the same time. The tests read events without the lock,
        // which they may do only once their writes have returned.
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }
};
Seen* seen = nullptr;
MemoryVolume* volume_under_test = nullptr;
int children_created = 0;

// The same value appears as text in braces in the paths that the child device test opens, so the
// two must change together.
constexpr GUID kTestInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr ULONG kConnectCode = 0x00220004;

void OnWriteCompleted(WDFREQUEST request, WDFIOTARGET, WDF_REQUEST_COMPLETION_PARAMS* params, WDFCONTEXT) {
    {
        // The inner scope releases the lock before Add takes it again; the mutex is not recursive.
        // The byte at 4096 is sampled here to show whether the volume already held the data, so a
        // test that checks it must write at that offset.
        std::lock_guard guard(seen->lock);
        seen->completion_irql = KeGetCurrentIrql();
        seen->first_byte_at_completion = volume_under_test->bytes_[4096];
    }
    seen->Add("write-completed");
    // Completed last, because the writer may then return and the test may read what was recorded.
    WdfRequestComplete(request, params->IoStatus.Status);
}

void OnWrite(WDFQUEUE queue, WDFREQUEST request, size_t) {
    seen->Add("write-started");
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, OnWriteCompleted, nullptr);
    // Once sent, the request is completed by OnWriteCompleted. When the send fails that routine
    // does not run, so the request has to be completed here or the writer would wait forever.
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), nullptr)) {
        WdfRequestComplete(request, WdfRequestGetStatus(request));
    }
}

void OnFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
    WDF_REQUEST_PARAMETERS parameters;
    WdfRequestGetParameters(request, &parameters);
    // Refuses any open that asks for bit 0x2: access 0x1 succeeds and 0x2 is denied.
    WdfRequestComplete(request, (parameters.Parameters.Create.DesiredAccess & 0x2) != 0 ? STATUS_ACCESS_DENIED
                                                                                         : STATUS_SUCCESS);
}

void OnFileCleanup(WDFFILEOBJECT) {
    // Records which process is current during cleanup; the child device test opens as process 42
    // and expects 42 here.
    seen->cleanup_process = reinterpret_cast<uintptr_t>(PsGetCurrentProcessId());
    seen->Add("cleanup");
}

// The child's control handler: takes the caller's event, maps pages into the caller and writes into them.
void OnChildControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    if (code != kConnectCode) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    void* input = nullptr;
    // Asks for at least 8 bytes, the size of the handle value copied below; a shorter input ends
    // the request with the failure status.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 8, &input, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    uint64_t handle = 0;
    std::memcpy(&handle, input, 8);
    void* event = nullptr;
    // UserMode makes the lookup treat the value as the caller's own handle and check it against
    // the event type. Success adds a reference, which is dropped after the event has been set.
    status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), 0x001F0000, *ExEventObjectType, UserMode,
                                       &event, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // Lowest address 0, highest -1 and skip 0 put no limit on where the single page of 4096 bytes
    // may lie.
    MDL* mdl = MmAllocatePagesForMdlEx({0}, {-1}, {0}, 4096, MmCached, 0);
    auto* kernel = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    void* user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    // Written through the kernel view, the text shows in the user view too, since both map the
    // same page. It comes before KeSetEvent so that a woken caller finds it there.
    std::memcpy(kernel, "ring", 4);
    KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
    // The driver lets go of everything; the caller's view keeps the bytes.
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
    // The user view is already unmapped here; its address is only compared with null to tell
    // whether the mapping had succeeded.
    WdfRequestCompleteWithInformation(request, user != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, 0);
}

NTSTATUS OnDeviceAdd(WDFDRIVER, WDFDEVICE_INIT* init) {
    // Has to come before WdfDeviceCreate, which consumes the init structure. As a filter, the
    // device passes on request types for which its queue has no handler, so only writes stop in
    // this driver.
    WdfFdoInitSetFilter(init);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoWrite = OnWrite;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFDEVICE_INIT* child_init = WdfPdoInitAllocate(device);
    // SetUp resets the counter, so the fixture's own volume gets child 0001, the instance named in
    // the paths that the tests open. A later volume in the same test gets 0002.
    const std::u16string instance_text = ++children_created == 1 ? u"0001" : u"0002";
    // UNICODE_STRING lengths are in bytes: four characters of 2 bytes make 8, without the
    // terminator.
    UNICODE_STRING instance{8, 8, const_cast<WCHAR*>(instance_text.data())};
    WdfPdoInitAssignInstanceID(child_init, &instance);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, OnFileCreate, nullptr, OnFileCleanup);
    WdfDeviceInitSetFileObjectConfig(child_init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDFDEVICE child = nullptr;
    status = WdfDeviceCreate(&child_init, WDF_NO_OBJECT_ATTRIBUTES, &child);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG child_config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&child_config, WdfIoQueueDispatchParallel);
    child_config.EvtIoDeviceControl = OnChildControl;
    status = WdfIoQueueCreate(child, &child_config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceCreateDeviceInterface(child, &kTestInterface, nullptr);
    }
    if (NT_SUCCESS(status)) {
        // Added last, when the child already has its queue and its interface and can serve an
        // open.
        status = WdfFdoAddStaticChild(device, child);
    }
    return status;
}

NTSTATUS TestDriverEntry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
    return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        seen = &seen_;
        children_created = 0;
        // Both counts are taken before the machine exists, so that whatever it creates for itself
        // also has to be gone at the end.
        devices_before_ = kshim::LiveDeviceObjects();
        objects_before_ = kshim::LiveWdfObjects();
        volume_ = std::make_shared<MemoryVolume>(1 << 20);
        volume_under_test = volume_.get();
        machine_ = std::make_unique<kshim::Machine>(TestDriverEntry, u"TestFilter");
        // The driver is loaded before the volume is added, so that the new stack receives its
        // filter; the FilterDevice check below confirms that it did.
        ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
        kshim::VolumeSpec spec;
        spec.device_name = u"\\Device\\HarddiskVolume7";
        spec.guid_link = u"\\??\\Volume{00000000-0000-0000-0000-000000000007}";
        spec.handler = volume_;
        ASSERT_EQ(machine_->AddVolume(spec, &stack_), STATUS_SUCCESS);
        ASSERT_NE(machine_->FilterDevice(stack_), nullptr);
    }
    void TearDown() override {
        machine_->RemoveVolume(stack_);
        machine_->UnloadDriver();
        machine_.reset();
        EXPECT_EQ(kshim::LiveDeviceObjects(), devices_before_);
        EXPECT_EQ(kshim::LiveWdfObjects(), objects_before_);
        // Cleared only after the machine is gone, since callbacks that run during the removal may
        // still use it.
        seen = nullptr;
    }

    Seen seen_;
    int64_t devices_before_ = 0;
    int64_t objects_before_ = 0;
    std::shared_ptr<MemoryVolume> volume_;
    std::unique_ptr<kshim::Machine> machine_;
    kshim::VolumeStack* stack_ = nullptr;
};

TEST_F(MachineTest, WriteReachesTheVolumeBeforeTheFiltersCompletionRunsAtDispatchLevel) {
    std::vector<uint8_t> data(4096, 0xAB);
    ASSERT_EQ(machine_->Write(stack_, 4096, data.data(), 4096), STATUS_SUCCESS);
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"write-started", "write-completed"}));
    EXPECT_EQ(seen_.first_byte_at_completion, 0xAB);
    EXPECT_EQ(seen_.completion_irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(MachineTest, FailedVolumeWriteReachesTheCompletionWithItsStatus) {
    uint8_t byte = 1;
    // The offset is the volume's size, so even one byte lies outside. The send itself works and
    // the volume refuses the write, which is why the completion routine still runs.
    EXPECT_EQ(machine_->Write(stack_, (1 << 20), &byte, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen_.events.back(), "write-completed");
}

TEST_F(MachineTest, RequestTypesWithoutAHandlerPassDownTheFilterUnchanged) {
    std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(machine_->Write(stack_, 0, data.data(), 512), STATUS_SUCCESS);
    std::vector<uint8_t> back(512, 0);
    EXPECT_EQ(machine_->Read(stack_, 0, back.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    uint64_t length = 0;
    uintptr_t information = 0;
    EXPECT_EQ(machine_->VolumeControl(stack_, 0x0007405C, nullptr, 0, &length, 8, &information), STATUS_SUCCESS);
    EXPECT_EQ(length, 1u << 20);
    EXPECT_EQ(information, 8u);
}

TEST_F(MachineTest, ChildDeviceIsOpenedByItsInterfacePathAndHandsThePagesAndTheEventAcross) {
    kshim::DeviceHandle* denied = nullptr;
    EXPECT_EQ(machine_->Open(u"\\\\?\\VYR#0001#{11111111-2222-3333-4444-555555555555}", 0x2, 0, 42, &denied),
              STATUS_ACCESS_DENIED);
    // Generic write reaches the driver as the file rights it stands for, write-data among them.
    EXPECT_EQ(machine_->Open(u"\\\\?\\VYR#0001#{11111111-2222-3333-4444-555555555555}", GENERIC_WRITE, 0, 42,
                             &denied),
              STATUS_ACCESS_DENIED);
    kshim::DeviceHandle* handle = nullptr;
    // Asks only for 0x1, which OnFileCreate lets through. The lower-case name also shows that the
    // path is matched without regard to case.
    ASSERT_EQ(machine_->Open(u"\\\\?\\vyr#0001#{11111111-2222-3333-4444-555555555555}", 0x1, 0, 42, &handle),
              STATUS_SUCCESS);
    // Non-blocking, so that an event that was never set makes the read below fail instead of
    // hanging the test.
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    std::vector<uint8_t> input(8, 0);
    const uint64_t user_handle = kshim::UserHandleOfDescriptor(0);
    std::memcpy(input.data(), &user_handle, 8);
    // The handle value in the input stands for entry 0 of the descriptor list. A duplicate is
    // passed, and the test keeps its own descriptor for reading the event.
    kshim::ControlReply reply = machine_->Control(handle, kConnectCode, input, 0, {::dup(event)});
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    uint64_t count = 0;
    // An eventfd read returns the 8-byte counter, so a count of 1 means that the driver set the
    // event exactly once.
    EXPECT_EQ(::read(event, &count, 8), 8);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(reply.descriptors.size(), 1u);
    // The driver has already dropped its views and its MDL by now, so finding the text here shows
    // that the descriptor alone keeps the page alive.
    void* view = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, reply.descriptors[0], 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(std::memcmp(view, "ring", 4), 0);
    ::munmap(view, 4096);
    ::close(reply.descriptors[0]);
    ::close(event);
    EXPECT_EQ(kshim::LiveMdls(), 0);

    // A bad user handle is refused before anything is built.
    uint64_t wrong = 8;
    std::memcpy(input.data(), &wrong, 8);
    EXPECT_EQ(machine_->Control(handle, kConnectCode, input, 0).status, STATUS_INVALID_HANDLE);
    // The close is what leads to OnFileCleanup, so the recorded process can be checked only
    // afterwards.
    machine_->Close(handle);
    EXPECT_EQ(seen_.cleanup_process, 42u);
}

// Physical pages exist, zeroed, once allocated: neither the kernel view nor a user view takes a
// fault that allocates or clears a page later.
TEST(MdlTest, PagesExistAndAreMappedFromTheAllocationOn) {
    constexpr size_t kSize = size_t{1} << 20;
    MDL* mdl = MmAllocatePagesForMdlEx({0}, {-1}, {0}, kSize, MmCached, 0);
    ASSERT_NE(mdl, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(kshim::MdlFileDescriptor(mdl), &st), 0);
    // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them; a sparse file
    // with pages still to be allocated would show fewer.
    EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, kSize) << "every page allocated";
    auto* kernel = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(kernel, nullptr);
    // The page map tells for each page of this process whether it is mapped (bit 63), without
    // touching it.
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pagemap, 0);
    std::vector<uint64_t> entries(kSize / 4096);
    // The page map has one 8-byte entry for each page: address 0x10000 is page 16, whose entry
    // starts at byte 128. The arithmetic assumes pages of 4096 bytes.
    const auto first = static_cast<off_t>(reinterpret_cast<uintptr_t>(kernel) / 4096 * 8);
    ASSERT_EQ(::pread(pagemap, entries.data(), entries.size() * 8, first),
              static_cast<ssize_t>(entries.size() * 8));
    ::close(pagemap);
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [](uint64_t e) { return (e >> 63) != 0; }),
        static_cast<std::ptrdiff_t>(entries.size()))
        << "every page of the kernel view mapped";
    // This reads every page and would itself fault in missing ones, so it must stay after the page
    // map check.
    EXPECT_EQ(std::count(kernel, kernel + kSize, uint8_t{0}), static_cast<std::ptrdiff_t>(kSize));
    IoFreeMdl(mdl);
}

TEST_F(MachineTest, InterfaceArrivalIsReportedToRegisteredCallbacks) {
    struct Arrival {
        int count = 0;
        std::u16string link;
    } arrival;
    // Captures nothing, so that it converts to a plain function pointer; the arrival record
    // reaches it through context instead.
    auto callback = [](void* notification, void* context) -> NTSTATUS {
        auto* change = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notification);
        auto* seen_arrival = static_cast<Arrival*>(context);
        if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL) {
            ++seen_arrival->count;
            // Length is in bytes, so it is divided by the character size to get the number of
            // characters.
            seen_arrival->link.assign(change->SymbolicLinkName->Buffer,
                                      change->SymbolicLinkName->Length / sizeof(WCHAR));
        }
        return STATUS_SUCCESS;
    };
    GUID volume_class = GUID_DEVINTERFACE_VOLUME;
    void* entry = nullptr;
    // With flags 0, interfaces that already exist are not reported, so the fixture's volume does
    // not count and the second one gives exactly 1.
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, &volume_class,
                                             machine_->DriverObject(), callback, &arrival, &entry),
              STATUS_SUCCESS);
    kshim::VolumeSpec spec;
    spec.device_name = u"\\Device\\HarddiskVolume8";
    spec.guid_link = u"\\??\\Volume{00000000-0000-0000-0000-000000000008}";
    spec.handler = std::make_shared<MemoryVolume>(4096);
    kshim::VolumeStack* second = nullptr;
    const NTSTATUS added = machine_->AddVolume(spec, &second);
    // Unregistered before the assertion on added: a failed ASSERT leaves the function, and the
    // callback would then hold a pointer to a dead local.
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_EQ(arrival.count, 1);
    EXPECT_EQ(arrival.link, spec.guid_link);
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_INVALID_PARAMETER);
    machine_->RemoveVolume(second);
}

TEST_F(MachineTest, ConcurrentWritesAllCompleteThroughTheFilter) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            std::vector<uint8_t> data(512, static_cast<uint8_t>(t));
            for (int i = 0; i < 50; ++i) {
                // Each write has a 512-byte block of its own, so no two writers touch the same
                // bytes. The last one, t = 7 and i = 49, is block 399 and ends at 204800, well
                // inside the volume.
                EXPECT_EQ(machine_->Write(stack_, (static_cast<uint64_t>(t) * 50 + i) * 512, data.data(), 512),
                          STATUS_SUCCESS);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8 threads with 50 writes each make 400, and each write adds a started and a completed event,
    // hence 800. The joins above make it fine to read events without the lock.
    EXPECT_EQ(volume_->writes.load(), 400);
    EXPECT_EQ(seen_.events.size(), 800u);
}

}  // namespace
