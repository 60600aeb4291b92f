/*
 * Tests the signal mapping, the status texts, the dispatcher's control flow and the real signal
 * source. The dispatcher tests replace the source and the reporter with fakes, so no process
 * signal is involved, and Run is called on the test's own thread, where the handler is expected to
 * run. Run returns only after the service counts as stopped, so a broken stop path shows as a hang
 * rather than a failed check.
 */
#include "win-guest/service/service-dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "threading/test-log-capture.h"
#include "win-guest/service/service-test-support.h"

namespace vyr::win_daemon {
namespace {

using testing::FakeControlSource;
using testing::RecordingReporter;
using testing::StatusOf;

TEST(ServiceDispatcherTest, SignalsMapToTheirControls) {
    const struct {
        int signal;
        std::optional<std::uint32_t> control;
    } cases[] = {
        {SIGTERM, SERVICE_CONTROL_STOP},         {SIGINT, SERVICE_CONTROL_STOP},
        {SIGPWR, SERVICE_CONTROL_SHUTDOWN},      {SIGUSR1, SERVICE_CONTROL_PRESHUTDOWN},
        {SIGHUP, SERVICE_CONTROL_INTERROGATE},   {SIGUSR2, std::nullopt},
        {SIGQUIT, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlForSignal(c.signal), c.control) << c.signal;
        const sigset_t set = ServiceSignals();
        // Keeps the blocked set and the mapping in step: a signal is in the set exactly when it
        // has a control.
        EXPECT_EQ(sigismember(&set, c.signal) == 1, c.control.has_value()) << c.signal;
    }
}

TEST(ServiceDispatcherTest, StatusLinesNameStatesAndControls) {
    EXPECT_EQ(DescribeServiceStatus(StatusOf(SERVICE_STOPPED, 0x105, 0x80004005, 1, 5000)),
              "STOPPED, accepts 0x105, exit code 0x80004005, checkpoint 1, wait hint 5000 ms");
    // Values without a name print as their number, so an unexpected state or control still gives a
    // readable line.
    EXPECT_EQ(ServiceStateName(9), "STATE(9)");
    EXPECT_EQ(ServiceControlName(15), "PRESHUTDOWN");
    EXPECT_EQ(ServiceControlName(77), "CONTROL(77)");
}

// A control read before the service main registered its handler waits for the registration.
TEST(ServiceDispatcherTest, AControlBeforeTheHandlerIsDeliveredOnceItIsRegistered) {
    auto controls = std::make_shared<FakeControlSource>();
    auto reporter = std::make_shared<RecordingReporter>();
    ServiceControlDispatcher dispatcher(controls, reporter);
    std::vector<std::uint32_t> handled;
    std::thread::id handlerThread;
    controls->Push(SERVICE_CONTROL_STOP);
    dispatcher.Run([&] {
        // Registration has to come after the control was handed out, or the control would not have
        // to wait for a handler at all.
        controls->WaitDelivered(1);
        dispatcher.RegisterControlHandler([&](std::uint32_t control) {
            handled.push_back(control);
            handlerThread = std::this_thread::get_id();
            // Reporting STOPPED from inside the handler is what lets Run return. It also needs the
            // dispatcher to call the handler without holding its mutex, which SetStatus locks.
            dispatcher.SetStatus(StatusOf(SERVICE_STOPPED, 1, 0, 1, 30000));
            return NO_ERROR_RESULT;
        });
    });
    EXPECT_EQ(handled, std::vector<std::uint32_t>{SERVICE_CONTROL_STOP});
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(dispatcher.LastStatus().currentState, SERVICE_STOPPED);
}

TEST(ServiceDispatcherTest, AServiceMainThatThrowsEndsTheDispatcher) {
    ::vyr::testing::ClearLog();
    auto controls = std::make_shared<FakeControlSource>();
    ServiceControlDispatcher dispatcher(controls, std::make_shared<RecordingReporter>());
    // No handler is registered and no STOPPED reported, so Run can return only because the
    // exception itself counts as the stop.
    dispatcher.Run([] { throw std::runtime_error("no memory for the service"); });
    EXPECT_FALSE(::vyr::testing::LogLines(kLogError, "[ServiceControl] Service main failed").empty());
}

// The real source: a service signal sent to this thread is read as its control; Wake ends a wait.
TEST(ServiceDispatcherTest, TheSignalSourceReadsABlockedSignalAndWakes) {
    std::optional<std::uint32_t> first;
    std::optional<std::uint32_t> second;
    // A thread of its own, so the mask of the test's main thread stays as it was.
    std::thread reader([&] {
        BlockServiceSignals();
        SignalControlSource source;
        // Sent to this thread rather than the process, so it stays pending here for the signalfd
        // read. The signals must already be blocked, since an unblocked SIGHUP would by default
        // end the process.
        ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
        first = source.Wait();
        // The wake comes before the wait it is meant for: the event keeps it, and the next Wait
        // returns at once.
        source.Wake();
        second = source.Wait();
    });
    reader.join();
    EXPECT_EQ(first, SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(second, std::nullopt);
}

}  // namespace
}  // namespace vyr::win_daemon
