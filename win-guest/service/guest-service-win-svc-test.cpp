/*
 * These tests run the service wrapper over a fake service, a fake source of controls and a
 * reporter that records each status. Harness runs the wrapper on a second thread while the test
 * pushes controls and waits for statuses or calls to fix the order of events. After the join the
 * test compares the recorded statuses, service calls and log lines with the expected ones. Tests
 * of a stop during the start must hold the start before the thread begins and release it once
 * STOP_PENDING is seen; otherwise the two could finish in either order.
 */
#include "win-guest/service/guest-service-win-svc.h"

#include <gtest/gtest.h>

#include <thread>

#include "threading/test-log-capture.h"
#include "win-guest/service/service-test-support.h"

namespace vyr::win_daemon {
namespace {

using testing::FakeControlSource;
using testing::FakeGuestService;
using testing::RecordingReporter;
using testing::StatusOf;

// The three accept bits of the wrapper's start statuses: stop 0x001, shutdown 0x004 and
// pre-shutdown 0x100 add up to 0x105.
constexpr std::uint32_t kAll = 0x105;

// The arguments follow GuestServiceWinSvc::Report: state, accepted controls, exit code, check
// point, wait hint. The traces compare whole statuses, so a change to any of these numbers in the
// wrapper must be made here too.
const ServiceStatus kStartPending = StatusOf(SERVICE_START_PENDING, kAll, 0, 0, 5000);
const ServiceStatus kRunning = StatusOf(SERVICE_RUNNING, kAll, 0, 1, 5000);
const ServiceStatus kStartFailed = StatusOf(SERVICE_STOPPED, kAll, 0x80004005, 1, 5000);
// From here on only the stop bit is accepted, and the wait hint rises from 5000 to 30000 ms.
const ServiceStatus kStopPending = StatusOf(SERVICE_STOP_PENDING, 1, 0, 0, 30000);
const ServiceStatus kStopped = StatusOf(SERVICE_STOPPED, 1, 0, 1, 30000);

// One service wrapper over fakes, run by the test on a thread of its own as the program's main
// thread would run it.
struct Harness {
    // The fakes have member initializers, so they exist before this body uses them. Both lambdas
    // hold this, so a Harness must stay where it was built; they read priority and failPriority
    // when called, which lets a test set them after construction.
    Harness() {
        dispatcher = std::make_shared<ServiceControlDispatcher>(controls, reporter);
        wrapper = std::make_unique<GuestServiceWinSvc>(
            service, dispatcher, [this] { return priority; },
            [this](ProcessPriorityLevel level) {
                // Recorded before the throw, so a refused level still counts as an attempt.
                applied.push_back(level);
                if (failPriority) {
                    throw std::runtime_error("priority refused");
                }
            });
    }
    void RunOnMainThread() {
        main = std::thread([this] {
            // Written on the new thread; a test may read it only after Join, which orders the
            // write before the read.
            mainThread = std::this_thread::get_id();
            wrapper->Run();
        });
    }
    // Needed in each test that calls RunOnMainThread: destroying a std::thread that is still
    // joinable terminates the process.
    void Join() { main.join(); }

    std::shared_ptr<FakeControlSource> controls = std::make_shared<FakeControlSource>();
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    std::shared_ptr<FakeGuestService> service = std::make_shared<FakeGuestService>();
    std::shared_ptr<ServiceControlDispatcher> dispatcher;
    std::unique_ptr<GuestServiceWinSvc> wrapper;
    std::optional<ProcessPriorityLevel> priority = ProcessPriorityLevel::Background;
    bool failPriority = false;
    std::vector<ProcessPriorityLevel> applied;
    std::thread main;
    std::thread::id mainThread;
};

TEST(GuestServiceWinSvcTest, StartThenStopReportsTheWholeTraceAndStopsOnTheMainThread) {
    ::vyr::testing::ClearLog();
    Harness h;
    h.RunOnMainThread();
    // Without this wait the stop could arrive during the start, and the trace would then hold
    // STOP_PENDING before RUNNING.
    h.reporter->WaitFor(SERVICE_RUNNING);
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.Join();
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    EXPECT_EQ(h.service->stopThread, h.mainThread);
    // The priority is applied after RUNNING has been reported, so seeing RUNNING is not enough;
    // the list is read after the join.
    EXPECT_EQ(h.applied, std::vector<ProcessPriorityLevel>{ProcessPriorityLevel::Background});
    EXPECT_FALSE(h.wrapper->StartFailed());
}

// After the dispatcher: the service is stopped when no control has stopped it, then destroyed with its
// wrapper; one whose stop left threads running inside handlers is kept instead, since those handlers may
// still use it, and the program is told so.
TEST(GuestServiceWinSvcTest, ReleaseKeepsAServiceWhoseStopLeftThreadsRunning) {
    for (const bool leftBehind : {false, true}) {
        SCOPED_TRACE(leftBehind ? "threads left running" : "all threads joined");
        ::vyr::testing::ClearLog();
        Harness h;
        h.service->leftThreadsBehind = leftBehind;
        const std::weak_ptr<FakeGuestService> watched = h.service;
        // Moved out of the harness, so that this local and the wrapper hold the service and the
        // weak pointer can show what becomes of the wrapper's share.
        std::shared_ptr<FakeGuestService> service = std::move(h.service);
        EXPECT_EQ(GuestServiceWinSvc::Release(std::move(h.wrapper)), !leftBehind);
        // The service was never started here, yet Release still calls Stop, once, before it asks
        // about threads left behind.
        EXPECT_EQ(service->Calls(), std::vector<std::string>{"stop"});
        service.reset();
        // With the test's own reference gone, the service is still alive only if the wrapper was
        // kept: expired for false, alive for true.
        EXPECT_EQ(watched.expired(), !leftBehind);
        EXPECT_EQ(::vyr::testing::LogLines(kLogError, "[GuestServiceWinSvc::Release] Service threads still run").size(),
                  leftBehind ? 1u : 0u);
    }
}

TEST(GuestServiceWinSvcTest, ShutdownAndPreshutdownStopLikeStop) {
    for (const std::uint32_t control : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PRESHUTDOWN}) {
        Harness h;
        h.RunOnMainThread();
        h.reporter->WaitFor(SERVICE_RUNNING);
        h.controls->Push(control);
        h.Join();
        EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}))
            << ServiceControlName(control);
    }
}

TEST(GuestServiceWinSvcTest, AFailedStartReportsStoppedWithEFailAndEndsTheDispatcherWithoutPriority) {
    ::vyr::testing::ClearLog();
    Harness h;
    h.service->failStart = true;
    h.RunOnMainThread();
    // No control is pushed: the join returns because the STOPPED of the failed start ends the
    // dispatcher.
    h.Join();
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kStartFailed}));
    EXPECT_TRUE(h.wrapper->StartFailed());
    EXPECT_TRUE(h.applied.empty());
    EXPECT_EQ(::vyr::testing::LogLines(kLogError, "Failed to start service."),
              std::vector<std::string>{"Failed to start service. port is out of range"});
}

// Whatever the start throws, it is a failed start: STOPPED with E_FAIL, exit code 1, and a stop
// that waited for it goes on instead of waiting for ever.
TEST(GuestServiceWinSvcTest, AStartThatThrowsANonStandardExceptionIsAFailedStart) {
    ::vyr::testing::ClearLog();
    Harness h;
    // Set before the thread runs, so the start cannot get past the hold before the stop is pushed.
    h.service->HoldStart();
    h.service->failStartWithNonStandard = true;
    h.RunOnMainThread();
    h.service->WaitForCall("start");
    h.controls->Push(SERVICE_CONTROL_STOP);
    // Once STOP_PENDING is out, the handler has accepted the stop. Releasing the start earlier
    // could let it fail and end the dispatcher before the stop was handled.
    h.reporter->WaitFor(SERVICE_STOP_PENDING);
    h.service->ReleaseStart();
    h.Join();
    // The failure is reported before the waiting handler may go on, and the handler then adds no
    // STOPPED of its own, so the trace has three statuses.
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kStopPending, kStartFailed}));
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    EXPECT_TRUE(h.wrapper->StartFailed());
    EXPECT_TRUE(h.applied.empty());
    EXPECT_EQ(::vyr::testing::LogLines(kLogError, "Failed to start service."),
              std::vector<std::string>{"Failed to start service. unknown error"});
}

TEST(GuestServiceWinSvcTest, AFailedStopIsLoggedAndStillReportsStopped) {
    ::vyr::testing::ClearLog();
    Harness h;
    h.service->failStop = true;
    h.RunOnMainThread();
    h.reporter->WaitFor(SERVICE_RUNNING);
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.Join();
    // The trace equals that of a good stop, exit code 0 included; the failure shows only in the
    // log.
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
    EXPECT_EQ(::vyr::testing::LogLines(kLogError, "Error during service stop."),
              std::vector<std::string>{"Error during service stop. management server did not stop"});
}

TEST(GuestServiceWinSvcTest, OtherControlsAreNotImplementedAndReportNothing) {
    ::vyr::testing::ClearLog();
    Harness h;
    // The handler is called directly, with no dispatcher running. Interrogate is refused here as
    // well, because the dispatcher answers it without the wrapper. 200 lies in the range 128 to
    // 255 that Windows leaves to user-defined controls.
    for (const std::uint32_t control :
         {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, std::uint32_t{200}}) {
        EXPECT_EQ(h.wrapper->ControlHandler(control), ERROR_CALL_NOT_IMPLEMENTED) << control;
    }
    EXPECT_TRUE(h.reporter->Trace().empty());
    EXPECT_TRUE(h.service->Calls().empty());
}

// SIGHUP while running: the dispatcher answers with the last status and nothing changes.
TEST(GuestServiceWinSvcTest, InterrogateWhileRunningLogsTheStatusAndChangesNothing) {
    ::vyr::testing::ClearLog();
    Harness h;
    h.RunOnMainThread();
    h.reporter->WaitFor(SERVICE_RUNNING);
    h.controls->Push(SERVICE_CONTROL_INTERROGATE);
    // The stop is pushed only after the interrogation was delivered, so the status it logs is
    // still RUNNING.
    h.controls->WaitDelivered(1);
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.Join();
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "[ServiceControl] Interrogated:"),
              std::vector<std::string>{"[ServiceControl] Interrogated: " + DescribeServiceStatus(kRunning)});
}

// A stop that arrives while the start runs waits for it: the stop never meets half-built members.
TEST(GuestServiceWinSvcTest, AStopDuringTheStartWaitsForTheStartToEnd) {
    Harness h;
    h.service->HoldStart();
    h.RunOnMainThread();
    h.service->WaitForCall("start");
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.reporter->WaitFor(SERVICE_STOP_PENDING);
    // The start is still held, so a stop in this list would have run beside it. The full order is
    // checked again after the join.
    EXPECT_EQ(h.service->Calls(), std::vector<std::string>{"start"});
    h.service->ReleaseStart();
    h.Join();
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    // RUNNING comes after STOP_PENDING because the start reports its result before it wakes the
    // handler; STOPPED is therefore last.
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kStopPending, kRunning, kStopped}));
}

// A stop that waited for a start that then failed still stops what the start left, but the failed
// start's STOPPED (with its exit code) stays the last status: no later STOPPED reports success.
TEST(GuestServiceWinSvcTest, AStopDuringAStartThatFailsKeepsTheFailureAsTheLastStatus) {
    Harness h;
    h.service->HoldStart();
    h.service->failStart = true;
    h.RunOnMainThread();
    h.service->WaitForCall("start");
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.reporter->WaitFor(SERVICE_STOP_PENDING);
    h.service->ReleaseStart();
    h.Join();
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    // Had the handler reported as usual, a fourth status, STOPPED with exit code 0, would have
    // hidden the failure.
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kStopPending, kStartFailed}));
    EXPECT_TRUE(h.wrapper->StartFailed());
    EXPECT_TRUE(h.applied.empty());
}

// A stop signalled before the service main runs waits until the start is reported pending: the
// trace never opens with STOP_PENDING.
TEST(GuestServiceWinSvcTest, AStopBeforeTheServiceMainComesAfterStartPending) {
    Harness h;
    h.service->HoldStart();
    // Pushed before the thread exists: the control has to wait until ServiceMain registers its
    // handler, which it does after reporting START_PENDING.
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.RunOnMainThread();
    // The start is held until this status is seen, or RUNNING could be reported first and the
    // trace would vary from run to run.
    h.reporter->WaitFor(SERVICE_STOP_PENDING);
    h.service->ReleaseStart();
    h.Join();
    EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kStopPending, kRunning, kStopped}));
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
}

TEST(GuestServiceWinSvcTest, ASecondStopControlDoesNotStopAgain) {
    Harness h;
    h.RunOnMainThread();
    h.reporter->WaitFor(SERVICE_RUNNING);
    h.controls->Push(SERVICE_CONTROL_STOP);
    h.Join();
    // Called directly, since the dispatcher has already ended. The stop request is never cleared,
    // so the handler returns success before it reports or stops anything, and the four statuses
    // stay four.
    EXPECT_EQ(h.wrapper->ControlHandler(SERVICE_CONTROL_STOP), NO_ERROR_RESULT);
    EXPECT_EQ(h.service->Calls(), (std::vector<std::string>{"start", "start-end", "stop"}));
    EXPECT_EQ(h.reporter->Trace().size(), 4u);
}

TEST(GuestServiceWinSvcTest, PriorityIsLeftAloneWithoutALevelAndAFailureKeepsTheServiceRunning) {
    {
        Harness h;
        // Without a level the applier is not called at all, so the list stays empty.
        h.priority = std::nullopt;
        h.RunOnMainThread();
        h.reporter->WaitFor(SERVICE_RUNNING);
        h.controls->Push(SERVICE_CONTROL_STOP);
        h.Join();
        EXPECT_TRUE(h.applied.empty());
    }
    {
        ::vyr::testing::ClearLog();
        Harness h;
        h.failPriority = true;
        h.RunOnMainThread();
        h.reporter->WaitFor(SERVICE_RUNNING);
        h.controls->Push(SERVICE_CONTROL_STOP);
        h.Join();
        // One attempt and no retry. The exception is caught after RUNNING was reported, so the
        // trace is that of a normal run.
        EXPECT_EQ(h.applied.size(), 1u);
        EXPECT_EQ(h.reporter->Trace(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
        EXPECT_FALSE(::vyr::testing::LogLines(kLogError, "Failed to adjust service priority").empty());
    }
}

}  // namespace
}  // namespace vyr::win_daemon
