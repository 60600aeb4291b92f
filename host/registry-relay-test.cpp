/*
 * Checks the relay end to end over a real registry directory. A callback registered with the
 * kernel substitute records what arrives, while the test changes the key through
 * platform::RegistryKey handles of its own, which stand for another process. The events come from
 * the relay's thread, so the test waits for the expected count before it goes on. The recorded
 * list is compared as a whole at the end, so an extra or misordered event fails it too.
 */
#include "host/registry-relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/test-support.h"
#include "win-filter/kshim/platform-registry.h"
#include "win-filter/kshim/registry-notify.h"

namespace vyr::host {
namespace {

using testing::TestDirectory;

const char16_t kKey[] = u"System\\CurrentControlSet\\Services\\KelvoVyrFilter\\Parameters\\Logging";

// Filled on the relay's thread and read on the test's, so the mutex guards the events while the
// relay runs.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<REG_NOTIFY_CLASS, std::u16string>> events;  // class, value name
};

// The name stays empty for the other classes, which is why the key's deletion is expected with
// u"".
NTSTATUS Callback(void* context, void* argument1, void* argument2) {
    auto* seen = static_cast<Seen*>(context);
    const auto notify = static_cast<REG_NOTIFY_CLASS>(reinterpret_cast<uintptr_t>(argument1));
    const auto* post = static_cast<const REG_POST_OPERATION_INFORMATION*>(argument2);
    std::u16string name;
    if (notify == RegNtPostSetValueKey) {
        const auto* info = static_cast<const REG_SET_VALUE_KEY_INFORMATION*>(post->PreInformation);
        // Length counts bytes, not characters: the 28 bytes of LogOutputLevel give 14.
        name.assign(info->ValueName->Buffer, info->ValueName->Length / 2);
    } else if (notify == RegNtPostDeleteValueKey) {
        const auto* info =
            static_cast<const REG_DELETE_VALUE_KEY_INFORMATION*>(post->PreInformation);
        name.assign(info->ValueName->Buffer, info->ValueName->Length / 2);
    }
    std::lock_guard lock(seen->mutex);
    seen->events.emplace_back(notify, name);
    seen->changed.notify_all();
    return STATUS_SUCCESS;
}

// Another process's changes to the shared store reach the driver's registry callbacks.
TEST(RegistryRelay, ReportsValuesSetAndDeletedByOthersAndTheKeysDeletion) {
    TestDirectory dir;
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    kshim::PlatformRegistry backend(dir.Path() / "registry", &opened);
    ASSERT_EQ(opened, STATUS_SUCCESS);
    kshim::SetRegistryBackend(&backend);
    platform::RegistryKey machine, key;
    ASSERT_EQ(platform::RegistryKey::OpenMachine(dir.Path() / "registry", machine),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(machine.CreateSubkey(kKey, key), platform::STATUS_SUCCESS);
    const uint8_t three[4] = {3, 0, 0, 0};
    const uint8_t four[4] = {4, 0, 0, 0};
    ASSERT_EQ(key.SetValue(u"LogOutputLevel", 4, three),
              platform::STATUS_SUCCESS);  // before: not reported

    Seen seen;
    LARGE_INTEGER cookie{};
    ASSERT_EQ(CmRegisterCallbackEx(&Callback, nullptr, nullptr, &seen, &cookie, nullptr),
              STATUS_SUCCESS);
    {
        RegistryRelay relay(dir.Path() / "registry", kKey);
        ASSERT_EQ(relay.Start(), platform::STATUS_SUCCESS);
        auto waitFor = [&](size_t count) {
            std::unique_lock lock(seen.mutex);
            seen.changed.wait(lock, [&] { return seen.events.size() >= count; });
        };
        ASSERT_EQ(key.SetValue(u"LogOutputLevel", 4, four), platform::STATUS_SUCCESS);
        // The relay compares snapshots, so changes made before it looks would merge into one
        // comparison; waiting after a change keeps its event apart.
        waitFor(1);
        // The snapshot already holds 4, so this write must add nothing: the second event has to be
        // LogOutputControl.
        ASSERT_EQ(key.SetValue(u"LogOutputLevel", 4, four), platform::STATUS_SUCCESS);  // unchanged
        ASSERT_EQ(key.SetValue(u"LogOutputControl", 4, three), platform::STATUS_SUCCESS);
        waitFor(2);
        ASSERT_EQ(key.DeleteValue(u"LogOutputLevel"), platform::STATUS_SUCCESS);
        waitFor(3);
        ASSERT_EQ(key.Delete(), platform::STATUS_SUCCESS);
        // One deletion brings two events: the remaining value's, then the key's.
        waitFor(5);
    }
    // The relay's destructor has joined its thread by now, so nothing calls back into `seen` and
    // its events can be read below without the lock.
    CmUnRegisterCallback(cookie);
    kshim::SetRegistryBackend(nullptr);
    const std::vector<std::pair<REG_NOTIFY_CLASS, std::u16string>> expected = {
        {RegNtPostSetValueKey, u"LogOutputLevel"},
        {RegNtPostSetValueKey, u"LogOutputControl"},
        {RegNtPostDeleteValueKey, u"LogOutputLevel"},
        // The key's deletion takes its remaining values with it.
        {RegNtPostDeleteValueKey, u"LogOutputControl"},
        {RegNtPostDeleteKey, u""},
    };
    EXPECT_EQ(seen.events, expected);
}

}  // namespace
}  // namespace vyr::host
