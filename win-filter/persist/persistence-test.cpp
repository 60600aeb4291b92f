/*
 * Takes the driver through simulated boots and checks when a volume's change tracking survives a
 * restart and when it is given up, which leaves every block dirty. A full boot is Start, where the
 * volumes come up and the store file is loaded, then Shutdown, which flushes it, then Stop, which
 * destroys the machine. The fixture's volumes, registry records and store directory outlive the
 * machine and so carry state into the next boot. Filter and tracker pointers belong to one boot
 * and must be fetched again after Start. Where messages are counted, the captured log is cleared
 * first.
 */
#include "win-filter/persist/persistence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filter-api/control-codes.h"
#include "win-filter/persist/persist-status.h"
#include "win-filter/persist/persistence-test-support.h"
#include "win-filter/worker.h"

namespace {

using namespace persistence_test;

TEST_F(PersistenceTest, CleanShutdownKeepsTheTrackingStateThroughTheRawFlush) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(AllDirty()) << "no sidecar yet: the first start gives the state up";
    EXPECT_FALSE(PersistentStatePending());
    SetTrackingState();
    const Runs before = DirtyRuns();
    // The path is built from the filter's persistent id, so it has to be taken while the filter is
    // still active; the file itself stays readable after Stop.
    const std::filesystem::path file = StoreFile();
    Bytes prepared = StoreFileBytes(file);
    ASSERT_GE(prepared.size(), 512u);
    EXPECT_EQ(Bytes(prepared.begin(), prepared.begin() + 512), Bytes(512, 0)) << "the old document was consumed";

    log_.Clear();
    boot_.machine->Shutdown();
    // The shutdown notification closed the file first, so the flush went to the store file's clusters.
    EXPECT_GT(store_->raw_writes, 0);
    EXPECT_EQ(log_.Count("[Persistence] Closing store file handle."), 1u);
    EXPECT_GE(log_.Count("[Persistence] Flushed sidecar."), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Failed to flush sidecar"), 0u);
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(DirtyRuns(), before);
    char loaded[96];
    // SetTrackingState marks blocks 10 to 14 and block 700, so 5 + 1 = 6 blocks are dirty.
    std::snprintf(loaded, sizeof loaded, "[Persistence] Loaded dirty blocks: 6 / %llu",
                  static_cast<unsigned long long>(Blocks()));
    EXPECT_EQ(log_.Count(loaded), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Last sent packet number: 77, confirmed packet number: 70"), 1u);
    FilterContext* filter = Filter();
    EXPECT_TRUE(filter->delivery->maps[1]->AllSet(3, 2));
    EXPECT_EQ(filter->delivery->highestPacketNumbers[1], 75u);
    EXPECT_FALSE(PersistentStatePending());
    // A successful load also zeroes the first 512 bytes. If this boot ended without a flush, the
    // next one could not load the same, by then outdated, state again.
    prepared = StoreFileBytes(file);
    EXPECT_EQ(Bytes(prepared.begin(), prepared.begin() + 512), Bytes(512, 0)) << "consumed again at this start";
}

TEST_F(PersistenceTest, AStartWithoutAFlushGivesEverythingUp) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    // This boot ends in a crash: its store goes away without a flush.
    ASSERT_NO_FATAL_FAILURE(Start());
    // Shows that the first boot's flush was loaded, so the loss checked after the next start comes
    // from this boot's missing flush and not from a document that was bad all along.
    EXPECT_FALSE(AllDirty());
    Filter()->persistence.QueueCloseStore();
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(AllDirty());
    EXPECT_EQ(log_.Count("[Persistence] Failed to load tracking change data"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Loaded dirty blocks"), 0u);
}

// Both rounds flush a good document and then change one thing it is compared with at the next
// start: the volume's contents or the record's session id. Either mismatch must discard the whole
// tracking state.
TEST_F(PersistenceTest, AStoredStateThatCannotBeTrustedIsRefused) {
    struct Case {
        const char* name;
        bool offline_change;  // else the session changes
        const char* message;
    };
    const Case cases[] = {
        {"the volume changed offline", true, "[Persistence] Offline changes control value mismatch"},
        {"another session", false,
         "[Persistence] Session id mismatch; current id: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA}, stored id: "
         "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRecord(kSession);
        ASSERT_NO_FATAL_FAILURE(Start());
        SetTrackingState();
        const std::filesystem::path file = StoreFile();
        boot_.machine->Shutdown();
        Stop();

        // Read between Stop and the next Start: the shutdown has written the document by now, and
        // the coming start will wipe its header, after which the header check here would fail.
        const std::optional<OcControlValue> found = StoredControlValue(file);
        ASSERT_TRUE(found.has_value());
        const OcControlValue& stored = *found;
        ASSERT_EQ(stored.tag, kOcTagNtfs);
        if (c.offline_change) {
            // Adding one always alters the lowest byte, so the patched field differs from the
            // stored value even when the entry is shorter than the eight bytes of this variable.
            const uint64_t changed = stored.entries[0].value + 1;
            data_->Patch(stored.entries[0].offset, &changed, stored.entries[0].length);
        } else {
            SetRecord(kOtherSession);
        }
        log_.Clear();
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_EQ(log_.Count(c.message), 1u);
        // The status is the same for both causes; only the message counted above tells them apart.
        EXPECT_EQ(log_.Count("[Persistence] Failed to load tracking change data: 0xc0000272"), 1u);
        EXPECT_TRUE(AllDirty());
        Stop();
        // The first round patched the image, so the next one gets a fresh volume. It keeps the
        // same unique id, by which the registry record names it, and is swapped after Stop, when
        // no machine is using the old one.
        data_ = std::make_shared<TestVolume>(NtfsImage(), "data-volume-unique-id", false);
    }
}

TEST_F(PersistenceTest, ARawFlushNeverReachesALockedOrDismountedStoreVolume) {
    const std::pair<bool, bool> states[] = {{true, true}, {false, false}};
    for (const auto& [mounted, locked] : states) {
        SCOPED_TRACE(mounted ? "locked" : "dismounted");
        ASSERT_NO_FATAL_FAILURE(Start());
        SetTrackingState();
        // With the file closed, the flush at shutdown is left with the raw path to the store
        // volume's clusters. The close comes before the mount state changes, while the volume is
        // still mounted and unlocked.
        Filter()->persistence.QueueCloseStoreFile();
        SetMountState(mounted, locked);
        store_->raw_writes = 0;
        log_.Clear();
        boot_.machine->Shutdown();
        // The counter goes up before a cluster write is carried out, so zero means that none was
        // even attempted, not merely that none succeeded.
        EXPECT_EQ(store_->raw_writes, 0);
        EXPECT_GE(log_.Count("[Persistence] Failed to flush sidecar"), 1u);
        EXPECT_EQ(log_.Count("[Persistence] Flushed sidecar."), 0u);
        Stop();

        // Start marks the store volume mounted and unlocked again, so this load is not held back
        // by the state set above; it finds the header that the previous start wiped.
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_TRUE(AllDirty()) << "the document consumed at start was never replaced";
        Stop();
    }
}

TEST_F(PersistenceTest, AStoreVolumeNotYetMountedPostponesTheOpen) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    // The machine is brought up by hand because Start marks the store volume mounted before it
    // adds the protected volume, and this test needs the opposite state at that moment.
    boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
    ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
    kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
    ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
    SetMountState(false, false);
    log_.Clear();
    kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
    ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping sidecar store initialization for now; the persistent store device "
                         "is not yet ready"),
              1u);
    EXPECT_TRUE(PersistentStatePending()) << "postponed, not given up";

    SetMountState(true, false);
    // Mounting alone is not relied on to resume the postponed open, so it is queued here. This
    // call does not wait for the result, which is why a waiting task follows before anything is
    // checked.
    Filter()->persistence.QueueOpenStoreNoWait();
    Filter()->persistence.QueueCloseStoreFile();  // waits behind the open on the same worker
    EXPECT_FALSE(PersistentStatePending());
    EXPECT_EQ(log_.Count("[Persistence] Loaded dirty blocks: 6 / "), 1u);

    // A connect after the load finds nothing left to give up.
    Filter()->persistence.GiveUp();
    EXPECT_FALSE(AllDirty());
}

TEST_F(PersistenceTest, AVolumeWithoutAControlValueStartsFullyDirty) {
    // A zero-filled 16 MiB volume has no NTFS boot record to take a control value from. Its unique
    // id is unchanged, so the record still activates it.
    data_ = std::make_shared<TestVolume>(Bytes(16 << 20), "data-volume-unique-id", false);
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    boot_.machine->Shutdown();
    Stop();

    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(log_.Count("[Persistence] Failed to query offline change tracking value: 0xc0000002"), 1u);
    EXPECT_TRUE(AllDirty());
    // This failure is final: no capture stays pending for later requests, unlike the read errors
    // in the next test, which are retried.
    EXPECT_FALSE(Filter()->persistence.NeedsInitOct());
}

// While a capture is pending, reads of the volume trigger it and writes only log that they skip
// it. Three failed attempts use up the allowance, and the next read gives the state up.
TEST_F(PersistenceTest, RequestsCaptureTheControlValueUntilTheAttemptsAreExhausted) {
    ASSERT_NO_FATAL_FAILURE(Start());
    SetTrackingState();
    // Back to the state before any capture, as when the store volume's own open is postponed.
    Persistence& persistence = Filter()->persistence;
    // The pending flag is changed under the tracker's lock, as the fixture reads it, while
    // octPending is set with an interlocked exchange.
    Tracker()->lock.Acquire();
    Tracker()->persistentStatePending = 1;
    Tracker()->lock.Release();
    InterlockedExchange(&persistence.octPending, 1);
    uint8_t sector[512] = {};
    log_.Clear();

    // The injected status affects only reads at offset 0, where the boot record lies. The test's
    // own requests at 4096 (0x1000) therefore succeed while the capture they trigger fails.
    data_->boot_read_status = STATUS_VERIFY_REQUIRED;
    ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    EXPECT_EQ(persistence.octAttemptsLeft, 3) << "a volume to be verified gives its attempt back";
    ASSERT_EQ(boot_.machine->Write(boot_.data, 4096, sector, sizeof sector, 0x42), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping OCT init at IRQL=0 from write, offset: 0x1000, size: 512, flags: 0x42"),
              1u);

    data_->boot_read_status = MakeNtStatus(0xC00000A3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    }
    // One attempt ended in the verify status and was given back, then three failed for good: 1 + 3
    // = 4 attempts, but only 3 of these failures.
    EXPECT_EQ(log_.Count("[Persistence] Attempting OCT init from read, offset: 0x1000, size: 512"), 4u);
    EXPECT_EQ(log_.Count("[Persistence] Failed to query offline change tracking value: 0xc00000a3"), 3u);
    // Using up the last attempt does not give the state up by itself; that happens at the next
    // read, even though the boot record is readable again by then.
    EXPECT_FALSE(AllDirty());
    EXPECT_TRUE(persistence.NeedsInitOct());

    data_->boot_read_status = STATUS_SUCCESS;
    ASSERT_EQ(boot_.machine->Read(boot_.data, 4096, sector, sizeof sector), STATUS_SUCCESS);
    EXPECT_EQ(log_.Count("[Persistence] Skipping OCT init because the number of attempts is exhausted from read"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Attempting OCT init"), 4u);
    EXPECT_TRUE(AllDirty());
    EXPECT_FALSE(persistence.NeedsInitOct());
}

// A task that waits for the worker would wait for itself if the worker queued it, so the queueing
// must be refused and not hang.
TEST_F(PersistenceTest, AWaitingTaskQueuedFromTheWorkerItselfIsDropped) {
    ASSERT_NO_FATAL_FAILURE(Start());
    FilterContext* filter = Filter();
    log_.Clear();
    WorkerTask* task = nullptr;
    auto run = [](void* payload) {
        FilterContext* context = nullptr;
        std::memcpy(&context, payload, sizeof context);
        context->persistence.QueueFlushStore();
    };
    // The payload is the filter pointer itself, not the context it points to, which is why the
    // callback copies a pointer out of it.
    ASSERT_EQ(WorkerTask::Create(&task, "test", run, nullptr, &filter, sizeof filter), STATUS_SUCCESS);
    Worker::QueueBlocking(filter->driverContext->worker, task, 10'000'000);
    EXPECT_EQ(log_.Count("[Worker] Failed to enqueue task 'flush-store': 0xc0000194"), 1u);
    EXPECT_EQ(log_.Count("[Persistence] Flushing sidecar..."), 0u);
}

TEST_F(PersistenceTest, DeactivationByRequestDeletesTheStoreFileAndTheVolumeStaysInactive) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::filesystem::path file = StoreFile();
    ASSERT_TRUE(std::filesystem::exists(file));
    // 2048 UTF-16 units are the 4096 bytes passed as the capacity below. The returned information
    // counts bytes too, so it is halved to get the length of the path.
    std::vector<char16_t> path(2048, 0);
    uintptr_t information = 0;
    ASSERT_EQ(boot_.machine->VolumeControl(boot_.data, vyr::filter_api::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0,
                                           path.data(), 4096, &information),
              STATUS_SUCCESS);
    kshim::DeviceHandle* control = nullptr;
    ASSERT_EQ(boot_.machine->Open(std::u16string(path.data(), information / 2), GENERIC_READ | GENERIC_WRITE, 0, 7,
                                  &control),
              STATUS_SUCCESS);
    EXPECT_EQ(boot_.machine->Control(control, vyr::filter_api::IOCTL_VYR_DEACTIVATE, {}, 0).status, STATUS_SUCCESS);
    boot_.machine->Close(control);
    EXPECT_FALSE(std::filesystem::exists(file));
    // A null result means no reference was taken, so there is nothing to release.
    EXPECT_EQ(boot_.Device(boot_.data)->filterSlot.Acquire(), nullptr);

    // The record says inactive: after a restart the volume is not filtered and no store comes back.
    Stop();
    boot_.machine = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
    ASSERT_EQ(boot_.machine->LoadDriver(), STATUS_SUCCESS);
    kshim::VolumeSpec store{kStoreName, {}, {}, true, store_};
    ASSERT_EQ(boot_.machine->AddVolume(store, &boot_.store), STATUS_SUCCESS);
    kshim::VolumeSpec data{kDataName, {}, {}, false, data_};
    ASSERT_EQ(boot_.machine->AddVolume(data, &boot_.data), STATUS_SUCCESS);
    EXPECT_EQ(boot_.Device(boot_.data)->filterSlot.Acquire(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
